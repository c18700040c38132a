// What the platform does the same way on every system, through the calls of each.

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <new>
#include <stdexcept>
#include <string_view>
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

// A large file is read in pieces of this size, with a look for an interruption between them:
// small enough that a closed console window (5 seconds on Windows) is answered in time on slow
// media too.
constexpr std::size_t k_read_piece = std::size_t{8} << 20;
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

namespace {

// Whether `name` ends with six letters or digits after `marker`; the rest before it in `before`.
template <typename Char>
bool ends_with_unique(std::basic_string_view<Char> name, std::string_view marker,
                      std::basic_string_view<Char>& before) {
    if (name.size() < marker.size() + 6) {
        return false;
    }
    const std::size_t at = name.size() - 6 - marker.size();
    for (std::size_t i = 0; i < marker.size(); ++i) {
        if (name[at + i] != static_cast<Char>(marker[i])) {
            return false;
        }
    }
    for (std::size_t i = name.size() - 6; i < name.size(); ++i) {
        const Char c = name[i];
        const bool alnum = (c >= Char{'a'} && c <= Char{'z'}) ||
                           (c >= Char{'A'} && c <= Char{'Z'}) || (c >= Char{'0'} && c <= Char{'9'});
        if (!alnum) {
            return false;
        }
    }
    before = name.substr(0, at);
    return true;
}

}  // namespace

void find_leftovers(const PathText& folder, std::vector<std::pair<PathText, Leftover>>& found) {
    namespace fs = std::filesystem;
    using Char = fs::path::value_type;
    using View = std::basic_string_view<Char>;
    std::error_code error;
    const fs::path where = folder.empty() ? fs::path(".") : fs::path(folder);
    for (fs::directory_iterator entry(where, error), end; !error && entry != end;
         entry.increment(error)) {
        const PathText& text = entry->path().native();
        const View name = View(text).substr(text.size() - entry->path().filename().native().size());
        if (name.empty() || name[0] != Char{'.'}) {
            continue;
        }
        // A name cut short for its length has lost its extension, and is not told.
        View before;
        Leftover kind;
        if (ends_with_unique(name, ".kestrin-done-", before)) {
            if (!detail::has_extension(before, ".rtf")) {
                continue;
            }
            kind = Leftover::complete_output;
        } else if (ends_with_unique(name, ".kestrin-", before)) {
            if (detail::has_extension(before, ".rtf")) {
                kind = Leftover::output;
            } else if (detail::has_extension(before, ".blob")) {
                kind = Leftover::input;
            } else {
                continue;
            }
        } else {
            continue;
        }
        PathText path = folder;
        path.append(name.begin(), name.end());
        found.emplace_back(std::move(path), kind);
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
