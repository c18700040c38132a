// POSIX: the log's streams and the banner's local time (TZ honoured). A terminal takes the bytes
// as they are, so there is no console of its own to serve.

#include <time.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <string>
#include <system_error>

#include "platform/platform.hpp"

namespace kestrin::platform {

std::FILE* open_stream(const PathText& path, const char* mode) {
    std::FILE* stream = std::fopen(path.c_str(), mode);
    if (stream == nullptr) {
        throw std::system_error(errno, std::generic_category(), "cannot open " + path);
    }
    return stream;
}

bool is_console(std::FILE*) { return false; }

bool write_line(std::FILE* stream, const char* data, std::size_t size) {
    return std::fwrite(data, 1, size, stream) == size;
}

void end_console() {}

std::tm local_time(std::time_t when) {
    std::tm result{};
    tzset();  // localtime_r need not read TZ itself
    if (localtime_r(&when, &result) == nullptr) {
        throw std::runtime_error("local time cannot be determined");
    }
    return result;
}

}  // namespace kestrin::platform
