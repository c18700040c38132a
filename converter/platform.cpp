#include "platform.hpp"

#include <sys/stat.h>

namespace kestrin {

std::filesystem::path path_from_narrow(const std::string& text) { return text; }

std::FILE* open_file(const std::filesystem::path& path, const char* mode) {
    return std::fopen(path.c_str(), mode);
}

bool same_file(const std::filesystem::path& first, const std::filesystem::path& second) {
    // The second path usually does not exist yet: one stat then answers.
    struct stat second_status;
    struct stat first_status;
    return ::stat(second.c_str(), &second_status) == 0 &&
           ::stat(first.c_str(), &first_status) == 0 &&
           first_status.st_dev == second_status.st_dev &&
           first_status.st_ino == second_status.st_ino;
}

}  // namespace kestrin
