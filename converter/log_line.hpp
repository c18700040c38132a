#pragma once

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <iterator>
#include <system_error>
#include <utility>

namespace kestrin {

// Writes one formatted line, the text and a line feed, with one call into the stream: its bytes
// go out as they are, whatever the stream is connected to. Throws std::system_error when the
// stream takes fewer bytes.
template <typename... Args>
void print_line(std::FILE* stream, fmt::format_string<Args...> format, Args&&... args) {
    fmt::memory_buffer line;
    fmt::format_to(std::back_inserter(line), format, std::forward<Args>(args)...);
    line.push_back('\n');
    if (std::fwrite(line.data(), 1, line.size(), stream) != line.size()) {
        throw std::system_error(errno, std::generic_category(), "cannot write to file");
    }
}

}  // namespace kestrin
