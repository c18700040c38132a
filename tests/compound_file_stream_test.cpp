#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "support/reader.hpp"

namespace kestrin::testing {
namespace {

using ::testing::IsEmpty;

constexpr char k_not_rtf[] = "soubor neobsahuje rtf dokument";
constexpr char k_cyclic[] = "chybny format souboru: cyklicky retezec sektoru";

Bytes with_zeros(Bytes data, std::size_t zeros) {
    data.insert(data.end(), zeros, 0);
    return data;
}

TEST(ReadStream, ChoosesTheAreaByTheCutoff) {
    // Each size is stored both ways; the cutoff in the header decides which copy is read.
    struct Case {
        const char* what;
        std::size_t size;
        std::uint32_t cutoff;
        bool from_mini;
    };
    const Case cases[] = {
        {"4095 below 4096", 4095, 4096, true}, {"4096 at 4096", 4096, 4096, false},
        {"100 below 4096", 100, 4096, true},   {"cutoff 0", 100, 0, false},
        {"cutoff 101", 100, 101, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CfbWriter blob;
        blob.stream("Contents", rtf_bytes(c.size, 1), Placement::mini)
            .stream("Regular", rtf_bytes(c.size, 2), Placement::regular);
        // Point the mini entry at the regular copy's sectors when the regular path is expected.
        const std::size_t entry = blob.entry_offset(1);
        if (!c.from_mini) blob.put_u32(entry + 0x74, blob.start_sector(2));
        blob.put_u32(0x38, c.cutoff);
        CompoundFile file = open_image(blob);
        EXPECT_EQ(file.read_stream("Contents"), rtf_bytes(c.size, c.from_mini ? 1 : 2));
    }
}

TEST(ReadStream, MiniPathTrimsZerosThenCutsToTheDeclaredSize) {
    struct Case {
        const char* what;
        Bytes stored;
        std::uint64_t declared;
        Bytes expected;
    };
    const Bytes doc = rtf_bytes(100);
    Bytes zero_tail = doc;
    zero_tail[98] = 0;
    zero_tail[99] = 0;
    Bytes inner_zeros = with_zeros(doc, 10);
    inner_zeros.push_back('x');  // a non-zero byte after the data stops the trimming
    const Case cases[] = {
        {"padding removed", doc, 100, doc},
        {"declared below the data", doc, 50, Bytes(doc.begin(), doc.begin() + 50)},
        {"declared above the chain", doc, 1000, doc},
        {"own zero tail trimmed too", zero_tail, 100, Bytes(doc.begin(), doc.begin() + 98)},
        {"zeros kept before a non-zero byte", inner_zeros, 110, with_zeros(doc, 10)},
        {"declared 3", doc, 3, Bytes(doc.begin(), doc.begin() + 3)},
        {"declared 0", doc, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CfbWriter blob = CfbWriter::with_stream("Contents", c.stored);
        blob.put_u64(blob.entry_offset(1) + 0x78, c.declared);
        CompoundFile file = open_image(blob);
        EXPECT_EQ(file.read_stream("Contents"), c.expected);
    }
}

TEST(ReadStream, MiniPathDemandsTheRtfSignature) {
    const std::string bodies[] = {"{\\RTF1 x", "{\\rtf2 x", "{\\rtF1 x", "[\\rtf1 x",
                                  "{/rtf1 x",  "{\\rtf",    "plain text"};
    for (const std::string& body : bodies) {
        SCOPED_TRACE(body);
        CompoundFile file = open_image(CfbWriter::with_stream("Contents", bytes_of(body)));
        EXPECT_THAT([&] { file.read_stream("Contents"); }, throws_message(k_not_rtf));
    }
    CfbWriter nothing = CfbWriter::with_stream("Contents", rtf_bytes(100));
    nothing.put_u32(nothing.entry_offset(1) + 0x74, k_end_of_chain)
        .put_u64(nothing.entry_offset(1) + 0x78, 0);
    CompoundFile file = open_image(nothing);
    EXPECT_THAT([&] { file.read_stream("Contents"); }, throws_message(k_not_rtf));
}

TEST(ReadStream, MiniWalkStopsAtTheEndsOfItsTables) {
    const Bytes first = rtf_bytes(64, 1);
    const Bytes second = other_bytes(64, 2);
    Bytes stored = first;
    stored.insert(stored.end(), second.begin(), second.end());
    {
        // A mini sector without a mini FAT entry is gathered, then the walk ends: the stream
        // starts at mini sector 200, and the mini FAT is cut to its first 128 entries.
        CfbWriter blob;
        blob.stream("Filler", other_bytes(200 * 64), Placement::mini).stream("Contents", stored);
        ASSERT_EQ(blob.start_sector(2), 200u);
        blob.put_u32(blob.fat_entry_offset(blob.mini_fat_sector()), k_end_of_chain);
        CompoundFile file = open_image(blob);
        EXPECT_EQ(file.read_stream("Contents"), first);
        EXPECT_EQ(file.mini_fat.size(), 128u);
    }
    {
        // Mini sector 0 points beyond the mini stream: the walk ends with what it has.
        CfbWriter blob = CfbWriter::with_stream("Contents", stored);
        blob.put_u32(blob.mini_fat_entry_offset(0), 100);
        CompoundFile file = open_image(blob);
        EXPECT_EQ(file.read_stream("Contents"), first);
    }
    {
        // Without a mini FAT only the start mini sector is read.
        CfbWriter blob = CfbWriter::with_stream("Contents", stored);
        blob.put_u32(0x3C, k_end_of_chain);
        CompoundFile file = open_image(blob);
        EXPECT_EQ(file.read_stream("Contents"), first);
    }
    {
        // A start mini sector beyond the mini stream gathers nothing.
        CfbWriter blob = CfbWriter::with_stream("Contents", stored);
        blob.put_u32(blob.entry_offset(1) + 0x74, 8);
        CompoundFile file = open_image(blob);
        EXPECT_THAT([&] { file.read_stream("Contents"); }, throws_message(k_not_rtf));
    }
}

TEST(ReadStream, MiniLoopIsReported) {
    for (const std::uint32_t back_to : {0u, 2u}) {
        SCOPED_TRACE(back_to);
        CfbWriter blob = CfbWriter::with_stream("Contents", rtf_bytes(300));
        blob.put_u32(blob.mini_fat_entry_offset(4), back_to);
        CompoundFile file = open_image(blob);
        EXPECT_THAT([&] { file.read_stream("Contents"); }, throws_message(k_cyclic));
    }
}

TEST(ReadStream, RegularPathReturnsSectorsAsStored) {
    Bytes data = other_bytes(5000);
    data[4998] = 0;
    data[4999] = 0;
    CfbWriter blob = CfbWriter::with_stream("Contents", data);
    CompoundFile file = open_image(blob);
    EXPECT_EQ(file.read_stream("Contents"), data);  // not RTF, zeros kept

    CfbWriter shorter = blob;  // a chain that ends early gives a shorter result
    shorter.put_u32(shorter.fat_entry_offset(blob.start_sector(1) + 1), k_end_of_chain);
    CompoundFile cut = open_image(shorter);
    EXPECT_EQ(cut.read_stream("Contents"), Bytes(data.begin(), data.begin() + 1024));

    CfbWriter empty = blob;
    empty.put_u32(empty.entry_offset(1) + 0x74, k_end_of_chain);
    CompoundFile nothing = open_image(empty);
    EXPECT_THAT(nothing.read_stream("Contents"), IsEmpty());
}

std::uint32_t u32_at(const Bytes& bytes, std::size_t offset) {
    return std::uint32_t{bytes.at(offset)} | std::uint32_t{bytes.at(offset + 1)} << 8 |
           std::uint32_t{bytes.at(offset + 2)} << 16 | std::uint32_t{bytes.at(offset + 3)} << 24;
}

// Swaps two regular sectors, neither the first of its chain: their bytes, and their places in
// every chain. The file still holds the same streams, in other sectors.
void swap_sectors(CfbWriter& blob, SectorId a, SectorId b) {
    const Bytes image = blob.bytes();
    const auto swapped = [&](SectorId id) { return id == a ? b : id == b ? a : id; };
    const auto sectors = static_cast<SectorId>(image.size() / 512 - 1);
    for (SectorId id = 0; id < sectors; ++id) {
        const SectorId next = u32_at(image, blob.fat_entry_offset(id));
        blob.put_u32(blob.fat_entry_offset(swapped(id)), swapped(next));
    }
    for (std::size_t i = 0; i < 512; ++i) {
        blob.poke(CfbWriter::sector_offset(a) + i, image.at(CfbWriter::sector_offset(b) + i));
        blob.poke(CfbWriter::sector_offset(b) + i, image.at(CfbWriter::sector_offset(a) + i));
    }
}

TEST(ReadStream, GathersChainsThatJumpAcrossTheFile) {
    // Streams that take turns sector by sector (or mini sector by mini sector): each chain jumps
    // over the others' sectors, and runs on where the others have ended.
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, Bytes>> streams;
        bool interleave_regular;
        bool interleave_mini;
        std::function<void(CfbWriter&)> rearrange = {};
    };
    const Case cases[] = {
        {"regular streams",
         {{"Contents", rtf_bytes(9000, 1)},
          {"Other", other_bytes(5000, 2)},
          {"Third", other_bytes(4096, 3)}},
         true,
         false},
        {"mini streams",
         {{"Contents", rtf_bytes(1000, 1)},
          {"Other", rtf_bytes(130, 2)},
          {"Third", rtf_bytes(300, 3)}},
         false,
         true},
        {"both areas",
         {{"Small", rtf_bytes(500, 1)},
          {"Contents", rtf_bytes(6000, 2)},
          {"Tiny", rtf_bytes(70, 3)},
          {"Big", other_bytes(5000, 4)}},
         true,
         true},
        // The mini stream's second sector and the last of "Other" (137 sectors) change places:
        // the mini stream lies in two pieces, with their FAT entries in two FAT sectors.
        {"a mini stream in pieces",
         {{"Contents", rtf_bytes(1000, 1)},
          {"Filler", rtf_bytes(2000, 2)},
          {"Other", other_bytes(70000, 3)}},
         false,
         false,
         [](CfbWriter& b) {
             ASSERT_GE(b.start_sector(3) + 136, 128u);
             swap_sectors(b, b.mini_stream_sector() + 1, b.start_sector(3) + 136);
         }},
        // Only the chain's first step jumps (its first sector and the last of "Other" change
        // places): the rest follows on, and the stream must still be gathered, not read in place.
        {"a chain that jumps after its first sector",
         {{"Contents", rtf_bytes(6000, 1)}, {"Other", other_bytes(5000, 2)}},
         false,
         false,
         [](CfbWriter& b) {
             const SectorId first = b.start_sector(1);
             const SectorId far = b.start_sector(2) + 9;
             swap_sectors(b, first, far);
             b.put_u32(b.entry_offset(1) + 0x74, far);  // the entry's starting sector
         }},
        // 130 FAT sectors: the entries of the chains' later sectors lie in FAT sectors that only
        // DIFAT sectors name.
        {"regular streams past the FAT that the header names",
         {{"Contents", rtf_bytes(4 << 20, 1)}, {"Other", other_bytes(4 << 20, 2)}},
         true,
         false,
         [](CfbWriter& b) { ASSERT_EQ(b.difat_sectors().size(), 1u); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CfbWriter blob;
        for (const auto& [name, data] : c.streams) blob.stream(name, data);
        blob.interleave_regular_streams(c.interleave_regular)
            .interleave_mini_streams(c.interleave_mini);
        if (c.rearrange) c.rearrange(blob);
        CompoundFile file = open_image(blob);
        for (const auto& [name, data] : c.streams) {
            SCOPED_TRACE(name);
            EXPECT_EQ(file.read_stream(name), data);
        }
    }
}

TEST(ReadStream, TakesTheFirstEntryOfTheNameWhateverItsType) {
    CfbWriter blob;
    blob.storage("Contents")
        .stream("Contents", rtf_bytes(100, 1))
        .stream("Data", rtf_bytes(100, 2));
    // The storage takes the stream bytes of "Data" as its own.
    blob.put_u32(blob.entry_offset(1) + 0x74, blob.start_sector(3));
    blob.put_u64(blob.entry_offset(1) + 0x78, 100);
    CompoundFile file = open_image(blob);
    EXPECT_EQ(file.read_stream("Contents"), rtf_bytes(100, 2));

    CfbWriter unallocated = CfbWriter::with_stream("Contents", rtf_bytes(100));
    unallocated.poke(unallocated.entry_offset(1) + 0x42, 0);
    CompoundFile free_entry = open_image(unallocated);
    EXPECT_EQ(free_entry.read_stream("Contents"), rtf_bytes(100));

    CfbWriter accented = CfbWriter::with_stream("Contents", rtf_bytes(100));
    accented.poke(accented.entry_offset(1) + 1, 0x01);  // U+0143 in place of 'C'
    CompoundFile high = open_image(accented);
    EXPECT_EQ(high.read_stream("Contents"), rtf_bytes(100));
    EXPECT_THAT([&] { high.read_stream("contents"); }, throws_message("stream not found"));
    // An empty name finds the first unused entry: size 0, so nothing of what it gathers.
    EXPECT_THAT(high.read_stream(""), IsEmpty());
}

TEST(ReadStream, MatchesNamesWithinTheirLength) {
    // The first entry stores `stored` with the given name length; a second entry "Contents"
    // follows. The first is taken only when the units its length keeps spell "Contents".
    struct Case {
        const char* what;
        std::string stored;
        std::uint16_t length;
        bool first_taken;
    };
    const Case cases[] = {
        {"length 18", "Contents", 18, true},
        {"length 17, odd", "Contents", 17, true},
        {"length 16, no terminator", "Contents", 16, true},
        {"length 14 keeps seven letters", "Contents", 14, false},
        {"length 0", "Contents", 0, false},
        {"length beyond the field, up to the terminator", "Contents", 0xFFFF, true},
        {"a longer name cut to eight letters", "ContentsX", 16, true},
        {"a longer name, odd length: the odd byte drops", "ContentsX", 17, true},
        {"a longer name in full", "ContentsX", 20, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CfbWriter blob;
        blob.stream(c.stored, rtf_bytes(100, 1)).stream("Contents", rtf_bytes(100, 2));
        blob.put_u16(blob.entry_offset(1) + 0x40, c.length);
        CompoundFile file = open_image(blob);
        EXPECT_EQ(file.read_stream("Contents"), rtf_bytes(100, c.first_taken ? 1 : 2));
    }
    // A name of 32 units fills its field without a terminator: a length beyond the field takes
    // nothing after it.
    CfbWriter blob;
    blob.stream(std::string(31, 'N'), rtf_bytes(100, 1));
    blob.poke(blob.entry_offset(1) + 62, 'N').put_u16(blob.entry_offset(1) + 0x40, 0xFFFF);
    CompoundFile file = open_image(blob);
    EXPECT_EQ(file.read_stream(std::string(32, 'N')), rtf_bytes(100, 1));
}

TEST(ReadStream, SameResultTwiceWithoutReloadingTheDirectory) {
    CfbWriter blob =
        CfbWriter::with_stream("Contents", rtf_bytes(300)).stream("Big", other_bytes(9000));
    CompoundFile file = open_image(blob);
    const Bytes once = file.read_stream("Contents");
    file.image[blob.entry_offset(1) + 0x78] = 10;  // visible only to a new directory read
    EXPECT_EQ(file.read_stream("Contents"), once);
    EXPECT_EQ(file.read_stream("Big"), other_bytes(9000));
    EXPECT_EQ(file.read_stream("Big"), other_bytes(9000));
}

TEST(ReadStream, DeclaredSizeDoesNotDecideMemory) {
    for (const std::uint64_t size :
         {std::uint64_t{0xFFFFFFFF}, std::uint64_t{0xFFFFFFFFFFFFFFFF}}) {
        SCOPED_TRACE(size);
        CfbWriter blob = CfbWriter::with_stream("Contents", other_bytes(5000));
        blob.put_u64(blob.entry_offset(1) + 0x78, size);
        CompoundFile file = open_image(blob);
        EXPECT_EQ(file.read_stream("Contents"), with_zeros(other_bytes(5000), 120));  // whole chain
    }
    // A cutoff of 4 GiB sends every stream to the mini stream, where its declared size still
    // takes no more memory than the mini stream holds.
    CfbWriter mini = CfbWriter::with_stream("Contents", rtf_bytes(300));
    mini.put_u32(0x38, 0xFFFFFFFF).put_u64(mini.entry_offset(1) + 0x78, 0xFFFFFFFE);
    CompoundFile small = open_image(mini);
    const Bytes stream = small.read_stream("Contents");
    EXPECT_EQ(stream, rtf_bytes(300));
    EXPECT_LE(stream.capacity(), mini.bytes().size());

    // 2^62 is 0 once the upper half is dropped: a small stream, not RTF here.
    CfbWriter blob = CfbWriter::with_stream("Contents", other_bytes(5000));
    blob.put_u64(blob.entry_offset(1) + 0x78, std::uint64_t{1} << 62);
    CompoundFile file = open_image(blob);
    EXPECT_THAT([&] { file.read_stream("Contents"); }, throws_message(k_not_rtf));
}

TEST(ReadStream, IgnoresTheUpperHalfOfTheStreamSize) {
    // Older writers left garbage above bit 31; version-3 streams are far smaller.
    const Bytes doc = rtf_bytes(300);
    CfbWriter blob = CfbWriter::with_stream("Contents", doc).stream("Big", other_bytes(9000));
    blob.put_u32(blob.entry_offset(1) + 0x7C, 0xDEADBEEF);
    CompoundFile file = open_image(blob);
    EXPECT_EQ(file.read_stream("Contents"), doc);
}

TEST(ReadStream, MiniSectorShiftOutsideTheArithmetic) {
    CfbWriter blob = CfbWriter::with_stream("Contents", rtf_bytes(100));
    blob.put_u16(0x20, 64);
    CompoundFile file = open_image(blob);
    EXPECT_THAT([&] { file.read_stream("Contents"); },
                throws_message("chybny format souboru: kontrola hlavičky selhala"));
    blob.put_u16(0x20, 9);  // one mini sector is a whole sector of the mini stream
    CompoundFile big = open_image(blob);
    EXPECT_EQ(big.read_stream("Contents"), rtf_bytes(100));
}

}  // namespace
}  // namespace kestrin::testing
