// The decisions of the Windows platform that need no system call, checked on every system.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cwchar>
#include <numeric>
#include <string>

#include "platform/windows_decisions.hpp"

namespace kestrin::platform::windows {
namespace {

TEST(WindowsDecisions, ReservedNamesAreTheDevicesInAnyCaseAndWithAnyExtension) {
    struct Case {
        const wchar_t* path;
        bool reserved;
    };
    const Case cases[] = {
        {L"CON", true},
        {L"con.blob", true},
        {L"Nul.tar.gz", true},
        {L"dir\\aux.rtf", true},
        {L"dir/prn.blob", true},
        {L"C:com1.blob", true},
        {L"C:\\in\\LPT9.blob", true},
        {L"con .blob", true},
        {L"CON  ", true},
        {L"con.", true},
        {L"com\u00B9.blob", true},
        {L"LPT\u00B3", true},
        {L"com0.blob", false},
        {L"lpt10.blob", false},
        {L"com.blob", false},
        {L"console.blob", false},
        {L"acon.blob", false},
        {L"con_1.blob", false},
        {L"con\\a.blob", false},  // a folder named con holds ordinary files
        {L".con", false},
        {L"nul\u00B2.blob", false},
        {L"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path, c.path + std::wcslen(c.path)));
        EXPECT_EQ(is_reserved_name(c.path), c.reserved);
    }
}

TEST(WindowsDecisions, TemporaryNameGoesAfterTheFolderOrTheDrive) {
    struct Case {
        const wchar_t* output;
        const wchar_t* stem;
    };
    const Case cases[] = {
        {L"a.rtf", L".a.rtf.kestrin-"},
        {L"C:foo.rtf", L"C:.foo.rtf.kestrin-"},
        {L"c:foo.rtf", L"c:.foo.rtf.kestrin-"},
        {L"C:\\foo.rtf", L"C:\\.foo.rtf.kestrin-"},
        {L"sub\\b.rtf", L"sub\\.b.rtf.kestrin-"},
        {L"sub/b.rtf", L"sub/.b.rtf.kestrin-"},
        {L"C:sub\\b.rtf", L"C:sub\\.b.rtf.kestrin-"},
        {L"\\\\?\\C:\\in\\b.rtf", L"\\\\?\\C:\\in\\.b.rtf.kestrin-"},
        {L"\\\\server\\share\\b.rtf", L"\\\\server\\share\\.b.rtf.kestrin-"},
        {L"1:foo.rtf", L".1:foo.rtf.kestrin-"},  // no drive: not a letter
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.output, c.output + std::wcslen(c.output)));
        EXPECT_EQ(temporary_stem(c.output, 200), c.stem);
    }
    // The name is cut, never the folder.
    EXPECT_EQ(temporary_stem(L"C:abcdef.rtf", 3), L"C:.abc.kestrin-");
    EXPECT_EQ(temporary_stem(L"dir\\abcdef.rtf", 3), L"dir\\.abc.kestrin-");
    // Between characters: a pair of surrogates (U+1F600) stays whole or goes whole.
    EXPECT_EQ(temporary_stem(L"ab\xD83D\xDE00"
                             L"cd.rtf",
                             3),
              L".ab.kestrin-");
    EXPECT_EQ(temporary_stem(L"ab\xD83D\xDE00"
                             L"cd.rtf",
                             4),
              L".ab\xD83D\xDE00.kestrin-");
    EXPECT_EQ(temporary_stem(L"\xD83D\xDE00.rtf", 1), L"..kestrin-");
}

TEST(WindowsDecisions, ListedEntriesJoinWithASeparatorExceptAfterOneOrABareDrive) {
    struct Case {
        const wchar_t* directory;
        bool separator;
    };
    const Case cases[] = {
        {L"in", true},    {L"C:", false},   {L"z:", false},  {L"C:in", true},
        {L"C:\\", false}, {L"in\\", false}, {L"in/", false}, {L"\\\\?\\C:\\in", true},
        {L"1:", true},    {L".", true},     {L"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.directory, c.directory + std::wcslen(c.directory)));
        EXPECT_EQ(joins_with_separator(c.directory), c.separator);
    }
}

TEST(WindowsDecisions, LongFormOfAFullPath) {
    struct Case {
        const wchar_t* full;
        const wchar_t* long_form;
    };
    const Case cases[] = {
        {L"C:\\in\\a.blob", L"\\\\?\\C:\\in\\a.blob"},
        {L"\\\\server\\share\\a.blob", L"\\\\?\\UNC\\server\\share\\a.blob"},
        {L"\\\\?\\C:\\in\\a.blob", L"\\\\?\\C:\\in\\a.blob"},
        {L"\\\\?\\UNC\\server\\share\\a.blob", L"\\\\?\\UNC\\server\\share\\a.blob"},
        {L"\\\\.\\C:\\in\\a.blob", L"\\\\.\\C:\\in\\a.blob"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.full, c.full + std::wcslen(c.full)));
        EXPECT_EQ(long_form_of_full(c.full), c.long_form);
    }
    // Below the folder limit of MAX_PATH a path is used as typed.
    EXPECT_EQ(k_long_path, 260u - 12u);
}

TEST(WindowsDecisions, LoneSurrogatesAreFoundAndShownAsReplacementCharacters) {
    struct Case {
        std::wstring text;
        bool lone;
        std::wstring shown;
    };
    const wchar_t high = static_cast<wchar_t>(0xD83D);
    const wchar_t low = static_cast<wchar_t>(0xDE00);
    const Case cases[] = {
        {L"k\u016F\u0148.blob", false, L"k\u016F\u0148.blob"},
        {std::wstring(L"a") + high + low + L"b", false, std::wstring(L"a") + high + low + L"b"},
        {std::wstring(L"a") + high + L"b", true, L"a\uFFFDb"},
        {std::wstring(L"a") + low + L"b", true, L"a\uFFFDb"},
        {std::wstring(L"a") + high, true, L"a\uFFFD"},
        {std::wstring(1, low) + high, true, L"\uFFFD\uFFFD"},
        {std::wstring(L"x") + high + high + low, true, std::wstring(L"x\uFFFD") + high + low},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(has_lone_surrogate(c.text), c.lone);
        EXPECT_EQ(without_lone_surrogates(c.text), c.shown);
    }
}

TEST(WindowsDecisions, AnIdentityIsTheFileIdWhereItIsKnownElseTheFinalPath) {
    struct Case {
        const char* what;
        IdentityFacts facts;
        Identity identity;
    };
    const Case cases[] = {
        {"NTFS index", {true, 0x5121be, 0, false, true, true}, Identity::file_id},
        {"ReFS, upper half only", {true, 0, 7, false, true, true}, Identity::file_id},
        {"local volume without open by id", {true, 42, 0, false, false, true}, Identity::file_id},
        {"id zero", {true, 0, 0, false, true, true}, Identity::final_path},
        {"no id call", {false, 0, 0, false, true, true}, Identity::final_path},
        {"share that opens by id", {true, 42, 0, true, true, true}, Identity::file_id},
        {"share that makes ids up", {true, 42, 0, true, false, true}, Identity::final_path},
        {"share with id zero", {true, 0, 0, true, true, true}, Identity::final_path},
        {"nothing at all", {false, 0, 0, true, false, false}, Identity::none},
        {"id zero, no final path", {true, 0, 0, false, true, false}, Identity::none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(choose_identity(c.facts), c.identity);
    }
}

TEST(WindowsDecisions, NoVolumeTakesTheDevicesOfPathsOrOfNoIdentity) {
    EXPECT_EQ(device_of_volume(0x5a000000), 0x5a000000u);
    EXPECT_EQ(device_of_volume(0), 0u);
    EXPECT_NE(device_of_volume(k_final_path_device), k_final_path_device);
    EXPECT_NE(device_of_volume(k_final_path_device), k_no_identity_device);
    EXPECT_NE(device_of_volume(k_no_identity_device), k_no_identity_device);
    EXPECT_NE(device_of_volume(k_no_identity_device), k_final_path_device);
}

TEST(WindowsDecisions, FinalPathsHashApart) {
    const wchar_t* paths[] = {
        L"\\Device\\HarddiskVolume2\\in\\a.blob", L"\\Device\\HarddiskVolume2\\in\\b.blob",
        L"\\Device\\HarddiskVolume3\\in\\a.blob", L"\\Device\\HarddiskVolume2\\in\\A.blob",
        L"\\Device\\Mup\\server\\share\\a.blob",  L"",
    };
    for (const wchar_t* a : paths) {
        for (const wchar_t* b : paths) {
            const PathHash first = hash_final_path(a);
            const PathHash second = hash_final_path(b);
            const bool same = first.low == second.low && first.high == second.high;
            EXPECT_EQ(same, std::wstring_view(a) == b);
            EXPECT_NE(first.low, first.high);
        }
    }
}

TEST(WindowsDecisions, CoarseTimesAreWholeSecondsFatFileSystemsAndPathIdentities) {
    struct Case {
        const char* what;
        std::int64_t modified;
        const wchar_t* file_system;
        Identity identity;
        bool coarse;
    };
    const std::int64_t second = 10'000'000;
    const Case cases[] = {
        {"NTFS", 133'000'000 * second + 1234567, L"NTFS", Identity::file_id, false},
        {"NTFS, whole second", 133'000'000 * second, L"NTFS", Identity::file_id, true},
        {"FAT32", 133'000'000 * second + 1234567, L"FAT32", Identity::file_id, true},
        {"FAT", 133'000'000 * second + 1, L"FAT", Identity::file_id, true},
        {"exFAT, 10 ms", 133'000'000 * second + 100'000, L"exFAT", Identity::file_id, true},
        {"share by path", 133'000'000 * second + 7, L"NTFS", Identity::final_path, true},
        {"ReFS", 133'000'000 * second + 7, L"ReFS", Identity::file_id, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(coarse_time(c.modified, c.file_system, c.identity), c.coarse);
    }
}

TEST(WindowsDecisions, AReplacedOutputKeepsHiddenSystemAndNotIndexedAndIsArchived) {
    struct Case {
        std::uint32_t old_attributes;
        std::uint32_t kept;
    };
    const Case cases[] = {
        {0x80, k_attribute_archive},  // FILE_ATTRIBUTE_NORMAL
        {k_attribute_hidden, k_attribute_hidden | k_attribute_archive},
        {k_attribute_hidden | k_attribute_system | k_attribute_archive,
         k_attribute_hidden | k_attribute_system | k_attribute_archive},
        {k_attribute_not_content_indexed, k_attribute_not_content_indexed | k_attribute_archive},
        {0x800 | 0x4000 | 0x100, k_attribute_archive},  // compressed, encrypted, temporary
    };
    for (const Case& c : cases) {
        EXPECT_EQ(replaced_attributes(c.old_attributes), c.kept) << c.old_attributes;
    }
}

// learn.microsoft.com/windows-hardware/drivers/ddi/ntifs/nf-ntifs-ntflushbuffersfileex: the
// flag FLUSH_FLAGS_NO_SYNC is supported on NTFS, FAT and exFAT; ReFS and others get full flushes.
TEST(WindowsDecisions, OnlyJournaledLocalVolumesFlushOnceABatch) {
    struct Case {
        const wchar_t* file_system;
        bool remote;
        bool no_sync_call;
        FlushPlan plan;
    };
    const Case cases[] = {
        {L"NTFS", false, true, FlushPlan::batched},
        {L"ReFS", false, true, FlushPlan::batched_full_flushes},
        {L"ReFS", false, false, FlushPlan::batched_full_flushes},
        {L"ntfs", false, true, FlushPlan::each_file_twice},
        {L"UDF", false, true, FlushPlan::each_file_twice},
        {L"NTFS", false, false, FlushPlan::batched_full_flushes},
        {L"FAT32", false, true, FlushPlan::each_file_twice},
        {L"exFAT", false, true, FlushPlan::each_file_twice},
        {L"FAT", false, false, FlushPlan::each_file_twice},
        {L"NTFS", true, true, FlushPlan::each_file_twice},
        {L"", false, true, FlushPlan::each_file_twice},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file_system, c.file_system + std::wcslen(c.file_system)));
        EXPECT_EQ(flush_plan(c.file_system, c.remote, c.no_sync_call), c.plan);
    }
}

// learn.microsoft.com/windows-hardware/drivers/ddi/ntifs/ns-ntifs-_file_rename_information:
// FILE_RENAME_POSIX_SEMANTICS replaces a file even while others hold it; a system or file system
// that does not know the class or the flag says so, and only then is the rename of old tried.
TEST(WindowsDecisions, OnlyARefusedPosixRenameFallsBackToTheRenameOfOld) {
    const std::pair<std::uint32_t, bool> cases[] = {
        {1, true},                       // ERROR_INVALID_FUNCTION: the file system lacks it
        {50, true},                      // ERROR_NOT_SUPPORTED
        {87, true},                      // ERROR_INVALID_PARAMETER: an unknown flag or class
        {120, true},                     // ERROR_CALL_NOT_IMPLEMENTED
        {124, true},                     // ERROR_INVALID_LEVEL
        {k_error_access_denied, false},  // the rename's own refusals are retried as they are
        {k_error_sharing_violation, false},
        {k_error_lock_violation, false},
        {3, false},    // ERROR_PATH_NOT_FOUND
        {112, false},  // ERROR_DISK_FULL
    };
    for (const auto& [error, refused] : cases) {
        EXPECT_EQ(posix_rename_refused(error), refused) << error;
    }
}

// Volumes are told apart by their GUID paths, which two volumes never share
// (learn.microsoft.com/windows/win32/fileio/naming-a-volume), not by their serials.
TEST(WindowsDecisions, TheVolumeOfAFinalPathIsItsGuidPart) {
    struct Case {
        const wchar_t* final_path;
        std::size_t end;
    };
    const Case cases[] = {
        {L"\\\\?\\Volume{00000000-0000-0000-0000-000000000044}\\in\\a.rtf", 49},
        {L"\\\\?\\Volume{00000000-0000-0000-0000-000000000044}\\", 49},
        {L"\\\\?\\Volume{00000000-0000-0000-0000-000000000044}", 0},
        {L"\\\\?\\Volume{unfinished", 0},
        {L"\\\\?\\C:\\in", 0},
        {L"\\\\?\\UNC\\server\\share\\in", 0},
        {L"", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.final_path, c.final_path + std::wcslen(c.final_path)));
        EXPECT_EQ(volume_part(c.final_path), c.end);
    }
}

TEST(WindowsDecisions, AHeldFileIsWaitedForAboutASecondWithGrowingWaits) {
    std::uint32_t total = 0;
    std::uint32_t last = 0;
    std::size_t retries = 0;
    for (; const std::optional<std::uint32_t> wait = retry_wait(retries, k_error_sharing_violation);
         ++retries) {
        EXPECT_GE(*wait, last);
        last = *wait;
        total += *wait;
    }
    EXPECT_EQ(retries, k_retry_waits_ms.size());
    EXPECT_GE(total, 900u);
    EXPECT_LE(total, 1100u);
    EXPECT_EQ(retry_wait(0, k_error_access_denied), 2u);
    EXPECT_EQ(retry_wait(3, k_error_lock_violation), 16u);
    EXPECT_EQ(retry_wait(1, k_error_delete_pending), 4u);
    const std::uint32_t others[] = {0, 2, 3, 80, 112, 183, 1176};
    for (const std::uint32_t error : others) {
        EXPECT_EQ(retry_wait(0, error), std::nullopt) << error;
    }
}

// The steps of a run, in order: each a refusal of one kind, retried until it passes after
// `passes_after` retries or, where that is none, until no wait is left.
TEST(WindowsDecisions, ARefusalThatLastsTwiceIsNoLongerWaitedFor) {
    struct Step {
        std::uint32_t error;
        std::optional<std::size_t> passes_after;
        std::size_t retries;  // the waits it got
    };
    const std::size_t all = k_retry_waits_ms.size();
    const Step steps[] = {
        {k_error_access_denied, std::nullopt, all},      // lasts: once
        {k_error_sharing_violation, 3, 3},               // another kind, held for a moment
        {k_error_access_denied, std::nullopt, all},      // lasts: twice
        {k_error_access_denied, std::nullopt, 0},        // not waited for any more
        {k_error_access_denied, 1, 0},                   // not even where it would pass
        {k_error_sharing_violation, std::nullopt, all},  // other kinds still are
        {k_error_sharing_violation, 2, 2},               // passes: its count starts again
        {k_error_sharing_violation, std::nullopt, all},
        {k_error_lock_violation, std::nullopt, all},
        {k_error_sharing_violation, std::nullopt, all},  // twice in a row now
        {k_error_sharing_violation, std::nullopt, 0},
        {k_error_delete_pending, 0, 0},
        {2, std::nullopt, 0},  // a missing file is never waited for
    };
    RetryBudget budget;
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        const Step& step = steps[i];
        SCOPED_TRACE(i);
        std::size_t retries = 0;
        for (;; ++retries) {
            if (step.passes_after && retries == *step.passes_after) {
                if (retries > 0) budget.passed(step.error);
                break;
            }
            if (!budget.wait(retries, step.error)) break;
        }
        EXPECT_EQ(retries, step.retries);
    }
}

// Who sees the console is told by its window and the window station: GetConsoleWindow and
// IsWindowVisible (learn.microsoft.com/windows/console/getconsolewindow,
// learn.microsoft.com/windows/win32/api/winuser/nf-winuser-iswindowvisible), IsIconic, and the
// WSF_VISIBLE flag of USEROBJECTFLAGS, which only the interactive window station WinSta0 has.
TEST(WindowsDecisions, OnlyAWindowThatKestrinAloneOpenedAndAPersonSeesWaitsForAKey) {
    struct Case {
        const char* what;
        ConsoleFacts console;
        bool waits;
    };
    const ConsoleFacts explorer{1, true, true, true, true, false, true};
    const auto with = [&](auto change) {
        ConsoleFacts console = explorer;
        change(console);
        return console;
    };
    const Case cases[] = {
        {"Explorer: a double click or a drop; start kestrin.exe", explorer, true},
        {"started from cmd or PowerShell", with([](ConsoleFacts& c) { c.processes = 2; }), false},
        {"from a batch file run by cmd", with([](ConsoleFacts& c) { c.processes = 3; }), false},
        {"input redirected: no key can be read",
         with([](ConsoleFacts& c) { c.input_is_console = false; }), false},
        {"log redirected", with([](ConsoleFacts& c) { c.output_is_console = false; }), false},
        {"no console", ConsoleFacts{}, false},
        {"CREATE_NO_WINDOW: a console without a window",
         with([](ConsoleFacts& c) { c.has_window = c.window_visible = false; }), false},
        {"Start-Process -WindowStyle Hidden, Wine's console on a terminal",
         with([](ConsoleFacts& c) { c.window_visible = false; }), false},
        {"start /min", with([](ConsoleFacts& c) { c.window_minimized = true; }), false},
        {"a scheduled task run whether the user is logged on or not, a service",
         with([](ConsoleFacts& c) { c.interactive_station = false; }), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(waits_for_key(c.console), c.waits);
    }
}

}  // namespace
}  // namespace kestrin::platform::windows
