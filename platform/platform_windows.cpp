// The platform on Windows: paths are UTF-16, the program's own texts UTF-8, and the log shows
// paths in the ANSI code page.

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

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <iterator>
#include <new>
#include <stdexcept>
#include <system_error>

#include "platform.hpp"
#include "system.hpp"

namespace kestrin::platform {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void throw_illegal_sequence(const char* what) {
    throw std::system_error(std::make_error_code(std::errc::illegal_byte_sequence), what);
}

// The error of a system call as the C library would report it, so that messages read alike
// whichever call failed.
std::error_code error_code_of(DWORD error) {
    const std::error_condition condition =
        std::system_category().default_error_condition(static_cast<int>(error));
    if (condition.category() == std::generic_category()) {
        return std::error_code(condition.value(), std::generic_category());
    }
    return std::error_code(static_cast<int>(error), std::system_category());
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

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

// The form of a path that the system's calls take at any length: absolute, with the prefix
// \\?\ (\\?\UNC\ for a share), which turns off the old limit of 260 characters.
std::wstring long_form(const std::wstring& path) {
    const DWORD needed = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    std::wstring full(needed, L'\0');
    const DWORD written =
        needed == 0 ? 0 : GetFullPathNameW(path.c_str(), needed, full.data(), nullptr);
    if (written == 0 || written >= needed) {
        return path;
    }
    full.resize(written);
    if (full.rfind(L"\\\\?\\", 0) == 0 || full.rfind(L"\\\\.\\", 0) == 0) {
        return full;
    }
    if (full.rfind(L"\\\\", 0) == 0) {
        return L"\\\\?\\UNC\\" + full.substr(2);
    }
    return L"\\\\?\\" + full;
}

FileStamp stamp_of(const BY_HANDLE_FILE_INFORMATION& info) {
    FileStamp stamp;
    stamp.device = info.dwVolumeSerialNumber;
    stamp.file = std::uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow;
    stamp.size = std::uint64_t{info.nFileSizeHigh} << 32 | info.nFileSizeLow;
    stamp.modified =
        static_cast<std::int64_t>(std::uint64_t{info.ftLastWriteTime.dwHighDateTime} << 32 |
                                  info.ftLastWriteTime.dwLowDateTime);
    return stamp;
}

[[noreturn]] void throw_file_error(const char* what, const PathText& path, DWORD error) {
    throw fs::filesystem_error(what, fs::path(path), error_code_of(error));
}

HANDLE handle_of(std::FILE* stream) {
    return reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(stream)));
}

}  // namespace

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
        arguments.push_back(from_wide(wide[i], CP_UTF8));
    }
    return arguments;
}

PathText path_text(const std::string& narrow_text) { return to_wide(narrow_text); }

const std::string& narrow(const PathText& path, std::string& storage) {
    storage = from_wide(path, GetACP());
    return storage;
}

const std::string& log_text(const PathText& path, std::string& storage) {
    try {
        storage = from_wide(path, GetACP());
    } catch (const std::system_error&) {
        storage = from_wide(path, CP_UTF8);
    }
    return storage;
}

const PathText& preferred_form(const PathText& path, PathText& storage) {
    storage = path;
    std::replace(storage.begin(), storage.end(), L'/', L'\\');
    return storage;
}

std::optional<FileStamp> find_stamp(const PathText& path) {
    HANDLE handle =
        CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return std::nullopt;
    }
    BY_HANDLE_FILE_INFORMATION info;
    const bool known = GetFileInformationByHandle(handle, &info) != 0;
    CloseHandle(handle);
    if (!known) {
        return std::nullopt;
    }
    return stamp_of(info);
}

FileStamp stream_stamp(std::FILE* stream) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handle_of(stream), &info)) {
        throw std::system_error(error_code_of(GetLastError()), "cannot look at the log file");
    }
    return stamp_of(info);
}

InputFile::InputFile(const PathText& path) {
    struct _stat64 status;
    if (::_wstat64(path.c_str(), &status) != 0 || (status.st_mode & _S_IFMT) != _S_IFREG) {
        // Should it have become a regular file meanwhile, it is still not opened.
        static_cast<void>(fs::file_size(fs::path(path)));
        detail::throw_stream_failure("cannot open file", EINVAL);
    }
    descriptor = ::_wopen(path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
    if (descriptor < 0) {
        detail::throw_stream_failure("cannot open file", errno);
    }
    // What was opened is what counts, should the path have changed since the first look.
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(reinterpret_cast<HANDLE>(::_get_osfhandle(descriptor)),
                                    &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        ::_close(descriptor);
        detail::throw_stream_failure("cannot open file", EINVAL);
    }
    opened = stamp_of(info);
}

namespace detail {

long long read_some(int descriptor, std::uint8_t* out, std::size_t count) {
    return ::_read(descriptor, out, static_cast<unsigned>(std::min<std::size_t>(count, 1u << 30)));
}

int close_descriptor(int descriptor) { return ::_close(descriptor); }

}  // namespace detail

namespace {

// The file of a NewFile in progress, for a second Ctrl-C to remove.
wchar_t new_file_path[32768];
volatile LONG new_file_noted = 0;

void note_new_file(const PathText& temporary) {
    if (temporary.size() < std::size(new_file_path)) {
        std::copy(temporary.begin(), temporary.end(), new_file_path);
        new_file_path[temporary.size()] = L'\0';
        InterlockedExchange(&new_file_noted, 1);
    }
}

void forget_new_file() { InterlockedExchange(&new_file_noted, 0); }

// Six letters or digits that make a name nobody else is likely to have taken.
void fill_unique(wchar_t* out) {
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    static std::uint64_t state =
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        (std::uint64_t{GetCurrentProcessId()} << 32);
    state = state * 6364136223846793005u + 1442695040888963407u;
    std::uint64_t bits = state >> 16;
    for (int i = 0; i < 6; ++i, bits /= 62) {
        out[i] = static_cast<wchar_t>(letters[bits % 62]);
    }
}

}  // namespace

NewFile::NewFile(const PathText& target, const InputFile&) : path(target) {
    // ".NAME.kestrin-XXXXXX" in the folder of NAME, taken for no input.
    const std::size_t separator = path.find_last_of(L"\\/");
    const std::size_t name = separator == path.npos ? 0 : separator + 1;
    temporary.reserve(path.size() + 16);
    temporary.assign(path, 0, name)
        .append(1, L'.')
        .append(path, name, detail::k_name_kept)
        .append(L".kestrin-XXXXXX");
    wchar_t* unique = temporary.data() + temporary.size() - 6;
    for (int attempt = 0;; ++attempt) {
        fill_unique(unique);
        // Shared for deletion, so that a second Ctrl-C can remove it while it is open.
        HANDLE file = CreateFileW(temporary.c_str(), GENERIC_WRITE, FILE_SHARE_DELETE, nullptr,
                                  CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            handle = reinterpret_cast<std::intptr_t>(file);
            note_new_file(temporary);
            return;
        }
        const DWORD error = GetLastError();
        if ((error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) || attempt == 100) {
            temporary.clear();
            throw_file_error("cannot open output file", path, error);
        }
    }
}

NewFile::~NewFile() { discard(); }

void NewFile::discard() noexcept {
    if (handle != -1) {
        CloseHandle(reinterpret_cast<HANDLE>(handle));
        handle = -1;
    }
    if (!temporary.empty()) {
        DeleteFileW(temporary.c_str());
        forget_new_file();
        temporary.clear();
    }
}

void NewFile::write(const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const auto piece = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
        DWORD written = 0;
        if (!WriteFile(reinterpret_cast<HANDLE>(handle), data, piece, &written, nullptr)) {
            throw_file_error("cannot write output file", path, GetLastError());
        }
        if (written == 0) {
            throw_file_error("cannot write output file", path, ERROR_DISK_FULL);
        }
        data += written;
        size -= written;
    }
}

FileStamp NewFile::commit(bool durable) {
    const auto file = reinterpret_cast<HANDLE>(handle);
    BY_HANDLE_FILE_INFORMATION info;
    if ((durable && !FlushFileBuffers(file)) || !GetFileInformationByHandle(file, &info)) {
        throw_file_error("cannot write output file", path, GetLastError());
    }
    handle = -1;
    if (!CloseHandle(file)) {
        throw_file_error("cannot write output file", path, GetLastError());
    }
    const DWORD flags = MOVEFILE_REPLACE_EXISTING | (durable ? MOVEFILE_WRITE_THROUGH : 0);
    if (!MoveFileExW(temporary.c_str(), path.c_str(), flags)) {
        throw_file_error("cannot replace output file", path, GetLastError());
    }
    forget_new_file();
    temporary.clear();
    return stamp_of(info);
}

// Each file was flushed as it was committed, its new name written through.
void DurableFiles::add(const PathText&, const FileStamp&) {}

void DurableFiles::flush() {}

void flush_stream(std::FILE* stream) {
    if (std::fflush(stream) != 0) {
        throw std::system_error(errno, std::generic_category(), "cannot write the log");
    }
    // A console or a pipe has nothing to put on storage.
    const HANDLE handle = handle_of(stream);
    if (GetFileType(handle) == FILE_TYPE_DISK && !FlushFileBuffers(handle)) {
        throw std::system_error(error_code_of(GetLastError()), "cannot write the log");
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

void list_files(const fs::path& directory, std::string_view extension,
                std::vector<PathText>& files) {
    // The system's own listing, at any length of path (the C run-time's keeps the old limit).
    const std::wstring& given = directory.native();
    const std::wstring searched = long_form(given);
    const std::wstring pattern = searched + (is_separator(searched.back()) ? L"" : L"\\") + L"*";
    WIN32_FIND_DATAW found;
    HANDLE listing = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found,
                                      FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (listing == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND) {
            return;  // not even "." and "..": an empty root
        }
        throw fs::filesystem_error("directory iterator cannot open directory", directory,
                                   error_code_of(error));
    }
    const std::unique_ptr<void, BOOL (*)(HANDLE)> owner(listing, FindClose);
    // Entries are joined to the directory as given, with '\' unless it ends with a separator.
    std::wstring path = given;
    if (!is_separator(path.back())) {
        path += L'\\';
    }
    const std::size_t base = path.size();
    std::wstring target = searched;
    if (!is_separator(target.back())) {
        target += L'\\';
    }
    const std::size_t target_base = target.size();
    do {
        const std::wstring_view name = found.cFileName;
        if (name == L"." || name == L"..") {
            continue;
        }
        path.resize(base);
        path += name;
        bool regular = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            // A link: the type of what it leads to.
            target.resize(target_base);
            target += name;
            HANDLE handle =
                CreateFileW(target.c_str(), FILE_READ_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
            if (handle == INVALID_HANDLE_VALUE) {
                const DWORD error = GetLastError();
                if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
                    continue;  // a link to nothing is no file
                }
                throw fs::filesystem_error("status", fs::path(path), error_code_of(error));
            }
            BY_HANDLE_FILE_INFORMATION info;
            const BOOL known = GetFileInformationByHandle(handle, &info);
            const DWORD error = GetLastError();
            CloseHandle(handle);
            if (!known) {
                throw fs::filesystem_error("status", fs::path(path), error_code_of(error));
            }
            regular = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
        }
        if (regular && detail::has_extension(name, extension)) {
            files.push_back(path);
        }
    } while (FindNextFileW(listing, &found));
    const DWORD error = GetLastError();
    if (error != ERROR_NO_MORE_FILES) {
        throw fs::filesystem_error("directory iterator cannot advance", error_code_of(error));
    }
}

std::FILE* open_stream(const PathText& path, const char* mode) {
    const std::wstring wide_mode(mode, mode + std::char_traits<char>::length(mode));
    std::FILE* stream = ::_wfopen(path.c_str(), wide_mode.c_str());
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

volatile LONG noted_signal = 0;

BOOL WINAPI on_console_event(DWORD event) {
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
    if (InterlockedCompareExchange(&noted_signal, signal, 0) == 0) {
        if (event == CTRL_CLOSE_EVENT) {
            // The system ends the process as soon as this returns: the run ends it first.
            Sleep(INFINITE);
        }
        return TRUE;
    }
    // The second one: nothing more is waited for, only no trace is left.
    if (new_file_noted != 0) {
        DeleteFileW(new_file_path);
    }
    return FALSE;
}

}  // namespace

void catch_interruptions() { SetConsoleCtrlHandler(on_console_event, TRUE); }

int interruption() { return static_cast<int>(noted_signal); }

void end_interrupted(int) { ExitProcess(static_cast<UINT>(STATUS_CONTROL_C_EXIT)); }

}  // namespace kestrin::platform
