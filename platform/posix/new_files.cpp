// POSIX: making an output. On Linux its new file has no name (O_TMPFILE) until it is complete;
// elsewhere, and where the file system refuses that, it is ".NAME.kestrin-XXXXXX" beside it. Once
// written it takes over the replaced output's owner, mode and extended attributes, then a rename
// puts it in place.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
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
#include <string_view>
#include <system_error>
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

namespace {

// The most bytes of a name in the folder of `path`: the file system's own limit where it says.
std::size_t name_limit(const PathText& path, std::size_t name) {
    struct statvfs facts;
    const PathText folder = name == 0 ? PathText(".") : path.substr(0, name);
    if (::statvfs(folder.c_str(), &facts) != 0 || facts.f_namemax == 0) {
        return 255;
    }
    return static_cast<std::size_t>(facts.f_namemax);
}

// At most `most` bytes of `name`, ending at a character's boundary: a UTF-8 sequence is never
// cut, since some file systems (exFAT) refuse such a name.
std::size_t cut(std::string_view name, std::size_t most) {
    if (name.size() <= most) {
        return name.size();
    }
    std::size_t end = most;
    // Back over continuation bytes (10xxxxxx) to the start of the character cut in two.
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) {
        --end;
    }
    return end;
}

// How much of a name of `size` bytes a name with `added` bytes more keeps: all where it fits
// with room to spare, else within the file system's limit.
std::size_t kept_bytes(const PathText& path, std::size_t name, std::size_t added) {
    const std::string_view text(path.data() + name, path.size() - name);
    std::size_t most = detail::k_name_kept;
    if (text.size() + added > 128) {
        // Long names only: the look costs a call. Some limits are far below 255 (ecryptfs).
        const std::size_t limit = name_limit(path, name);
        most = std::min(most, limit > added ? limit - added : 0);
    }
    return cut(text, most);
}

}  // namespace

// ".NAME.kestrin-XXXXXX" beside NAME, ".NAME.kestrin-done-XXXXXX" for a new file that is complete:
// hidden, and taken for no input. A long NAME is cut at a character's boundary, so that the name
// stays within the file system's limit where NAME is. The last six characters are to be filled.
void private_name(const PathText& path, PathText& text, bool complete) {
    const std::string_view suffix = complete ? ".kestrin-done-XXXXXX" : ".kestrin-XXXXXX";
    const std::size_t name = path.rfind('/') + 1;  // 0 without a folder
    const std::size_t kept = kept_bytes(path, name, 1 + suffix.size());
    text.resize(name + 1 + kept + suffix.size());
    char* out = text.data();
    std::memcpy(out, path.data(), name);
    out[name] = '.';
    std::memcpy(out + name + 1, path.data() + name, kept);
    std::memcpy(out + name + 1 + kept, suffix.data(), suffix.size());
}

// "NAME.kept-XXXXXX.EXT": visible, and with the input's extension, so that a later run with
// --directory takes it as an input of its own.
void kept_name(const PathText& path, PathText& text, std::size_t& unique) {
    static constexpr char middle[] = ".kept-XXXXXX";
    const std::size_t name = path.rfind('/') + 1;
    std::size_t dot = path.rfind('.');
    if (dot == path.npos || dot <= name) {
        dot = path.size();  // no extension
    }
    const std::size_t extension = path.size() - dot;
    const PathText stem_path = path.substr(0, dot);
    const std::size_t kept = kept_bytes(stem_path, name, sizeof middle - 1 + extension);
    text.assign(path, 0, name + kept);
    text += middle;
    unique = text.size() - 6;
    text.append(path, dot, extension);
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
    // A list of any length: asked for its size first, and again should it grow meanwhile.
    std::vector<char> names;
    ssize_t length = -1;
    for (int attempt = 0; attempt < 4 && length < 0; ++attempt) {
        const ssize_t size = ::llistxattr(earlier.c_str(), nullptr, 0);
        if (size <= 0) {
            return;
        }
        names.resize(static_cast<std::size_t>(size));
        length = ::llistxattr(earlier.c_str(), names.data(), names.size());
        if (length < 0 && errno != ERANGE) {
            return;
        }
    }
    std::vector<char> value;
    for (ssize_t at = 0; at < length;) {
        const char* name = names.data() + at;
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
    if (durable != nullptr) {
        try {
            durable->take(handle);
        } catch (const std::system_error&) {
            discard();
            throw;
        }
    }
#ifdef __linux__
    // An output never lets anyone read what its input does not. The earlier output's owner,
    // mode and access list stay where its owner owns the input too (links followed); otherwise
    // the output is the input's owner's, with the input's permission bits less the umask.
    if (existing.regular && existing.owner == model.owner()) {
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
    bool marked = false;  // named as complete
#ifdef __linux__
    if (temporary.empty()) {
        // Complete: it gets a name beside the output, just before it takes the output's.
        private_name(path, temporary, true);
        marked = true;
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
    if (!marked) {
        // Named from its start: renamed as complete, so that a hard end before the last rename
        // leaves a file that a later run can tell from an unfinished one.
        PathText complete;
        private_name(path, complete, true);
        const int error = make_unique(
            complete, [&](const char* name) { return move_aside(temporary.c_str(), name) == 0; });
        if (error != 0) {
            throw_file_error("cannot write output file", path, error);
        }
        temporary.swap(complete);
        note_new_file(temporary);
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
