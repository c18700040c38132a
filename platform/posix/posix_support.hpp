#pragma once

// What the POSIX files of the platform share, and nothing for the rest of the program: the stamp
// of a file's status, the private names of new files and of inputs moved aside, the rename that
// never replaces, and the names a second signal must not leave behind.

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
// ".NAME.kestrin-XXXXXX" beside NAME: hidden, and taken for no input. A long NAME is cut, so
// that the name is not too long where NAME is not. The last six characters are to be filled.
void private_name(const PathText& path, PathText& text);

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

// rename(2) that never replaces a file at `to`. Where the file system cannot be asked for that,
// a link and an unlink do the same; where it has no links either (FAT, many FUSE file systems),
// a look just before the rename.
int rename_no_replace(const char* from, const char* to);

// The file of a NewFile in progress and an input moved aside by a Deletion in progress, noted for
// a second signal (interruptions.cpp); a path too long to note is not noted.
void note_new_file(const PathText& temporary);
void forget_new_file();
void note_aside(const PathText& aside, const PathText& home);
void forget_aside();

}  // namespace kestrin::platform
