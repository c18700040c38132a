#include "platform.hpp"

namespace kestrin {

// POSIX paths are bytes: the narrow form is the path itself.
std::string narrow(const std::filesystem::path& path) { return path.string(); }

std::filesystem::path path_from_narrow(const std::string& text) { return text; }

std::FILE* open_file(const std::filesystem::path& path, const char* mode) {
    return std::fopen(path.c_str(), mode);
}

}  // namespace kestrin
