// Loading the file into memory and checking its header.

#include <cstring>

#include "compound_file.hpp"
#include "messages.hpp"
#include "record.hpp"

namespace kestrin {

CompoundFile::CompoundFile(const std::filesystem::path& path) : CompoundFile(path.native()) {}

CompoundFile::CompoundFile(const platform::PathText& path) {
    platform::InputFile file(path);
    load_image(file);
}

CompoundFile::CompoundFile(platform::InputFile& file) { load_image(file); }

void CompoundFile::load_image(platform::InputFile& file) {
    const std::uint64_t file_bytes = file.size();
    // Only where size_t is narrower than a file size can the image not hold the file.
    if (file_bytes > static_cast<std::size_t>(-1)) {
        throw FormatError(messages::k_short_read);
    }
    image.resize(static_cast<std::size_t>(file_bytes));
    file.read(image.data(), image.size());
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
    if (std::memcmp(image.data(), k_compound_file_signature.data(),
                    k_compound_file_signature.size()) != 0) {
        return false;
    }
    const CompoundFileHeader h = header();
    // The class id of the header is reserved and always zero.
    for (const std::uint8_t byte : h.clsid) {
        if (byte != 0) {
            return false;
        }
    }
    return h.major_version == 3 && h.minor_version == 0x3E;
}

CompoundFileHeader CompoundFile::header() const { return header_field<CompoundFileHeader>(0); }

}  // namespace kestrin
