#pragma once

// The decisions of the Windows platform that need no system call: which names are devices, where
// a file name begins, when a path takes its long form, what a file's identity is made of, how
// long a held file is waited for, when the console waits for a key. The files of
// platform/windows/ make them through these functions; the tests check them on every system.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrin::platform::windows {

// The system's error numbers that the decisions look at (winerror.h).
inline constexpr std::uint32_t k_error_access_denied = 5;
inline constexpr std::uint32_t k_error_sharing_violation = 32;
inline constexpr std::uint32_t k_error_lock_violation = 33;
inline constexpr std::uint32_t k_error_delete_pending = 303;

// The file attributes that the decisions look at (winnt.h).
inline constexpr std::uint32_t k_attribute_read_only = 0x1;
inline constexpr std::uint32_t k_attribute_hidden = 0x2;
inline constexpr std::uint32_t k_attribute_system = 0x4;
inline constexpr std::uint32_t k_attribute_archive = 0x20;
inline constexpr std::uint32_t k_attribute_not_content_indexed = 0x2000;

inline bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

inline bool is_ascii_letter(wchar_t c) {
    return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z');
}

// Where the file name of a path begins: after its last separator, or after the drive of a
// drive-relative path ("C:foo.blob"), whose name must not be taken for "C:foo.blob".
inline std::size_t name_start(std::wstring_view path) {
    const std::size_t separator = path.find_last_of(L"\\/");
    if (separator != path.npos) {
        return separator + 1;
    }
    return path.size() >= 2 && path[1] == L':' && is_ascii_letter(path[0]) ? 2 : 0;
}

// The name of an output's new file up to its unique part: ".NAME.kestrin-" in the folder of NAME,
// with at most `kept` units of NAME ("C:.foo.rtf.kestrin-" for "C:foo.rtf").
inline std::wstring temporary_stem(std::wstring_view path, std::size_t kept) {
    const std::size_t name = name_start(path);
    // Cut between characters: never after the first half of a surrogate pair.
    if (path.size() - name > kept && kept > 0 && path[name + kept - 1] >= 0xD800 &&
        path[name + kept - 1] <= 0xDBFF) {
        --kept;
    }
    std::wstring stem;
    stem.reserve(path.size() + 16);
    stem.append(path.substr(0, name)).append(1, L'.').append(path.substr(name, kept));
    return stem.append(L".kestrin-");
}

// Whether an entry of a listed folder is joined to the folder's text with a separator: not after
// one, and not after a bare drive ("C:" is the current folder of drive C, "C:name" an entry of
// it, while "C:\name" would be one of the root).
inline bool joins_with_separator(std::wstring_view directory) {
    if (directory.empty() || is_separator(directory.back())) {
        return false;
    }
    return !(directory.size() == 2 && directory[1] == L':' && is_ascii_letter(directory[0]));
}

// Whether a path's file name is one of the DOS devices, which Win32 opens in place of a file
// whatever the folder: CON, PRN, AUX, NUL, COM1-COM9 and LPT1-LPT9 (also with the superscript
// digits ¹ ² ³), in any case, with any extension ("nul.tar.gz" is NUL) and with spaces before it
// ("con .blob" is CON).
inline bool is_reserved_name(std::wstring_view path) {
    std::wstring_view name = path.substr(name_start(path));
    name = name.substr(0, name.find(L'.'));
    while (!name.empty() && name.back() == L' ') {
        name.remove_suffix(1);
    }
    if (name.size() != 3 && name.size() != 4) {
        return false;
    }
    std::array<wchar_t, 4> upper{};
    for (std::size_t i = 0; i < name.size(); ++i) {
        const wchar_t c = name[i];
        upper[i] = c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - L'a' + L'A') : c;
    }
    const std::wstring_view base(upper.data(), 3);
    if (name.size() == 3) {
        return base == L"CON" || base == L"PRN" || base == L"AUX" || base == L"NUL";
    }
    const wchar_t digit = upper[3];
    const bool device_digit = (digit >= L'1' && digit <= L'9') || digit == L'\u00B9' ||
                              digit == L'\u00B2' || digit == L'\u00B3';
    return device_digit && (base == L"COM" || base == L"LPT");
}

// From this length of a full path on, the system's calls get its long form. The old limit,
// MAX_PATH, is 260 units with the terminating null for a file, and 12 fewer for a folder (room
// for an 8.3 name); a path is given as typed below the folder limit, so short paths keep the
// system's usual handling, and in the long form from it, where a process without the long-path
// opt-in of Windows 10 would be refused. The temporary name of an output is 16 units longer than
// the output's path, and each path is measured on its own.
inline constexpr std::size_t k_long_path = 248;

// The long form of a full path (as GetFullPathNameW gives it): "\\?\C:\..." for a drive,
// "\\?\UNC\server\share\..." for a share, and a path already in the device namespace as it is.
inline std::wstring long_form_of_full(std::wstring_view full) {
    if (full.substr(0, 4) == L"\\\\?\\" || full.substr(0, 4) == L"\\\\.\\") {
        return std::wstring(full);
    }
    if (full.substr(0, 2) == L"\\\\") {
        return std::wstring(L"\\\\?\\UNC\\").append(full.substr(2));
    }
    return std::wstring(L"\\\\?\\").append(full);
}

// Whether a UTF-16 text holds half of a surrogate pair without its other half: such a text is
// no Unicode text at all, and has neither a UTF-8 nor an ANSI form.
inline bool has_lone_surrogate(std::wstring_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto unit = static_cast<std::uint32_t>(text[i]);
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() &&
            static_cast<std::uint32_t>(text[i + 1]) >= 0xDC00 &&
            static_cast<std::uint32_t>(text[i + 1]) <= 0xDFFF) {
            ++i;
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            return true;
        }
    }
    return false;
}

// The text with each lone surrogate replaced by U+FFFD, so that it can be shown.
inline std::wstring without_lone_surrogates(std::wstring_view text) {
    std::wstring shown(text);
    for (std::size_t i = 0; i < shown.size(); ++i) {
        const auto unit = static_cast<std::uint32_t>(shown[i]);
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < shown.size() &&
            static_cast<std::uint32_t>(shown[i + 1]) >= 0xDC00 &&
            static_cast<std::uint32_t>(shown[i + 1]) <= 0xDFFF) {
            ++i;
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            shown[i] = L'\uFFFD';
        }
    }
    return shown;
}

// A file's identity. The file system's own id is used where it is known: the 128-bit id of
// FILE_ID_INFO, else the 64-bit index. It is unknown where it is zero (the documented value of a
// file system without ids), where the calls fail, and on a network volume that cannot open a file
// by its id: the ids of such shares are made up by the client and some change from one look to
// the next. Then the file is known by its final path (GetFinalPathNameByHandleW); and where even
// that cannot be had, by nothing, and nothing is deleted on it.
enum class Identity { file_id, final_path, none };

struct IdentityFacts {
    bool id_known = false;  // FILE_ID_INFO or the 64-bit index could be read
    std::uint64_t id_low = 0;
    std::uint64_t id_high = 0;
    bool remote = false;              // the file lies on a network volume
    bool volume_opens_by_id = false;  // the volume has FILE_SUPPORTS_OPEN_BY_FILE_ID
    bool final_path_known = false;
};

inline Identity choose_identity(const IdentityFacts& facts) {
    const bool id_usable = facts.id_known && (facts.id_low != 0 || facts.id_high != 0) &&
                           (!facts.remote || facts.volume_opens_by_id);
    if (id_usable) {
        return Identity::file_id;
    }
    return facts.final_path_known ? Identity::final_path : Identity::none;
}

// The device of a stamp whose identity is its final path: a volume serial of all ones is taken
// for one of all ones less one (device_of_volume), so no real id ever equals a path's.
inline constexpr std::uint64_t k_final_path_device = ~std::uint64_t{0};
// The device of a stamp without an identity; its file is unique to each stamp, so that it is
// neither the same file as another nor unchanged.
inline constexpr std::uint64_t k_no_identity_device = ~std::uint64_t{0} - 1;

inline std::uint64_t device_of_volume(std::uint64_t serial) {
    return serial >= k_no_identity_device ? k_no_identity_device - 1 : serial;
}

// 128 bits of a final path: two 64-bit FNV-1a hashes of its UTF-16 units, one forwards and one
// backwards from another start, so that two paths are taken for one only by a double collision.
struct PathHash {
    std::uint64_t low = 0;
    std::uint64_t high = 0;
};

inline PathHash hash_final_path(std::wstring_view path) {
    constexpr std::uint64_t prime = 0x100000001B3u;
    std::uint64_t forwards = 0xCBF29CE484222325u;
    std::uint64_t backwards = 0x84222325CBF29CE4u;
    for (std::size_t i = 0; i < path.size(); ++i) {
        const auto unit = static_cast<std::uint64_t>(path[i]) & 0xFFFF;
        forwards = (forwards ^ unit) * prime;
        const auto back = static_cast<std::uint64_t>(path[path.size() - 1 - i]) & 0xFFFF;
        backwards = (backwards ^ back) * prime;
    }
    return {forwards, backwards};
}

// Whether a file's time of last change may stay the same across a rewrite of the same size: it
// has no part below the second (FAT keeps two seconds, exFAT and many shares whole seconds), the
// file system is a FAT one, or the file is known by its path only, where a file put in its place
// may carry the old time. A coarse stamp is checked by the content too.
inline bool coarse_time(std::int64_t modified, std::wstring_view file_system, Identity identity) {
    constexpr std::int64_t k_ticks_per_second = 10'000'000;  // FILETIME counts 100 ns
    return modified % k_ticks_per_second == 0 || file_system == L"FAT" || file_system == L"FAT32" ||
           file_system == L"exFAT" || identity != Identity::file_id;
}

// The attributes a replaced output keeps: hidden, system and not-indexed from the file it
// replaces, and archive always, since its content is new to the backup that clears it. A
// read-only output is refused before anything is written.
inline std::uint32_t replaced_attributes(std::uint32_t old_attributes) {
    constexpr std::uint32_t kept =
        k_attribute_hidden | k_attribute_system | k_attribute_not_content_indexed;
    return (old_attributes & kept) | k_attribute_archive;
}

// How the outputs of a batch reach stable storage before their inputs are deleted.
enum class FlushPlan {
    // Each output written out with its metadata but without the device's cache flush
    // (NtFlushBuffersFileEx with FLUSH_FLAGS_NO_SYNC, which its documentation names for NTFS, FAT
    // and exFAT only), and one full flush on the volume at the batch's end: NTFS logs its
    // metadata in order, so the last full flush carries the renames before it.
    batched,
    // A full flush of each output and one at the batch's end: ReFS, which logs its metadata too
    // but is not named for that call, and NTFS where the call is missing (Windows before 8, Wine).
    batched_full_flushes,
    // A full flush of each output before its rename and after it, and one at the end: FAT and
    // exFAT keep no log, and a share's order is its server's; so does any file system not known.
    each_file_twice,
};

inline FlushPlan flush_plan(std::wstring_view file_system, bool remote, bool no_sync_call) {
    if (remote || (file_system != L"NTFS" && file_system != L"ReFS")) {
        return FlushPlan::each_file_twice;
    }
    return no_sync_call && file_system == L"NTFS" ? FlushPlan::batched
                                                  : FlushPlan::batched_full_flushes;
}

// Whether a rename with POSIX semantics failed because the system does not take it (before
// Windows 10 1709, FAT and exFAT, shares, Wine), where the rename of old is tried in its place;
// any other error is the rename's own.
inline bool posix_rename_refused(std::uint32_t error) {
    constexpr std::uint32_t k_error_invalid_function = 1;
    constexpr std::uint32_t k_error_not_supported = 50;
    constexpr std::uint32_t k_error_invalid_parameter = 87;
    constexpr std::uint32_t k_error_call_not_implemented = 120;
    constexpr std::uint32_t k_error_invalid_level = 124;
    return error == k_error_invalid_function || error == k_error_not_supported ||
           error == k_error_invalid_parameter || error == k_error_call_not_implemented ||
           error == k_error_invalid_level;
}

// Where the volume's part of a final path in the GUID form ends, after "\\?\Volume{GUID}\";
// 0 for a path of another form.
inline std::size_t volume_part(std::wstring_view final_path) {
    constexpr std::wstring_view prefix = L"\\\\?\\Volume{";
    if (final_path.substr(0, prefix.size()) != prefix) {
        return 0;
    }
    const std::size_t close = final_path.find(L'}', prefix.size());
    if (close == final_path.npos || close + 1 >= final_path.size() ||
        !is_separator(final_path[close + 1])) {
        return 0;
    }
    return close + 2;
}

// How long a step that another program's open handle blocks is retried (the rename of an output,
// the opening of an input for its deletion): a preview pane, the indexer or a virus scanner
// holds a file just written for a moment. The waits double, about 1 s in all.
inline constexpr std::array<std::uint32_t, 9> k_retry_waits_ms = {2,  4,   8,   16, 32,
                                                                  64, 128, 256, 490};

// The refusals that pass, and so are retried: another program holds the file (a sharing or lock
// violation, access denied to a file a virus scanner holds or whose deletion is pending), or its
// deletion is pending.
inline constexpr std::array<std::uint32_t, 4> k_passing_errors = {
    k_error_access_denied, k_error_sharing_violation, k_error_lock_violation,
    k_error_delete_pending};

// The wait before retry number `retry` (from 0) after `error`, or none: the error is not one of
// a file held open, or the waits are spent.
inline std::optional<std::uint32_t> retry_wait(std::size_t retry, std::uint32_t error) {
    const bool held = std::find(k_passing_errors.begin(), k_passing_errors.end(), error) !=
                      k_passing_errors.end();
    if (!held || retry >= k_retry_waits_ms.size()) {
        return std::nullopt;
    }
    return k_retry_waits_ms[retry];
}

// The retries of a whole run. A refusal of one kind that outlasts all its waits twice in a row is
// taken for one that lasts (no right to delete in a drop-box folder, a read-only share): from
// then on that kind gets no wait, so that a run over many such files costs no second for each.
// A retry that passes shows that refusals of its kind pass again.
class RetryBudget {
public:
    // The wait before retry number `retry` of a step after `error`, or none.
    std::optional<std::uint32_t> wait(std::size_t retry, std::uint32_t error) {
        const std::size_t kind = kind_of(error);
        if (kind == k_passing_errors.size() || lasting[kind] >= k_lasting_after) {
            return std::nullopt;
        }
        const std::optional<std::uint32_t> waited = retry_wait(retry, error);
        if (!waited) {
            ++lasting[kind];
        }
        return waited;
    }
    // A step retried after `error` has passed.
    void passed(std::uint32_t error) {
        const std::size_t kind = kind_of(error);
        if (kind != k_passing_errors.size()) {
            lasting[kind] = 0;
        }
    }

private:
    static constexpr std::uint32_t k_lasting_after = 2;
    static std::size_t kind_of(std::uint32_t error) {
        return static_cast<std::size_t>(
            std::find(k_passing_errors.begin(), k_passing_errors.end(), error) -
            k_passing_errors.begin());
    }
    std::array<std::uint32_t, k_passing_errors.size()> lasting{};
};

// What the end of a run knows of the console it ran in.
struct ConsoleFacts {
    std::uint32_t processes = 0;    // GetConsoleProcessList: 1 where the console is kestrin's alone
    bool input_is_console = false;  // a key can be read from standard input
    bool output_is_console = false;    // the log was shown on standard output
    bool has_window = false;           // GetConsoleWindow gives a window
    bool window_visible = false;       // IsWindowVisible: not hidden
    bool window_minimized = false;     // IsIconic: shown on the taskbar only
    bool interactive_station = false;  // the window station has WSF_VISIBLE
};

// Whether the end of a run waits for a key: only where a person sees a window that kestrin alone
// opened, which would close with the run (Explorer's double click or a drop on kestrin.exe, and
// `start kestrin.exe`), and where a key can be read from it and the log was shown on it. Never in
// a console without a window (CREATE_NO_WINDOW: services, .NET's CreateNoWindow, Python's
// subprocess flag), with a hidden or minimized one (`Start-Process -WindowStyle Hidden`,
// `start /min`), in a window station no user sees (a scheduled task run whether the user is
// logged on or not, a service), nor in a console shared with a shell or a script.
inline bool waits_for_key(const ConsoleFacts& console) {
    return console.processes == 1 && console.input_is_console && console.output_is_console &&
           console.has_window && console.window_visible && !console.window_minimized &&
           console.interactive_station;
}

}  // namespace kestrin::platform::windows
