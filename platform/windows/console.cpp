// Windows: the log's streams, the console, the status on it and the banner's local time. Lines
// shown in a console are written as UTF-16 text, so that they read right in any code page; files
// and pipes get the bytes themselves.

#ifndef NOMINMAX
#define NOMINMAX
#endif
// windows.h comes first.
// clang-format off
#include <windows.h>
// clang-format on
#include <algorithm>
#include <cerrno>
#include <ctime>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/messages.hpp"
#include "platform/platform.hpp"
#include "windows_support.hpp"

namespace kestrin::platform {

std::FILE* open_stream(const PathText& path, const char* mode) {
    const std::wstring wide_mode(mode, mode + std::char_traits<char>::length(mode));
    std::FILE* stream = ::_wfopen(call_path(path).c_str(), wide_mode.c_str());
    if (stream == nullptr) {
        throw std::system_error(errno, std::generic_category(), "cannot open the log file");
    }
    return stream;
}

std::tm local_time(std::time_t when) {
    std::tm result{};
    if (localtime_s(&result, &when) != 0) {
        throw std::runtime_error("local time cannot be determined");
    }
    return result;
}

namespace {

bool console_handle(HANDLE handle) {
    DWORD mode = 0;
    return handle != INVALID_HANDLE_VALUE && handle != nullptr && GetConsoleMode(handle, &mode);
}

// The same for the handle of a stream that writes lines: asked of the system once, not for every
// line (the log, standard output and standard error are all there are).
bool console_stream(HANDLE handle) {
    struct Known {
        HANDLE handle = INVALID_HANDLE_VALUE;
        bool console = false;
    };
    static Known known[4];
    static std::size_t next = 0;
    for (const Known& entry : known) {
        if (entry.handle == handle) {
            return entry.console;
        }
    }
    Known& entry = known[next++ % std::size(known)];
    entry.console = console_handle(handle);
    entry.handle = handle;
    return entry.console;
}

// Writes UTF-16 text to a console, all of it. False when the console takes no more.
bool write_console(HANDLE console, std::wstring_view text) {
    while (!text.empty()) {
        const auto piece = static_cast<DWORD>(std::min<std::size_t>(text.size(), 16384));
        DWORD written = 0;
        if (!WriteConsoleW(console, text.data(), piece, &written, nullptr) || written == 0) {
            return false;
        }
        text.remove_prefix(written);
    }
    return true;
}

}  // namespace

bool is_console(std::FILE* stream) { return console_handle(handle_of(stream)); }

bool write_line(std::FILE* stream, const char* data, std::size_t size) {
    const HANDLE handle = handle_of(stream);
    if (!console_stream(handle)) {
        // A file or a pipe gets the bytes themselves; text mode makes the line end CR LF.
        return std::fwrite(data, 1, size, stream) == size;
    }
    // A console shows UTF-16 in any code page: what the stream holds goes first.
    if (std::fflush(stream) != 0) {
        return false;
    }
    std::wstring text = to_wide(std::string_view(data, size), CP_UTF8, 0);
    if (!text.empty() && text.back() == L'\n') {
        text.insert(text.size() - 1, 1, L'\r');
    }
    if (!write_console(handle, text)) {
        errno = EIO;
        return false;
    }
    return true;
}

namespace {

// What the end of a run needs to know of its console, asked of the system.
windows::ConsoleFacts console_facts(HANDLE input, HANDLE output) {
    windows::ConsoleFacts facts;
    DWORD processes[2];
    facts.processes = GetConsoleProcessList(processes, 2);
    facts.input_is_console = console_handle(input);
    facts.output_is_console = console_handle(output);
    const HWND window = GetConsoleWindow();
    facts.has_window = window != nullptr;
    facts.window_visible = window != nullptr && IsWindowVisible(window);
    facts.window_minimized = window != nullptr && IsIconic(window);
    // Only the interactive window station, WinSta0, is shown to a user.
    USEROBJECTFLAGS flags{};
    DWORD needed = 0;
    const HWINSTA station = GetProcessWindowStation();
    facts.interactive_station =
        station != nullptr &&
        GetUserObjectInformationW(station, UOI_FLAGS, &flags, sizeof flags, &needed) &&
        (flags.dwFlags & WSF_VISIBLE) != 0;
    return facts;
}

}  // namespace

void end_console() {
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    if (!windows::waits_for_key(console_facts(input, output))) {
        return;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    // Ctrl-C, Ctrl-Break and closing the window end the wait as a key does.
    const HANDLE stop = end_wait_on_console_events();
    write_console(output, to_wide(std::string(messages::k_press_a_key) + "\r\n", CP_UTF8, 0));
    FlushConsoleInputBuffer(input);
    const HANDLE waited[] = {stop, input};
    for (;;) {
        if (WaitForMultipleObjects(2, waited, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) {
            return;  // a console event, or a wait that failed
        }
        INPUT_RECORD record;
        DWORD got = 0;
        if (!ReadConsoleInputW(input, &record, 1, &got)) {
            return;
        }
        if (got == 1 && record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown) {
            return;
        }
    }
}

namespace {

bool environment_is(const wchar_t* name, const wchar_t* wanted) {
    wchar_t value[64];
    const DWORD length = GetEnvironmentVariableW(name, value, 64);
    if (length == 0 || length >= 64) {
        return false;
    }
    return wanted == nullptr || std::wstring_view(value, length) == wanted;
}

}  // namespace

StatusTerminal::StatusTerminal() {
    const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    terminal::Facts facts;
    facts.terminal = console_handle(error) && GetConsoleMode(error, &mode);
    if (facts.terminal) {
        facts.window_title = true;
        // Windows Terminal sets WT_SESSION in its sessions; ConEmu sets ConEmuANSI=ON where it
        // reads escapes.
        facts.progress_host =
            environment_is(L"WT_SESSION", nullptr) || environment_is(L"ConEmuANSI", L"ON");
        facts.escapes = (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
        // Only a host that shows OSC 9;4 needs escapes: a classic console's mode stays as it is.
        if (!facts.escapes && facts.progress_host &&
            SetConsoleMode(error, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) {
            facts.escapes = true;
            old_mode = mode;
            mode_changed = true;
        }
    }
    chosen = terminal::plan(facts);
}

StatusTerminal::~StatusTerminal() {
    if (title_changed) {
        SetConsoleTitleW(old_title.c_str());
    }
    if (mode_changed) {
        SetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), old_mode);
    }
}

std::size_t StatusTerminal::width() const {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info) &&
        info.srWindow.Right > info.srWindow.Left) {
        return static_cast<std::size_t>(info.srWindow.Right - info.srWindow.Left + 1);
    }
    return 80;
}

void StatusTerminal::write(std::string_view text) const {
    if (chosen.status) {
        write_console(GetStdHandle(STD_ERROR_HANDLE), to_wide(text, CP_UTF8, 0));
    }
}

void StatusTerminal::title(std::string_view text) {
    if (!chosen.title) {
        return;
    }
    if (!title_changed) {
        std::wstring kept(32768, L'\0');  // the longest title a console has
        kept.resize(GetConsoleTitleW(kept.data(), static_cast<DWORD>(kept.size())));
        old_title = kept;
        title_changed = true;
    }
    SetConsoleTitleW(to_wide(text, CP_UTF8, 0).c_str());
}

bool StatusTerminal::shows(std::FILE* stream) const {
    // A process has one console: every console handle of it writes to the same screen.
    return chosen.status && console_handle(handle_of(stream));
}

}  // namespace kestrin::platform
