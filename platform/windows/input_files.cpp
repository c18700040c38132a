// Windows: reading an input and telling one file from another. A file is known by its file
// system's id where that is known, else by its final path (windows::choose_identity); what a
// volume tells is asked once a volume.

#ifndef NOMINMAX
#define NOMINMAX
#endif
// windows.h comes first.
// clang-format off
#include <windows.h>
// clang-format on
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "platform/platform.hpp"
#include "platform/system.hpp"
#include "windows_support.hpp"

namespace kestrin::platform {

namespace fs = std::filesystem;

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

namespace {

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

}  // namespace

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

namespace {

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

PathLook look_at(const PathText& path) {
    // The file it names; what NewFile takes over from it, it reads itself through a handle of
    // its own, just before the new file takes its place.
    PathLook look;
    look.file = find_stamp(path);
    return look;
}

InputFile::InputFile(const PathText& path, bool listed) {
    // Looked at in every case, a listed entry too: the look tells a folder, which is then
    // reported as on every other path, and costs little beside the open and its queries.
    static_cast<void>(listed);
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

}  // namespace kestrin::platform
