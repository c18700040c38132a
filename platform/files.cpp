// What the platform does the same way on every system, through the calls of each.

#include <cstring>
#include <stdexcept>
#include <vector>

#include "platform.hpp"

namespace kestrin::platform {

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
