// Writes the fuzzer's seed inputs: make_corpus OUTPUT_DIRECTORY

#include <filesystem>
#include <iostream>

#include "seeds.hpp"

int main(int argc, char* argv[]) {
    if (argc != 2) {
        std::cerr << "usage: make_corpus OUTPUT_DIRECTORY\n";
        return 2;
    }
    const std::filesystem::path out = argv[1];
    std::filesystem::create_directories(out);
    for (const kestrin::fuzzing::Seed& seed : kestrin::fuzzing::seeds()) {
        seed.writer.write(out / seed.name);
    }
    return 0;
}
