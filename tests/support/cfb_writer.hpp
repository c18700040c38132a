#pragma once

// A small compound-file writer for tests: lays out a version-3 file (512-byte sectors, 64-byte
// mini sectors) from named streams. It writes every field with its own little-endian helpers,
// never with the reader's records, so a layout mistake cannot hide on both sides.
//
// Sectors come in this order: FAT, DIFAT, directory, mini FAT, mini stream, then each regular
// stream in one contiguous run (or interleaved, on request). Mini streams lie in the mini stream
// the same way. Directory entry 0 is the root;
// entries 1, 2, ... are the streams and storages in the order they were added.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "compound_file/compound_file.hpp"

namespace kestrin::testing {

using Bytes = ByteBuffer;

enum class Placement { automatic, mini, regular };

class CfbWriter {
public:
    static CfbWriter with_stream(std::string name, Bytes data);

    CfbWriter& stream(std::string name, Bytes data, Placement placement = Placement::automatic);
    CfbWriter& storage(std::string name);
    // At least this many FAT sectors; more than 109 need DIFAT sectors.
    CfbWriter& fat_sectors_at_least(std::uint32_t count);
    // Regular streams take turns sector by sector instead of lying in one run each.
    CfbWriter& interleave_regular_streams(bool on = true);
    // Mini streams take turns mini sector by mini sector instead of lying in one run each.
    CfbWriter& interleave_mini_streams(bool on = true);

    // Changes applied to the laid-out bytes, in the order given.
    CfbWriter& poke(std::size_t offset, std::uint8_t value);
    CfbWriter& put_u16(std::size_t offset, std::uint16_t value);
    CfbWriter& put_u32(std::size_t offset, std::uint32_t value);
    CfbWriter& put_u64(std::size_t offset, std::uint64_t value);

    // Where things are, for the changes above.
    static std::size_t sector_offset(std::uint32_t sector) { return (sector + 1) * 512u; }
    std::size_t entry_offset(std::size_t entry) const;
    std::size_t fat_entry_offset(std::uint32_t sector) const;
    std::size_t mini_fat_entry_offset(std::uint32_t mini_sector) const;
    std::uint32_t start_sector(std::size_t entry) const;  // regular or mini, as laid out
    std::uint32_t directory_sector() const;
    std::uint32_t mini_stream_sector() const;
    std::uint32_t mini_fat_sector() const;
    std::vector<std::uint32_t> fat_sectors() const;
    std::vector<std::uint32_t> difat_sectors() const;

    Bytes bytes() const;
    std::filesystem::path write(const std::filesystem::path& path) const;

private:
    struct Entry {
        std::string name;
        Bytes data;
        std::uint8_t type;
        bool mini;
    };
    struct Layout;
    Layout layout() const;

    std::vector<Entry> entries;
    std::vector<std::pair<std::size_t, std::uint8_t>> patches;
    std::uint32_t min_fat_sectors = 1;
    bool interleave = false;
    bool interleave_mini = false;
};

// The bytes of a text, and the text of bytes.
Bytes bytes_of(std::string_view text);
inline std::string text_of(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }
// "{\rtf1" followed by printable filler: `size` bytes in all.
Bytes rtf_bytes(std::size_t size, std::uint8_t seed = 0);
// Bytes without the RTF signature and without zero bytes.
Bytes other_bytes(std::size_t size, std::uint8_t seed = 0);

}  // namespace kestrin::testing
