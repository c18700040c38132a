// Windows: making an output. Its bytes go to a new file ".NAME.kestrin-XXXXXX" beside it, which
// takes over what the replaced output had of its own (attributes, creation time, access list)
// and the mark of the web of its input, and is then renamed over the output through its handle.

#ifndef NOMINMAX
#define NOMINMAX
#endif
// windows.h comes first.
// clang-format off
#include <windows.h>
// clang-format on
#include <aclapi.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "platform/messages.hpp"
#include "platform/platform.hpp"
#include "platform/system.hpp"
#include "windows_support.hpp"

namespace kestrin::platform {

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

namespace {

// Gives a new file what the file it replaces had of its own: hidden, system and not-indexed
// attributes, creation time and ACL (windows::replaced_attributes). A link or a missing file
// gives nothing; what cannot be copied is left, as ReplaceFileW's "ignore merge errors" does.
// Returns whether the attributes were set.
bool take_over_metadata(HANDLE file, const std::wstring& replaced) {
    const Handle old(CreateFileW(
        replaced.c_str(), FILE_READ_ATTRIBUTES | READ_CONTROL, k_share_all, nullptr, OPEN_EXISTING,
        FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    FILE_BASIC_INFO earlier;
    if (!old.valid() ||
        !GetFileInformationByHandleEx(old.get(), FileBasicInfo, &earlier, sizeof earlier) ||
        (earlier.FileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
        return false;
    }
    FILE_BASIC_INFO basic{};  // times of zero stay as they are
    basic.CreationTime = earlier.CreationTime;
    basic.FileAttributes = windows::replaced_attributes(earlier.FileAttributes);
    const bool set = SetFileInformationByHandle(file, FileBasicInfo, &basic, sizeof basic) != 0;
    // An ACL of its own: one that is protected from the folder's, or has an entry not inherited.
    PACL acl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(old.get(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                        &acl, nullptr, &descriptor) != ERROR_SUCCESS) {
        return set;
    }
    const std::unique_ptr<void, HLOCAL (*)(HLOCAL)> owner(descriptor, LocalFree);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    if (acl == nullptr || !GetSecurityDescriptorControl(descriptor, &control, &revision)) {
        return set;
    }
    const bool protected_acl = (control & SE_DACL_PROTECTED) != 0;
    bool own_entry = false;
    for (DWORD i = 0; i < acl->AceCount && !own_entry; ++i) {
        void* entry = nullptr;
        own_entry = GetAce(acl, i, &entry) &&
                    (static_cast<ACE_HEADER*>(entry)->AceFlags & INHERITED_ACE) == 0;
    }
    if (protected_acl || own_entry) {
        // A handle of its own for the access list, which the new file was not opened for: a
        // folder may deny it while it allows to write.
        const Handle access(ReOpenFile(file, WRITE_DAC, k_share_all, 0));
        const SECURITY_INFORMATION what =
            DACL_SECURITY_INFORMATION | (protected_acl ? PROTECTED_DACL_SECURITY_INFORMATION
                                                       : UNPROTECTED_DACL_SECURITY_INFORMATION);
        if (access.valid()) {
            SetSecurityInfo(access.get(), SE_FILE_OBJECT, what, nullptr, nullptr, acl, nullptr);
        }
    }
    return set;
}

// Renames an open file over `target`, retried while another program holds the target. With
// POSIX semantics (Windows 10 1709 on, NTFS) the target goes even while others have it open with
// delete sharing (a preview pane, the indexer, a synchronising client); where the system refuses
// them (FAT, older systems, Wine), the rename of old. False with GetLastError() set.
bool rename_over(HANDLE file, const std::wstring& target) {
    const std::wstring full = call_path(full_path(target));
    std::vector<std::uint8_t> storage(sizeof(FILE_RENAME_INFO) + full.size() * sizeof(wchar_t));
    auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(storage.data());
    rename->RootDirectory = nullptr;
    rename->FileNameLength = static_cast<DWORD>(full.size() * sizeof(wchar_t));
    std::copy(full.begin(), full.end(), rename->FileName);
    rename->FileName[full.size()] = L'\0';
    // FileRenameInfoEx takes flags where FileRenameInfo takes ReplaceIfExists.
    constexpr auto k_rename_info_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
    constexpr DWORD k_replace_if_exists = 0x1;
    constexpr DWORD k_posix_semantics = 0x2;
    const auto renamed = [&](bool posix) {
        const DWORD flags = posix ? k_replace_if_exists | k_posix_semantics : 0;
        std::memcpy(storage.data(), &flags, sizeof flags);
        if (!posix) {
            rename->ReplaceIfExists = TRUE;
        }
        return SetFileInformationByHandle(file, posix ? k_rename_info_ex : FileRenameInfo, rename,
                                          static_cast<DWORD>(storage.size())) != 0;
    };
    DWORD error = ERROR_SUCCESS;
    for (std::size_t retry = 0;; ++retry) {
        bool done = renamed(true);
        if (!done) {
            error = GetLastError();
            if (windows::posix_rename_refused(error)) {
                done = renamed(false);
                error = done ? error : GetLastError();
            }
        }
        if (done) {
            if (retry > 0) {
                retry_budget().passed(error);
            }
            return true;
        }
        const std::optional<std::uint32_t> wait = retry_budget().wait(retry, error);
        if (!wait) {
            SetLastError(error);
            return false;
        }
        Sleep(*wait);
    }
}

// Whether another program has the file at a path open without letting it be deleted (a word
// processor that holds its document): the file cannot be opened for deletion beside it.
bool held_by_another(const std::wstring& path) {
    const Handle probe(CreateFileW(path.c_str(), DELETE, k_share_all, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                   nullptr));
    return !probe.valid() && GetLastError() == ERROR_SHARING_VIOLATION;
}

}  // namespace

NewFile::NewFile(const PathText& target, const PathLook& looked, const InputFile& model,
                 DurableFiles* batch)
    : path(target), durable(batch) {
    // The attributes are looked at here, since look_at does not give them.
    static_cast<void>(looked);
    refuse_reserved(path);
    // Windows refuses to replace a read-only file; so does kestrin, before writing anything.
    const DWORD existing = GetFileAttributesW(call_path(path).c_str());
    if (existing != INVALID_FILE_ATTRIBUTES && (existing & FILE_ATTRIBUTE_READONLY) != 0) {
        throw std::runtime_error(messages::k_read_only_output);
    }
    // Only then is there anything to take over (a name looked up in vain costs a folder's
    // listing under Wine).
    replaces = existing != INVALID_FILE_ATTRIBUTES;
    if (durable != nullptr) {
        each = durable->prepare(path);
        no_sync = durable->without_sync();
    }
    // ".NAME.kestrin-XXXXXX" in the folder of NAME (after the drive of "C:NAME").
    temporary = windows::temporary_stem(path, detail::k_name_kept).append(L"XXXXXX");
    wchar_t* unique = temporary.data() + temporary.size() - 6;
    for (int attempt = 0;; ++attempt) {
        fill_unique(unique);
        const std::wstring called = call_path(temporary);
        // Shared for deletion, so that a second Ctrl-C can remove it while it is open; DELETE to
        // rename it. Hidden until it is the output, so that Explorer does not show it, nor a
        // synchronised folder (OneDrive) send it.
        HANDLE file = CreateFileW(called.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_DELETE,
                                  nullptr, CREATE_NEW, FILE_ATTRIBUTE_HIDDEN, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            handle = reinterpret_cast<std::intptr_t>(file);
            note_new_file(called);
            break;
        }
        const DWORD error = GetLastError();
        if ((error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) || attempt == 100) {
            temporary.clear();
            throw_file_error("cannot open output file", path, error);
        }
    }
    // The mark of the web goes with the file before it is put in place.
    const std::string& zone = model.zone();
    if (!zone.empty()) {
        const Handle stream(CreateFileW(call_path(temporary + k_zone_stream).c_str(), GENERIC_WRITE,
                                        0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        DWORD written = 0;
        if (!stream.valid() ||
            !WriteFile(stream.get(), zone.data(), static_cast<DWORD>(zone.size()), &written,
                       nullptr) ||
            written != zone.size()) {
            const DWORD error = stream.valid() ? GetLastError() : ERROR_WRITE_FAULT;
            discard();
            throw_file_error("cannot write output file", path, error);
        }
    }
}

NewFile::~NewFile() { discard(); }

void NewFile::discard() noexcept {
    if (handle == -1) {
        return;
    }
    // Through the handle: whoever else holds the file for a look, it goes.
    const auto file = reinterpret_cast<HANDLE>(handle);
    FILE_DISPOSITION_INFO disposition{TRUE};
    SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition);
    CloseHandle(file);
    handle = -1;
    forget_new_file();
    temporary.clear();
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
    // Flushed file by file (FAT, a share): each piece goes out as it is written, so that no
    // flush, the one of commit() neither, holds the run longer than a piece takes.
    if (durable != nullptr && each && !FlushFileBuffers(reinterpret_cast<HANDLE>(handle))) {
        throw_file_error("cannot write output file", path, GetLastError());
    }
}

void NewFile::write(const ByteView* pieces, std::size_t count) {
    if (count == 1) {
        write(pieces->data, pieces->size);
        return;
    }
    // WriteFileGather takes whole pages of unbuffered files only: the pieces are gathered into
    // one buffer, which one write takes.
    std::size_t total = 0;
    for (std::size_t i = 0; i < count; ++i) {
        total += pieces[i].size;
    }
    std::vector<std::uint8_t> gathered;
    gathered.reserve(total);
    for (std::size_t i = 0; i < count; ++i) {
        gathered.insert(gathered.end(), pieces[i].data, pieces[i].data + pieces[i].size);
    }
    write(gathered.data(), gathered.size());
}

FileStamp NewFile::commit() {
    const auto file = reinterpret_cast<HANDLE>(handle);
    if (durable != nullptr) {
        // Its data and metadata written out; the device's cache is flushed once for the batch
        // (DurableFiles::flush), or for this file too where the file system is flushed file by
        // file (windows::flush_plan).
        // Where the call without the device's flush fails, for whatever reason, the full one
        // stands in for it.
        if (!(no_sync && flush_without_sync(file)) && !FlushFileBuffers(file)) {
            throw_file_error("cannot write output file", path, GetLastError());
        }
    }
    const std::wstring called = call_path(path);
    if (!(replaces && take_over_metadata(file, called))) {
        // No longer hidden: it is about to be the output.
        FILE_BASIC_INFO shown{};  // times of zero stay as they are
        shown.FileAttributes = FILE_ATTRIBUTE_ARCHIVE;
        if (!SetFileInformationByHandle(file, FileBasicInfo, &shown, sizeof shown)) {
            throw_file_error("cannot write output file", path, GetLastError());
        }
    }
    if (!rename_over(file, path)) {
        const DWORD error = GetLastError();
        const DWORD now = GetFileAttributesW(called.c_str());
        if (error == ERROR_ACCESS_DENIED && now != INVALID_FILE_ATTRIBUTES &&
            (now & FILE_ATTRIBUTE_READONLY) != 0) {
            throw std::runtime_error(messages::k_read_only_output);
        }
        if ((error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION) &&
            held_by_another(called)) {
            throw std::runtime_error(messages::k_output_in_use);
        }
        throw_file_error("cannot replace output file", path, error);
    }
    // Renamed: from here on the file is the output, and nothing removes it.
    forget_new_file();
    temporary.clear();
    handle = -1;
    const Handle output(file);
    FileStamp stamp;
    // Without a log of its own, the file system writes the new name with the file's flush.
    if ((durable != nullptr && each && !FlushFileBuffers(file)) || !stamp_of_handle(file, stamp)) {
        // Not "cannot write output file", which keeps the earlier output: this one replaced it.
        throw_file_error(messages::k_replaced_not_flushed, path, GetLastError());
    }
    if (durable != nullptr) {
        durable->add(path, stamp);
    }
    return stamp;
}

}  // namespace kestrin::platform
