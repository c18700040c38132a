#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <utility>
#include <vector>

#include "support/reader.hpp"

namespace kestrin::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr char k_beyond[] = "sektor presahuje velikost souboru";
constexpr char k_cyclic[] = "chybny format souboru: cyklicky retezec sektoru";

// The sector numbers of half-open ranges, one after the other.
std::vector<SectorId> ids(std::initializer_list<std::pair<SectorId, SectorId>> ranges) {
    std::vector<SectorId> result;
    for (const auto& [from, to] : ranges) {
        for (SectorId id = from; id < to; ++id) result.push_back(id);
    }
    return result;
}

TEST(ReadSector, ChecksThatTheSectorEndsWithinTheImage) {
    Bytes image = CfbWriter::with_stream("Contents", rtf_bytes(100)).bytes();
    const std::size_t sectors = image.size() / 512 - 1;
    CompoundFile file = CompoundFile::from_image(image);
    const auto last = static_cast<SectorId>(sectors - 1);
    EXPECT_EQ(file.read_sector(last),
              Bytes(image.end() - 512, image.end()));  // ends exactly at the end
    EXPECT_THAT([&] { file.read_sector(last + 1); }, throws_message(k_beyond));
    EXPECT_THAT(file.read_sector(k_free_sect), IsEmpty());
    for (const SectorId reserved : {k_end_of_chain, k_fat_sect, k_dif_sect}) {
        EXPECT_THAT([&] { file.read_sector(reserved); }, throws_message(k_beyond));
    }

    image.pop_back();  // one byte short of the last sector
    CompoundFile shorter = CompoundFile::from_image(image);
    EXPECT_THAT([&] { shorter.read_sector(last); }, throws_message(k_beyond));
}

TEST(SectorChain, FollowsTheFat) {
    // Four sectors of "Contents" and ten of "Other" take turns: from the fifth on, "Other" runs
    // alone.
    CfbWriter blob;
    blob.stream("Contents", rtf_bytes(2000, 1), Placement::regular)
        .stream("Other", other_bytes(5000), Placement::regular)
        .interleave_regular_streams();
    CompoundFile file = open_image(blob);
    file.load_difat();
    file.load_fat();
    const SectorId first = blob.start_sector(1);
    EXPECT_THAT(file.sector_chain(first), ElementsAre(first, first + 2, first + 4, first + 6));
    EXPECT_EQ(blob.start_sector(2), first + 1);
    EXPECT_THAT(file.sector_chain(first + 1),
                ElementsAre(first + 1, first + 3, first + 5, first + 7, first + 8, first + 9,
                            first + 10, first + 11, first + 12, first + 13));
    EXPECT_THAT(file.sector_chain(k_free_sect), IsEmpty());
    EXPECT_THAT(file.sector_chain(k_end_of_chain), IsEmpty());
    EXPECT_THAT(file.sector_chain(k_fat_sect), ElementsAre(k_fat_sect));
    // A member without a FAT entry is the last one.
    const auto beyond = static_cast<SectorId>(file.fat.size() + 5);
    EXPECT_THAT(file.sector_chain(beyond), ElementsAre(beyond));
}

TEST(SectorChain, TakesFatSectAsAMemberThatEndsIt) {
    CfbWriter blob = CfbWriter::with_stream("Other", other_bytes(5000));
    const SectorId start = blob.start_sector(1);
    blob.put_u32(blob.fat_entry_offset(start + 1), k_fat_sect);
    CompoundFile file = open_image(blob);
    file.load_difat();
    file.load_fat();
    EXPECT_THAT(file.sector_chain(start), ElementsAre(start, start + 1, k_fat_sect));
    EXPECT_THAT([&] { file.read_stream("Other"); }, throws_message(k_beyond));
}

TEST(SectorChain, RaisesOnALoop) {
    for (const int length : {1, 3}) {
        SCOPED_TRACE(length);
        CfbWriter blob = CfbWriter::with_stream("Other", other_bytes(5000));
        const SectorId start = blob.start_sector(1);
        blob.put_u32(blob.fat_entry_offset(start + static_cast<SectorId>(length - 1)), start);
        CompoundFile file = open_image(blob);
        file.load_difat();
        file.load_fat();
        EXPECT_THAT([&] { file.sector_chain(start); }, throws_message(k_cyclic));
        EXPECT_THAT([&] { file.read_stream("Other"); }, throws_message(k_cyclic));
    }
}

TEST(SectorChain, WithoutFatIsItsStart) {
    CompoundFile file = open_image(CfbWriter::with_stream("Contents", rtf_bytes(10)));
    EXPECT_THAT(file.sector_chain(7), ElementsAre(7u));
}

TEST(LoadDifat, TakesHeaderEntriesUpToTheFirstFreeSect) {
    CfbWriter blob = CfbWriter::with_stream("Contents", rtf_bytes(10));
    for (SectorId i = 0; i < 109; ++i) blob.put_u32(0x4C + 4 * i, i < 5 ? i : k_free_sect);
    blob.put_u32(0x4C + 4 * 7, 3);  // after the first FREESECT: ignored
    CompoundFile file = open_image(blob);
    file.load_difat();
    EXPECT_THAT(file.difat, ElementsAre(0u, 1u, 2u, 3u, 4u));

    CfbWriter full = CfbWriter::with_stream("Contents", rtf_bytes(10));
    for (SectorId i = 0; i < 109; ++i) full.put_u32(0x4C + 4 * i, 1000 + i);
    full.put_u32(0x44, k_end_of_chain).put_u32(0x48, 0);
    CompoundFile all = open_image(full);
    all.load_difat();
    EXPECT_EQ(all.difat.size(), 109u);
    EXPECT_EQ(all.difat.back(), 1108u);
}

TEST(LoadDifat, ReadsDifatSectorsAsTheCountAllows) {
    // 300 FAT sectors: 109 named in the header, 127 in the first DIFAT sector, 64 in the second.
    const CfbWriter blob =
        CfbWriter::with_stream("Contents", rtf_bytes(100)).fat_sectors_at_least(300);
    const std::vector<SectorId> difat_sectors = blob.difat_sectors();
    ASSERT_EQ(difat_sectors.size(), 2u);
    ASSERT_EQ(blob.fat_sectors(), ids({{0, 300}}));
    struct Case {
        const char* what;
        std::function<void(CfbWriter&)> change;
        std::vector<SectorId> difat;
    };
    const Case cases[] = {
        {"as written", [](CfbWriter&) {}, ids({{0, 300}})},
        {"count 0 keeps the DIFAT sectors unread", [](CfbWriter& b) { b.put_u32(0x48, 0); },
         ids({{0, 109}})},
        {"count beyond the chain: its ENDOFCHAIN ends the walk",
         [](CfbWriter& b) { b.put_u32(0x48, 50); }, ids({{0, 300}})},
        {"FREESECT as sixth entry ends that sector's part only",
         [&](CfbWriter& b) {
             b.put_u32(CfbWriter::sector_offset(difat_sectors[0]) + 5 * 4, k_free_sect);
         },
         ids({{0, 109 + 5}, {109 + 127, 300}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CfbWriter changed = blob;
        c.change(changed);
        CompoundFile file = open_image(changed);
        file.load_difat();
        EXPECT_EQ(file.difat, c.difat);
        file.load_fat();
        EXPECT_EQ(file.fat.size(), blob.bytes().size() / 512 - 1);  // one entry a sector
        EXPECT_EQ(file.read_stream("Contents"), rtf_bytes(100));
    }
}

TEST(LoadFat, HoldsNoEntriesBeyondTheImage) {
    // A DIFAT naming one FAT sector again and again does not multiply the image in memory.
    CfbWriter blob = CfbWriter::with_stream("Contents", rtf_bytes(100));
    for (SectorId i = 0; i < 109; ++i) blob.put_u32(0x4C + 4 * i, 0);
    CompoundFile file = open_image(blob);
    file.load_difat();
    file.load_fat();
    EXPECT_EQ(file.difat.size(), 109u);
    EXPECT_EQ(file.fat.size(), blob.bytes().size() / 512 - 1);
    EXPECT_EQ(file.read_stream("Contents"), rtf_bytes(100));
}

TEST(LoadDifat, RaisesOnALoopWithAHugeCount) {
    CfbWriter blob = CfbWriter::with_stream("Contents", rtf_bytes(100)).fat_sectors_at_least(120);
    const SectorId difat_sector = blob.difat_sectors().at(0);
    blob.put_u32(CfbWriter::sector_offset(difat_sector) + 127 * 4, difat_sector);
    blob.put_u32(0x48, 0xFFFFFFFF);
    CompoundFile file = open_image(blob);
    EXPECT_THAT([&] { file.load_difat(); }, throws_message(k_cyclic));
    EXPECT_THAT([&] { file.read_stream("Contents"); }, throws_message(k_cyclic));
}

TEST(LoadMiniFat, IsEmptyWithoutAMiniFat) {
    CfbWriter blob = CfbWriter::with_stream("Contents", rtf_bytes(100));
    CompoundFile with = open_image(blob);
    with.load_difat();
    with.load_fat();
    with.load_mini_fat();
    EXPECT_EQ(with.mini_fat.size(), 128u);
    EXPECT_EQ(with.mini_fat[0], 1u);

    blob.put_u32(0x3C, k_end_of_chain);
    CompoundFile without = open_image(blob);
    without.load_difat();
    without.load_fat();
    without.load_mini_fat();
    EXPECT_THAT(without.mini_fat, IsEmpty());
}

TEST(SectorShift, OutsideTheArithmeticIsAHeaderFault) {
    for (const int shift : {64, 200, 0xFFFF}) {
        SCOPED_TRACE(shift);
        CfbWriter blob = CfbWriter::with_stream("Contents", rtf_bytes(100));
        blob.put_u16(0x1E, static_cast<std::uint16_t>(shift));
        CompoundFile file = open_image(blob);
        EXPECT_THAT([&] { file.read_stream("Contents"); },
                    throws_message("chybny format souboru: kontrola hlavičky selhala"));
    }
    // 63 still computes: every sector lies beyond the image.
    CfbWriter blob = CfbWriter::with_stream("Contents", rtf_bytes(100));
    blob.put_u16(0x1E, 63);
    CompoundFile file = open_image(blob);
    EXPECT_THAT([&] { file.read_stream("Contents"); }, throws_message(k_beyond));
}

TEST(SectorShift, BelowOneEntryLeavesTablesEmpty) {
    for (const int shift : {0, 1}) {
        SCOPED_TRACE(shift);
        CfbWriter blob = CfbWriter::with_stream("Contents", rtf_bytes(100));
        blob.put_u16(0x1E, static_cast<std::uint16_t>(shift));
        CompoundFile file = open_image(blob);
        file.load_difat();
        file.load_fat();
        file.load_mini_fat();
        EXPECT_THAT(file.difat, ElementsAre(0u));
        EXPECT_THAT(file.fat, IsEmpty());
        EXPECT_THAT(file.mini_fat, IsEmpty());
    }
}

}  // namespace
}  // namespace kestrin::testing
