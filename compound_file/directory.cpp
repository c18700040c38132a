// The directory: 128-byte entries in the chain that starts at the header's First Directory
// Sector Location, read as one flat list (the red-black tree over them is not walked).

#include <algorithm>

#include "compound_file.hpp"
#include "messages.hpp"
#include "record.hpp"

namespace kestrin {

std::string DirectoryEntry::name() const {
    // One byte per code unit, its low byte: names are compared as narrow bytes.
    std::string result;
    const std::size_t units = std::min<std::size_t>(name_length / 2u, 32);
    for (std::size_t i = 0; i < units && name_units[i] != 0; ++i) {
        result.push_back(static_cast<char>(name_units[i] & 0xFF));
    }
    return result;
}

bool DirectoryEntry::has_name(std::string_view wanted) const {
    const std::size_t units = std::min<std::size_t>(name_length / 2u, 32);
    std::size_t i = 0;
    for (; i < units && name_units[i] != 0; ++i) {
        if (i == wanted.size() || static_cast<char>(name_units[i] & 0xFF) != wanted[i]) {
            return false;
        }
    }
    return i == wanted.size();
}

void CompoundFile::load_directory() {
    load_difat();
    load_fat();
    const SectorId start =
        header_field<SectorId>(offsetof(CompoundFileHeader, first_directory_sector));
    if (start == k_free_sect) {
        return;
    }
    // The sectors are copied straight into the records; a partial record at the end is dropped.
    read_chain(start, entries, detail::k_whole_chain);
}

std::vector<std::string> CompoundFile::stream_names() {
    if (image.empty()) {
        throw FormatError(messages::k_data_not_loaded);
    }
    load_directory();
    std::vector<std::string> names;
    for (const DirectoryEntry& entry : entries) {
        if (entry.object_type == k_stream_object) {
            names.push_back(entry.name());
        }
    }
    return names;
}

void CompoundFile::load_mini_stream() {
    mini_stream.clear();
    const auto root = std::find_if(entries.begin(), entries.end(), [](const DirectoryEntry& entry) {
        return entry.object_type == k_root_storage_object;
    });
    if (root == entries.end() || root->start_sector == k_free_sect) {
        return;
    }
    read_chain(root->start_sector, mini_stream, detail::k_whole_chain);
}

}  // namespace kestrin
