// POSIX: putting outputs on stable storage and deleting their inputs. A batch's outputs are
// flushed with one syncfs of each file system that passes it to its storage, file by file
// elsewhere; an input is moved aside under a private name and checked there before it goes, and
// put back, or kept under a visible name, when it does not.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/statfs.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "platform/platform.hpp"
#include "platform/system.hpp"
#include "posix_support.hpp"

namespace kestrin::platform {

namespace fs = std::filesystem;

int move_aside(const char* from, const char* to) {
#ifdef __linux__
    if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) {
        return 0;
    }
    if (errno != EINVAL && errno != ENOSYS) {
        return -1;
    }
#endif
    // The private name is fresh: only a clash of names could stand there, and that is looked
    // for. The input's own name is never unlinked, so a newcomer under it is never lost.
    struct stat status;
    if (::lstat(to, &status) == 0) {
        errno = EEXIST;
        return -1;
    }
    return ::rename(from, to);
}

int put_back(const char* aside, const char* home) {
#ifdef __linux__
    if (::renameat2(AT_FDCWD, aside, AT_FDCWD, home, RENAME_NOREPLACE) == 0) {
        return 0;
    }
    if (errno != EINVAL && errno != ENOSYS) {
        return -1;
    }
#endif
    // A link fails where anything stands at `home`; the private name then goes, never `home`.
    if (::link(aside, home) == 0) {
        ::unlink(aside);
        return 0;
    }
    if (errno == EPERM || errno == ENOSYS || errno == EOPNOTSUPP || errno == EMLINK ||
        errno == EXDEV) {
        errno = ENOTSUP;  // no way to put it back without a look before a rename
    }
    return -1;
}

namespace {

// Where a file's name is kept: its folder.
std::string folder_of(const PathText& path) {
    const std::size_t name = path.rfind('/');
    return name == path.npos ? "." : path.substr(0, name + 1);
}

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

// Flushes a folder's names; one that cannot be opened to read is flushed with its whole file
// system, through `whole`, a handle on it.
void flush_folder(const PathText& folder, int whole) {
    const int handle = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
#ifdef __linux__
    if (handle < 0 && errno == EACCES && whole >= 0) {
        if (::syncfs(whole) != 0) {
            throw std::system_error(errno, std::generic_category(), "cannot flush " + folder);
        }
        return;
    }
#else
    static_cast<void>(whole);
#endif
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
    // files is then reported to this handle, even when another process has seen it first. A
    // folder that may be written but not read gives a handle to look at it only (O_PATH); its
    // first new file's descriptor then serves as the handle (take()).
    int handle = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
#ifdef O_PATH
    bool looked_only = false;
    if (handle < 0 && errno == EACCES) {
        handle = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        looked_only = handle >= 0;
    }
#else
    const bool looked_only = false;
#endif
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
        file_system.folder = folder;
#ifdef __linux__
        struct statfs kind;
        file_system.each = ::fstatfs(handle, &kind) != 0 || !syncs_whole(kind.f_type);
#else
        file_system.each = true;
#endif
        if (looked_only) {
            ::close(handle);
        } else {
            file_system.handle = handle;
        }
        file_systems.push_back(std::move(file_system));
    }
    last_folder = std::move(folder);
    last_index = index;
    return file_systems[index].each;
}

void DurableFiles::take(std::intptr_t descriptor) {
    FileSystem& file_system = file_systems[last_index];
    if (file_system.handle >= 0) {
        return;
    }
    const int copy = ::fcntl(static_cast<int>(descriptor), F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
        throw std::system_error(errno, std::generic_category(), "cannot flush " + last_folder);
    }
    file_system.handle = copy;
}

void DurableFiles::add(const PathText& path, const FileStamp& stamp) {
    // The file system of the folder it was prepared for: an overlay's files may tell the device
    // of a layer below, not the folder's.
    std::string folder = folder_of(path);
    FileSystem* owner = nullptr;
    if (folder == last_folder) {
        owner = &file_systems[last_index];
    } else {
        for (FileSystem& file_system : file_systems) {
            if (file_system.device == stamp.device) {
                owner = &file_system;
            }
        }
    }
    if (owner == nullptr || !owner->each) {
        return;
    }
    if (std::find(owner->folders.begin(), owner->folders.end(), folder) == owner->folders.end()) {
        owner->folders.push_back(std::move(folder));
    }
}

void DurableFiles::flush() {
    for (const FileSystem& file_system : file_systems) {
        if (file_system.each) {
            // Each file was flushed as it was put in place; the names are in the folders.
            for (const PathText& folder : file_system.folders) {
                flush_folder(folder, static_cast<int>(file_system.handle));
            }
            continue;
        }
        if (file_system.handle < 0) {
            continue;  // no new file was opened there: nothing of this batch to flush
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
    // A pipe or a terminal has nothing to put on storage; a file needs its data, and the size
    // that reaches it, which fdatasync gives without the times.
    struct stat status;
    const int descriptor = ::fileno(stream);
    if (::fstat(descriptor, &status) == 0 && !S_ISREG(status.st_mode)) {
        return;
    }
    if (::fdatasync(descriptor) != 0 && errno != EINVAL && errno != ENOTSUP) {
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
    // Back under its name, unless something new has come there meanwhile, or the file system
    // cannot put it there without a look before a rename: then it stays under a visible name of
    // its own, and nothing is replaced.
    if (put_back(aside.c_str(), path->c_str()) != 0) {
        // The six letters follow the last ".kept-": the extension after them has no dot.
        char* letters = visible.data() + visible.rfind(".kept-") + 6;
        for (int attempt = 0; attempt < 100; ++attempt) {
            if (move_aside(aside.c_str(), visible.c_str()) == 0) {
                kept_as.swap(visible);
                break;
            }
            if (errno != EEXIST) {
                break;
            }
            fill_unique(letters);
        }
        if (kept_as.empty()) {
            kept_as.swap(aside);  // where it is: its line, and a later run, say so
        }
    }
    forget_aside(noted);
    noted = nullptr;
    aside.clear();
}

bool Deletion::begin(const PathText& input, const FileStamp& read, std::uint64_t content) {
    path = &input;
    kept_as.clear();
    std::size_t unique = 0;
    kept_name(input, visible, unique);
    fill_unique(visible.data() + unique);
    // Moved aside first: from then on nobody else's file can come under this name and be deleted
    // in its place.
    private_name(input, aside);
    const int error =
        make_unique(aside, [&](const char* name) { return move_aside(input.c_str(), name) == 0; });
    if (error != 0) {
        aside.clear();
        if (error == ENOENT) {
            return true;  // gone already
        }
        throw_file_error("cannot remove", input, error);
    }
    noted = note_aside(aside, input, visible);
    struct stat status;
    if (::stat(aside.c_str(), &status) != 0) {
        restore();
        return false;
    }
    const FileStamp now = stamp_of(status);
    if (!now.same_file(read) || now.size != read.size) {
        restore();
        return false;
    }
    if (read.coarse || now.modified != read.modified) {
        // A rewrite within the same second keeps the stamp, and some FUSE file systems (fusefat)
        // give a file they rename a new time: where the stamp cannot tell, or tells only of a new
        // time, the bytes tell.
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

void Deletion::settle(bool logged) noexcept { settle_aside(noted, logged); }

void Deletion::commit() {
    if (aside.empty()) {
        return;
    }
    if (::unlink(aside.c_str()) != 0) {
        const int error = errno;
        restore();
        throw_file_error("cannot remove", *path, error);
    }
    forget_aside(noted);
    noted = nullptr;
    aside.clear();
}

}  // namespace kestrin::platform
