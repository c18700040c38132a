#include "cfb_writer.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <stdexcept>

namespace kestrin::testing {

namespace {

constexpr std::uint32_t k_free = 0xFFFFFFFF;
constexpr std::uint32_t k_end = 0xFFFFFFFE;
constexpr std::uint32_t k_fat = 0xFFFFFFFD;
constexpr std::uint32_t k_dif = 0xFFFFFFFC;
constexpr std::uint32_t k_no_stream = 0xFFFFFFFF;
constexpr std::size_t k_sector = 512;
constexpr std::size_t k_mini = 64;
constexpr std::uint32_t k_cutoff = 4096;

std::uint32_t ceil_div(std::size_t value, std::size_t unit) {
    return static_cast<std::uint32_t>((value + unit - 1) / unit);
}

void set_u16(Bytes& bytes, std::size_t offset, std::uint16_t value) {
    bytes.at(offset) = static_cast<std::uint8_t>(value);
    bytes.at(offset + 1) = static_cast<std::uint8_t>(value >> 8);
}

void set_u32(Bytes& bytes, std::size_t offset, std::uint32_t value) {
    for (std::size_t i = 0; i < 4; ++i) {
        bytes.at(offset + i) = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

void set_u64(Bytes& bytes, std::size_t offset, std::uint64_t value) {
    for (std::size_t i = 0; i < 8; ++i) {
        bytes.at(offset + i) = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

// Places streams of counts[i] sectors (or mini sectors) from `next` on: each in one run, or
// taking turns sector by sector. Returns the chain of each stream and advances `next`.
std::vector<std::vector<std::uint32_t>> place_chains(const std::vector<std::uint32_t>& counts,
                                                     std::uint32_t& next, bool interleave) {
    std::vector<std::vector<std::uint32_t>> chains(counts.size());
    if (interleave) {
        std::vector<std::uint32_t> left = counts;
        for (bool more = true; more;) {
            more = false;
            for (std::size_t i = 0; i < counts.size(); ++i) {
                if (left[i] > 0) {
                    chains[i].push_back(next++);
                    --left[i];
                    more = true;
                }
            }
        }
    } else {
        for (std::size_t i = 0; i < counts.size(); ++i) {
            for (std::uint32_t k = 0; k < counts[i]; ++k) chains[i].push_back(next++);
        }
    }
    return chains;
}

// The order of names among siblings: shorter first, then by upper-case code units.
bool name_before(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) {
        return a.size() < b.size();
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        const int x = std::toupper(static_cast<unsigned char>(a[i]));
        const int y = std::toupper(static_cast<unsigned char>(b[i]));
        if (x != y) {
            return x < y;
        }
    }
    return false;
}

}  // namespace

struct CfbWriter::Layout {
    std::uint32_t fat_count = 0;
    std::uint32_t difat_count = 0;
    std::uint32_t directory_first = 0;
    std::uint32_t directory_count = 0;
    std::uint32_t mini_fat_first = 0;
    std::uint32_t mini_fat_count = 0;
    std::uint32_t mini_stream_first = 0;
    std::uint32_t mini_stream_count = 0;
    std::uint32_t mini_sectors = 0;
    std::uint32_t total = 0;
    std::vector<std::uint32_t> start;                     // per entry, root included
    std::vector<std::vector<std::uint32_t>> chains;       // regular chains per entry
    std::vector<std::vector<std::uint32_t>> mini_chains;  // mini chains per entry
    std::vector<std::uint32_t> fat;                       // next sector of every sector
};

CfbWriter CfbWriter::with_stream(std::string name, Bytes data) {
    CfbWriter writer;
    writer.stream(std::move(name), std::move(data));
    return writer;
}

CfbWriter& CfbWriter::stream(std::string name, Bytes data, Placement placement) {
    const bool mini = placement == Placement::mini ||
                      (placement == Placement::automatic && data.size() < k_cutoff);
    entries.push_back({std::move(name), std::move(data), 2, mini});
    return *this;
}

CfbWriter& CfbWriter::storage(std::string name) {
    entries.push_back({std::move(name), {}, 1, false});
    return *this;
}

CfbWriter& CfbWriter::fat_sectors_at_least(std::uint32_t count) {
    min_fat_sectors = std::max<std::uint32_t>(count, 1);
    return *this;
}

CfbWriter& CfbWriter::interleave_regular_streams(bool on) {
    interleave = on;
    return *this;
}

CfbWriter& CfbWriter::interleave_mini_streams(bool on) {
    interleave_mini = on;
    return *this;
}

CfbWriter& CfbWriter::poke(std::size_t offset, std::uint8_t value) {
    patches.emplace_back(offset, value);
    return *this;
}

CfbWriter& CfbWriter::put_u16(std::size_t offset, std::uint16_t value) {
    for (std::size_t i = 0; i < 2; ++i)
        poke(offset + i, static_cast<std::uint8_t>(value >> (8 * i)));
    return *this;
}

CfbWriter& CfbWriter::put_u32(std::size_t offset, std::uint32_t value) {
    for (std::size_t i = 0; i < 4; ++i)
        poke(offset + i, static_cast<std::uint8_t>(value >> (8 * i)));
    return *this;
}

CfbWriter& CfbWriter::put_u64(std::size_t offset, std::uint64_t value) {
    for (std::size_t i = 0; i < 8; ++i)
        poke(offset + i, static_cast<std::uint8_t>(value >> (8 * i)));
    return *this;
}

CfbWriter::Layout CfbWriter::layout() const {
    Layout l;
    const std::size_t entry_count = entries.size() + 1;
    l.directory_count = ceil_div(entry_count * 128, k_sector);
    std::vector<std::uint32_t> mini_count(entry_count, 0);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].type == 2 && entries[i].mini) {
            mini_count[i + 1] = ceil_div(entries[i].data.size(), k_mini);
        }
    }
    l.mini_chains = place_chains(mini_count, l.mini_sectors, interleave_mini);
    l.mini_fat_count = ceil_div(l.mini_sectors, k_sector / 4);
    l.mini_stream_count = ceil_div(std::size_t{l.mini_sectors} * k_mini, k_sector);
    std::vector<std::uint32_t> regular_count(entry_count, 0);
    std::uint32_t regular_total = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].type == 2 && !entries[i].mini) {
            regular_count[i + 1] = ceil_div(entries[i].data.size(), k_sector);
            regular_total += regular_count[i + 1];
        }
    }
    const std::uint32_t others =
        l.directory_count + l.mini_fat_count + l.mini_stream_count + regular_total;
    for (l.fat_count = min_fat_sectors;; ++l.fat_count) {
        l.difat_count = l.fat_count > 109 ? ceil_div(l.fat_count - 109, 127) : 0;
        if (std::size_t{l.fat_count} * 128 >= l.fat_count + l.difat_count + others) {
            break;
        }
    }
    std::uint32_t next = l.fat_count + l.difat_count;
    l.fat.assign(std::size_t{l.fat_count} * 128, k_free);
    for (std::uint32_t s = 0; s < l.fat_count; ++s) l.fat[s] = k_fat;
    for (std::uint32_t s = 0; s < l.difat_count; ++s) l.fat[l.fat_count + s] = k_dif;
    const auto run = [&](std::uint32_t count) {
        const std::uint32_t first = next;
        for (std::uint32_t k = 0; k < count; ++k)
            l.fat[next + k] = k + 1 < count ? next + k + 1 : k_end;
        next += count;
        return count == 0 ? k_end : first;
    };
    l.directory_first = run(l.directory_count);
    l.mini_fat_first = run(l.mini_fat_count);
    l.mini_stream_first = run(l.mini_stream_count);

    l.start.assign(entry_count, k_end);
    l.start[0] = l.mini_stream_first;
    for (std::size_t i = 1; i < entry_count; ++i) {
        if (!l.mini_chains[i].empty()) l.start[i] = l.mini_chains[i].front();
    }
    l.chains = place_chains(regular_count, next, interleave);
    for (std::size_t i = 1; i < entry_count; ++i) {
        const auto& chain = l.chains[i];
        if (entries[i - 1].type == 2 && !entries[i - 1].mini) {
            l.start[i] = chain.empty() ? k_end : chain.front();
        }
        for (std::size_t k = 0; k < chain.size(); ++k) {
            l.fat[chain[k]] = k + 1 < chain.size() ? chain[k + 1] : k_end;
        }
    }
    l.total = next;
    return l;
}

std::size_t CfbWriter::entry_offset(std::size_t entry) const {
    return sector_offset(layout().directory_first + static_cast<std::uint32_t>(entry / 4)) +
           (entry % 4) * 128;
}

std::size_t CfbWriter::fat_entry_offset(std::uint32_t sector) const {
    return sector_offset(sector / 128) + (sector % 128) * 4;
}

std::size_t CfbWriter::mini_fat_entry_offset(std::uint32_t mini_sector) const {
    return sector_offset(layout().mini_fat_first + mini_sector / 128) + (mini_sector % 128) * 4;
}

std::uint32_t CfbWriter::start_sector(std::size_t entry) const { return layout().start.at(entry); }
std::uint32_t CfbWriter::directory_sector() const { return layout().directory_first; }
std::uint32_t CfbWriter::mini_stream_sector() const { return layout().mini_stream_first; }
std::uint32_t CfbWriter::mini_fat_sector() const { return layout().mini_fat_first; }

std::vector<std::uint32_t> CfbWriter::fat_sectors() const {
    std::vector<std::uint32_t> result(layout().fat_count);
    for (std::uint32_t s = 0; s < result.size(); ++s) result[s] = s;
    return result;
}

std::vector<std::uint32_t> CfbWriter::difat_sectors() const {
    const Layout l = layout();
    std::vector<std::uint32_t> result(l.difat_count);
    for (std::uint32_t s = 0; s < l.difat_count; ++s) result[s] = l.fat_count + s;
    return result;
}

Bytes CfbWriter::bytes() const {
    const Layout l = layout();
    Bytes out((std::size_t{l.total} + 1) * k_sector, 0);

    const std::uint8_t signature[] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    std::copy(std::begin(signature), std::end(signature), out.begin());
    set_u16(out, 0x18, 0x3E);
    set_u16(out, 0x1A, 3);
    set_u16(out, 0x1C, 0xFFFE);
    set_u16(out, 0x1E, 9);
    set_u16(out, 0x20, 6);
    set_u32(out, 0x2C, l.fat_count);
    set_u32(out, 0x30, l.directory_first);
    set_u32(out, 0x38, k_cutoff);
    set_u32(out, 0x3C, l.mini_fat_count == 0 ? k_end : l.mini_fat_first);
    set_u32(out, 0x40, l.mini_fat_count);
    set_u32(out, 0x44, l.difat_count == 0 ? k_end : l.fat_count);
    set_u32(out, 0x48, l.difat_count);
    for (std::uint32_t i = 0; i < 109; ++i) {
        set_u32(out, 0x4C + 4 * i, i < l.fat_count ? i : k_free);
    }

    for (std::size_t i = 0; i < l.fat.size(); ++i) {
        set_u32(out, fat_entry_offset(static_cast<std::uint32_t>(i)), l.fat[i]);
    }
    for (std::uint32_t d = 0; d < l.difat_count; ++d) {
        const std::size_t base = sector_offset(l.fat_count + d);
        for (std::uint32_t k = 0; k < 127; ++k) {
            const std::uint32_t fat_index = 109 + d * 127 + k;
            set_u32(out, base + 4 * k, fat_index < l.fat_count ? fat_index : k_free);
        }
        set_u32(out, base + 4 * 127, d + 1 < l.difat_count ? l.fat_count + d + 1 : k_end);
    }

    // Mini FAT and mini stream.
    std::vector<std::uint32_t> mini_fat(std::size_t{l.mini_fat_count} * 128, k_free);
    Bytes mini_stream(std::size_t{l.mini_sectors} * k_mini, 0);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& chain = l.mini_chains[i + 1];
        for (std::size_t k = 0; k < chain.size(); ++k) {
            mini_fat[chain[k]] = k + 1 < chain.size() ? chain[k + 1] : k_end;
            const auto& data = entries[i].data;
            const std::size_t from = k * k_mini;
            const std::size_t count = std::min(k_mini, data.size() - from);
            std::copy(data.begin() + static_cast<std::ptrdiff_t>(from),
                      data.begin() + static_cast<std::ptrdiff_t>(from + count),
                      mini_stream.begin() + static_cast<std::ptrdiff_t>(chain[k] * k_mini));
        }
    }
    for (std::size_t i = 0; i < mini_fat.size(); ++i) {
        set_u32(out, sector_offset(l.mini_fat_first) + 4 * i, mini_fat[i]);
    }
    if (!mini_stream.empty()) {
        std::copy(mini_stream.begin(), mini_stream.end(),
                  out.begin() + static_cast<std::ptrdiff_t>(sector_offset(l.mini_stream_first)));
    }

    // Regular streams.
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& chain = l.chains[i + 1];
        for (std::size_t k = 0; k < chain.size(); ++k) {
            const auto& data = entries[i].data;
            const std::size_t from = k * k_sector;
            const std::size_t count = std::min(k_sector, data.size() - from);
            std::copy(data.begin() + static_cast<std::ptrdiff_t>(from),
                      data.begin() + static_cast<std::ptrdiff_t>(from + count),
                      out.begin() + static_cast<std::ptrdiff_t>(sector_offset(chain[k])));
        }
    }

    // Directory: the root, then the entries, linked as one right-leaning sibling list in name
    // order below the root.
    std::vector<std::size_t> order(entries.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return name_before(entries[a].name, entries[b].name);
    });
    const std::size_t slots = std::size_t{l.directory_count} * 4;
    for (std::size_t slot = 0; slot < slots; ++slot) {
        const std::size_t base = entry_offset(slot);
        set_u32(out, base + 0x44, k_no_stream);
        set_u32(out, base + 0x48, k_no_stream);
        set_u32(out, base + 0x4C, k_no_stream);
        if (slot > entries.size()) continue;
        const std::string name = slot == 0 ? "Root Entry" : entries[slot - 1].name;
        if (name.size() > 31) throw std::invalid_argument("entry name longer than 31");
        for (std::size_t c = 0; c < name.size(); ++c) {
            set_u16(out, base + 2 * c, static_cast<unsigned char>(name[c]));
        }
        set_u16(out, base + 0x40, static_cast<std::uint16_t>((name.size() + 1) * 2));
        out[base + 0x42] = slot == 0 ? 5 : entries[slot - 1].type;
        out[base + 0x43] = 1;
        if (slot == 0) {
            if (!order.empty()) set_u32(out, base + 0x4C, static_cast<std::uint32_t>(order[0] + 1));
            set_u32(out, base + 0x74, l.mini_sectors == 0 ? k_end : l.mini_stream_first);
            set_u64(out, base + 0x78, std::uint64_t{l.mini_sectors} * k_mini);
        } else {
            const Entry& e = entries[slot - 1];
            const auto at = std::find(order.begin(), order.end(), slot - 1);
            if (at + 1 != order.end())
                set_u32(out, base + 0x48, static_cast<std::uint32_t>(*(at + 1) + 1));
            set_u32(out, base + 0x74, e.type == 2 ? l.start[slot] : 0);
            set_u64(out, base + 0x78, e.data.size());
        }
    }

    for (const auto& [offset, value] : patches) out.at(offset) = value;
    return out;
}

std::filesystem::path CfbWriter::write(const std::filesystem::path& path) const {
    const Bytes data = bytes();
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data.data()),
               static_cast<std::streamsize>(data.size()));
    if (!file.flush()) throw std::runtime_error("cannot write " + path.string());
    return path;
}

Bytes bytes_of(std::string_view text) {
    const auto* first = reinterpret_cast<const std::uint8_t*>(text.data());
    return Bytes(first, first + text.size());
}

Bytes rtf_bytes(std::size_t size, std::uint8_t seed) {
    static const char signature[] = "{\\rtf1";
    Bytes data(size);
    for (std::size_t i = 0; i < size; ++i) {
        data[i] = i < 6 ? static_cast<std::uint8_t>(signature[i])
                        : static_cast<std::uint8_t>('a' + (i * 7 + seed) % 26);
    }
    if (size > 6) data[size - 1] = '}';
    return data;
}

Bytes other_bytes(std::size_t size, std::uint8_t seed) {
    Bytes data(size);
    for (std::size_t i = 0; i < size; ++i) {
        data[i] = static_cast<std::uint8_t>('A' + (i * 13 + seed) % 26);
    }
    return data;
}

}  // namespace kestrin::testing
