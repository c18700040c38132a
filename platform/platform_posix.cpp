// The platform on POSIX systems: paths are bytes, and the system's calls are made directly.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <system_error>

#include "platform.hpp"
#include "system.hpp"

namespace kestrin::platform {

namespace fs = std::filesystem;

std::vector<std::string> command_line_arguments(int argc, char* argv[]) {
    return std::vector<std::string>(argv, argv + argc);
}

PathText path_text(const std::string& narrow_text) { return narrow_text; }

const std::string& narrow(const PathText& path, std::string&) { return path; }

const std::string& log_text(const PathText& path, std::string&) { return path; }

const PathText& preferred_form(const PathText& path, PathText&) { return path; }

namespace {

FileStamp stamp_of(const struct stat& status) {
    FileStamp stamp;
    stamp.device = static_cast<std::uint64_t>(status.st_dev);
    stamp.file = static_cast<std::uint64_t>(status.st_ino);
    stamp.size = static_cast<std::uint64_t>(status.st_size);
    stamp.modified = std::int64_t{status.st_mtim.tv_sec} * 1000000000 + status.st_mtim.tv_nsec;
    return stamp;
}

[[noreturn]] void throw_file_error(const char* what, const PathText& path, int error) {
    throw fs::filesystem_error(what, fs::path(path),
                               std::error_code(error, std::generic_category()));
}

}  // namespace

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
    // What was opened is what counts, should the path have changed since the first look.
    const int error = ::fstat(descriptor, &status) != 0 ? errno
                      : S_ISREG(status.st_mode)         ? 0
                                                        : EINVAL;
    if (error != 0) {
        ::close(descriptor);
        detail::throw_stream_failure("cannot open file", error);
    }
    opened = stamp_of(status);
    mode = static_cast<std::uint32_t>(status.st_mode & 0777);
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

namespace {

// The file of a NewFile in progress, for a second signal to remove: kept where a signal handler
// can read it without a lock or an allocation.
char new_file_path[4096];
volatile std::sig_atomic_t new_file_noted = 0;

void note_new_file(const PathText& temporary) {
    if (temporary.size() < sizeof new_file_path) {
        std::memcpy(new_file_path, temporary.c_str(), temporary.size() + 1);
        std::atomic_signal_fence(std::memory_order_seq_cst);
        new_file_noted = 1;
    }
}

void forget_new_file() {
    new_file_noted = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

// Six letters or digits that make a name nobody else is likely to have taken.
void fill_unique(char* out) {
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    static std::uint64_t state =
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        (static_cast<std::uint64_t>(::getpid()) << 32);
    state = state * 6364136223846793005u + 1442695040888963407u;
    std::uint64_t bits = state >> 16;
    for (int i = 0; i < 6; ++i, bits /= 62) {
        out[i] = letters[bits % 62];
    }
}

}  // namespace

NewFile::NewFile(const PathText& target, const InputFile& model) : path(target) {
    // ".NAME.kestrin-XXXXXX" in the folder of NAME: hidden, and taken for no input. A long NAME
    // is cut, so that the new name is not too long where NAME is not.
    const std::size_t name = path.rfind('/') + 1;  // 0 without a folder
    temporary.reserve(path.size() + 16);
    temporary.assign(path, 0, name)
        .append(1, '.')
        .append(path, name, detail::k_name_kept)
        .append(".kestrin-XXXXXX");
    char* unique = temporary.data() + temporary.size() - 6;
    for (int attempt = 0;; ++attempt) {
        fill_unique(unique);
        const int file = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                                static_cast<mode_t>(model.permissions()));
        if (file >= 0) {
            handle = file;
            note_new_file(temporary);
            return;
        }
        if (errno != EEXIST || attempt == 100) {
            const int error = errno;
            temporary.clear();
            throw_file_error("cannot open output file", path, error);
        }
    }
}

NewFile::~NewFile() { discard(); }

void NewFile::discard() noexcept {
    if (handle >= 0) {
        ::close(static_cast<int>(handle));
        handle = -1;
    }
    if (!temporary.empty()) {
        ::unlink(temporary.c_str());
        forget_new_file();
        temporary.clear();
    }
}

void NewFile::write(const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(static_cast<int>(handle), data, size);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            throw_file_error("cannot write output file", path, written < 0 ? errno : ENOSPC);
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
}

namespace {

// Where a file's name is kept: its folder.
std::string folder_of(const PathText& path) {
    const std::size_t name = path.rfind('/');
    return name == path.npos ? "." : path.substr(0, name + 1);
}

}  // namespace

FileStamp NewFile::commit(bool durable) {
    const int file = static_cast<int>(handle);
#ifndef __linux__
    // Without syncfs, each file is flushed itself, and then its folder.
    if (durable && ::fsync(file) != 0) {
        throw_file_error("cannot write output file", path, errno);
    }
#endif
    struct stat status;
    if (::fstat(file, &status) != 0) {
        throw_file_error("cannot write output file", path, errno);
    }
    handle = -1;
    if (::close(file) != 0) {
        throw_file_error("cannot write output file", path, errno);
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        throw_file_error("cannot replace output file", path, errno);
    }
    forget_new_file();
    temporary.clear();
#ifndef __linux__
    if (durable) {
        const std::string folder = folder_of(path);
        const int folder_handle = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const int result = folder_handle < 0 ? -1 : ::fsync(folder_handle);
        const int error = errno;
        if (folder_handle >= 0) {
            ::close(folder_handle);
        }
        if (result != 0) {
            throw_file_error("cannot write output file", path, error);
        }
    }
#else
    static_cast<void>(durable);
#endif
    return stamp_of(status);
}

#ifdef __linux__

void DurableFiles::add(const PathText& path, const FileStamp& stamp) {
    for (const auto& known : file_systems) {
        if (known.first == stamp.device) {
            return;
        }
    }
    file_systems.emplace_back(stamp.device, folder_of(path));
}

void DurableFiles::flush() {
    for (const auto& [device, folder] : file_systems) {
        const int handle = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (handle < 0) {
            throw std::system_error(errno, std::generic_category(), "cannot flush " + folder);
        }
        // Everything the file system holds in memory, names and data, in one go.
        const int result = ::syncfs(handle);
        const int error = errno;
        ::close(handle);
        if (result != 0) {
            throw std::system_error(error, std::generic_category(), "cannot flush " + folder);
        }
    }
    file_systems.clear();
}

#else

// Each file and its folder were flushed as it was committed.
void DurableFiles::add(const PathText&, const FileStamp&) {}

void DurableFiles::flush() {}

#endif

void flush_stream(std::FILE* stream) {
    if (std::fflush(stream) != 0) {
        throw std::system_error(errno, std::generic_category(), "cannot write the log");
    }
    // A pipe or a terminal has nothing to put on storage.
    if (::fsync(::fileno(stream)) != 0 && errno != EINVAL && errno != ENOTSUP) {
        throw std::system_error(errno, std::generic_category(), "cannot write the log");
    }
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

namespace {

volatile std::sig_atomic_t noted_signal = 0;

extern "C" void on_interruption(int signal) {
    if (noted_signal == 0) {
        noted_signal = signal;
        return;
    }
    // The second one: nothing more is waited for, only no trace is left.
    if (new_file_noted != 0) {
        ::unlink(new_file_path);
    }
    struct sigaction fallback = {};
    fallback.sa_handler = SIG_DFL;
    ::sigaction(signal, &fallback, nullptr);
    ::raise(signal);  // delivered as this handler returns
}

}  // namespace

void catch_interruptions() {
    struct sigaction action = {};
    action.sa_handler = on_interruption;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction before = {};
        // A signal that whoever started the program ignores (nohup) stays ignored.
        if (::sigaction(signal, nullptr, &before) == 0 && before.sa_handler != SIG_IGN) {
            sigaddset(&action.sa_mask, signal);
        }
    }
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        if (sigismember(&action.sa_mask, signal) == 1) {
            ::sigaction(signal, &action, nullptr);
        }
    }
    ::signal(SIGXFSZ, SIG_IGN);
}

int interruption() { return noted_signal; }

void end_interrupted(int signal) {
    struct sigaction fallback = {};
    fallback.sa_handler = SIG_DFL;
    ::sigaction(signal, &fallback, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(signal);
    std::_Exit(128 + signal);
}

}  // namespace kestrin::platform
