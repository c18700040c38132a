// The platform on POSIX systems: paths are bytes, and the system's calls are made directly.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/statfs.h>
#include <sys/xattr.h>
#endif

#include <algorithm>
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

const std::string& utf8_text(const PathText& path, std::string&) { return path; }

const PathText& preferred_form(const PathText& path, PathText&) { return path; }

namespace {

FileStamp stamp_of(const struct stat& status) {
    FileStamp stamp;
    stamp.device = static_cast<std::uint64_t>(status.st_dev);
    stamp.file = static_cast<std::uint64_t>(status.st_ino);
    stamp.size = static_cast<std::uint64_t>(status.st_size);
    stamp.modified = std::int64_t{status.st_mtim.tv_sec} * 1000000000 + status.st_mtim.tv_nsec;
    stamp.coarse = status.st_mtim.tv_nsec == 0;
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

namespace {

// What a second signal must not leave behind, kept where its handler can read it without a lock
// or an allocation: the named file of a NewFile in progress, and an input moved aside by a
// Deletion in progress, with the name it is to be put back under.
char new_file_path[4096];
volatile std::sig_atomic_t new_file_noted = 0;
char aside_path[4096];
char aside_home[4096];
volatile std::sig_atomic_t aside_noted = 0;

bool note_path(char* out, std::size_t room, const PathText& path) {
    if (path.size() >= room) {
        return false;
    }
    std::memcpy(out, path.c_str(), path.size() + 1);
    return true;
}

void note_new_file(const PathText& temporary) {
    if (note_path(new_file_path, sizeof new_file_path, temporary)) {
        std::atomic_signal_fence(std::memory_order_seq_cst);
        new_file_noted = 1;
    }
}

void forget_new_file() {
    new_file_noted = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

void note_aside(const PathText& aside, const PathText& home) {
    if (note_path(aside_path, sizeof aside_path, aside) &&
        note_path(aside_home, sizeof aside_home, home)) {
        std::atomic_signal_fence(std::memory_order_seq_cst);
        aside_noted = 1;
    }
}

void forget_aside() {
    aside_noted = 0;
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

// ".NAME.kestrin-XXXXXX" beside NAME: hidden, and taken for no input. A long NAME is cut, so
// that the name is not too long where NAME is not. The last six characters are to be filled.
void private_name(const PathText& path, PathText& text) {
    static constexpr char suffix[] = ".kestrin-XXXXXX";
    const std::size_t name = path.rfind('/') + 1;  // 0 without a folder
    const std::size_t kept = std::min(path.size() - name, detail::k_name_kept);
    text.resize(name + 1 + kept + sizeof suffix - 1);
    char* out = text.data();
    std::memcpy(out, path.data(), name);
    out[name] = '.';
    std::memcpy(out + name + 1, path.data() + name, kept);
    std::memcpy(out + name + 1 + kept, suffix, sizeof suffix - 1);
}

// Fills in the last six characters of `name` until `make` succeeds with it; gives up when it fails
// otherwise than for a name already taken. Returns 0, or the errno of the last attempt.
template <typename Make>
int make_unique(PathText& name, Make make) {
    char* unique = name.data() + name.size() - 6;
    for (int attempt = 0;; ++attempt) {
        fill_unique(unique);
        if (make(name.c_str())) {
            return 0;
        }
        if (errno != EEXIST || attempt == 100) {
            return errno;
        }
    }
}

// Where a file's name is kept: its folder.
std::string folder_of(const PathText& path) {
    const std::size_t name = path.rfind('/');
    return name == path.npos ? "." : path.substr(0, name + 1);
}

// rename(2) that never replaces a file at `to`. Where the file system cannot be asked for that,
// a link and an unlink do the same; where it has no links either (FAT, many FUSE file systems),
// a look just before the rename.
int rename_no_replace(const char* from, const char* to) {
#ifdef __linux__
    if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) {
        return 0;
    }
    if (errno != EINVAL && errno != ENOSYS) {
        return -1;
    }
#endif
    if (::link(from, to) == 0) {
        ::unlink(from);
        return 0;
    }
    if (errno != EPERM && errno != ENOSYS && errno != EOPNOTSUPP && errno != EMLINK) {
        return -1;
    }
    struct stat status;
    if (::lstat(to, &status) == 0) {
        errno = EEXIST;
        return -1;
    }
    return ::rename(from, to);
}

#ifdef __linux__
// Whether new files can be made without a name (O_TMPFILE) and given one later through /proc.
bool unnamed_files_possible() {
    static const bool possible = ::access("/proc/self/fd", X_OK) == 0;
    return possible;
}

// The earlier file's owner, permissions, access list and extended attributes, given to the new
// one. What the system refuses to copy is left as the new file has it: the output is replaced
// all the same.
void copy_metadata(const PathText& earlier, int file, const struct stat& status) {
    static_cast<void>(::fchown(file, status.st_uid, status.st_gid));
    static_cast<void>(::fchmod(file, status.st_mode & 07777));
    char names[4096];
    const ssize_t length = ::llistxattr(earlier.c_str(), names, sizeof names);
    std::vector<char> value;
    for (ssize_t at = 0; at < length;) {
        const char* name = names + at;
        at += static_cast<ssize_t>(std::strlen(name)) + 1;
        const ssize_t size = ::lgetxattr(earlier.c_str(), name, nullptr, 0);
        if (size <= 0 || size > 65536) {
            continue;
        }
        value.resize(static_cast<std::size_t>(size));
        const ssize_t got = ::lgetxattr(earlier.c_str(), name, value.data(), value.size());
        if (got > 0) {
            static_cast<void>(
                ::fsetxattr(file, name, value.data(), static_cast<std::size_t>(got), 0));
        }
    }
}
#endif

}  // namespace

namespace {

const uid_t effective_user = ::geteuid();
const gid_t effective_group = ::getegid();

// "/proc/self/fd/N", the name through which a file open as N can be linked into a folder.
struct SelfPath {
    explicit SelfPath(int file) {
        char digits[16];
        int count = 0;
        for (unsigned value = static_cast<unsigned>(file); count == 0 || value != 0; value /= 10) {
            digits[count++] = static_cast<char>('0' + value % 10);
        }
        std::memcpy(text, "/proc/self/fd/", 14);
        for (int i = 0; i < count; ++i) text[14 + i] = digits[count - 1 - i];
        text[14 + count] = '\0';
    }
    char text[32];
};

}  // namespace

NewFile::NewFile(const PathText& target, const InputFile& model, DurableFiles* batch)
    : path(target), durable(batch) {
    if (durable != nullptr) {
        each = durable->prepare(path);
    }
    const auto permissions = static_cast<mode_t>(model.permissions());
    int file = -1;
#ifdef __linux__
    // Unnamed until it is complete: whatever ends the process, nothing is left.
    if (unnamed_files_possible()) {
        // The folder's name goes where the file's own will be, which keeps its memory.
        const std::size_t name = path.rfind('/');
        temporary.reserve(path.size() + 16);  // room for the name it will get
        if (name == path.npos) {
            temporary.assign(1, '.');
        } else {
            temporary.assign(path, 0, name + 1);
        }
        file = ::open(temporary.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, permissions);
        temporary.clear();
        if (file < 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
            throw_file_error("cannot open output file", path, errno);
        }
    }
#endif
    if (file < 0) {
        private_name(path, temporary);
        const int error = make_unique(temporary, [&](const char* name) {
            file = ::open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, permissions);
            return file >= 0;
        });
        if (error != 0) {
            temporary.clear();
            throw_file_error("cannot open output file", path, error);
        }
        note_new_file(temporary);
    }
    handle = file;
#ifdef __linux__
    struct stat earlier;
    if (::lstat(path.c_str(), &earlier) == 0 && S_ISREG(earlier.st_mode)) {
        copy_metadata(path, file, earlier);
    } else if (model.owner() != effective_user || model.owner_group() != effective_group) {
        // Made for someone else (by root): theirs, as the input is.
        static_cast<void>(::fchown(file, model.owner(), model.owner_group()));
    }
#endif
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

FileStamp NewFile::commit() {
    const int file = static_cast<int>(handle);
    // Where one flush of the whole file system does not reach the storage, each file is flushed.
    if (each && ::fsync(file) != 0) {
        throw_file_error("cannot write output file", path, errno);
    }
    struct stat status;
    if (::fstat(file, &status) != 0) {
        throw_file_error("cannot write output file", path, errno);
    }
#ifdef __linux__
    if (temporary.empty()) {
        // Complete: it gets a name beside the output, just before it takes the output's.
        const SelfPath self(file);
        private_name(path, temporary);
        const int error = make_unique(temporary, [&](const char* name) {
            return ::linkat(AT_FDCWD, self.text, AT_FDCWD, name, AT_SYMLINK_FOLLOW) == 0;
        });
        if (error != 0) {
            temporary.clear();
            throw_file_error("cannot write output file", path, error);
        }
        note_new_file(temporary);
    }
#endif
    handle = -1;
    if (::close(file) != 0) {
        throw_file_error("cannot write output file", path, errno);
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        throw_file_error("cannot replace output file", path, errno);
    }
    forget_new_file();
    temporary.clear();
    const FileStamp stamp = stamp_of(status);
    if (durable != nullptr) {
        durable->add(path, stamp);
    }
    return stamp;
}

namespace {

#ifdef __linux__
// File systems whose syncfs(2) writes out everything they hold, data and names, to their own
// storage, and reports a failed write-back. Others (FUSE, NFS, CIFS and any not known here) may
// take the call and not pass it on: their files and folders are flushed one by one.
bool syncs_whole(long type) {
    switch (static_cast<unsigned long>(type)) {
        case 0xEF53:      // ext2, ext3, ext4
        case 0x58465342:  // xfs
        case 0x9123683E:  // btrfs
        case 0xF2F52010:  // f2fs
        case 0x01021994:  // tmpfs: memory is all it has
            return true;
        default:
            return false;
    }
}
#endif

void flush_folder(const PathText& folder) {
    const int handle = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int result = handle < 0 ? -1 : ::fsync(handle);
    const int error = errno;
    if (handle >= 0) {
        ::close(handle);
    }
    if (result != 0) {
        throw std::system_error(error, std::generic_category(), "cannot flush " + folder);
    }
}

}  // namespace

DurableFiles::~DurableFiles() { release(); }

void DurableFiles::release() noexcept {
    for (const FileSystem& file_system : file_systems) {
        if (file_system.handle >= 0) {
            ::close(static_cast<int>(file_system.handle));
        }
    }
    file_systems.clear();
    last_folder.clear();
}

bool DurableFiles::prepare(const PathText& path) {
    std::string folder = folder_of(path);
    if (!last_folder.empty() && folder == last_folder) {
        return file_systems[last_index].each;
    }
    // Opened before anything of this batch is written there: a write-back error of any of its
    // files is then reported to this handle, even when another process has seen it first.
    const int handle = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat status;
    if (handle < 0 || ::fstat(handle, &status) != 0) {
        const int error = errno;
        if (handle >= 0) {
            ::close(handle);
        }
        throw std::system_error(error, std::generic_category(), "cannot flush " + folder);
    }
    const auto device = static_cast<std::uint64_t>(status.st_dev);
    std::size_t index = 0;
    while (index < file_systems.size() && file_systems[index].device != device) {
        ++index;
    }
    if (index < file_systems.size()) {
        ::close(handle);
    } else {
        FileSystem file_system;
        file_system.device = device;
        file_system.handle = handle;
        file_system.folder = folder;
#ifdef __linux__
        struct statfs kind;
        file_system.each = ::fstatfs(handle, &kind) != 0 || !syncs_whole(kind.f_type);
#else
        file_system.each = true;
#endif
        file_systems.push_back(std::move(file_system));
    }
    last_folder = std::move(folder);
    last_index = index;
    return file_systems[index].each;
}

void DurableFiles::add(const PathText& path, const FileStamp& stamp) {
    for (FileSystem& file_system : file_systems) {
        if (file_system.device != stamp.device || !file_system.each) {
            continue;
        }
        std::string folder = folder_of(path);
        if (std::find(file_system.folders.begin(), file_system.folders.end(), folder) ==
            file_system.folders.end()) {
            file_system.folders.push_back(std::move(folder));
        }
    }
}

void DurableFiles::flush() {
    for (const FileSystem& file_system : file_systems) {
        if (file_system.each) {
            // Each file was flushed as it was put in place; the names are in the folders.
            for (const PathText& folder : file_system.folders) {
                flush_folder(folder);
            }
            continue;
        }
#ifdef __linux__
        // Everything the file system holds in memory, names and data, in one go.
        if (::syncfs(static_cast<int>(file_system.handle)) != 0) {
            throw std::system_error(errno, std::generic_category(),
                                    "cannot flush " + file_system.folder);
        }
#endif
    }
    // The next batch takes its handles afresh, before its first file.
    release();
}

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

Deletion::~Deletion() { restore(); }

void Deletion::restore() noexcept {
    if (aside.empty()) {
        return;
    }
    // Back under its name, unless something new has come there meanwhile: then the file stays
    // under its private name, and nothing is replaced.
    rename_no_replace(aside.c_str(), path->c_str());
    forget_aside();
    aside.clear();
}

bool Deletion::begin(const PathText& input, const FileStamp& read, std::uint64_t content) {
    path = &input;
    // Moved aside first: from then on nobody else's file can come under this name and be deleted
    // in its place.
    private_name(input, aside);
    const int error = make_unique(
        aside, [&](const char* name) { return rename_no_replace(input.c_str(), name) == 0; });
    if (error != 0) {
        aside.clear();
        if (error == ENOENT) {
            return true;  // gone already
        }
        throw_file_error("cannot remove", input, error);
    }
    note_aside(aside, input);
    struct stat status;
    if (::stat(aside.c_str(), &status) != 0 || stamp_of(status) != read) {
        restore();
        return false;
    }
    if (read.coarse) {
        // A rewrite within the same second keeps the stamp: the bytes tell.
        bool same = false;
        try {
            same = detail::file_hash(aside) == content;
        } catch (const std::runtime_error&) {
            same = false;
        }
        if (!same) {
            restore();
            return false;
        }
    }
    return true;
}

void Deletion::commit() {
    if (aside.empty()) {
        return;
    }
    if (::unlink(aside.c_str()) != 0) {
        const int error = errno;
        restore();
        throw_file_error("cannot remove", *path, error);
    }
    forget_aside();
    aside.clear();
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

bool is_console(std::FILE*) { return false; }

bool write_line(std::FILE* stream, const char* data, std::size_t size) {
    return std::fwrite(data, 1, size, stream) == size;
}

void end_console() {}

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
    // The second one: nothing more is waited for, only no trace is left, and no input lost.
    if (new_file_noted != 0) {
        ::unlink(new_file_path);
    }
    if (aside_noted != 0) {
        rename_no_replace(aside_path, aside_home);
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
    ::signal(SIGPIPE, SIG_IGN);
}

void ignore_interruptions() {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction now = {};
        if (::sigaction(signal, nullptr, &now) == 0 && now.sa_handler == on_interruption) {
            ::signal(signal, SIG_IGN);
        }
    }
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
