// What the platform does the same way on every system, through the calls of each.

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "platform.hpp"
#include "system.hpp"

namespace kestrin::platform {

InputFile::~InputFile() {
    if (descriptor >= 0) {
        detail::close_descriptor(descriptor);
    }
}

void InputFile::read(std::uint8_t* out, std::size_t count) {
    int error = 0;
    std::size_t got = 0;
    while (got < count) {
        const long long part = detail::read_some(descriptor, out + got, count - got);
        if (part <= 0) {
            // Zero: the file ended early, it shrank since it was opened.
            error = part < 0 ? errno : 0;
            break;
        }
        got += static_cast<std::size_t>(part);
    }
    if (got < count) {
        detail::throw_stream_failure("cannot read the whole file", error);
    }
}

void InputFile::close() {
    const int result = detail::close_descriptor(descriptor);
    descriptor = -1;
    if (result != 0) {
        detail::throw_stream_failure("cannot close file", errno);
    }
}

bool begins_with(const PathText& path, std::string_view prefix) {
    try {
        InputFile file(path);
        if (file.size() < prefix.size()) {
            return false;
        }
        std::vector<std::uint8_t> start(prefix.size());
        file.read(start.data(), start.size());
        return std::memcmp(start.data(), prefix.data(), prefix.size()) == 0;
    } catch (const std::runtime_error&) {
        return false;  // what cannot be read begins with nothing
    }
}

}  // namespace kestrin::platform
