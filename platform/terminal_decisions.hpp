#pragma once

// Which terminal gets which of the run's signs of progress: the status line, the progress of the
// taskbar and the tab (OSC 9;4), the window title. The decisions need no system call; the files
// console.cpp of platform/posix/ and platform/windows/ gather the facts and follow the plan, and
// the tests check it on every system.

#include <cstdint>
#include <string>

namespace kestrin::platform::terminal {

// What standard error is connected to, as the system tells it.
struct Facts {
    bool terminal = false;  // a POSIX terminal (isatty), a Windows console (GetConsoleMode)
    // It reads escape sequences: a POSIX terminal whose TERM is set and not "dumb", a Windows
    // console whose virtual-terminal processing is on (or could be turned on).
    bool escapes = false;
    // Its host shows OSC 9;4 on the taskbar and the tab: Windows Terminal (WT_SESSION is set in
    // its sessions) and ConEmu (ConEmuANSI=ON). Looked at on Windows only.
    bool progress_host = false;
    bool window_title = false;  // a Windows console, whose window title a program may set
};

struct Plan {
    bool status = false;   // one status line, drawn in place
    bool erase = false;    // erased with "\r ESC[K"; else overwritten with spaces
    bool taskbar = false;  // OSC 9;4: the taskbar button and the tab show the percentage
    bool title = false;    // the window title shows the percentage, and is put back
};

// Nothing at all for a stream that is no terminal: a pipe, a file, NUL. A classic console shows
// the percentage in its title; a host that shows OSC 9;4 shows it there instead, which needs
// escapes on.
inline Plan plan(const Facts& facts) {
    Plan chosen;
    if (!facts.terminal) {
        return chosen;
    }
    chosen.status = true;
    chosen.erase = facts.escapes;
    chosen.taskbar = facts.escapes && facts.progress_host;
    chosen.title = facts.window_title && !chosen.taskbar;
    return chosen;
}

// The states of OSC 9;4 (Windows Terminal's "progress bar sequences", after ConEmu).
enum class TaskbarState { hidden = 0, normal = 1, error = 2 };

// "ESC ] 9 ; 4 ; state ; percent BEL", the percent cut to 0..100.
inline std::string taskbar_sequence(TaskbarState state, std::uint64_t percent) {
    const std::uint64_t shown = percent > 100 ? 100 : percent;
    return "\x1B]9;4;" + std::to_string(static_cast<int>(state)) + ";" + std::to_string(shown) +
           "\x07";
}

}  // namespace kestrin::platform::terminal
