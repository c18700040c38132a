// The platform on Windows: paths are UTF-16, the program's own texts UTF-8, and the log shows
// paths in the ANSI code page (in UTF-16 on a console).
//
// Every file call takes a path through call_path(): as typed while it is short, in its long form
// \\?\ from windows::k_long_path on. A file is known by its file system's id where that is known,
// else by its final path (windows::choose_identity). An input is deleted through a handle opened
// on it, on which its identity is checked, so that a file renamed over it meanwhile stays.

#ifndef NOMINMAX
#define NOMINMAX
#endif
// windows.h comes first.
// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <shellapi.h>
// clang-format on
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <iterator>
#include <new>
#include <stdexcept>
#include <system_error>

#include "messages.hpp"
#include "platform.hpp"
#include "system.hpp"
#include "windows_decisions.hpp"

namespace kestrin::platform {

namespace fs = std::filesystem;

static_assert(windows::k_error_access_denied == ERROR_ACCESS_DENIED);
static_assert(windows::k_error_sharing_violation == ERROR_SHARING_VIOLATION);
static_assert(windows::k_error_lock_violation == ERROR_LOCK_VIOLATION);
static_assert(windows::k_attribute_read_only == FILE_ATTRIBUTE_READONLY);
static_assert(windows::k_attribute_hidden == FILE_ATTRIBUTE_HIDDEN);
static_assert(windows::k_attribute_system == FILE_ATTRIBUTE_SYSTEM);
static_assert(windows::k_attribute_archive == FILE_ATTRIBUTE_ARCHIVE);
static_assert(windows::k_attribute_not_content_indexed == FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);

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

[[noreturn]] void throw_file_error(const char* what, const PathText& path, DWORD error) {
    throw fs::filesystem_error(what, fs::path(path), error_code_of(error));
}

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

HANDLE handle_of(std::FILE* stream) {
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

// Opens a path with CreateFileW, retried while another program holds the file
// (windows::retry_wait). Returns INVALID_HANDLE_VALUE with GetLastError() set.
HANDLE open_retried(const std::wstring& path, DWORD access, DWORD share, DWORD disposition,
                    DWORD flags) {
    for (std::size_t retry = 0;; ++retry) {
        HANDLE handle =
            CreateFileW(path.c_str(), access, share, nullptr, disposition, flags, nullptr);
        if (handle != INVALID_HANDLE_VALUE) {
            return handle;
        }
        const DWORD error = GetLastError();
        const std::optional<std::uint32_t> wait = windows::retry_wait(retry, error);
        if (!wait) {
            SetLastError(error);
            return INVALID_HANDLE_VALUE;
        }
        Sleep(*wait);
    }
}

constexpr DWORD k_share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// What the volume of an open file tells about it.
struct VolumeFacts {
    bool remote = false;
    DWORD flags = 0;  // FILE_SUPPORTS_OPEN_BY_FILE_ID, FILE_NAMED_STREAMS...
    wchar_t file_system[MAX_PATH + 1] = {};
};

VolumeFacts volume_facts(HANDLE handle) {
    VolumeFacts facts;
    // Only a file on a network volume has a remote protocol.
    FILE_REMOTE_PROTOCOL_INFO protocol{};
    facts.remote = GetFileInformationByHandleEx(handle, FileRemoteProtocolInfo, &protocol,
                                                sizeof protocol) != 0;
    if (!GetVolumeInformationByHandleW(handle, nullptr, 0, nullptr, nullptr, &facts.flags,
                                       facts.file_system, MAX_PATH + 1)) {
        facts.flags = 0;
        facts.file_system[0] = L'\0';
    }
    return facts;
}

// The facts of the volumes met so far, by serial and remoteness: asking a volume costs more than
// asking a file (under Wine several times as much as the rest of a stamp).
const VolumeFacts& known_volume(HANDLE handle, std::uint64_t serial, bool remote) {
    struct Known {
        std::uint64_t serial;
        VolumeFacts facts;
    };
    static std::vector<Known> known;
    static VolumeFacts unknown;  // a serial of zero tells no volume from another
    for (const Known& entry : known) {
        if (serial != 0 && entry.serial == serial && entry.facts.remote == remote) {
            return entry.facts;
        }
    }
    VolumeFacts facts = volume_facts(handle);
    facts.remote = remote;
    if (serial == 0) {
        unknown = facts;
        return unknown;
    }
    known.push_back({serial, facts});
    return known.back().facts;
}

// Stamps without an identity each get a file of their own.
volatile LONG64 stamps_without_identity = 0;

// The stamp of an open file; false with GetLastError() set when the system tells nothing about
// it. `facts` receives its volume's facts, `attributes` its attributes, `identity_error` why it
// has no identity where it has none.
bool stamp_of_handle(HANDLE handle, FileStamp& stamp, VolumeFacts& facts, DWORD& attributes,
                     DWORD& identity_error) {
    FILE_BASIC_INFO basic;
    FILE_STANDARD_INFO standard;
    if (!GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic) ||
        !GetFileInformationByHandleEx(handle, FileStandardInfo, &standard, sizeof standard)) {
        return false;
    }
    attributes = basic.FileAttributes;
    stamp.size = static_cast<std::uint64_t>(standard.EndOfFile.QuadPart);
    stamp.modified = basic.LastWriteTime.QuadPart;

    windows::IdentityFacts identity;
    std::uint64_t serial = 0;
    FILE_ID_INFO id{};
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileInformationByHandleEx(handle, FileIdInfo, &id, sizeof id)) {
        static_assert(sizeof id.FileId.Identifier == 16);
        std::memcpy(&identity.id_low, id.FileId.Identifier, 8);
        std::memcpy(&identity.id_high, id.FileId.Identifier + 8, 8);
        serial = id.VolumeSerialNumber;
        identity.id_known = true;
    } else if (GetFileInformationByHandle(handle, &info)) {
        identity.id_low = std::uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow;
        serial = info.dwVolumeSerialNumber;
        identity.id_known = true;
    }
    // Only a file on a network volume has a remote protocol.
    FILE_REMOTE_PROTOCOL_INFO protocol{};
    identity.remote = GetFileInformationByHandleEx(handle, FileRemoteProtocolInfo, &protocol,
                                                   sizeof protocol) != 0;
    facts = known_volume(handle, serial, identity.remote);
    identity.volume_opens_by_id = (facts.flags & FILE_SUPPORTS_OPEN_BY_FILE_ID) != 0;
    std::wstring final_path;
    if (windows::choose_identity(identity) != windows::Identity::file_id) {
        // The file's own name as the file system spells it, else as it was opened.
        for (const DWORD form : {DWORD{FILE_NAME_NORMALIZED}, DWORD{FILE_NAME_OPENED}}) {
            const DWORD needed =
                GetFinalPathNameByHandleW(handle, nullptr, 0, form | VOLUME_NAME_NT);
            if (needed == 0) {
                identity_error = GetLastError();
                continue;
            }
            final_path.assign(needed, L'\0');
            const DWORD written =
                GetFinalPathNameByHandleW(handle, final_path.data(), needed, form | VOLUME_NAME_NT);
            if (written != 0 && written < needed) {
                final_path.resize(written);
                identity.final_path_known = true;
                break;
            }
            identity_error = written == 0 ? GetLastError() : ERROR_INSUFFICIENT_BUFFER;
        }
    }
    const windows::Identity kind = windows::choose_identity(identity);
    switch (kind) {
        case windows::Identity::file_id:
            stamp.device = windows::device_of_volume(serial);
            stamp.file = identity.id_low;
            stamp.file_high = identity.id_high;
            break;
        case windows::Identity::final_path: {
            const windows::PathHash hash = windows::hash_final_path(final_path);
            stamp.device = windows::k_final_path_device;
            stamp.file = hash.low;
            stamp.file_high = hash.high;
            break;
        }
        case windows::Identity::none:
            stamp.device = windows::k_no_identity_device;
            stamp.file =
                static_cast<std::uint64_t>(InterlockedIncrement64(&stamps_without_identity));
            stamp.file_high = 0;
            break;
    }
    stamp.coarse = windows::coarse_time(stamp.modified, facts.file_system, kind);
    return true;
}

bool stamp_of_handle(HANDLE handle, FileStamp& stamp) {
    VolumeFacts facts;
    DWORD attributes = 0;
    DWORD identity_error = 0;
    return stamp_of_handle(handle, stamp, facts, attributes, identity_error);
}

// NtFlushBuffersFileEx of ntdll, where the system has it (Windows 8 on; not Wine).
using FlushBuffersFileEx = LONG(NTAPI*)(HANDLE, ULONG, PVOID, ULONG, PVOID);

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

windows::FlushPlan plan_for(const VolumeFacts& facts) {
    return windows::flush_plan(facts.file_system, facts.remote, flush_buffers_file_ex() != nullptr);
}

// The stream Windows gives a file that came from the internet, and zones of the same kind.
constexpr wchar_t k_zone_stream[] = L":Zone.Identifier";
// More than any zone text; a stream past it is not copied whole, so not at all.
constexpr DWORD k_zone_limit = 64 * 1024;

// The text of a file's Zone.Identifier stream, empty where it has none.
std::string read_zone(const PathText& path) {
    const Handle stream(CreateFileW(call_path(path + k_zone_stream).c_str(), GENERIC_READ,
                                    k_share_all, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!stream.valid()) {
        return {};
    }
    std::string text(k_zone_limit, '\0');
    DWORD got = 0;
    if (!ReadFile(stream.get(), text.data(), k_zone_limit, &got, nullptr) || got == k_zone_limit) {
        return {};
    }
    text.resize(got);
    return text;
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

std::optional<FileStamp> find_stamp(const PathText& path) {
    // A device is never opened, not even to look at it.
    if (windows::is_reserved_name(path)) {
        return std::nullopt;
    }
    const Handle file(CreateFileW(call_path(path).c_str(), FILE_READ_ATTRIBUTES, k_share_all,
                                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    FileStamp stamp;
    if (!file.valid() || !stamp_of_handle(file.get(), stamp)) {
        return std::nullopt;
    }
    return stamp;
}

FileStamp stream_stamp(std::FILE* stream) {
    FileStamp stamp;
    if (!stamp_of_handle(handle_of(stream), stamp)) {
        throw std::system_error(error_code_of(GetLastError()), "cannot look at the log file");
    }
    return stamp;
}

InputFile::InputFile(const PathText& path) {
    refuse_reserved(path);
    const std::wstring called = call_path(path);
    // Nothing but a regular file is opened: what the path names is looked at first.
    WIN32_FILE_ATTRIBUTE_DATA attributes;
    if (!GetFileAttributesExW(called.c_str(), GetFileExInfoStandard, &attributes)) {
        throw fs::filesystem_error("cannot get file size", fs::path(path),
                                   error_code_of(GetLastError()));
    }
    if ((attributes.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        throw fs::filesystem_error("cannot get file size", fs::path(path),
                                   std::make_error_code(std::errc::is_a_directory));
    }
    HANDLE file = CreateFileW(called.c_str(), GENERIC_READ, k_share_all, nullptr, OPEN_EXISTING,
                              FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        throw std::ios_base::failure("cannot open file", error_code_of(GetLastError()));
    }
    // What was opened is what counts, should the path have changed since the first look.
    FileStamp stamp;
    VolumeFacts facts;
    DWORD opened_attributes = 0;
    DWORD identity_error = 0;
    if (GetFileType(file) != FILE_TYPE_DISK ||
        !stamp_of_handle(file, stamp, facts, opened_attributes, identity_error) ||
        (opened_attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        CloseHandle(file);
        detail::throw_stream_failure("cannot open file", EINVAL);
    }
    descriptor = ::_open_osfhandle(reinterpret_cast<std::intptr_t>(file), _O_RDONLY | _O_BINARY);
    if (descriptor < 0) {
        CloseHandle(file);
        detail::throw_stream_failure("cannot open file", EMFILE);
    }
    opened = stamp;
    // Where the volume keeps streams, the mark of a file from the internet goes to its output.
    if ((facts.flags & FILE_NAMED_STREAMS) != 0) {
        zone_text = read_zone(path);
    }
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

void note_new_file(const std::wstring& temporary) {
    if (temporary.size() < std::size(new_file_path)) {
        InterlockedExchange(&new_file_noted, 0);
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

// Gives a new file what the file it replaces had of its own: hidden, system and not-indexed
// attributes, creation time and ACL (windows::replaced_attributes). A link or a missing file
// gives nothing; what cannot be copied is left, as ReplaceFileW's "ignore merge errors" does.
void take_over_metadata(HANDLE file, const std::wstring& replaced) {
    const Handle old(CreateFileW(
        replaced.c_str(), FILE_READ_ATTRIBUTES | READ_CONTROL, k_share_all, nullptr, OPEN_EXISTING,
        FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    FILE_BASIC_INFO earlier;
    if (!old.valid() ||
        !GetFileInformationByHandleEx(old.get(), FileBasicInfo, &earlier, sizeof earlier) ||
        (earlier.FileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
        return;
    }
    FILE_BASIC_INFO basic{};  // times of zero stay as they are
    basic.CreationTime = earlier.CreationTime;
    basic.FileAttributes = windows::replaced_attributes(earlier.FileAttributes);
    SetFileInformationByHandle(file, FileBasicInfo, &basic, sizeof basic);
    // An ACL of its own: one that is protected from the folder's, or has an entry not inherited.
    PACL acl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(old.get(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                        &acl, nullptr, &descriptor) != ERROR_SUCCESS) {
        return;
    }
    const std::unique_ptr<void, HLOCAL (*)(HLOCAL)> owner(descriptor, LocalFree);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    if (acl == nullptr || !GetSecurityDescriptorControl(descriptor, &control, &revision)) {
        return;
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
}

// Renames an open file over `target`, retried while another program holds the target. False
// with GetLastError() set.
bool rename_over(HANDLE file, const std::wstring& target) {
    const std::wstring full = call_path(full_path(target));
    std::vector<std::uint8_t> storage(sizeof(FILE_RENAME_INFO) + full.size() * sizeof(wchar_t));
    auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(storage.data());
    rename->ReplaceIfExists = TRUE;
    rename->RootDirectory = nullptr;
    rename->FileNameLength = static_cast<DWORD>(full.size() * sizeof(wchar_t));
    std::copy(full.begin(), full.end(), rename->FileName);
    rename->FileName[full.size()] = L'\0';
    for (std::size_t retry = 0;; ++retry) {
        if (SetFileInformationByHandle(file, FileRenameInfo, rename,
                                       static_cast<DWORD>(storage.size()))) {
            return true;
        }
        const DWORD error = GetLastError();
        const std::optional<std::uint32_t> wait = windows::retry_wait(retry, error);
        if (!wait) {
            SetLastError(error);
            return false;
        }
        Sleep(*wait);
    }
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

}  // namespace

NewFile::NewFile(const PathText& target, const InputFile& model, DurableFiles* batch)
    : path(target), durable(batch) {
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
    }
    // ".NAME.kestrin-XXXXXX" in the folder of NAME (after the drive of "C:NAME").
    temporary = windows::temporary_stem(path, detail::k_name_kept).append(L"XXXXXX");
    wchar_t* unique = temporary.data() + temporary.size() - 6;
    for (int attempt = 0;; ++attempt) {
        fill_unique(unique);
        const std::wstring called = call_path(temporary);
        // Shared for deletion, so that a second Ctrl-C can remove it while it is open; DELETE to
        // rename it.
        HANDLE file = CreateFileW(called.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_DELETE,
                                  nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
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
}

FileStamp NewFile::commit() {
    const auto file = reinterpret_cast<HANDLE>(handle);
    if (durable != nullptr) {
        // Its data and metadata written out; the device's cache is flushed once for the batch
        // (DurableFiles::flush), or for this file too where the file system is flushed file by
        // file (windows::flush_plan).
        const bool no_sync = !each && flush_buffers_file_ex() != nullptr;
        if (!(no_sync ? flush_without_sync(file) : FlushFileBuffers(file) != 0)) {
            throw_file_error("cannot write output file", path, GetLastError());
        }
    }
    const std::wstring called = call_path(path);
    if (replaces) {
        take_over_metadata(file, called);
    }
    if (!rename_over(file, path)) {
        const DWORD error = GetLastError();
        const DWORD now = GetFileAttributesW(called.c_str());
        if (error == ERROR_ACCESS_DENIED && now != INVALID_FILE_ATTRIBUTES &&
            (now & FILE_ATTRIBUTE_READONLY) != 0) {
            throw std::runtime_error(messages::k_read_only_output);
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
        throw_file_error("cannot write output file", path, GetLastError());
    }
    if (durable != nullptr) {
        durable->add(path, stamp);
    }
    return stamp;
}

namespace {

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
    BY_HANDLE_FILE_INFORMATION info;
    if (!opened.valid() || !GetFileInformationByHandle(opened.get(), &info)) {
        throw std::system_error(error_code_of(GetLastError()),
                                "cannot flush " + shown_utf8(folder));
    }
    const std::uint64_t device = info.dwVolumeSerialNumber;
    std::size_t index = 0;
    while (index < file_systems.size() && file_systems[index].device != device) {
        ++index;
    }
    if (index == file_systems.size()) {
        const VolumeFacts facts = volume_facts(opened.get());
        FileSystem file_system;
        file_system.device = device;
        file_system.folder = folder;
        file_system.each = plan_for(facts) == windows::FlushPlan::each_file_twice;
        file_system.handle = reinterpret_cast<std::intptr_t>(opened.release());
        file_systems.push_back(std::move(file_system));
    }
    last_folder = std::move(folder);
    last_index = index;
    return file_systems[index].each;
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
        // A rewrite within the same second keeps the stamp: the bytes tell.
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(now.size));
        std::size_t got = 0;
        if (!SetFilePointerEx(checked, LARGE_INTEGER{}, nullptr, FILE_BEGIN)) {
            throw_file_error("cannot remove", input, GetLastError());
        }
        while (got < bytes.size()) {
            const auto piece =
                static_cast<DWORD>(std::min<std::size_t>(bytes.size() - got, 1u << 30));
            DWORD part = 0;
            if (!ReadFile(checked, bytes.data() + got, piece, &part, nullptr)) {
                throw_file_error("cannot remove", input, GetLastError());
            }
            if (part == 0) {
                return false;  // shorter than its stamp says: changed meanwhile
            }
            got += part;
        }
        if (content_hash(bytes.data(), bytes.size()) != content) {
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
    for (std::size_t retry = 0;; ++retry) {
        if (delete_through(file)) {
            break;
        }
        const DWORD error = GetLastError();
        const std::optional<std::uint32_t> wait = windows::retry_wait(retry, error);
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
        // Not even "." and "..": an empty root. A path that names no folder adds nothing.
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
            error == ERROR_DIRECTORY) {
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

std::FILE* open_stream(const PathText& path, const char* mode) {
    const std::wstring wide_mode(mode, mode + std::char_traits<char>::length(mode));
    std::FILE* stream = ::_wfopen(call_path(path).c_str(), wide_mode.c_str());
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

bool console_handle(HANDLE handle) {
    DWORD mode = 0;
    return handle != INVALID_HANDLE_VALUE && handle != nullptr && GetConsoleMode(handle, &mode);
}

// The same for the handle of a stream that writes lines: asked of the system once, not for every
// line (the log, standard output and standard error are all there are).
bool console_stream(HANDLE handle) {
    struct Known {
        HANDLE handle = INVALID_HANDLE_VALUE;
        bool console = false;
    };
    static Known known[4];
    static std::size_t next = 0;
    for (const Known& entry : known) {
        if (entry.handle == handle) {
            return entry.console;
        }
    }
    Known& entry = known[next++ % std::size(known)];
    entry.console = console_handle(handle);
    entry.handle = handle;
    return entry.console;
}

// Writes UTF-16 text to a console, all of it. False when the console takes no more.
bool write_console(HANDLE console, std::wstring_view text) {
    while (!text.empty()) {
        const auto piece = static_cast<DWORD>(std::min<std::size_t>(text.size(), 16384));
        DWORD written = 0;
        if (!WriteConsoleW(console, text.data(), piece, &written, nullptr) || written == 0) {
            return false;
        }
        text.remove_prefix(written);
    }
    return true;
}

}  // namespace

bool is_console(std::FILE* stream) { return console_handle(handle_of(stream)); }

bool write_line(std::FILE* stream, const char* data, std::size_t size) {
    const HANDLE handle = handle_of(stream);
    if (!console_stream(handle)) {
        // A file or a pipe gets the bytes themselves; text mode makes the line end CR LF.
        return std::fwrite(data, 1, size, stream) == size;
    }
    // A console shows UTF-16 in any code page: what the stream holds goes first.
    if (std::fflush(stream) != 0) {
        return false;
    }
    std::wstring text = to_wide(std::string_view(data, size), CP_UTF8, 0);
    if (!text.empty() && text.back() == L'\n') {
        text.insert(text.size() - 1, 1, L'\r');
    }
    if (!write_console(handle, text)) {
        errno = EIO;
        return false;
    }
    return true;
}

void end_console() {
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD processes[2];
    const DWORD count = GetConsoleProcessList(processes, 2);
    if (!windows::waits_for_key(count, console_handle(input), console_handle(output))) {
        return;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    write_console(output, to_wide(std::string(messages::k_press_a_key) + "\r\n", CP_UTF8, 0));
    FlushConsoleInputBuffer(input);
    for (;;) {
        INPUT_RECORD record;
        DWORD got = 0;
        if (!ReadConsoleInputW(input, &record, 1, &got) || got == 0) {
            return;
        }
        if (record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown) {
            return;
        }
    }
}

namespace {

volatile LONG noted_signal = 0;
volatile LONG ignoring = 0;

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
    if (ignoring != 0 || InterlockedCompareExchange(&noted_signal, signal, 0) == 0) {
        if (event == CTRL_CLOSE_EVENT) {
            // The system ends the process as soon as this returns: the run ends it first.
            Sleep(INFINITE);
        }
        return TRUE;
    }
    // The second one ends the process at once, with no trace left: the new file in progress
    // goes, and a deletion in progress stays undone with its handle.
    if (new_file_noted != 0) {
        DeleteFileW(new_file_path);
    }
    TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
    return TRUE;
}

}  // namespace

void catch_interruptions() { SetConsoleCtrlHandler(on_console_event, TRUE); }

void ignore_interruptions() { InterlockedExchange(&ignoring, 1); }

int interruption() { return static_cast<int>(noted_signal); }

void end_interrupted(int) { ExitProcess(static_cast<UINT>(STATUS_CONTROL_C_EXIT)); }

}  // namespace kestrin::platform
