#pragma once

// What the POSIX files of the platform share, and nothing for the rest of the program: the stamp
// of a file's status, the private and kept names of new files and of inputs moved aside, the
// moves aside and back that never replace, and the names a second signal must not leave behind.

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <system_error>

#include "platform/platform.hpp"

namespace kestrin::platform {

inline FileStamp stamp_of(const struct stat& status) {
    FileStamp stamp;
    stamp.device = static_cast<std::uint64_t>(status.st_dev);
    stamp.file = static_cast<std::uint64_t>(status.st_ino);
    stamp.size = static_cast<std::uint64_t>(status.st_size);
    stamp.modified = std::int64_t{status.st_mtim.tv_sec} * 1000000000 + status.st_mtim.tv_nsec;
    stamp.coarse = status.st_mtim.tv_nsec == 0;
    return stamp;
}

[[noreturn]] inline void throw_file_error(const char* what, const PathText& path, int error) {
    throw std::filesystem::filesystem_error(what, std::filesystem::path(path),
                                            std::error_code(error, std::generic_category()));
}

// Six letters or digits that make a name nobody else is likely to have taken.
void fill_unique(char* out);
// ".NAME.kestrin-XXXXXX" beside NAME, ".NAME.kestrin-done-XXXXXX" with `complete`: hidden, and
// taken for no input. A long NAME is cut at a character's boundary, so that the name stays within
// the file system's limit where NAME is. The last six characters are to be filled.
void private_name(const PathText& path, PathText& text, bool complete = false);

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

// Moves an input aside to a fresh private name, never replacing a file there: one rename, so
// that nothing that comes under the input's name meanwhile is touched. 0, or -1 with errno set.
int move_aside(const char* from, const char* to);
// Puts a file back under `home` without replacing what may have come there: a rename that never
// replaces, else a link of `home` and the unlink of the private name. -1 with errno EEXIST when
// something stands at `home`, ENOTSUP when the file system can do neither. Safe in a signal
// handler.
int put_back(const char* aside, const char* home);

// "NAME.kept-XXXXXX.EXT" beside NAME.EXT: the visible name of an input that could not be put
// back under its own. The last six characters before the extension are to be filled (at
// `unique`).
void kept_name(const PathText& path, PathText& text, std::size_t& unique);

// The file of a NewFile in progress and the inputs moved aside by Deletions in progress, noted
// for a second signal (interruptions.cpp); a path too long to note is not noted. An input aside
// is put back, or kept under `kept` when it cannot be; once settled (its line written out),
// it is deleted instead.
void note_new_file(const PathText& temporary);
void forget_new_file();
void* note_aside(const PathText& aside, const PathText& home, const PathText& kept);
void settle_aside(void* note, bool settled) noexcept;
void forget_aside(void* note) noexcept;

}  // namespace kestrin::platform
