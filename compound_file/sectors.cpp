// Regular sectors, FAT chains and the three allocation tables.
//
// Sector n lies at (n + 1) * sector size in the image: the first sector-sized block holds the
// header. Tables are arrays of little-endian SectorId values, sector size / 4 of them a sector.

#include <algorithm>
#include <cstring>

#include "compound_file.hpp"
#include "messages.hpp"
#include "record.hpp"

namespace kestrin {

namespace {

// How many whole sectors of `sector_bytes` the image holds after the header's block.
std::uint64_t sectors_in_image(std::uint64_t image_bytes, std::uint64_t sector_bytes) {
    const std::uint64_t blocks = image_bytes / sector_bytes;
    return blocks == 0 ? 0 : blocks - 1;
}

}  // namespace

std::uint64_t CompoundFile::sector_size() const {
    const std::uint16_t shift =
        header_field<std::uint16_t>(offsetof(CompoundFileHeader, sector_shift));
    // No sector size of 2^64 bytes or more fits in the arithmetic, nor in any file.
    if (shift >= 64) {
        throw FormatError(messages::k_header_check_failed);
    }
    return std::uint64_t{1} << shift;
}

bool CompoundFile::in_image(SectorId id, std::uint64_t sector_bytes) const {
    // (id + 2) * sector_bytes <= image size, without overflow.
    return std::uint64_t{id} + 2 <= image.size() / sector_bytes;
}

const std::uint8_t* CompoundFile::sector_data(SectorId id, std::uint64_t sector_bytes) const {
    if (!in_image(id, sector_bytes)) {
        throw FormatError(messages::k_sector_beyond_file);
    }
    return image.data() + (std::uint64_t{id} + 1) * sector_bytes;
}

ByteBuffer CompoundFile::read_sector(SectorId id) const {
    if (image.empty()) {
        throw FormatError(messages::k_data_not_loaded);
    }
    if (id == k_free_sect) {
        return {};
    }
    const std::uint64_t sector_bytes = sector_size();
    ByteBuffer sector;
    detail::append(sector, sector_data(id, sector_bytes), static_cast<std::size_t>(sector_bytes));
    return sector;
}

template <typename Visit>
void CompoundFile::walk_chain(SectorId start, Visit visit) const {
    if (start > k_fat_sect) {
        return;
    }
    // Every member but the last has a FAT entry, and a chain without a loop visits a sector
    // once: more than fat.size() + 1 members can only come from a loop, which never ends.
    const std::size_t most = fat.size() + 1;
    std::size_t members = 1;
    SectorId current = start;
    if (!visit(current)) {
        return;
    }
    while (current < fat.size()) {
        const SectorId next = fat[current];
        if (next > k_fat_sect) {
            return;
        }
        if (members == most) {
            throw FormatError(messages::k_cyclic_chain);
        }
        ++members;
        current = next;
        if (!visit(current)) {
            return;
        }
    }
}

std::vector<SectorId> CompoundFile::sector_chain(SectorId start) const {
    std::vector<SectorId> chain;
    walk_chain(start, [&](SectorId id) {
        chain.push_back(id);
        return true;
    });
    return chain;
}

CompoundFile::ChainExtent CompoundFile::measure_chain(SectorId start,
                                                      std::uint64_t byte_limit) const {
    const std::uint64_t sector_bytes = sector_size();
    // The whole chain is walked before anything is copied: a loop is reported first, and a table
    // is sized once. Its members are distinct sectors of the image, so together they are no
    // larger than the image.
    std::uint64_t members = 0;
    bool all_in_image = true;
    bool in_one_piece = true;
    SectorId previous = 0;
    walk_chain(start, [&](SectorId id) {
        // Only the members that hold bytes within the limit must follow each other.
        if (members != 0 && id != previous + 1 && members * sector_bytes < byte_limit) {
            in_one_piece = false;
        }
        ++members;
        all_in_image = all_in_image && in_image(id, sector_bytes);
        previous = id;
        return true;
    });
    if (!all_in_image) {
        throw FormatError(messages::k_sector_beyond_file);
    }
    return {std::min(members * sector_bytes, byte_limit), in_one_piece};
}

template <typename Visit>
void CompoundFile::for_each_run(SectorId start, std::uint64_t bytes, Visit visit) const {
    const std::uint64_t sector_bytes = sector_size();
    auto left = static_cast<std::size_t>(bytes);
    const std::uint8_t* run = nullptr;
    std::size_t run_bytes = 0;
    // The walk is bounded as every walk of a chain, and ends once `bytes` are visited.
    walk_chain(start, [&](SectorId id) {
        if (left == 0) {
            return false;
        }
        const std::uint8_t* data = image.data() + (std::uint64_t{id} + 1) * sector_bytes;
        if (run_bytes == 0 || run + run_bytes != data) {
            if (run_bytes != 0) {
                visit(run, run_bytes);
            }
            run = data;
            run_bytes = 0;
        }
        const auto part = static_cast<std::size_t>(std::min<std::uint64_t>(sector_bytes, left));
        run_bytes += part;
        left -= part;
        return true;
    });
    if (run_bytes != 0) {
        visit(run, run_bytes);
    }
}

template <typename Table>
void CompoundFile::fill_table(SectorId start, Table& table, std::uint64_t bytes) const {
    using Element = typename Table::value_type;
    table.resize(static_cast<std::size_t>(bytes / sizeof(Element)));
    // Sectors that follow each other in the image are copied as one run.
    auto* out = static_cast<std::uint8_t*>(static_cast<void*>(table.data()));
    for_each_run(start, table.size() * sizeof(Element),
                 [&](const std::uint8_t* run, std::size_t run_bytes) {
                     std::memcpy(out, run, run_bytes);
                     out += run_bytes;
                 });
}

template <typename Table>
void CompoundFile::read_chain(SectorId start, Table& table, std::uint64_t byte_limit) const {
    fill_table(start, table, measure_chain(start, byte_limit).bytes);
}

void CompoundFile::read_regular_chain(SectorId start, std::uint64_t declared_size,
                                      std::vector<ByteView>& pieces) const {
    const ChainExtent extent = measure_chain(start, declared_size);
    if (extent.bytes == 0) {
        return;
    }
    if (extent.in_one_piece) {
        // Where the sectors follow each other the stream is one piece, found without a walk.
        pieces.push_back({image.data() + (std::uint64_t{start} + 1) * sector_size(),
                          static_cast<std::size_t>(extent.bytes)});
        return;
    }
    for_each_run(start, extent.bytes, [&](const std::uint8_t* run, std::size_t run_bytes) {
        pieces.push_back({run, run_bytes});
    });
}

template void CompoundFile::read_chain(SectorId, ByteBuffer&, std::uint64_t) const;
template void CompoundFile::read_chain(SectorId, std::vector<SectorId>&, std::uint64_t) const;
template void CompoundFile::read_chain(SectorId, std::vector<DirectoryEntry>&, std::uint64_t) const;

void CompoundFile::append_table_sector(SectorId id, std::vector<SectorId>& table,
                                       std::uint64_t limit) const {
    if (id == k_free_sect) {
        return;
    }
    const std::uint64_t sector_bytes = sector_size();
    const std::uint8_t* data = sector_data(id, sector_bytes);
    const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(
        sector_bytes / sizeof(SectorId), limit - std::min<std::uint64_t>(limit, table.size())));
    if (count == 0) {
        return;
    }
    const std::size_t old_size = table.size();
    table.resize(old_size + count);
    std::memcpy(table.data() + old_size, data, count * sizeof(SectorId));
}

void CompoundFile::load_difat() {
    difat.clear();
    const CompoundFileHeader h = header();
    for (const SectorId id : h.header_difat) {
        if (id == k_free_sect) {
            break;
        }
        difat.push_back(id);
    }

    // Each DIFAT sector names the next one. A chain of them without a loop reads each sector of
    // the image at most once, so one more can only come from a loop.
    const std::uint64_t sector_bytes = sector_size();
    const std::uint64_t most = sectors_in_image(image.size(), sector_bytes);
    SectorId current = h.first_difat_sector;
    std::uint64_t read = 0;
    while (read < h.difat_sector_count && current <= k_fat_sect) {
        const std::uint8_t* sector = sector_data(current, sector_bytes);
        if (read == most) {
            throw FormatError(messages::k_cyclic_chain);
        }
        const auto count = static_cast<std::size_t>(sector_bytes / sizeof(SectorId));
        if (count == 0) {
            break;
        }
        for (std::size_t i = 0; i + 1 < count; ++i) {
            const auto id =
                detail::copy_record<SectorId>(sector, sector_bytes, i * sizeof(SectorId));
            if (id == k_free_sect) {
                break;
            }
            difat.push_back(id);
        }
        current =
            detail::copy_record<SectorId>(sector, sector_bytes, (count - 1) * sizeof(SectorId));
        if (current > k_fat_sect) {
            break;
        }
        ++read;
    }
}

void CompoundFile::load_fat() {
    fat.clear();
    // Entries for sectors beyond the image can only lead to a sector that fails to read, and a
    // DIFAT that names one FAT sector many times would otherwise multiply the image in memory.
    const std::uint64_t sector_bytes = sector_size();
    const std::uint64_t limit = sectors_in_image(image.size(), sector_bytes);
    const std::uint64_t per_sector = sector_bytes / sizeof(SectorId);
    fat.reserve(static_cast<std::size_t>(
        per_sector != 0 && difat.size() > limit / per_sector ? limit : difat.size() * per_sector));
    for (const SectorId id : difat) {
        append_table_sector(id, fat, limit);
    }
}

void CompoundFile::load_mini_fat() {
    mini_fat.clear();
    const SectorId start =
        header_field<SectorId>(offsetof(CompoundFileHeader, first_mini_fat_sector));
    // A sector too small for one entry contributes none, though the chain is still read.
    const bool holds_entries = sector_size() >= sizeof(SectorId);
    read_chain(start, mini_fat, holds_entries ? detail::k_whole_chain : 0);
}

}  // namespace kestrin
