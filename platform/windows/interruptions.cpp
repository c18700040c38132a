// Windows: Ctrl-C, Ctrl-Break and closing the console. The first stops the run between two steps;
// a second ends the process at once, removing the new file in progress (noted here by NewFile).

#ifndef NOMINMAX
#define NOMINMAX
#endif
// windows.h comes first.
// clang-format off
#include <windows.h>
// clang-format on
#include <algorithm>
#include <atomic>
#include <csignal>
#include <new>
#include <string>

#include "platform/platform.hpp"
#include "windows_support.hpp"

namespace kestrin::platform {

namespace {

// The file of a NewFile in progress, for a second Ctrl-C to remove: a complete copy of its name,
// published whole. A copy that is replaced is freed only when no handler has begun to read one;
// once one has, the process is about to end, and the copy is left to it.
std::atomic<wchar_t*> new_file_path{nullptr};
std::atomic<bool> handler_reading{false};

void publish_new_file(wchar_t* copy) noexcept {
    wchar_t* const earlier = new_file_path.exchange(copy);
    if (!handler_reading.load()) {
        delete[] earlier;
    }
}

}  // namespace

void note_new_file(const std::wstring& temporary) noexcept {
    // Without memory for the copy, a second Ctrl-C leaves the file (a hard end's trace).
    auto* copy = new (std::nothrow) wchar_t[temporary.size() + 1];
    if (copy != nullptr) {
        std::copy(temporary.begin(), temporary.end(), copy);
        copy[temporary.size()] = L'\0';
    }
    publish_new_file(copy);
}

void forget_new_file() noexcept { publish_new_file(nullptr); }

namespace {

volatile LONG noted_signal = 0;
volatile LONG ignoring = 0;
// Set while the end of a run waits for a key: the event that ends the wait.
std::atomic<HANDLE> key_wait{nullptr};

BOOL WINAPI on_console_event(DWORD event) {
    if (const HANDLE wait = key_wait.load(); wait != nullptr && event <= CTRL_CLOSE_EVENT) {
        // The run is over: any of them ends the wait at once, and the main thread the process.
        SetEvent(wait);
        if (event == CTRL_CLOSE_EVENT) {
            Sleep(INFINITE);
        }
        return TRUE;
    }
    int signal = 0;
    switch (event) {
        case CTRL_C_EVENT:
            signal = SIGINT;
            break;
        case CTRL_BREAK_EVENT:
            signal = SIGBREAK;
            break;
        case CTRL_CLOSE_EVENT:
            signal = SIGTERM;
            break;
        default:
            return FALSE;
    }
    if (ignoring != 0 || InterlockedCompareExchange(&noted_signal, signal, 0) == 0) {
        if (event == CTRL_CLOSE_EVENT) {
            // The system ends the process as soon as this returns: the run ends it first.
            Sleep(INFINITE);
        }
        return TRUE;
    }
    // The second one ends the process at once, with no trace left: the new file in progress
    // goes, and a deletion in progress stays undone with its handle.
    handler_reading.store(true);
    if (const wchar_t* const path = new_file_path.load(); path != nullptr) {
        DeleteFileW(path);
    }
    TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
    return TRUE;
}

}  // namespace

void catch_interruptions() {
    static const BOOL set = SetConsoleCtrlHandler(on_console_event, TRUE);
    static_cast<void>(set);
}

HANDLE end_wait_on_console_events() {
    static const HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Also where the run never caught them (a command line that was refused).
    catch_interruptions();
    key_wait.store(event);
    return event;
}

void ignore_interruptions() { InterlockedExchange(&ignoring, 1); }

int interruption() { return static_cast<int>(noted_signal); }

void end_interrupted(int) { ExitProcess(static_cast<UINT>(STATUS_CONTROL_C_EXIT)); }

}  // namespace kestrin::platform
