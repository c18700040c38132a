#pragma once

// What differs between platforms: paths as narrow text, and opening a file by path.

#include <cstdio>
#include <filesystem>
#include <string>

namespace kestrin {

// The path as narrow text, as it goes into the log. Throws std::runtime_error when the path has
// no narrow form. POSIX paths are bytes: there it is the path's own text.
#ifdef _WIN32
std::string narrow(const std::filesystem::path& path);
#else
inline const std::string& narrow(const std::filesystem::path& path) { return path.native(); }
#endif

// A path from narrow text of the command line. Throws std::runtime_error.
std::filesystem::path path_from_narrow(const std::string& text);

// fopen by path; nullptr with errno set on failure.
std::FILE* open_file(const std::filesystem::path& path, const char* mode);

// Whether both paths name one existing file (through links or other spellings too).
bool same_file(const std::filesystem::path& first, const std::filesystem::path& second);

}  // namespace kestrin
