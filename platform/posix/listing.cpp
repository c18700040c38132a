// POSIX: listing a folder for inputs with readdir, whose entry types spare a stat for every entry
// that is not a link.

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <string>
#include <system_error>

#include "platform/platform.hpp"
#include "platform/system.hpp"

namespace kestrin::platform {

namespace fs = std::filesystem;

void list_files(const fs::path& directory, std::string_view extension,
                std::vector<PathText>& files) {
    // readdir itself: its entry types spare a stat for every entry that is not a link.
    const auto fail = [](const char* what, const fs::path& path) {
        throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
    };
    // A missing path, or one that is no folder, has no files to give.
    struct stat folder;
    if (::stat(directory.c_str(), &folder) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            return;
        }
        fail("status", directory);
    }
    if (!S_ISDIR(folder.st_mode)) {
        return;
    }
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

}  // namespace kestrin::platform
