#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "support/reader.hpp"
#include "support/temp_dir.hpp"

namespace kestrin::testing {
namespace {

constexpr char k_header_failed[] = "chybny format souboru: kontrola hlavičky selhala";

TEST(CompoundFileHeader, RejectsForeignHeaders) {
    struct Case {
        const char* what;
        std::size_t offset;
        std::uint8_t value;
    };
    const Case cases[] = {
        {"signature, first byte", 0x00, 0x00}, {"signature, last byte", 0x07, 0xE0},
        {"clsid, first byte", 0x08, 0x01},     {"clsid, last byte", 0x17, 0x80},
        {"major version 4", 0x1A, 0x04},       {"major version 2", 0x1A, 0x02},
        {"minor version 0x3B", 0x18, 0x3B},    {"minor version, high byte", 0x19, 0x01},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CfbWriter blob = CfbWriter::with_stream("Contents", rtf_bytes(100));
        blob.poke(c.offset, c.value);
        EXPECT_THAT([&] { open_image(blob); }, throws_message(k_header_failed));
    }
}

TEST(CompoundFileHeader, RejectsFilesShorterThanTheHeader) {
    const Bytes whole = CfbWriter::with_stream("Contents", rtf_bytes(100)).bytes();
    for (const std::size_t size :
         {std::size_t{0}, std::size_t{1}, std::size_t{8}, std::size_t{511}}) {
        SCOPED_TRACE(size);
        const Bytes part(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(size));
        EXPECT_THAT([&] { CompoundFile::from_image(part); }, throws_message(k_header_failed));
    }
}

TEST(CompoundFileHeader, LeavesOtherFieldsForLater) {
    // Byte order, shifts, reserved bytes and counts are not checked when the file is opened.
    CfbWriter blob = CfbWriter::with_stream("Contents", rtf_bytes(100));
    blob.put_u16(0x1C, 0x1234).put_u16(0x1E, 12).put_u16(0x20, 70).poke(0x22, 9).put_u32(0x2C, 77);
    CompoundFile file = open_image(blob);
    EXPECT_EQ(file.image.size(), blob.bytes().size());
    EXPECT_TRUE(file.entries.empty() && file.fat.empty() && file.difat.empty());
    EXPECT_TRUE(file.mini_fat.empty() && file.mini_stream.empty());
}

TEST(CompoundFileHeader, HeaderOnlyFileOpensAndFailsOnItsFirstSector) {
    Bytes header = CfbWriter::with_stream("Contents", rtf_bytes(100)).bytes();
    header.resize(512);
    CompoundFile file = CompoundFile::from_image(header);
    EXPECT_THAT([&] { file.read_stream("Contents"); },
                throws_message("sektor presahuje velikost souboru"));
}

TEST(CompoundFileHeader, ReadsTheWholeFileFromItsPath) {
    const TempDir dir;
    const CfbWriter blob = CfbWriter::with_stream("Contents", rtf_bytes(5000));
    CompoundFile file{blob.write(dir.path() / "in.blob")};
    EXPECT_EQ(file.image, blob.bytes());
    EXPECT_EQ(file.read_stream("Contents"), rtf_bytes(5000));
}

// What the library's own size query says of a path that names no regular file.
std::string file_size_error(const std::filesystem::path& path) {
    try {
        return "size " + std::to_string(std::filesystem::file_size(path));
    } catch (const std::filesystem::filesystem_error& error) {
        return error.what();
    }
}

TEST(CompoundFileHeader, ReportsUnreadablePathsWithTheLibraryErrors) {
    const TempDir dir;
    const std::filesystem::path fifo = dir.path() / "fifo.blob";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The path object and the path's text are read alike, a FIFO without waiting for a writer.
    for (const std::filesystem::path& path : {dir.path() / "missing.blob", dir.path(), fifo}) {
        const std::string expected = file_size_error(path);
        EXPECT_THAT(expected, ::testing::HasSubstr(path.native()));
        EXPECT_THAT([&] { CompoundFile file{path}; }, throws_message(expected.c_str()));
        EXPECT_THAT([&] { CompoundFile file{path.native()}; }, throws_message(expected.c_str()));
    }
    std::ofstream(dir.path() / "empty.blob").close();
    EXPECT_THAT([&] { CompoundFile file{dir.path() / "empty.blob"}; },
                throws_message(k_header_failed));
}

TEST(CompoundFileHeader, MovedFromFileHasNoData) {
    CompoundFile file = open_image(CfbWriter::with_stream("Contents", rtf_bytes(100)));
    CompoundFile taken = std::move(file);
    EXPECT_THAT([&] { file.read_sector(0); }, throws_message("data not loaded"));
    EXPECT_THAT([&] { file.read_sector(k_free_sect); }, throws_message("data not loaded"));
    EXPECT_THAT([&] { file.stream_names(); }, throws_message("data not loaded"));
    EXPECT_THAT([&] { file.read_stream("Contents"); }, throws_message("data not loaded"));
    EXPECT_EQ(taken.read_stream("Contents"), rtf_bytes(100));
}

}  // namespace
}  // namespace kestrin::testing
