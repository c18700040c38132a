// What the platform does the same way on every system, through the calls of each.

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>
#include <vector>

#include "platform.hpp"
#include "system.hpp"
#include "xxhash_inline.hpp"

namespace kestrin::platform {

InputFile::~InputFile() {
    if (descriptor >= 0) {
        detail::close_descriptor(descriptor);
    }
}

namespace {

// A large file is read in pieces of this size, with a look for an interruption between them.
constexpr std::size_t k_read_piece = std::size_t{64} << 20;
// A file whose bytes are checked is read in pieces of this size.
constexpr std::size_t k_hash_piece = std::size_t{1} << 20;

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
    return XXH3_64bits(data, size);
}

ContentHash::ContentHash() : state(XXH3_createState()) {
    if (state == nullptr || XXH3_64bits_reset(static_cast<XXH3_state_t*>(state)) != XXH_OK) {
        XXH3_freeState(static_cast<XXH3_state_t*>(state));
        throw std::bad_alloc();
    }
}

ContentHash::~ContentHash() { XXH3_freeState(static_cast<XXH3_state_t*>(state)); }

void ContentHash::add(const std::uint8_t* data, std::size_t size) {
    XXH3_64bits_update(static_cast<XXH3_state_t*>(state), data, size);
}

std::uint64_t ContentHash::value() const {
    return XXH3_64bits_digest(static_cast<const XXH3_state_t*>(state));
}

namespace detail {

std::uint64_t file_hash(const PathText& path) {
    // In pieces through one buffer, kept for the next file: the memory of a check does not grow
    // with the file.
    static std::vector<std::uint8_t> piece;
    piece.resize(k_hash_piece);
    InputFile file(path);
    ContentHash hash;
    for (std::uint64_t left = file.size(); left > 0;) {
        const std::size_t count =
            static_cast<std::size_t>(std::min<std::uint64_t>(left, k_hash_piece));
        file.read(piece.data(), count);
        hash.add(piece.data(), count);
        left -= count;
    }
    return hash.value();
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
