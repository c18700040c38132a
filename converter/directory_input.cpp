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
    first_listed = options.files.size();
    platform::list_files(fs::path(platform::path_text(options.directory)), ".blob", options.files);
}

}  // namespace kestrin
