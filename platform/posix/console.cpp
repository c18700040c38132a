// POSIX: the log's streams, the terminal of the status line and the banner's local time (TZ
// honoured). A terminal takes the bytes as they are, so there is no console of its own to serve.

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/platform.hpp"

namespace kestrin::platform {

std::FILE* open_stream(const PathText& path, const char* mode) {
    std::FILE* stream = std::fopen(path.c_str(), mode);
    if (stream == nullptr) {
        throw std::system_error(errno, std::generic_category(), "cannot open " + path);
    }
    return stream;
}

bool is_console(std::FILE*) { return false; }

bool write_line(std::FILE* stream, const char* data, std::size_t size) {
    return std::fwrite(data, 1, size, stream) == size;
}

void end_console() {}

StatusTerminal::StatusTerminal() {
    terminal::Facts facts;
    facts.terminal = ::isatty(STDERR_FILENO) == 1;
    // A terminal that says it reads no escapes (Emacs's shell) gets its line overwritten.
    const char* type = std::getenv("TERM");
    facts.escapes = facts.terminal && (type == nullptr || std::string_view(type) != "dumb");
    chosen = terminal::plan(facts);
}

StatusTerminal::~StatusTerminal() = default;

std::size_t StatusTerminal::width() const {
    winsize size{};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        return size.ws_col;
    }
    return 80;
}

void StatusTerminal::write(std::string_view text) const {
    while (!text.empty()) {
        const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return;  // a terminal gone (hung up) takes no status: the run goes on without it
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

// A POSIX terminal has no window title of its own to set: the plan never asks for it.
void StatusTerminal::title(std::string_view) {}

bool StatusTerminal::shows(std::FILE* stream) const {
    const int descriptor = ::fileno(stream);
    struct stat shown = {};
    struct stat error = {};
    if (!chosen.status || descriptor < 0 || ::isatty(descriptor) != 1 ||
        ::fstat(descriptor, &shown) != 0 || ::fstat(STDERR_FILENO, &error) != 0) {
        return false;
    }
    return shown.st_rdev == error.st_rdev;
}

std::tm local_time(std::time_t when) {
    std::tm result{};
    tzset();  // localtime_r need not read TZ itself
    if (localtime_r(&when, &result) == nullptr) {
        throw std::runtime_error("local time cannot be determined");
    }
    return result;
}

}  // namespace kestrin::platform
