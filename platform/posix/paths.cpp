// POSIX: the text of paths and of the command line. Paths are bytes, taken and shown as they
// are; '/' is the only separator.

#include <string>
#include <vector>

#include "platform/platform.hpp"

namespace kestrin::platform {

std::vector<std::string> command_line_arguments(int argc, char* argv[]) {
    return std::vector<std::string>(argv, argv + argc);
}

PathText path_text(const std::string& narrow_text) { return narrow_text; }

const std::string& narrow(const PathText& path, std::string&) { return path; }

const std::string& log_text(const PathText& path, std::string&) { return path; }

const std::string& utf8_text(const PathText& path, std::string&) { return path; }

const PathText& preferred_form(const PathText& path, PathText&) { return path; }

}  // namespace kestrin::platform
