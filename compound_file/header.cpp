// Loading the file into memory and checking its header.

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <ios>
#include <system_error>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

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

// The size of the regular file at `path`. Anything else gets the library's own error, from the
// library's own call. Throws std::filesystem::filesystem_error.
std::uintmax_t file_size(const std::filesystem::path::string_type& path) {
#ifdef _WIN32
    struct _stat64 status;
    if (::_wstat64(path.c_str(), &status) == 0 && (status.st_mode & _S_IFMT) == _S_IFREG) {
        return static_cast<std::uintmax_t>(status.st_size);
    }
#else
    struct stat status;
    if (::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
        return static_cast<std::uintmax_t>(status.st_size);
    }
#endif
    return std::filesystem::file_size(std::filesystem::path(path));
}

// Reads `size` bytes from the start of the file at `path` into `out`, with one read where the
// system allows. Throws std::ios_base::failure.
void read_file(const std::filesystem::path::string_type& path, std::uint8_t* out,
               std::size_t size) {
#ifdef _WIN32
    const int file = ::_wopen(path.c_str(), _O_RDONLY | _O_BINARY);
#else
    const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
#endif
    if (file < 0) {
        throw_stream_failure("cannot open file", errno);
    }
    int error = 0;
    std::size_t got = 0;
    while (got < size) {
#ifdef _WIN32
        const int part = ::_read(
            file, out + got, static_cast<unsigned>(std::min<std::size_t>(size - got, 1u << 30)));
#else
        const ssize_t part = ::read(file, out + got, size - got);
        if (part < 0 && errno == EINTR) {
            continue;
        }
#endif
        if (part <= 0) {
            // Zero: the file ended early, it shrank since its size was taken.
            error = part < 0 ? errno : 0;
            break;
        }
        got += static_cast<std::size_t>(part);
    }
#ifdef _WIN32
    const int close_error = ::_close(file) != 0 ? errno : 0;
#else
    const int close_error = ::close(file) != 0 ? errno : 0;
#endif
    if (got < size) {
        throw_stream_failure("cannot read the whole file", error);
    }
    if (close_error != 0) {
        throw_stream_failure("cannot close file", close_error);
    }
}

}  // namespace

CompoundFile::CompoundFile(const std::filesystem::path& path) : CompoundFile(path.native()) {}

CompoundFile::CompoundFile(const std::filesystem::path::string_type& path) {
    const std::uintmax_t size = file_size(path);
    image.resize(static_cast<std::size_t>(size));
    read_file(path, image.data(), image.size());
    // Only where size_t is narrower than a file size can the image hold less than the file.
    if (image.size() != size) {
        throw FormatError(messages::k_short_read);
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
