// The directory input: the regular .blob files of one directory, in listing order.

#include "application.hpp"
#include "platform/platform.hpp"

namespace kestrin {

void Application::collect_directory() {
    namespace fs = std::filesystem;
    if (options.directory.empty()) {
        return;
    }
    // A missing path or one that is no directory adds nothing, and says nothing: the platform
    // looks, since the library's own look fails for "C:" and long paths on Windows.
    const PathText directory = platform::path_text(options.directory);
    first_listed = options.files.size();
    platform::list_files(fs::path(directory), ".blob", options.files);
    // What an earlier run ended hard left there is reported once, as the folder is met.
    if (options.files.size() == first_listed) {
        PathText folder = directory;
        if (!folder.empty() && folder.back() != '/' &&
            folder.back() != fs::path::preferred_separator) {
            folder += '/';
        }
        report_leftovers(folder);
    }
}

}  // namespace kestrin
