// The directory input: the regular .blob files of one directory, in listing order.

#include <algorithm>
#include <string_view>

#include "application.hpp"
#include "platform.hpp"

namespace kestrin {

namespace {

// The file name's extension, by the path rules (from its last dot; a name whose only dot is its
// first character has none), equals `wanted` code unit by code unit.
bool has_extension(const std::filesystem::path& path, std::string_view wanted) {
    const auto& text = path.native();
    std::size_t name = 0;
    for (std::size_t i = text.size(); i > 0; --i) {
        if (text[i - 1] == '/' || text[i - 1] == std::filesystem::path::preferred_separator) {
            name = i;
            break;
        }
    }
    const std::size_t dot = text.rfind('.');
    if (dot == text.npos || dot <= name || text.size() - dot != wanted.size()) {
        return false;
    }
    return std::equal(wanted.begin(), wanted.end(), text.begin() + static_cast<std::ptrdiff_t>(dot),
                      [](char a, auto b) { return static_cast<decltype(b)>(a) == b; });
}

}  // namespace

void Application::collect_directory() {
    namespace fs = std::filesystem;
    if (options.directory.empty()) {
        return;
    }
    const fs::path directory = path_from_narrow(options.directory);
    // A missing path or one that is no directory adds nothing, and says nothing.
    if (!fs::is_directory(fs::status(directory))) {
        return;
    }
    for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
        // The type comes first, whatever the name: from the listing itself, or for a link from
        // its target, so that a link that cannot be followed for a reason other than a missing
        // target ends the run.
        if (entry.is_regular_file() && has_extension(entry.path(), ".blob")) {
            options.files.push_back(entry.path());
        }
    }
}

}  // namespace kestrin
