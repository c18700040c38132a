// POSIX: making an output. On Linux its new file has no name (O_TMPFILE) until it is complete;
// elsewhere, and where the file system refuses that, it is ".NAME.kestrin-XXXXXX" beside it. Once
// written it takes over the replaced output's owner, mode and extended attributes, then a rename
// puts it in place.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/xattr.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <vector>

#include "platform/platform.hpp"
#include "platform/system.hpp"
#include "posix_support.hpp"

namespace kestrin::platform {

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

namespace {

#ifdef __linux__
// Whether new files can be made without a name (O_TMPFILE) and given one later through /proc.
bool unnamed_files_possible() {
    static const bool possible = ::access("/proc/self/fd", X_OK) == 0;
    return possible;
}

// The earlier file's extended attributes (its access list among them), given to the new one.
void copy_attributes(const PathText& earlier, int file) {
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

#ifdef __linux__
// Whether linkat names a file by its descriptor alone (AT_EMPTY_PATH), which many kernels allow
// only with CAP_DAC_READ_SEARCH (ENOENT otherwise). Where it does not, /proc/self/fd names it, at
// the cost of a lookup in /proc for each file.
bool link_by_descriptor = true;

// Gives the unnamed file `file` the name `name`; false with errno set.
bool link_unnamed(int file, const char* name) {
    if (link_by_descriptor) {
        if (::linkat(file, "", AT_FDCWD, name, AT_EMPTY_PATH) == 0) {
            return true;
        }
        if (errno == EEXIST) {
            return false;
        }
    }
    const SelfPath self(file);
    if (::linkat(AT_FDCWD, self.text, AT_FDCWD, name, AT_SYMLINK_FOLLOW) != 0) {
        return false;
    }
    link_by_descriptor = false;
    return true;
}
#endif

}  // namespace

NewFile::NewFile(const PathText& target, const PathLook& existing, const InputFile& model,
                 DurableFiles* batch)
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
    if (existing.regular) {
        // A replaced output keeps its owner, group, permissions and extended attributes.
        owner = existing.owner;
        group = existing.group;
        mode = static_cast<std::int32_t>(existing.mode);
        attributes = true;
    } else if (model.owner() != effective_user || model.owner_group() != effective_group) {
        // Made for someone else (by root): theirs, as the input is.
        owner = model.owner();
        group = model.owner_group();
    }
#else
    static_cast<void>(existing);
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

void NewFile::write(const ByteView* pieces, std::size_t count) {
    if (count == 1) {
        write(pieces->data, pieces->size);
        return;
    }
#ifdef IOV_MAX
    constexpr std::size_t most = IOV_MAX < 1024 ? IOV_MAX : 1024;
#else
    constexpr std::size_t most = 16;  // the least POSIX allows
#endif
    iovec vectors[most];
    for (std::size_t next = 0; next < count;) {
        // As many pieces as one writev takes.
        std::size_t used = 0;
        for (; used < most && next < count; ++next) {
            if (pieces[next].size != 0) {
                vectors[used].iov_base = const_cast<std::uint8_t*>(pieces[next].data);
                vectors[used].iov_len = pieces[next].size;
                ++used;
            }
        }
        // Written whole, however much each call takes.
        for (std::size_t first = 0; first < used;) {
            const ssize_t written =
                ::writev(static_cast<int>(handle), vectors + first, static_cast<int>(used - first));
            if (written < 0 && errno == EINTR) {
                continue;
            }
            if (written <= 0) {
                throw_file_error("cannot write output file", path, written < 0 ? errno : ENOSPC);
            }
            for (auto left = static_cast<std::size_t>(written); left != 0;) {
                iovec& vector = vectors[first];
                const std::size_t part = std::min(left, vector.iov_len);
                vector.iov_base = static_cast<std::uint8_t*>(vector.iov_base) + part;
                vector.iov_len -= part;
                left -= part;
                if (vector.iov_len == 0) {
                    ++first;
                }
            }
        }
    }
}

FileStamp NewFile::commit() {
    const int file = static_cast<int>(handle);
    struct stat status;
    if (::fstat(file, &status) != 0) {
        throw_file_error("cannot write output file", path, errno);
    }
    // What the new file takes over, in the order that keeps each: the owner (a change of owner
    // clears set-id bits, which the new file has none of yet), the permissions, the attributes.
    // Its status tells what it has already. What the system refuses is left as the file has it.
    if (owner >= 0 && (status.st_uid != static_cast<uid_t>(owner) ||
                       status.st_gid != static_cast<gid_t>(group))) {
        static_cast<void>(::fchown(file, static_cast<uid_t>(owner), static_cast<gid_t>(group)));
    }
    if (mode >= 0 && (status.st_mode & 07777) != static_cast<mode_t>(mode)) {
        static_cast<void>(::fchmod(file, static_cast<mode_t>(mode)));
    }
#ifdef __linux__
    if (attributes) {
        copy_attributes(path, file);
    }
#endif
    // Where one flush of the whole file system does not reach the storage, each file is flushed.
    if (each && ::fsync(file) != 0) {
        throw_file_error("cannot write output file", path, errno);
    }
#ifdef __linux__
    if (temporary.empty()) {
        // Complete: it gets a name beside the output, just before it takes the output's.
        private_name(path, temporary);
        const int error =
            make_unique(temporary, [&](const char* name) { return link_unnamed(file, name); });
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

}  // namespace kestrin::platform
