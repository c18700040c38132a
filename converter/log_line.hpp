#pragma once

#include <fmt/compile.h>
#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace kestrin {

// Writes one formatted line, the text and a line feed, with one call into the stream: its bytes
// go out as they are, whatever the stream is connected to. Throws std::system_error when the
// stream takes fewer bytes.
// A line written once per input takes its format compiled: FMT_COMPILE("{} -> {}").
template <typename Format, typename... Args>
void print_line(std::FILE* stream, const Format& format, const Args&... args) {
    fmt::memory_buffer line;
    fmt::format_to(fmt::appender(line), format, args...);
    line.push_back('\n');
    if (std::fwrite(line.data(), 1, line.size(), stream) != line.size()) {
        throw std::system_error(errno, std::generic_category(), "cannot write to file");
    }
}

}  // namespace kestrin
