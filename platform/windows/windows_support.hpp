#pragma once

// What the Windows files of the platform share, and nothing for the rest of the program: the
// conversions of text, the path every file call gets, handles, the stamp of an open file, the
// name of a new file in progress. Paths are UTF-16, the program's own texts UTF-8.

#ifndef NOMINMAX
#define NOMINMAX
#endif
// windows.h comes first.
// clang-format off
#include <windows.h>
// clang-format on

#include <io.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/platform.hpp"
#include "platform/windows_decisions.hpp"

namespace kestrin::platform {

static_assert(windows::k_error_access_denied == ERROR_ACCESS_DENIED);
static_assert(windows::k_error_sharing_violation == ERROR_SHARING_VIOLATION);
static_assert(windows::k_error_lock_violation == ERROR_LOCK_VIOLATION);
static_assert(windows::k_error_delete_pending == ERROR_DELETE_PENDING);
static_assert(windows::k_attribute_read_only == FILE_ATTRIBUTE_READONLY);
static_assert(windows::k_attribute_hidden == FILE_ATTRIBUTE_HIDDEN);
static_assert(windows::k_attribute_system == FILE_ATTRIBUTE_SYSTEM);
static_assert(windows::k_attribute_archive == FILE_ATTRIBUTE_ARCHIVE);
static_assert(windows::k_attribute_not_content_indexed == FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);

// The error of a system call as the C library would report it, so that messages read alike
// whichever call failed.
inline std::error_code error_code_of(DWORD error) {
    const std::error_condition condition =
        std::system_category().default_error_condition(static_cast<int>(error));
    if (condition.category() == std::generic_category()) {
        return std::error_code(condition.value(), std::generic_category());
    }
    return std::error_code(static_cast<int>(error), std::system_category());
}

[[noreturn]] inline void throw_file_error(const char* what, const PathText& path, DWORD error) {
    throw std::filesystem::filesystem_error(what, std::filesystem::path(path),
                                            error_code_of(error));
}

// The text in a code page: no replacement and no best-fit look-alike, a character the code page
// lacks throws std::system_error (illegal_byte_sequence).
std::string from_wide(std::wstring_view text, UINT code_page);
// UTF-8 for showing: a lone surrogate becomes U+FFFD.
std::string shown_utf8(std::wstring_view text);
// UTF-16 of text in a code page. Throws std::system_error (illegal_byte_sequence).
std::wstring to_wide(std::string_view text, UINT code_page, DWORD flags);
// The full path the system makes of a path (the current folder of its drive put before a
// relative one); the path itself where it cannot.
std::wstring full_path(const std::wstring& path);
// The form of a path that the system's calls take at any length: absolute, with the prefix
// \\?\ (\\?\UNC\ for a share), which turns off the old limit of 260 characters.
std::wstring long_form(const std::wstring& path);
// The path a file call gets: as typed while short, its long form from windows::k_long_path on.
// A relative path is measured with the folder it is relative to.
std::wstring call_path(const std::wstring& path);
// Throws std::runtime_error (messages::k_reserved_name) for a name reserved for a device.
void refuse_reserved(const PathText& path);

inline HANDLE handle_of(std::FILE* stream) {
    return reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(stream)));
}

// A handle closed with the object.
class Handle {
public:
    explicit Handle(HANDLE opened = INVALID_HANDLE_VALUE) : value(opened) {}
    ~Handle() { reset(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return value; }
    bool valid() const { return value != INVALID_HANDLE_VALUE; }
    void reset(HANDLE other = INVALID_HANDLE_VALUE) {
        if (valid()) {
            CloseHandle(value);
        }
        value = other;
    }
    HANDLE release() {
        const HANDLE kept = value;
        value = INVALID_HANDLE_VALUE;
        return kept;
    }

private:
    HANDLE value;
};

constexpr DWORD k_share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// What the volume of an open file tells about it.
struct VolumeFacts {
    bool remote = false;
    DWORD flags = 0;  // FILE_SUPPORTS_OPEN_BY_FILE_ID, FILE_NAMED_STREAMS...
    wchar_t file_system[MAX_PATH + 1] = {};
};

// The facts of an open file's volume, asked of the system.
VolumeFacts volume_facts(HANDLE handle);
// The stamp of an open file; false with GetLastError() set when the system tells nothing about
// it. `facts` receives its volume's facts, `attributes` its attributes, `identity_error` why it
// has no identity where it has none.
bool stamp_of_handle(HANDLE handle, FileStamp& stamp, VolumeFacts& facts, DWORD& attributes,
                     DWORD& identity_error);
bool stamp_of_handle(HANDLE handle, FileStamp& stamp);

// NtFlushBuffersFileEx of ntdll, where the system has it (Windows 8 on; not Wine).
using FlushBuffersFileEx = LONG(NTAPI*)(HANDLE, ULONG, PVOID, ULONG, PVOID);

FlushBuffersFileEx flush_buffers_file_ex();
// Writes a file's data and metadata out without the device's cache flush. False with
// GetLastError() set.
bool flush_without_sync(HANDLE handle);

// The stream Windows gives a file that came from the internet, and zones of the same kind.
constexpr wchar_t k_zone_stream[] = L":Zone.Identifier";

// Six letters or digits that make a name nobody else is likely to have taken.
void fill_unique(wchar_t* out);

// The retries of the run, one budget for every step that waits for a held file.
windows::RetryBudget& retry_budget();

// The file of a NewFile in progress, for a second Ctrl-C to remove (interruptions.cpp).
void note_new_file(const std::wstring& temporary) noexcept;
void forget_new_file() noexcept;

// From this call on, Ctrl-C, Ctrl-Break and closing the console set the event returned, which
// ends the wait for a key at the end of a run (interruptions.cpp).
HANDLE end_wait_on_console_events();

}  // namespace kestrin::platform
