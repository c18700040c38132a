// The directory input: the regular .blob files of one directory, in listing order.

#include "application.hpp"
#include "platform/platform.hpp"

namespace kestrin {

void Application::collect_directory() {
    namespace fs = std::filesystem;
    if (options.directory.empty()) {
        return;
    }
    const fs::path directory(platform::path_text(options.directory));
    // A missing path or one that is no directory adds nothing, and says nothing.
    if (!fs::is_directory(fs::status(directory))) {
        return;
    }
    platform::list_files(directory, ".blob", options.files);
}

}  // namespace kestrin
