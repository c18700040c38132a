// What the platform does the same way on every system, through the calls of each.

#include <algorithm>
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

namespace {

// A large file is read in pieces of this size, with a look for an interruption between them:
// small enough that a closed console window (5 seconds on Windows) is answered in time on slow
// media too.
constexpr std::size_t k_read_piece = std::size_t{8} << 20;

}  // namespace

void InputFile::read(std::uint8_t* out, std::size_t count) {
    int error = 0;
    std::size_t got = 0;
    while (got < count) {
        if (got != 0 && interruption() != 0) {
            // Stopped: the input is abandoned, as if never started.
            detail::throw_stream_failure("cannot read the whole file", EINTR);
        }
        const long long part =
            detail::read_some(descriptor, out + got, std::min(count - got, k_read_piece));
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

std::uint64_t content_hash(const std::uint8_t* data, std::size_t size) {
    // Eight bytes at a step, each mixed by a multiplication: fast, and any change of a byte
    // changes the result unless by a chance of one in 2^64.
    std::uint64_t hash = 0x9E3779B97F4A7C15u ^ size;
    std::size_t at = 0;
    for (; size - at >= 8; at += 8) {
        std::uint64_t word;
        std::memcpy(&word, data + at, 8);
        hash = (hash ^ word) * 0xFF51AFD7ED558CCDu;
        hash ^= hash >> 32;
    }
    for (; at < size; ++at) {
        hash = (hash ^ data[at]) * 0xC4CEB9FE1A85EC53u;
    }
    return hash ^ (hash >> 29);
}

namespace detail {

std::uint64_t file_hash(const PathText& path) {
    InputFile file(path);
    const std::size_t size = static_cast<std::size_t>(file.size());
    std::vector<std::uint8_t> bytes(size);
    file.read(bytes.data(), size);
    return content_hash(bytes.data(), size);
}

}  // namespace detail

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
