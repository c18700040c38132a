// Loading the file into memory and checking its header.

#include <cerrno>
#include <fstream>
#include <system_error>

#include "compound_file.hpp"
#include "messages.hpp"
#include "record.hpp"

namespace kestrin {

namespace {

constexpr std::uint64_t k_signature = 0xE11AB1A1E011CFD0;

// The stream library's failure, with the system's reason where there is one.
[[noreturn]] void throw_stream_failure(const char* what, int error) {
    throw std::ios_base::failure(what, error != 0 ? std::error_code(error, std::generic_category())
                                                  : std::make_error_code(std::io_errc::stream));
}

}  // namespace

CompoundFile::CompoundFile(const std::filesystem::path& path) {
    const std::uintmax_t size = std::filesystem::file_size(path);
    image.resize(static_cast<std::size_t>(size));
    // A bare file buffer: one open, one read of the whole file straight into the image.
    std::filebuf file;
    file.pubsetbuf(nullptr, 0);
    errno = 0;
    if (file.open(path, std::ios::in | std::ios::binary) == nullptr) {
        throw_stream_failure("cannot open file", errno);
    }
    const auto wanted = static_cast<std::streamsize>(image.size());
    errno = 0;
    const std::streamsize got = file.sgetn(reinterpret_cast<char*>(image.data()), wanted);
    if (got < wanted) {
        throw_stream_failure("cannot read the whole file", errno);
    }
    if (static_cast<std::uintmax_t>(got) != size) {
        throw FormatError(messages::k_short_read);
    }
    errno = 0;
    if (file.close() == nullptr) {
        throw_stream_failure("cannot close file", errno);
    }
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

CompoundFileHeader CompoundFile::header() const { return header_field<CompoundFileHeader>(0); }

}  // namespace kestrin
