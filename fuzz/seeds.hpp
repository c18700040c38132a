#pragma once

// The fuzzer's seed inputs, laid out by the test writer: make_corpus writes them for scripts/fuzz,
// and the regression test replays them, so that it always has inputs to replay.

#include <cstdint>
#include <string>
#include <vector>

#include "support/cfb_writer.hpp"

namespace kestrin::fuzzing {

struct Seed {
    std::string name;  // the file name in the corpus
    testing::CfbWriter writer;
};

inline std::vector<Seed> seeds() {
    using testing::CfbWriter;
    using testing::other_bytes;
    using testing::Placement;
    using testing::rtf_bytes;
    std::vector<Seed> result;
    result.push_back({"mini.blob", CfbWriter::with_stream("Contents", rtf_bytes(300))});
    result.push_back({"regular.blob", CfbWriter::with_stream("Contents", rtf_bytes(5000))});
    result.push_back({"storages.blob", CfbWriter::with_stream("Contents", rtf_bytes(700, 1))
                                           .stream("Other", other_bytes(200))
                                           .storage("Storage")
                                           .stream("Data", other_bytes(6000), Placement::regular)
                                           .storage("More")});
    result.push_back({"fragmented.blob", CfbWriter::with_stream("Contents", rtf_bytes(9000))
                                             .stream("Other", other_bytes(9000))
                                             .interleave_regular_streams()});
    result.push_back({"fragmented-mini.blob", CfbWriter::with_stream("Contents", rtf_bytes(1000))
                                                  .stream("Other", rtf_bytes(500, 1))
                                                  .interleave_mini_streams()});
    result.push_back(
        {"difat.blob",
         CfbWriter::with_stream("Contents", rtf_bytes(100)).fat_sectors_at_least(112)});
    result.push_back({"no-contents.blob", CfbWriter::with_stream("Other", rtf_bytes(100))});

    // Damaged files: chains that loop must end, and a sector beyond the image must not be read.
    CfbWriter fat_loop = CfbWriter::with_stream("Contents", other_bytes(5000));
    fat_loop.put_u32(fat_loop.fat_entry_offset(fat_loop.start_sector(1) + 9),
                     fat_loop.start_sector(1));
    result.push_back({"fat-loop.blob", fat_loop});
    CfbWriter mini_loop = CfbWriter::with_stream("Contents", rtf_bytes(300));
    mini_loop.put_u32(mini_loop.mini_fat_entry_offset(4), 0);
    result.push_back({"mini-loop.blob", mini_loop});
    CfbWriter difat_loop =
        CfbWriter::with_stream("Contents", rtf_bytes(100)).fat_sectors_at_least(120);
    const std::uint32_t difat_sector = difat_loop.difat_sectors().at(0);
    difat_loop.put_u32(CfbWriter::sector_offset(difat_sector) + 127 * 4, difat_sector)
        .put_u32(0x48, 0xFFFFFFFF);
    result.push_back({"difat-loop.blob", difat_loop});
    CfbWriter difat_beyond = CfbWriter::with_stream("Contents", rtf_bytes(100));
    difat_beyond.put_u32(0x44, 0x7FFFFFF0).put_u32(0x48, 1);
    result.push_back({"difat-beyond.blob", difat_beyond});
    return result;
}

}  // namespace kestrin::fuzzing
