// The platform on POSIX systems: paths are bytes, and the system's calls are made directly.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <new>
#include <stdexcept>
#include <system_error>

#include "platform.hpp"
#include "system.hpp"

#ifdef __linux__
#include <sys/mman.h>
#endif

namespace kestrin::platform {

namespace fs = std::filesystem;

std::vector<std::string> command_line_arguments(int argc, char* argv[]) {
    return std::vector<std::string>(argv, argv + argc);
}

PathText path_text(const std::string& narrow_text) { return narrow_text; }

const std::string& narrow(const PathText& path, std::string&) { return path; }

const std::string& log_text(const PathText& path, std::string&) { return path; }

const PathText& preferred_form(const PathText& path, PathText&) { return path; }

InputFile::InputFile(const PathText& path) {
    // Only a regular file is opened; anything else gets the library's own error, from the
    // library's own call.
    struct stat status;
    if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
        // Should it have become a regular file meanwhile, it is still not opened.
        static_cast<void>(fs::file_size(fs::path(path)));
        detail::throw_stream_failure("cannot open file", EINVAL);
    }
    // Not blocking: should the path have become a FIFO since, opening it does not wait.
    descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (descriptor < 0) {
        detail::throw_stream_failure("cannot open file", errno);
    }
    bytes = static_cast<std::uint64_t>(status.st_size);
}

InputFile::~InputFile() {
    if (descriptor >= 0) {
        ::close(descriptor);
    }
}

void InputFile::read(std::uint8_t* out, std::size_t count) {
    int error = 0;
    std::size_t got = 0;
    while (got < count) {
        const ssize_t part = ::read(descriptor, out + got, count - got);
        if (part < 0 && errno == EINTR) {
            continue;
        }
        if (part <= 0) {
            // Zero: the file ended early, it shrank since it was opened.
            error = part < 0 ? errno : 0;
            break;
        }
        got += static_cast<std::size_t>(part);
    }
    if (got < count) {
        detail::throw_stream_failure("cannot read the whole file", error);
    }
}

void InputFile::close() {
    const int result = ::close(descriptor);
    descriptor = -1;
    if (result != 0) {
        detail::throw_stream_failure("cannot close file", errno);
    }
}

void write_file(const PathText& path, const std::uint8_t* data, std::size_t size) {
    const auto fail = [&](const char* what, int error) {
        throw fs::filesystem_error(what, fs::path(path),
                                   std::error_code(error, std::generic_category()));
    };
    const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (file < 0) {
        fail("cannot open output file", errno);
    }
    int error = 0;
    for (std::size_t left = size; left > 0 && error == 0;) {
        const ssize_t written = ::write(file, data, left);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            error = written < 0 ? errno : ENOSPC;
        } else {
            data += written;
            left -= static_cast<std::size_t>(written);
        }
    }
    if (::close(file) != 0 && error == 0) {
        error = errno;
    }
    if (error != 0) {
        // Only a file of our own making goes: a link stays, and so does what it points to.
        struct stat status;
        if (::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
            ::unlink(path.c_str());
        }
        fail("cannot write output file", error);
    }
}

bool same_file(const PathText& first, const PathText& second) {
    // The second path usually does not exist yet: one stat then answers.
    struct stat second_status;
    struct stat first_status;
    return ::stat(second.c_str(), &second_status) == 0 &&
           ::stat(first.c_str(), &first_status) == 0 &&
           first_status.st_dev == second_status.st_dev &&
           first_status.st_ino == second_status.st_ino;
}

void remove_file(const PathText& path) {
    // The library's remove is ::remove; only a failure needs the path object, for the library's
    // own error, which a second attempt gives (a file gone meanwhile counts as deleted).
    if (std::remove(path.c_str()) != 0 && errno != ENOENT) {
        fs::remove(fs::path(path));
    }
}

void list_files(const fs::path& directory, std::string_view extension,
                std::vector<PathText>& files) {
    // readdir itself: its entry types spare a stat for every entry that is not a link.
    const auto fail = [](const char* what, const fs::path& path) {
        throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
    };
    const std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(directory.c_str()), ::closedir);
    if (!listing) {
        fail("directory iterator cannot open directory", directory);
    }
    // Entries are joined to the directory as given, with '/' unless it ends with one.
    std::string path = directory.native();
    if (path.back() != '/') {
        path += '/';
    }
    const std::size_t base = path.size();
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(listing.get());
        if (entry == nullptr) {
            if (errno != 0) {
                throw fs::filesystem_error("directory iterator cannot advance",
                                           std::error_code(errno, std::generic_category()));
            }
            return;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        path.resize(base);
        path += name;
        bool regular = entry->d_type == DT_REG;
        if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) {
            struct stat status;
            if (::stat(path.c_str(), &status) != 0) {
                if (errno == ENOENT || errno == ENOTDIR) {
                    continue;  // a link to nothing is no file
                }
                fail("status", path);
            }
            regular = S_ISREG(status.st_mode);
        }
        if (regular && detail::has_extension(name, extension)) {
            files.emplace_back(path);
        }
    }
}

std::FILE* open_stream(const PathText& path, const char* mode) {
    std::FILE* stream = std::fopen(path.c_str(), mode);
    if (stream == nullptr) {
        throw std::system_error(errno, std::generic_category(), "cannot open " + path);
    }
    return stream;
}

std::tm local_time(std::time_t when) {
    std::tm result{};
    tzset();  // localtime_r need not read TZ itself
    if (localtime_r(&when, &result) == nullptr) {
        throw std::runtime_error("local time cannot be determined");
    }
    return result;
}

namespace detail {

#ifdef __linux__

namespace {

constexpr std::size_t k_huge_page = std::size_t{2} << 20;

}  // namespace

void* system_allocate(std::size_t bytes) {
    void* storage = nullptr;
    if (posix_memalign(&storage, k_huge_page, bytes) != 0) {
        throw std::bad_alloc();
    }
    // Only advice: where the system has no huge pages to give, small pages serve as before.
    madvise(storage, bytes, MADV_HUGEPAGE);
    return storage;
}

void system_free(void* storage, std::size_t) noexcept { std::free(storage); }

#else

void* system_allocate(std::size_t bytes) { return ::operator new(bytes); }

void system_free(void* storage, std::size_t) noexcept { ::operator delete(storage); }

#endif

}  // namespace detail

}  // namespace kestrin::platform
