#include "platform.hpp"

#include <algorithm>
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
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#endif

namespace kestrin {

namespace fs = std::filesystem;

namespace {

// The extension of a file name by the path rules (from its last dot; a name whose only dot is
// its first character has none) equals `wanted`, code unit by code unit.
template <typename Char>
bool has_extension(std::basic_string_view<Char> name, std::string_view wanted) {
    const std::size_t dot = name.rfind(Char{'.'});
    if (dot == name.npos || dot == 0 || name.size() - dot != wanted.size()) {
        return false;
    }
    return std::equal(wanted.begin(), wanted.end(), name.begin() + static_cast<std::ptrdiff_t>(dot),
                      [](char a, Char b) { return static_cast<Char>(a) == b; });
}

}  // namespace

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

std::string narrow(const PathText& path) { return from_wide(path, GetACP()); }

std::string log_text(const PathText& path) {
    try {
        return narrow(path);
    } catch (const std::system_error&) {
        return from_wide(path, CP_UTF8);
    }
}

PathText path_text_from_narrow(const std::string& text) { return to_wide(text); }

PathText preferred_form(const PathText& path) {
    PathText preferred = path;
    std::replace(preferred.begin(), preferred.end(), L'/', L'\\');
    return preferred;
}

std::FILE* open_file(const fs::path& path, const char* mode) {
    const std::wstring wide_mode(mode, mode + std::char_traits<char>::length(mode));
    return _wfopen(path.c_str(), wide_mode.c_str());
}

namespace {

int create_output(const PathText& path) {
    return _wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE);
}

long long write_part(int file, const char* data, std::size_t size) {
    return _write(file, data, static_cast<unsigned>(std::min<std::size_t>(size, 1u << 30)));
}

int close_output(int file) { return _close(file); }

}  // namespace

bool same_file(const PathText& first, const PathText& second) {
    // The file index, not the run-time's stat, tells two names of one file apart on Windows.
    const auto identity = [](const PathText& path, BY_HANDLE_FILE_INFORMATION& info) {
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

void append_regular_files(const fs::path& directory, std::string_view extension,
                          std::vector<PathText>& files) {
    for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
        // From the listing, or for a link from its target.
        if (!entry.is_regular_file()) {
            continue;
        }
        const std::wstring& text = entry.path().native();
        const std::size_t separator = text.find_last_of(L"\\/");
        const std::wstring_view name =
            std::wstring_view(text).substr(separator == text.npos ? 0 : separator + 1);
        if (has_extension(name, extension)) {
            files.push_back(text);
        }
    }
}

void remove_file(const PathText& text) {
    const fs::path path(text);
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

PathText path_text_from_narrow(const std::string& text) { return text; }

PathText preferred_form(const PathText& path) { return path; }

std::FILE* open_file(const fs::path& path, const char* mode) {
    return std::fopen(path.c_str(), mode);
}

namespace {

int create_output(const PathText& path) {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
}

long long write_part(int file, const char* data, std::size_t size) {
    return ::write(file, data, size);
}

int close_output(int file) { return ::close(file); }

}  // namespace

bool same_file(const PathText& first, const PathText& second) {
    // The second path usually does not exist yet: one stat then answers.
    struct stat second_status;
    struct stat first_status;
    return ::stat(second.c_str(), &second_status) == 0 &&
           ::stat(first.c_str(), &first_status) == 0 &&
           first_status.st_dev == second_status.st_dev &&
           first_status.st_ino == second_status.st_ino;
}

void append_regular_files(const fs::path& directory, std::string_view extension,
                          std::vector<PathText>& files) {
    // readdir itself: its entry types spare a stat for every entry that is not a link.
    const auto fail = [](const char* what, const fs::path& path) {
        throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
    };
    const std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(directory.c_str()), ::closedir);
    if (!listing) {
        fail("directory iterator cannot open directory", directory);
    }
    // Entries are joined to the directory as given, with '/' unless it ends with one.
    std::string path = directory.native();
    if (path.back() != '/') {
        path += '/';
    }
    const std::size_t base = path.size();
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(listing.get());
        if (entry == nullptr) {
            if (errno != 0) {
                throw fs::filesystem_error("directory iterator cannot advance",
                                           std::error_code(errno, std::generic_category()));
            }
            return;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        path.resize(base);
        path += name;
        bool regular = entry->d_type == DT_REG;
        if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) {
            struct stat status;
            if (::stat(path.c_str(), &status) != 0) {
                if (errno == ENOENT || errno == ENOTDIR) {
                    continue;  // a link to nothing is no file
                }
                fail("status", path);
            }
            regular = S_ISREG(status.st_mode);
        }
        if (regular && has_extension(name, extension)) {
            files.emplace_back(path);
        }
    }
}

void remove_file(const PathText& path) {
    // The library's remove is ::remove; only a failure needs the path object, for the library's
    // own error, which a second attempt gives (a file gone meanwhile counts as deleted).
    if (std::remove(path.c_str()) != 0 && errno != ENOENT) {
        fs::remove(fs::path(path));
    }
}

#endif

int write_whole_file(const PathText& path, const void* data, std::size_t size, bool& opened) {
    const int file = create_output(path);
    opened = file >= 0;
    if (!opened) {
        return errno;
    }
    int error = 0;
    const char* next = static_cast<const char*>(data);
    for (std::size_t left = size; left > 0 && error == 0;) {
        const long long written = write_part(file, next, left);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            error = written < 0 ? errno : ENOSPC;
        } else {
            next += written;
            left -= static_cast<std::size_t>(written);
        }
    }
    if (close_output(file) != 0 && error == 0) {
        error = errno;
    }
    return error;
}

}  // namespace kestrin
