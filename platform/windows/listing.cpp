// Windows: listing a folder for inputs, with the system's own listing, which takes paths of any
// length (the C run-time's keeps the old limit); "C:" lists the current folder of drive C.

#ifndef NOMINMAX
#define NOMINMAX
#endif
// windows.h comes first.
// clang-format off
#include <windows.h>
// clang-format on
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.hpp"
#include "platform/system.hpp"
#include "windows_support.hpp"

namespace kestrin::platform {

namespace fs = std::filesystem;

void list_files(const fs::path& directory, std::string_view extension,
                std::vector<PathText>& files) {
    // The system's own listing, at any length of path (the C run-time's keeps the old limit).
    const std::wstring& given = directory.native();
    const std::wstring searched = long_form(given);
    const std::wstring pattern =
        searched + (windows::is_separator(searched.back()) ? L"" : L"\\") + L"*";
    WIN32_FIND_DATAW found;
    HANDLE listing = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found,
                                      FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (listing == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        // Not even "." and "..": an empty root. A path that names no folder adds nothing, whatever
        // the listing answered for it (ERROR_DIRECTORY on NTFS, ERROR_INVALID_NAME under Wine for
        // a file): its attributes tell.
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
            return;
        }
        const DWORD attributes = GetFileAttributesW(searched.c_str());
        const DWORD looked = GetLastError();
        const bool no_folder = attributes != INVALID_FILE_ATTRIBUTES
                                   ? (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0
                                   : looked == ERROR_FILE_NOT_FOUND ||
                                         looked == ERROR_PATH_NOT_FOUND ||
                                         looked == ERROR_DIRECTORY || looked == ERROR_INVALID_NAME;
        if (no_folder) {
            return;
        }
        throw fs::filesystem_error("directory iterator cannot open directory", directory,
                                   error_code_of(error));
    }
    const std::unique_ptr<void, BOOL (*)(HANDLE)> owner(listing, FindClose);
    // Entries are joined to the directory as given: with '\', unless it ends with a separator or
    // is a bare drive ("C:" lists the current folder of C, whose entries are "C:name").
    std::wstring path = given;
    if (windows::joins_with_separator(path)) {
        path += L'\\';
    }
    const std::size_t base = path.size();
    std::wstring target = searched;
    if (!windows::is_separator(target.back())) {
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
            HANDLE handle = CreateFileW(target.c_str(), FILE_READ_ATTRIBUTES, k_share_all, nullptr,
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

}  // namespace kestrin::platform
