// Writes a benchmark corpus: bench_corpus KIND OUTPUT_DIRECTORY
// or checks the converted outputs of one: bench_corpus check DIRECTORY [EXTENSION]
//   S  20,000 files of about 5 KB, "Contents" of 1 to 4 KB in the mini stream, two more streams
//   M  2,000 files of 50 to 500 KB, "Contents" in regular sectors
//   F  as M, with "Contents" interleaved sector by sector with another stream
//   L  3 files of 200 MB whose FAT needs DIFAT sectors
// Beside the files it writes MANIFEST: one line a file, "NAME SIZE FNV1A64" of its "Contents".
// The corpus depends only on KIND: the same bytes on every run.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "support/cfb_writer.hpp"

namespace {

using kestrin::testing::Bytes;
using kestrin::testing::CfbWriter;
using kestrin::testing::Placement;

// A small generator of our own, so that the corpus is the same with every standard library.
class Random {
public:
    explicit Random(std::uint64_t seed) : state(seed) {}
    std::uint64_t next() {
        state = state * 6364136223846793005u + 1442695040888963407u;
        return state >> 33;
    }
    std::size_t between(std::size_t low, std::size_t high) {
        return low + next() % (high - low + 1);
    }

private:
    std::uint64_t state;
};

Bytes rtf_document(std::size_t size, Random& random) {
    static const char* const words[] = {"kestrin ",  "compound ",   "stream ", "sector ", "\\par\n",
                                        "document ", "{\\b bold} ", "text ",   "\\tab ",  "data "};
    std::string text = "{\\rtf1\\ansi\\deff0 ";
    while (text.size() + 1 < size) text += words[random.next() % 10];
    text.resize(size - 1);
    text += '}';
    return kestrin::testing::bytes_of(text);
}

Bytes filler(std::size_t size, Random& random) {
    Bytes data(size);
    for (auto& byte : data) byte = static_cast<std::uint8_t>(random.next());
    return data;
}

std::uint64_t fnv1a64(const Bytes& data) {
    std::uint64_t hash = 14695981039346656037u;
    for (const std::uint8_t byte : data) hash = (hash ^ byte) * 1099511628211u;
    return hash;
}

// Every NAME of the manifest has NAME with EXTENSION in place of .blob, holding its "Contents".
int check(const std::filesystem::path& dir, const std::string& extension) {
    std::ifstream manifest(dir / "MANIFEST");
    std::string name;
    std::size_t size = 0;
    std::uint64_t hash = 0;
    int checked = 0;
    int wrong = 0;
    while (manifest >> name >> size >> hash) {
        std::filesystem::path output = dir / name;
        output.replace_extension(extension);
        std::ifstream file(output, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(file)),
                               std::istreambuf_iterator<char>());
        const Bytes data = kestrin::testing::bytes_of(text);
        if (!file.is_open() || data.size() != size || fnv1a64(data) != hash) {
            if (++wrong <= 5) std::cerr << "wrong output: " << output.string() << '\n';
        }
        ++checked;
    }
    std::cout << checked << " outputs checked, " << wrong << " wrong\n";
    return wrong == 0 && checked > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc >= 3 && std::string(argv[1]) == "check") {
        return check(argv[2], argc > 3 ? argv[3] : ".rtf");
    }
    if (argc != 3 || std::string(argv[1]).find_first_not_of("SMFL") != std::string::npos ||
        std::string(argv[1]).size() != 1) {
        std::cerr << "usage: bench_corpus S|M|F|L OUTPUT_DIRECTORY\n";
        return 2;
    }
    const char kind = argv[1][0];
    const std::filesystem::path out = argv[2];
    std::filesystem::create_directories(out);
    std::ofstream manifest(out / "MANIFEST");
    Random random(static_cast<std::uint64_t>(kind));
    const int count = kind == 'S' ? 20000 : kind == 'L' ? 3 : 2000;
    for (int i = 0; i < count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "%c%05d.blob", kind, i);
        CfbWriter writer;
        Bytes contents;
        if (kind == 'S') {
            contents = rtf_document(random.between(1024, 4095), random);
            writer.stream("CompObj", filler(random.between(60, 120), random))
                .stream("Contents", contents)
                .stream("Properties", filler(random.between(200, 600), random));
        } else if (kind == 'L') {
            contents = rtf_document(200u * 1024 * 1024 - random.between(0, 4096), random);
            writer.stream("Contents", contents);
        } else {
            contents = rtf_document(random.between(50 * 1024, 500 * 1024), random);
            writer.stream("Contents", contents, Placement::regular);
            if (kind == 'F') {
                writer.stream("Other", filler(contents.size(), random), Placement::regular)
                    .interleave_regular_streams();
            }
        }
        writer.write(out / name);
        manifest << name << ' ' << contents.size() << ' ' << fnv1a64(contents) << '\n';
    }
    return manifest.flush() ? 0 : 1;
}
