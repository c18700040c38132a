// The directory input: the regular .blob files of one directory, in listing order.

#include "application.hpp"
#include "platform.hpp"

namespace kestrin {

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
        // The status comes first, whatever the name: a link that cannot be followed for a reason
        // other than a missing target ends the run.
        const fs::file_status status = entry.status();
        if (fs::is_regular_file(status) && entry.path().extension() == ".blob") {
            options.files.push_back(entry.path());
        }
    }
}

}  // namespace kestrin
