#pragma once

// Reader of compound files (OLE2 structured storage, MS-CFB major version 3).
//
// The whole file is held in memory; the allocation tables, the directory and the mini stream are
// derived from it on first use. Every fault of the file is raised as a FormatError with one of
// the fixed texts of messages.hpp.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/platform.hpp"

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "records are copied verbatim from little-endian files: a big-endian host needs byte swaps"
#endif

namespace kestrin {

// The allocator of byte buffers: the platform's memory for them, and bytes left uninitialised
// where the vector grows without a value (resize(n)): every such byte is written before it is
// read, and a file is read straight into its buffer.
template <typename T>
struct BufferAllocator : std::allocator<T> {
    using value_type = T;
    template <typename U>
    struct rebind {
        using other = BufferAllocator<U>;
    };
    BufferAllocator() = default;
    template <typename U>
    BufferAllocator(const BufferAllocator<U>&) noexcept {}

    T* allocate(std::size_t count) {
        if (count > static_cast<std::size_t>(-1) / sizeof(T)) {
            throw std::bad_alloc();
        }
        return static_cast<T*>(platform::allocate_buffer(count * sizeof(T)));
    }
    void deallocate(T* storage, std::size_t count) noexcept {
        platform::free_buffer(storage, count * sizeof(T));
    }
    template <typename U>
    void construct(U* place) noexcept {
        ::new (static_cast<void*>(place)) U;
    }
    template <typename U, typename... Args>
    void construct(U* place, Args&&... args) {
        ::new (static_cast<void*>(place)) U(std::forward<Args>(args)...);
    }
};

using ByteBuffer = std::vector<std::uint8_t, BufferAllocator<std::uint8_t>>;

using platform::ByteView;
using SectorId = std::uint32_t;
using FormatError = std::runtime_error;

// The first eight bytes of every compound file.
inline constexpr std::string_view k_compound_file_signature{"\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8};

inline constexpr SectorId k_free_sect = 0xFFFFFFFF;
inline constexpr SectorId k_end_of_chain = 0xFFFFFFFE;
inline constexpr SectorId k_fat_sect = 0xFFFFFFFD;
inline constexpr SectorId k_dif_sect = 0xFFFFFFFC;

// Object Type of a directory entry.
inline constexpr std::uint8_t k_unallocated_object = 0;
inline constexpr std::uint8_t k_storage_object = 1;
inline constexpr std::uint8_t k_stream_object = 2;
inline constexpr std::uint8_t k_root_storage_object = 5;

#pragma pack(push, 1)
struct CompoundFileHeader {
    std::uint64_t signature;               // 0x00 D0 CF 11 E0 A1 B1 1A E1
    std::uint8_t clsid[16];                // 0x08 zero in a valid file
    std::uint16_t minor_version;           // 0x18 0x003E
    std::uint16_t major_version;           // 0x1A 3 for 512-byte sectors
    std::uint16_t byte_order;              // 0x1C 0xFFFE
    std::uint16_t sector_shift;            // 0x1E sector size is 2 to this power
    std::uint16_t mini_sector_shift;       // 0x20 mini sector size is 2 to this power
    std::uint8_t reserved[6];              // 0x22
    std::uint32_t directory_sector_count;  // 0x28 zero in version 3
    std::uint32_t fat_sector_count;        // 0x2C
    std::uint32_t first_directory_sector;  // 0x30 start of the directory's chain
    std::uint32_t transaction_signature;   // 0x34
    std::uint32_t mini_stream_cutoff;      // 0x38 smaller streams live in the mini stream
    std::uint32_t first_mini_fat_sector;   // 0x3C start of the mini FAT's chain
    std::uint32_t mini_fat_sector_count;   // 0x40
    std::uint32_t first_difat_sector;      // 0x44 first DIFAT sector beyond the header
    std::uint32_t difat_sector_count;      // 0x48
    SectorId header_difat[109];            // 0x4C the first 109 FAT sector locations
};

struct DirectoryEntry {
    std::uint16_t name_units[32];  // 0x00 Directory Entry Name, UTF-16LE
    std::uint16_t name_length;     // 0x40 in bytes, terminator included
    std::uint8_t object_type;      // 0x42 one of the k_..._object values above
    std::uint8_t color_flag;       // 0x43 red-black tree colour
    std::uint32_t left_sibling;    // 0x44 tree links, never walked here
    std::uint32_t right_sibling;   // 0x48
    std::uint32_t child;           // 0x4C
    std::uint8_t clsid[16];        // 0x50
    std::uint32_t state_bits;      // 0x60
    std::uint64_t creation_time;   // 0x64 FILETIME; unaligned, hence the packing
    std::uint64_t modified_time;   // 0x6C FILETIME
    SectorId start_sector;         // 0x74 first sector, or first mini sector of a small stream
    std::uint64_t stream_size;     // 0x78 in bytes

    // The name with each UTF-16 code unit reduced to its low byte, at most 32 bytes.
    std::string name() const;
    // Whether name() equals `wanted`, without building it.
    bool has_name(std::string_view wanted) const;
};
#pragma pack(pop)

static_assert(sizeof(CompoundFileHeader) == 512 &&
              std::is_trivially_copyable_v<CompoundFileHeader>);
static_assert(offsetof(CompoundFileHeader, mini_stream_cutoff) == 0x38);
static_assert(offsetof(CompoundFileHeader, header_difat) == 0x4C);
static_assert(sizeof(DirectoryEntry) == 128 && std::is_trivially_copyable_v<DirectoryEntry>);
static_assert(offsetof(DirectoryEntry, creation_time) == 0x64);
static_assert(offsetof(DirectoryEntry, start_sector) == 0x74);
static_assert(offsetof(DirectoryEntry, stream_size) == 0x78);

class CompoundFile {
public:
    // Reads the whole file and checks its header. Throws std::filesystem::filesystem_error when
    // the path names no regular file, std::ios_base::failure when the file cannot be read,
    // FormatError for a file that is no supported compound file.
    explicit CompoundFile(const std::filesystem::path& path);
    // The same for a path given as its text, which is never taken apart into a path object unless
    // it has to be named in an error: that costs more than reading a small file.
    explicit CompoundFile(const platform::PathText& path);
    // The same for a file already open: reads it whole and closes it.
    explicit CompoundFile(platform::InputFile& file);

    // The same over bytes already in memory. Throws FormatError.
    static CompoundFile from_image(ByteBuffer image);

    // The bytes of the first entry whose decoded name equals `name`. Throws FormatError.
    ByteBuffer read_stream(const std::string& name);
    // The same bytes where they lie: in the image when its sectors hold them in one piece, else
    // gathered into `copy`. Valid while the object and `copy` live unchanged. Throws FormatError.
    ByteView read_stream_in_place(const std::string& name, ByteBuffer& copy);
    // The same bytes as pieces where they lie, each a run of sectors that follow each other in
    // the image, or the one piece gathered into `copy` (a small stream). Replaces the content of
    // `pieces`. Valid while the object and `copy` live unchanged. Throws FormatError.
    void read_stream_pieces(const std::string& name, ByteBuffer& copy,
                            std::vector<ByteView>& pieces);

    // Decoded names of the stream entries, in directory order. Throws FormatError.
    std::vector<std::string> stream_names();

    // A copy of one regular sector; empty for FREESECT. Throws FormatError.
    ByteBuffer read_sector(SectorId id) const;
    // The members of the FAT chain that starts at `start`. Throws FormatError for a loop.
    std::vector<SectorId> sector_chain(SectorId start) const;

    void load_difat();
    void load_fat();
    void load_mini_fat();
    void load_directory();
    void load_mini_stream();

    ByteBuffer image;
    std::vector<SectorId> difat;
    std::vector<SectorId> fat;
    std::vector<SectorId> mini_fat;
    ByteBuffer mini_stream;
    std::vector<DirectoryEntry> entries;

private:
    CompoundFile() = default;

    void load_image(platform::InputFile& file);
    bool check_header() const;
    CompoundFileHeader header() const;
    // One header field, read in place from its offset.
    template <typename T>
    T header_field(std::size_t offset) const;
    // The size of a regular sector. Throws FormatError for a Sector Shift of 64 or more.
    std::uint64_t sector_size() const;
    // Whether sector `id` of `sector_bytes` bytes ends within the image.
    bool in_image(SectorId id, std::uint64_t sector_bytes) const;
    // Start of sector `id` in `image`. Throws FormatError for a sector beyond the image.
    const std::uint8_t* sector_data(SectorId id, std::uint64_t sector_bytes) const;
    // Appends the entries of one table sector, up to `limit` entries in the table.
    void append_table_sector(SectorId id, std::vector<SectorId>& table, std::uint64_t limit) const;
    // Calls visit(id) for the members of the FAT chain that starts at `start`, in order, while it
    // returns true. Throws FormatError for a loop.
    template <typename Visit>
    void walk_chain(SectorId start, Visit visit) const;
    // How many bytes the chain from `start` holds, cut to `byte_limit`, and whether its sectors
    // follow each other in the image. Every member must lie in the image, also those beyond the
    // limit.
    // Throws FormatError for a loop, and then for a member beyond the image.
    struct ChainExtent {
        std::uint64_t bytes;
        bool in_one_piece;
    };
    ChainExtent measure_chain(SectorId start, std::uint64_t byte_limit) const;
    // Calls visit(data, size) for each run of sectors that follow each other in the image, in
    // chain order, over the first `bytes` of the chain from `start`, after measure_chain.
    template <typename Visit>
    void for_each_run(SectorId start, std::uint64_t bytes, Visit visit) const;
    // Replaces the content of `table` with the first `bytes` of the chain from `start`, cut to
    // whole elements, after measure_chain.
    template <typename Table>
    void fill_table(SectorId start, Table& table, std::uint64_t bytes) const;
    // Both: `table` is left as it was when measure_chain throws.
    template <typename Table>
    void read_chain(SectorId start, Table& table, std::uint64_t byte_limit) const;
    // A stream in regular sectors, as the pieces where it lies.
    void read_regular_chain(SectorId start, std::uint64_t declared_size,
                            std::vector<ByteView>& pieces) const;
    ByteBuffer read_mini_chain(const DirectoryEntry& entry, std::uint64_t declared_size);
};

}  // namespace kestrin
