#include "platform.hpp"

#include <system_error>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
// windows.h comes first.
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on
#else
#include <sys/stat.h>
#endif

namespace kestrin {

namespace fs = std::filesystem;

#ifdef _WIN32

namespace {

[[noreturn]] void throw_illegal_sequence(const char* what) {
    throw std::system_error(std::make_error_code(std::errc::illegal_byte_sequence), what);
}

std::string from_wide(const std::wstring& text, UINT code_page) {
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

std::wstring to_wide(const std::string& text) {
    if (text.empty()) {
        return {};
    }
    const int size = static_cast<int>(text.size());
    const int needed =
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
    std::wstring result(static_cast<std::size_t>(needed), L'\0');
    if (needed == 0 || MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size,
                                           result.data(), needed) != needed) {
        throw_illegal_sequence("cannot convert the argument from UTF-8");
    }
    return result;
}

}  // namespace

std::vector<std::string> command_line_arguments(int, char*[]) {
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr) {
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                "cannot read the command line");
    }
    std::vector<std::string> arguments;
    try {
        for (int i = 0; i < count; ++i) {
            arguments.push_back(from_wide(wide[i], CP_UTF8));
        }
    } catch (...) {
        LocalFree(wide);
        throw;
    }
    LocalFree(wide);
    return arguments;
}

std::string narrow(const fs::path& path) { return from_wide(path.native(), GetACP()); }

std::string log_text(const fs::path& path) {
    try {
        return narrow(path);
    } catch (const std::system_error&) {
        return from_wide(path.native(), CP_UTF8);
    }
}

fs::path path_from_narrow(const std::string& text) { return fs::path(to_wide(text)); }

std::FILE* open_file(const fs::path& path, const char* mode) {
    const std::wstring wide_mode(mode, mode + std::char_traits<char>::length(mode));
    return _wfopen(path.c_str(), wide_mode.c_str());
}

bool same_file(const fs::path& first, const fs::path& second) {
    // The file index, not the run-time's stat, tells two names of one file apart on Windows.
    const auto identity = [](const fs::path& path, BY_HANDLE_FILE_INFORMATION& info) {
        HANDLE handle =
            CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            return false;
        }
        const bool known = GetFileInformationByHandle(handle, &info) != 0;
        CloseHandle(handle);
        return known;
    };
    BY_HANDLE_FILE_INFORMATION second_info;
    BY_HANDLE_FILE_INFORMATION first_info;
    return identity(second, second_info) && identity(first, first_info) &&
           first_info.dwVolumeSerialNumber == second_info.dwVolumeSerialNumber &&
           first_info.nFileIndexHigh == second_info.nFileIndexHigh &&
           first_info.nFileIndexLow == second_info.nFileIndexLow;
}

void remove_file(const fs::path& path) {
    std::error_code error;
    fs::remove(path, error);
    if (error) {
        // The read-only attribute does not protect an input from its own deletion.
        const DWORD attributes = GetFileAttributesW(path.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0 &&
            SetFileAttributesW(path.c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY})) {
            error.clear();
            fs::remove(path, error);
            if (error) {
                SetFileAttributesW(path.c_str(), attributes);
            }
        }
    }
    if (error) {
        throw fs::filesystem_error("remove", path, error);
    }
}

#else

std::vector<std::string> command_line_arguments(int argc, char* argv[]) {
    return std::vector<std::string>(argv, argv + argc);
}

fs::path path_from_narrow(const std::string& text) { return text; }

std::FILE* open_file(const fs::path& path, const char* mode) {
    return std::fopen(path.c_str(), mode);
}

bool same_file(const fs::path& first, const fs::path& second) {
    // The second path usually does not exist yet: one stat then answers.
    struct stat second_status;
    struct stat first_status;
    return ::stat(second.c_str(), &second_status) == 0 &&
           ::stat(first.c_str(), &first_status) == 0 &&
           first_status.st_dev == second_status.st_dev &&
           first_status.st_ino == second_status.st_ino;
}

void remove_file(const fs::path& path) { fs::remove(path); }

#endif

}  // namespace kestrin
