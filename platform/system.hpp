#pragma once

// Helpers shared by the platform's source files; not for the rest of the program.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <ios>
#include <string>
#include <string_view>
#include <system_error>

namespace kestrin::platform::detail {

// One read(2) of at most `count` bytes: the bytes read, 0 at the end, -1 with errno set.
long long read_some(int descriptor, std::uint8_t* out, std::size_t count);
// close(2): 0, or -1 with errno set.
int close_descriptor(int descriptor);

// The content_hash() of the bytes of the file at a path. Throws what InputFile throws.
std::uint64_t file_hash(const std::basic_string<std::filesystem::path::value_type>& path);

// How much of a file's name the name of its new file keeps (".NAME.kestrin-XXXXXX"): names have
// at most 255 units on common file systems.
inline constexpr std::size_t k_name_kept = 200;

// Whether the extension of a file name by the path rules (from its last dot; a name whose only
// dot is its first character has none) equals `wanted`, code unit by code unit.
template <typename Char>
bool has_extension(std::basic_string_view<Char> name, std::string_view wanted) {
    const std::size_t dot = name.rfind(Char{'.'});
    if (dot == name.npos || dot == 0 || name.size() - dot != wanted.size()) {
        return false;
    }
    return std::equal(wanted.begin(), wanted.end(), name.begin() + static_cast<std::ptrdiff_t>(dot),
                      [](char a, Char b) { return static_cast<Char>(a) == b; });
}

// The stream library's failure, with the system's reason where there is one.
[[noreturn]] inline void throw_stream_failure(const char* what, int error) {
    throw std::ios_base::failure(what, error != 0 ? std::error_code(error, std::generic_category())
                                                  : std::make_error_code(std::io_errc::stream));
}

}  // namespace kestrin::platform::detail
