// POSIX: reading an input and telling one file from another, by device and inode; its version by
// size and the time of its last change. Only a regular file is ever opened.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "platform/platform.hpp"
#include "platform/system.hpp"
#include "posix_support.hpp"

namespace kestrin::platform {

namespace fs = std::filesystem;

std::optional<FileStamp> find_stamp(const PathText& path) {
    struct stat status;
    if (::stat(path.c_str(), &status) != 0) {
        return std::nullopt;
    }
    return stamp_of(status);
}

FileStamp stream_stamp(std::FILE* stream) {
    struct stat status;
    if (::fstat(::fileno(stream), &status) != 0) {
        throw std::system_error(errno, std::generic_category(), "cannot look at the log file");
    }
    return stamp_of(status);
}

PathLook look_at(const PathText& path) {
    PathLook look;
    struct stat status;
    if (::lstat(path.c_str(), &status) != 0) {
        return look;
    }
    if (S_ISLNK(status.st_mode)) {
        // Only a link needs a second look, for the file it leads to.
        look.file = find_stamp(path);
        return look;
    }
    look.file = stamp_of(status);
    look.regular = S_ISREG(status.st_mode);
    look.mode = static_cast<std::uint32_t>(status.st_mode & 07777);
    look.owner = static_cast<std::uint32_t>(status.st_uid);
    look.group = static_cast<std::uint32_t>(status.st_gid);
    return look;
}

InputFile::InputFile(const PathText& path, bool listed) {
    // Only a regular file is opened: opening a device can act on it. Never blocking, should a
    // FIFO come under the name, and never as the process's terminal.
    constexpr int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    // A listed entry was a regular file, no link: it is opened at once, though not through a link
    // that may have come since. Anything else is looked at first.
    if (listed) {
        descriptor = ::open(path.c_str(), flags | O_NOFOLLOW);
    }
    struct stat status;
    if (descriptor < 0) {
        // Anything that is no regular file gets the library's own error, from its own call.
        if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
            // Should it have become a regular file meanwhile, it is still not opened.
            static_cast<void>(fs::file_size(fs::path(path)));
            detail::throw_stream_failure("cannot open file", EINVAL);
        }
        descriptor = ::open(path.c_str(), flags);
        if (descriptor < 0) {
            detail::throw_stream_failure("cannot open file", errno);
        }
    }
    // What was opened is what counts, should the path have changed since the look or listing.
    const int error = ::fstat(descriptor, &status) != 0 ? errno
                      : S_ISREG(status.st_mode)         ? 0
                                                        : EINVAL;
    if (error != 0) {
        ::close(descriptor);
        descriptor = -1;
        if (error == EINVAL) {
            static_cast<void>(fs::file_size(fs::path(path)));
        }
        detail::throw_stream_failure("cannot open file", error);
    }
    opened = stamp_of(status);
    mode = static_cast<std::uint32_t>(status.st_mode & 0777);
    user = static_cast<std::uint32_t>(status.st_uid);
    group = static_cast<std::uint32_t>(status.st_gid);
}

namespace detail {

long long read_some(int descriptor, std::uint8_t* out, std::size_t count) {
    for (;;) {
        const ssize_t part = ::read(descriptor, out, count);
        if (part >= 0 || errno != EINTR) {
            return part;
        }
    }
}

int close_descriptor(int descriptor) { return ::close(descriptor); }

}  // namespace detail

}  // namespace kestrin::platform
