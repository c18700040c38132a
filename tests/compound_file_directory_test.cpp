#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <functional>

#include "support/reader.hpp"

namespace kestrin::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

DirectoryEntry entry_named(const std::vector<std::uint16_t>& units, std::uint16_t length) {
    DirectoryEntry entry;
    std::memset(&entry, 0, sizeof entry);
    for (std::size_t i = 0; i < units.size() && i < 32; ++i) entry.name_units[i] = units[i];
    entry.name_length = length;
    return entry;
}

std::vector<std::uint16_t> units_of(const std::string& text) {
    std::vector<std::uint16_t> units(text.begin(), text.end());
    units.push_back(0);
    return units;
}

TEST(DirectoryEntryName, DecodesLowBytesWithinLengthAndField) {
    const std::vector<std::uint16_t> contents = units_of("Contents");
    std::vector<std::uint16_t> accented = contents;
    accented[0] = 0x0143;  // a capital N with acute: its low byte is 'C'
    std::vector<std::uint16_t> full(32, 'x');
    std::vector<std::uint16_t> cut = full;
    cut[5] = 0;
    struct Case {
        const char* what;
        std::vector<std::uint16_t> units;
        std::uint16_t length;
        std::string expected;
    };
    const Case cases[] = {
        {"length 18", contents, 18, "Contents"},
        {"length 17, odd", contents, 17, "Contents"},
        {"length 16, no terminator", contents, 16, "Contents"},
        {"length 14", contents, 14, "Content"},
        {"length 0", contents, 0, ""},
        {"high byte dropped", accented, 18, "Contents"},
        {"Cyrillic A gives 0x10", {0x0410, 0}, 4, "\x10"},
        {"all 32 units", full, 0xFFFF, std::string(32, 'x')},
        {"terminator at unit 5", cut, 0xFFFF, "xxxxx"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(entry_named(c.units, c.length).name(), c.expected);
    }
}

TEST(LoadDirectory, ReadsEveryEntryOfTheChain) {
    CfbWriter blob = CfbWriter::with_stream("Contents", rtf_bytes(100));
    blob.storage("Store").stream("Contents", rtf_bytes(10)).stream("Empty", {});
    CompoundFile file = open_image(blob);
    file.load_directory();
    ASSERT_EQ(file.entries.size(), 8u);  // two sectors of four
    EXPECT_EQ(file.entries[0].name(), "Root Entry");
    EXPECT_EQ(file.entries[0].object_type, 5);
    EXPECT_EQ(file.entries[2].object_type, 1);
    EXPECT_EQ(file.entries[5].object_type, 0);
    EXPECT_THAT(file.stream_names(), ElementsAre("Contents", "Contents", "Empty"));
}

TEST(LoadDirectory, StartValuesWithoutADirectory) {
    CfbWriter blob = CfbWriter::with_stream("Contents", rtf_bytes(100));
    blob.put_u32(0x30, k_free_sect);
    CompoundFile free_start = open_image(blob);
    EXPECT_THAT(free_start.stream_names(), IsEmpty());
    EXPECT_THAT([&] { free_start.read_stream("Contents"); }, throws_message("stream not found"));

    blob.put_u32(0x30, k_end_of_chain);
    CompoundFile end_start = open_image(CfbWriter::with_stream("Contents", rtf_bytes(100)));
    end_start.load_directory();
    ASSERT_FALSE(end_start.entries.empty());
    end_start.image = blob.bytes();  // the same object, now with an ENDOFCHAIN start
    end_start.load_directory();
    EXPECT_THAT(end_start.entries, IsEmpty());
}

TEST(LoadDirectory, KeepsItsEntriesWhenASectorLiesBeyondTheImage) {
    CfbWriter blob = CfbWriter::with_stream("Contents", rtf_bytes(100));
    CompoundFile file = open_image(blob);
    file.load_directory();
    const std::size_t before = file.entries.size();
    blob.put_u32(blob.fat_entry_offset(blob.directory_sector()), 5000);
    file.image = blob.bytes();
    EXPECT_THAT([&] { file.load_directory(); },
                throws_message("sektor presahuje velikost souboru"));
    EXPECT_EQ(file.entries.size(), before);
}

TEST(LoadDirectory, DropsAPartialEntry) {
    // 64-byte sectors: every other sector holds half an entry.
    CfbWriter blob = CfbWriter::with_stream("Contents", rtf_bytes(10));
    blob.put_u16(0x1E, 6);
    // Sector n now lies at (n + 1) * 64: put a FAT and a chain of three sectors there by hand.
    Bytes patched = blob.bytes();
    const auto put = [&](std::size_t offset, std::uint32_t value) {
        for (int i = 0; i < 4; ++i)
            patched[offset + static_cast<std::size_t>(i)] =
                static_cast<std::uint8_t>(value >> (8 * i));
    };
    put(0x4C, 20);  // FAT in sector 20 (bytes 1344..1407)
    for (std::uint32_t i = 0; i < 16; ++i) put(1344 + 4 * i, k_free_sect);
    put(1344 + 4 * 10, 11);  // directory chain 10 -> 11 -> 12
    put(1344 + 4 * 11, 12);
    put(1344 + 4 * 12, k_end_of_chain);
    put(0x30, 10);
    CompoundFile three = CompoundFile::from_image(patched);
    three.load_directory();
    EXPECT_EQ(three.entries.size(), 1u);  // 192 bytes: one entry and a dropped half
}

TEST(LoadMiniStream, IsTheRootChainInWholeSectors) {
    const CfbWriter blob =
        CfbWriter::with_stream("Contents", rtf_bytes(1000)).stream("Big", other_bytes(5000));
    const Bytes image = blob.bytes();
    const SectorId first = blob.mini_stream_sector();  // 16 mini sectors in two sectors
    const auto sectors = [&](SectorId from, SectorId to) {
        return Bytes(image.begin() + static_cast<std::ptrdiff_t>(CfbWriter::sector_offset(from)),
                     image.begin() + static_cast<std::ptrdiff_t>(CfbWriter::sector_offset(to)));
    };
    struct Case {
        const char* what;
        std::function<void(CfbWriter&)> change;
        Bytes mini_stream;
    };
    const Case cases[] = {
        {"as written", [](CfbWriter&) {}, sectors(first, first + 2)},
        {"a third sector, whatever the declared size",
         [&](CfbWriter& b) {
             b.put_u32(b.fat_entry_offset(first + 1), first + 2);
             b.put_u32(b.fat_entry_offset(first + 2), k_end_of_chain);
         },
         sectors(first, first + 3)},
        {"root starts at FREESECT",
         [](CfbWriter& b) { b.put_u32(b.entry_offset(0) + 0x74, k_free_sect); },
         {}},
        {"root starts at ENDOFCHAIN",
         [](CfbWriter& b) { b.put_u32(b.entry_offset(0) + 0x74, k_end_of_chain); },
         {}},
        {"no root entry", [](CfbWriter& b) { b.poke(b.entry_offset(0) + 0x42, 1); }, {}},
    };
    // The document leads the mini stream as written.
    ASSERT_EQ(Bytes(cases[0].mini_stream.begin(), cases[0].mini_stream.begin() + 1000),
              rtf_bytes(1000));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CfbWriter changed = blob;
        c.change(changed);
        CompoundFile file = open_image(changed);
        file.load_directory();
        file.load_mini_stream();
        EXPECT_EQ(file.mini_stream, c.mini_stream);
        if (c.mini_stream.empty()) {
            EXPECT_THAT([&] { file.read_stream("Contents"); },
                        throws_message("soubor neobsahuje rtf dokument"));
        } else {
            EXPECT_EQ(file.read_stream("Contents"), rtf_bytes(1000));
        }
    }
}

}  // namespace
}  // namespace kestrin::testing
