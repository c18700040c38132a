// Loading the file into memory and checking its header.

#include <fstream>

#include "compound_file.hpp"
#include "messages.hpp"
#include "record.hpp"

namespace kestrin {

namespace {

constexpr std::uint64_t k_signature = 0xE11AB1A1E011CFD0;

}  // namespace

CompoundFile::CompoundFile(const std::filesystem::path& path) {
    const std::uintmax_t size = std::filesystem::file_size(path);
    image.resize(static_cast<std::size_t>(size));
    std::ifstream file;
    file.exceptions(std::ios::failbit | std::ios::badbit);
    file.open(path, std::ios::binary);
    file.read(reinterpret_cast<char*>(image.data()), static_cast<std::streamsize>(image.size()));
    if (static_cast<std::uintmax_t>(file.gcount()) != size) {
        throw FormatError(messages::k_short_read);
    }
    file.close();
    if (!check_header()) {
        throw FormatError(messages::k_header_check_failed);
    }
}

CompoundFile CompoundFile::from_image(ByteBuffer bytes) {
    CompoundFile file;
    file.image = std::move(bytes);
    if (!file.check_header()) {
        throw FormatError(messages::k_header_check_failed);
    }
    return file;
}

bool CompoundFile::check_header() const {
    // A file too short for the header is no compound file, whatever its first bytes say.
    if (image.size() < sizeof(CompoundFileHeader)) {
        return false;
    }
    const CompoundFileHeader h = header();
    if (h.signature != k_signature) {
        return false;
    }
    // The class id of the header is reserved and always zero.
    for (const std::uint8_t byte : h.clsid) {
        if (byte != 0) {
            return false;
        }
    }
    return h.major_version == 3 && h.minor_version == 0x3E;
}

CompoundFileHeader CompoundFile::header() const {
    if (image.size() < sizeof(CompoundFileHeader)) {
        throw FormatError(messages::k_data_not_loaded);
    }
    return detail::copy_record<CompoundFileHeader>(image, 0);
}

}  // namespace kestrin
