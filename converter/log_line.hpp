#pragma once

#include <fmt/compile.h>
#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>

#include "platform/platform.hpp"

namespace kestrin {

// The run's status on a terminal (progress.hpp), told before and after each line of the log, so
// that a status line drawn on the same terminal stays out of the log's lines.
class Progress;
void status_before_line(Progress& progress);
void status_after_line(Progress& progress);

// Where the log goes: a stream, and its name for the report of a write that failed.
struct Log {
    std::FILE* stream = nullptr;
    std::string name;             // the --protocol text, or "standard output"
    bool console = false;         // shown as text: its lines are UTF-8, paths included
    Progress* watcher = nullptr;  // the run's status on a terminal, or none
};

namespace detail {

template <typename Format, typename... Args>
bool put_line(std::FILE* stream, const Format& format, const Args&... args) {
    fmt::memory_buffer line;
    fmt::format_to(fmt::appender(line), format, args...);
    line.push_back('\n');
    return platform::write_line(stream, line.data(), line.size());
}

}  // namespace detail

// Writes one formatted line, the text and a line feed, with one call into the stream: its bytes
// go out as they are, whatever the stream is connected to. Throws std::system_error when the
// stream takes fewer bytes.
// A line written once per input takes its format compiled: FMT_COMPILE("{} -> {}").
template <typename Format, typename... Args>
void print_line(std::FILE* stream, const Format& format, const Args&... args) {
    if (!detail::put_line(stream, format, args...)) {
        throw std::system_error(errno, std::generic_category(), "cannot write to file");
    }
}

[[noreturn]] inline void throw_log_failure(const Log& log, int error) {
    throw std::system_error(error, std::generic_category(), "cannot write the log to " + log.name);
}

// The same into the log; the error names where the log goes.
template <typename Format, typename... Args>
void log_line(const Log& log, const Format& format, const Args&... args) {
    if (log.watcher != nullptr) {
        status_before_line(*log.watcher);
    }
    if (!detail::put_line(log.stream, format, args...)) {
        throw_log_failure(log, errno);
    }
    if (log.watcher != nullptr) {
        status_after_line(*log.watcher);
    }
}

// Writes out what the log's stream holds. Throws std::system_error naming where the log goes.
inline void write_out(const Log& log) {
    if (std::fflush(log.stream) != 0) {
        throw_log_failure(log, errno);
    }
}

}  // namespace kestrin
