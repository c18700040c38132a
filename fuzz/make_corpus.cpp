// Writes the fuzzer's seed inputs: make_corpus OUTPUT_DIRECTORY

#include <filesystem>
#include <iostream>
#include <string>

#include "support/cfb_writer.hpp"

using kestrin::testing::CfbWriter;
using kestrin::testing::other_bytes;
using kestrin::testing::Placement;
using kestrin::testing::rtf_bytes;

int main(int argc, char* argv[]) {
    if (argc != 2) {
        std::cerr << "usage: make_corpus OUTPUT_DIRECTORY\n";
        return 2;
    }
    const std::filesystem::path out = argv[1];
    std::filesystem::create_directories(out);
    CfbWriter::with_stream("Contents", rtf_bytes(300)).write(out / "mini.blob");
    CfbWriter::with_stream("Contents", rtf_bytes(5000)).write(out / "regular.blob");
    CfbWriter::with_stream("Contents", rtf_bytes(700, 1))
        .stream("Other", other_bytes(200))
        .storage("Storage")
        .stream("Data", other_bytes(6000), Placement::regular)
        .storage("More")
        .write(out / "storages.blob");
    CfbWriter::with_stream("Contents", rtf_bytes(9000))
        .stream("Other", other_bytes(9000))
        .interleave_regular_streams()
        .write(out / "fragmented.blob");
    CfbWriter::with_stream("Contents", rtf_bytes(100))
        .fat_sectors_at_least(112)
        .write(out / "difat.blob");
    CfbWriter::with_stream("Other", rtf_bytes(100)).write(out / "no-contents.blob");
    return 0;
}
