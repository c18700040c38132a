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

// A walk that needs more steps than this has met a loop.
[[noreturn]] void throw_cyclic_chain() { throw FormatError(messages::k_cyclic_chain); }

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

const std::uint8_t* CompoundFile::sector_data(SectorId id, std::uint64_t size) const {
    // (id + 2) * size > image size, without overflow: sector id ends past the image.
    if (std::uint64_t{id} + 2 > image.size() / size) {
        throw FormatError(messages::k_sector_beyond_file);
    }
    return image.data() + (std::uint64_t{id} + 1) * size;
}

ByteBuffer CompoundFile::read_sector(SectorId id) const {
    if (image.empty()) {
        throw FormatError(messages::k_data_not_loaded);
    }
    if (id == k_free_sect) {
        return {};
    }
    const std::uint64_t size = sector_size();
    const std::uint8_t* data = sector_data(id, size);
    ByteBuffer sector;
    detail::append(sector, data, static_cast<std::size_t>(size));
    return sector;
}

std::vector<SectorId> CompoundFile::sector_chain(SectorId start) const {
    std::vector<SectorId> chain;
    walk_chain(start, [&](SectorId id) {
        chain.push_back(id);
        return true;
    });
    return chain;
}

std::uint64_t CompoundFile::chain_length(SectorId start, std::uint64_t size) const {
    // The whole chain is walked before its members are placed: a loop is reported first.
    std::uint64_t members = 0;
    bool all_in_image = true;
    walk_chain(start, [&](SectorId id) {
        ++members;
        all_in_image = all_in_image && std::uint64_t{id} + 2 <= image.size() / size;
        return true;
    });
    if (!all_in_image) {
        throw FormatError(messages::k_sector_beyond_file);
    }
    return members;
}

void CompoundFile::copy_chain(SectorId start, std::uint64_t size, std::uint8_t* out,
                              std::size_t count) const {
    // Sectors that follow each other in the image are copied as one run.
    const std::uint8_t* run = nullptr;
    std::size_t run_size = 0;
    const auto copy_run = [&] {
        if (run_size != 0) {
            std::memcpy(out, run, run_size);
            out += run_size;
        }
    };
    walk_chain(start, [&](SectorId id) {
        if (count == 0) {
            return false;
        }
        const std::uint8_t* data = image.data() + (std::uint64_t{id} + 1) * size;
        if (run_size == 0 || run + run_size != data) {
            copy_run();
            run = data;
            run_size = 0;
        }
        const auto part = static_cast<std::size_t>(std::min<std::uint64_t>(size, count));
        run_size += part;
        count -= part;
        return true;
    });
    copy_run();
}

std::uint64_t CompoundFile::image_sectors(std::uint64_t size) const {
    const std::uint64_t blocks = image.size() / size;
    return blocks == 0 ? 0 : blocks - 1;
}

void CompoundFile::append_table_sector(SectorId id, std::vector<SectorId>& table,
                                       std::uint64_t limit) const {
    if (id == k_free_sect) {
        return;
    }
    const std::uint64_t size = sector_size();
    const std::uint8_t* data = sector_data(id, size);
    const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(
        size / sizeof(SectorId), limit - std::min<std::uint64_t>(limit, table.size())));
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

    // A DIFAT chain without a loop reads each sector of the image at most once.
    const std::uint64_t size = sector_size();
    const std::uint64_t most = image_sectors(size);
    SectorId current = h.first_difat_sector;
    std::uint64_t read = 0;
    while (read < h.difat_sector_count && current <= k_fat_sect) {
        const std::uint8_t* sector = sector_data(current, size);
        if (read == most) {
            throw_cyclic_chain();
        }
        const auto count = static_cast<std::size_t>(size / sizeof(SectorId));
        if (count == 0) {
            break;
        }
        for (std::size_t i = 0; i + 1 < count; ++i) {
            const auto id = detail::copy_record<SectorId>(sector, size, i * sizeof(SectorId));
            if (id == k_free_sect) {
                break;
            }
            difat.push_back(id);
        }
        current = detail::copy_record<SectorId>(sector, size, (count - 1) * sizeof(SectorId));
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
    const std::uint64_t size = sector_size();
    const std::uint64_t limit = image_sectors(size);
    const std::uint64_t per_sector = size / sizeof(SectorId);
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
    const std::uint64_t size = sector_size();
    // The members are distinct sectors of the image: together no larger than it.
    const std::uint64_t sectors = chain_length(start, size);
    const std::uint64_t per_sector = size / sizeof(SectorId);
    if (per_sector == 0) {
        return;
    }
    mini_fat.resize(static_cast<std::size_t>(sectors * per_sector));
    copy_chain(start, size, reinterpret_cast<std::uint8_t*>(mini_fat.data()),
               mini_fat.size() * sizeof(SectorId));
}

}  // namespace kestrin
