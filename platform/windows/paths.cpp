// Windows: the text of paths and of the command line. Paths are UTF-16; the program's texts
// UTF-8, the log's paths the ANSI code page. Every file call takes its path through call_path():
// as typed while it is short, in its long form \\?\ from windows::k_long_path on.

#ifndef NOMINMAX
#define NOMINMAX
#endif
// windows.h comes first.
// clang-format off
#include <windows.h>
// clang-format on
#include <shellapi.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "platform/messages.hpp"
#include "platform/platform.hpp"
#include "windows_support.hpp"

namespace kestrin::platform {

namespace {

[[noreturn]] void throw_illegal_sequence(const char* what) {
    throw std::system_error(std::make_error_code(std::errc::illegal_byte_sequence), what);
}

}  // namespace

std::string from_wide(std::wstring_view text, UINT code_page) {
    if (text.empty()) {
        return {};
    }
    // No replacement and no best-fit look-alike: a character the code page lacks is an error.
    const bool utf8 = code_page == CP_UTF8;
    const DWORD flags = utf8 ? WC_ERR_INVALID_CHARS : WC_NO_BEST_FIT_CHARS;
    BOOL used_default = FALSE;
    BOOL* used_default_out = utf8 ? nullptr : &used_default;
    const int size = static_cast<int>(text.size());
    const int needed = WideCharToMultiByte(code_page, flags, text.data(), size, nullptr, 0, nullptr,
                                           used_default_out);
    std::string result(static_cast<std::size_t>(needed), '\0');
    if (needed == 0 ||
        WideCharToMultiByte(code_page, flags, text.data(), size, result.data(), needed, nullptr,
                            used_default_out) != needed ||
        used_default) {
        throw_illegal_sequence("cannot convert the path to the ANSI code page");
    }
    return result;
}

// UTF-8 for showing: a lone surrogate becomes U+FFFD.
std::string shown_utf8(std::wstring_view text) {
    return from_wide(windows::without_lone_surrogates(text), CP_UTF8);
}

std::wstring to_wide(std::string_view text, UINT code_page, DWORD flags) {
    if (text.empty()) {
        return {};
    }
    const int size = static_cast<int>(text.size());
    const int needed = MultiByteToWideChar(code_page, flags, text.data(), size, nullptr, 0);
    std::wstring result(static_cast<std::size_t>(needed), L'\0');
    if (needed == 0 ||
        MultiByteToWideChar(code_page, flags, text.data(), size, result.data(), needed) != needed) {
        throw_illegal_sequence("cannot convert the argument from UTF-8");
    }
    return result;
}

// The full path the system makes of a path (the current folder of its drive put before a
// relative one); the path itself where it cannot.
std::wstring full_path(const std::wstring& path) {
    const DWORD needed = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    std::wstring full(needed, L'\0');
    const DWORD written =
        needed == 0 ? 0 : GetFullPathNameW(path.c_str(), needed, full.data(), nullptr);
    if (written == 0 || written >= needed) {
        return path;
    }
    full.resize(written);
    return full;
}

// The form of a path that the system's calls take at any length: absolute, with the prefix
// \\?\ (\\?\UNC\ for a share), which turns off the old limit of 260 characters.
std::wstring long_form(const std::wstring& path) {
    return windows::long_form_of_full(full_path(path));
}

// The path a file call gets: as typed while short, its long form from windows::k_long_path on.
// A relative path is measured with the folder it is relative to.
std::wstring call_path(const std::wstring& path) {
    if (path.rfind(L"\\\\?\\", 0) == 0 || path.rfind(L"\\\\.\\", 0) == 0) {
        return path;
    }
    std::wstring full = full_path(path);
    if (full.size() < windows::k_long_path) {
        return path;
    }
    return windows::long_form_of_full(full);
}

void refuse_reserved(const PathText& path) {
    if (windows::is_reserved_name(path)) {
        throw std::runtime_error(messages::k_reserved_name);
    }
}

std::vector<std::string> command_line_arguments(int, char*[]) {
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr) {
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                "cannot read the command line");
    }
    const std::unique_ptr<LPWSTR, HLOCAL (*)(HLOCAL)> owner(wide, LocalFree);
    std::vector<std::string> arguments;
    for (int i = 0; i < count; ++i) {
        const std::wstring_view argument = wide[i];
        if (windows::has_lone_surrogate(argument)) {
            throw std::runtime_error(std::string(messages::k_lone_surrogate) + ": " +
                                     shown_utf8(argument));
        }
        arguments.push_back(from_wide(argument, CP_UTF8));
    }
    return arguments;
}

PathText path_text(const std::string& narrow_text) {
    return to_wide(narrow_text, CP_UTF8, MB_ERR_INVALID_CHARS);
}

const std::string& narrow(const PathText& path, std::string& storage) {
    if (windows::has_lone_surrogate(path)) {
        throw std::runtime_error(messages::k_lone_surrogate);
    }
    storage = from_wide(path, GetACP());
    return storage;
}

const std::string& log_text(const PathText& path, std::string& storage) {
    try {
        storage = from_wide(path, GetACP());
    } catch (const std::system_error&) {
        storage = shown_utf8(path);
    }
    return storage;
}

const std::string& utf8_text(const PathText& path, std::string& storage) {
    storage = shown_utf8(path);
    return storage;
}

const PathText& preferred_form(const PathText& path, PathText& storage) {
    storage = path;
    std::replace(storage.begin(), storage.end(), L'/', L'\\');
    return storage;
}

}  // namespace kestrin::platform
