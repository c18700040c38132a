// Windows: putting outputs on stable storage and deleting their inputs. A batch's outputs are
// written out without the device's flush where one flush a volume carries them (windows::
// flush_plan); an input is deleted through a handle on which its identity was checked.

#ifndef NOMINMAX
#define NOMINMAX
#endif
// windows.h comes first.
// clang-format off
#include <windows.h>
// clang-format on
#include <algorithm>
#include <cerrno>
#include <cwchar>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "platform/platform.hpp"
#include "platform/system.hpp"
#include "windows_support.hpp"

namespace kestrin::platform {

namespace fs = std::filesystem;

FlushBuffersFileEx flush_buffers_file_ex() {
    static const FlushBuffersFileEx call = [] {
        const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
        const FARPROC found =
            ntdll == nullptr ? nullptr : GetProcAddress(ntdll, "NtFlushBuffersFileEx");
        return reinterpret_cast<FlushBuffersFileEx>(reinterpret_cast<void*>(found));
    }();
    return call;
}

// Writes a file's data and metadata out without the device's cache flush. False with
// GetLastError() set.
bool flush_without_sync(HANDLE handle) {
    constexpr ULONG k_flush_flags_no_sync = 0x00000002;  // FLUSH_FLAGS_NO_SYNC
    struct {
        void* pointer;
        ULONG_PTR information;
    } status_block{};
    const LONG status =
        flush_buffers_file_ex()(handle, k_flush_flags_no_sync, nullptr, 0, &status_block);
    if (status < 0) {
        using RtlNtStatusToDosError = ULONG(NTAPI*)(LONG);
        const auto to_dos = reinterpret_cast<RtlNtStatusToDosError>(reinterpret_cast<void*>(
            GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlNtStatusToDosError")));
        SetLastError(to_dos != nullptr ? to_dos(status) : ERROR_WRITE_FAULT);
        return false;
    }
    return true;
}

windows::RetryBudget& retry_budget() {
    static windows::RetryBudget budget;
    return budget;
}

namespace {

// The re-read of an input before its deletion goes in pieces of this size, through one buffer,
// with a look for an interruption between them.
constexpr std::size_t k_hash_piece = std::size_t{1} << 20;

// Opens a path with CreateFileW, retried while another program holds the file
// (retry_budget()). Returns INVALID_HANDLE_VALUE with GetLastError() set.
HANDLE open_retried(const std::wstring& path, DWORD access, DWORD share, DWORD disposition,
                    DWORD flags) {
    DWORD error = ERROR_SUCCESS;
    for (std::size_t retry = 0;; ++retry) {
        HANDLE handle =
            CreateFileW(path.c_str(), access, share, nullptr, disposition, flags, nullptr);
        if (handle != INVALID_HANDLE_VALUE) {
            if (retry > 0) {
                retry_budget().passed(error);
            }
            return handle;
        }
        error = GetLastError();
        const std::optional<std::uint32_t> wait = retry_budget().wait(retry, error);
        if (!wait) {
            SetLastError(error);
            return INVALID_HANDLE_VALUE;
        }
        Sleep(*wait);
    }
}

windows::FlushPlan plan_for(const VolumeFacts& facts) {
    return windows::flush_plan(facts.file_system, facts.remote, flush_buffers_file_ex() != nullptr);
}

// Marks an open file for deletion, also a read-only one; false with GetLastError() set. The name
// goes at once where the system can (POSIX semantics), else when the last handle closes.
bool delete_through(HANDLE file) {
    // FileDispositionInfoEx, and its flags, from Windows 10 1809 on.
    constexpr auto k_disposition_info_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
    constexpr DWORD k_delete = 0x1;
    constexpr DWORD k_posix_semantics = 0x2;
    constexpr DWORD k_ignore_read_only = 0x10;
    DWORD flags = k_delete | k_posix_semantics | k_ignore_read_only;
    if (SetFileInformationByHandle(file, k_disposition_info_ex, &flags, sizeof flags)) {
        return true;
    }
    const DWORD error = GetLastError();
    if (error != ERROR_INVALID_PARAMETER && error != ERROR_INVALID_FUNCTION &&
        error != ERROR_NOT_SUPPORTED) {
        return false;
    }
    // The read-only attribute does not protect an input from its own deletion.
    FILE_BASIC_INFO basic{};
    if (!GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic)) {
        return false;
    }
    const DWORD attributes = basic.FileAttributes;
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        FILE_BASIC_INFO cleared{};
        cleared.FileAttributes = attributes & ~DWORD{FILE_ATTRIBUTE_READONLY};
        if (cleared.FileAttributes == 0) {
            cleared.FileAttributes = FILE_ATTRIBUTE_NORMAL;
        }
        if (!SetFileInformationByHandle(file, FileBasicInfo, &cleared, sizeof cleared)) {
            return false;
        }
    }
    FILE_DISPOSITION_INFO disposition{TRUE};
    if (SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition)) {
        return true;
    }
    const DWORD failure = GetLastError();
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        FILE_BASIC_INFO restored{};
        restored.FileAttributes = attributes;
        SetFileInformationByHandle(file, FileBasicInfo, &restored, sizeof restored);
    }
    SetLastError(failure);
    return false;
}

// The name of an open folder's volume: its GUID path ("\\?\Volume{...}\"), which two volumes
// never share, while their serials may be the same (a cloned disk, a copied VHD); where the
// system gives none (a share, a drive that Wine's mount manager has not met yet), the root of
// the folder's volume as a path ("\\server\share\", "D:\"). False with GetLastError() set.
bool volume_name(HANDLE folder, const std::wstring& path, std::wstring& name) {
    std::wstring final_path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD needed = GetFinalPathNameByHandleW(
            folder, final_path.data(), static_cast<DWORD>(final_path.size()), VOLUME_NAME_GUID);
        if (needed == 0) {
            break;
        }
        if (needed < final_path.size()) {
            final_path.resize(needed);
            const std::size_t end = windows::volume_part(final_path);
            if (end != 0) {
                name = final_path.substr(0, end);
                return true;
            }
            break;
        }
        final_path.resize(needed);
    }
    const std::wstring called = call_path(path);
    std::wstring root(called.size() + 2, L'\0');
    if (!GetVolumePathNameW(called.c_str(), root.data(), static_cast<DWORD>(root.size()))) {
        return false;
    }
    root.resize(std::wcslen(root.c_str()));
    name = L"root " + root;
    return true;
}

// The folder of a path as a full path: what comes before its name, the current folder for a
// bare name, the current folder of drive C for "C:NAME".
std::wstring folder_of(const std::wstring& path) {
    const std::size_t name = windows::name_start(path);
    return full_path(name == 0 ? std::wstring(L".") : path.substr(0, name));
}

}  // namespace

DurableFiles::~DurableFiles() { release(); }

void DurableFiles::release() noexcept {
    for (const FileSystem& file_system : file_systems) {
        CloseHandle(reinterpret_cast<HANDLE>(file_system.handle));
    }
    file_systems.clear();
    last_folder.clear();
}

bool DurableFiles::prepare(const PathText& path) {
    std::wstring folder = folder_of(path);
    if (!last_folder.empty() && folder == last_folder) {
        return file_systems[last_index].each;
    }
    Handle opened(CreateFileW(call_path(folder).c_str(), FILE_READ_ATTRIBUTES, k_share_all, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    std::wstring volume;
    if (!opened.valid() || !volume_name(opened.get(), folder, volume)) {
        throw std::system_error(error_code_of(GetLastError()),
                                "cannot flush " + shown_utf8(folder));
    }
    std::size_t index = 0;
    while (index < file_systems.size() && file_systems[index].volume != volume) {
        ++index;
    }
    if (index == file_systems.size()) {
        const windows::FlushPlan plan = plan_for(volume_facts(opened.get()));
        FileSystem file_system;
        file_system.volume = std::move(volume);
        file_system.folder = folder;
        file_system.each = plan == windows::FlushPlan::each_file_twice;
        file_system.no_sync = plan == windows::FlushPlan::batched;
        file_system.handle = reinterpret_cast<std::intptr_t>(opened.release());
        file_systems.push_back(std::move(file_system));
    }
    last_folder = std::move(folder);
    last_index = index;
    return file_systems[index].each;
}

bool DurableFiles::without_sync() const {
    return !last_folder.empty() && file_systems[last_index].no_sync;
}

// Each file was written out as it was put in place (NewFile::commit).
void DurableFiles::add(const PathText&, const FileStamp&) {}

void DurableFiles::flush() {
    for (const FileSystem& file_system : file_systems) {
        if (file_system.each) {
            continue;  // each file flushed in full, after its rename too
        }
        // A new file in the folder, flushed in full: the file system's log goes to the disk up to
        // its creation, after every rename of the batch, and the device's cache with it; deleted
        // as it is closed, also when the process is ended.
        std::wstring name = file_system.folder;
        if (windows::joins_with_separator(name)) {
            name += L'\\';
        }
        name += L".kestrin-flush-XXXXXX";
        fill_unique(name.data() + name.size() - 6);
        const Handle flushed(
            CreateFileW(call_path(name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                        FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
        if (!flushed.valid() || !FlushFileBuffers(flushed.get())) {
            const DWORD error = GetLastError();
            const std::string folder = shown_utf8(file_system.folder);
            release();
            throw std::system_error(error_code_of(error), "cannot flush " + folder);
        }
    }
    // The next batch takes its handles afresh, before its first file.
    release();
}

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
    const fs::path path(call_path(text));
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
        throw fs::filesystem_error("remove", fs::path(text), error);
    }
}

Deletion::~Deletion() { restore(); }

// Not committed: the file stays as it is, its handle closed.
void Deletion::restore() noexcept {
    if (handle != -1) {
        CloseHandle(reinterpret_cast<HANDLE>(handle));
        handle = -1;
    }
}

bool Deletion::begin(const PathText& input, const FileStamp& read, std::uint64_t content) {
    path = &input;
    // Held open from here on: the checks below and the deletion are of this one file, whatever
    // comes under its name meanwhile. A link itself is what goes, as unlink does; what is
    // checked is the file it leads to.
    Handle file(open_retried(call_path(input), DELETE | GENERIC_READ | FILE_WRITE_ATTRIBUTES,
                             k_share_all, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT));
    if (!file.valid()) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
            return true;  // gone already
        }
        throw_file_error("cannot remove", input, error);
    }
    FILE_ATTRIBUTE_TAG_INFO tag;
    if (!GetFileInformationByHandleEx(file.get(), FileAttributeTagInfo, &tag, sizeof tag)) {
        throw_file_error("cannot remove", input, GetLastError());
    }
    Handle target;
    if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        target.reset(CreateFileW(call_path(input).c_str(), GENERIC_READ, k_share_all, nullptr,
                                 OPEN_EXISTING, 0, nullptr));
        if (!target.valid()) {
            return false;  // a link to nothing now: not what was read
        }
    }
    const HANDLE checked = target.valid() ? target.get() : file.get();
    FileStamp now;
    VolumeFacts facts;
    DWORD attributes = 0;
    DWORD identity_error = 0;
    if (!stamp_of_handle(checked, now, facts, attributes, identity_error)) {
        throw_file_error("cannot remove", input, GetLastError());
    }
    if (now.device == windows::k_no_identity_device) {
        // Nothing is deleted on an identity that cannot be established.
        throw_file_error("cannot remove", input,
                         identity_error != 0 ? identity_error : ERROR_NOT_SUPPORTED);
    }
    if (now != read) {
        return false;
    }
    if (read.coarse || now.coarse) {
        // A rewrite within the same second keeps the stamp: the bytes tell. They are read in
        // pieces through one buffer, kept for the next input, so that the check takes no second
        // buffer of the input's size.
        static std::vector<std::uint8_t> piece;
        piece.resize(k_hash_piece);
        if (!SetFilePointerEx(checked, LARGE_INTEGER{}, nullptr, FILE_BEGIN)) {
            throw_file_error("cannot remove", input, GetLastError());
        }
        ContentHash hash;
        for (std::uint64_t got = 0; got < now.size;) {
            if (got != 0 && interruption() != 0) {
                // Stopped: the input stays, as when its reading is abandoned elsewhere.
                detail::throw_stream_failure("cannot read the whole file", EINTR);
            }
            const auto wanted =
                static_cast<DWORD>(std::min<std::uint64_t>(now.size - got, k_hash_piece));
            DWORD part = 0;
            if (!ReadFile(checked, piece.data(), wanted, &part, nullptr)) {
                throw_file_error("cannot remove", input, GetLastError());
            }
            if (part == 0) {
                return false;  // shorter than its stamp says: changed meanwhile
            }
            hash.add(piece.data(), part);
            got += part;
        }
        if (hash.value() != content) {
            return false;
        }
    }
    handle = reinterpret_cast<std::intptr_t>(file.release());
    return true;
}

void Deletion::commit() {
    if (handle == -1) {
        return;
    }
    const auto file = reinterpret_cast<HANDLE>(handle);
    DWORD error = ERROR_SUCCESS;
    for (std::size_t retry = 0;; ++retry) {
        if (delete_through(file)) {
            if (retry > 0) {
                retry_budget().passed(error);
            }
            break;
        }
        error = GetLastError();
        const std::optional<std::uint32_t> wait = retry_budget().wait(retry, error);
        if (!wait) {
            restore();
            throw_file_error("cannot remove", *path, error);
        }
        Sleep(*wait);
    }
    handle = -1;
    if (!CloseHandle(file)) {
        throw_file_error("cannot remove", *path, GetLastError());
    }
}

}  // namespace kestrin::platform
