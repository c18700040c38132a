// kestrin.exe, the Windows build, run under Wine: line ends, separators and code pages as a
// Windows user sees them.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "support/cfb_writer.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace kestrin::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Czech (1250) and Western (1252) ANSI code pages, as Wine takes them from the locale.
constexpr char k_czech[] = "cs_CZ.UTF-8";
constexpr char k_western[] = "en_US.UTF-8";

RunResult run_exe(const std::vector<std::string>& args, const fs::path& cwd,
                  const char* locale = k_czech) {
    const std::string environment = std::string("WINEDEBUG=-all WINEPREFIX=") +
                                    shell_quote(KESTRIN_WINE_PREFIX) + " LC_ALL=" + locale +
                                    " TZ=UTC";
    return run_program("/usr/lib/wine/wine64 " + shell_quote(KESTRIN_WINDOWS_EXE), args, cwd,
                       environment);
}

// Lines of a CRLF text; every line must end with CR LF.
std::vector<std::string> crlf_lines(const std::string& text) {
    std::vector<std::string> lines;
    for (std::size_t from = 0; from < text.size();) {
        const std::size_t end = text.find("\r\n", from);
        EXPECT_NE(end, text.npos) << "a line without CR LF: " << text.substr(from);
        if (end == text.npos) break;
        EXPECT_EQ(text.substr(from, end - from).find('\n'), std::string::npos);
        lines.push_back(text.substr(from, end - from));
        from = end + 2;
    }
    return lines;
}

// The lines between the banners.
std::vector<std::string> conversion_lines(const std::string& log) {
    std::vector<std::string> lines = crlf_lines(log);
    EXPECT_GE(lines.size(), 2u);
    if (lines.size() < 2) return {};
    EXPECT_THAT(lines.front(),
                MatchesRegex("=== Za\xC4\x8D\xC3\xA1tek [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8} ==="));
    EXPECT_THAT(lines.back(), MatchesRegex("=== Konec [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8} ==="));
    return {lines.begin() + 1, lines.end() - 1};
}

std::vector<std::string> wine_environment(const char* locale = k_czech) {
    return {"WINEDEBUG=-all", std::string("WINEPREFIX=") + KESTRIN_WINE_PREFIX, "TZ=UTC",
            std::string("LC_ALL=") + locale};
}

// kestrin.exe started under Wine without waiting for it.
std::unique_ptr<Started> start_exe(const std::vector<std::string>& args, const fs::path& cwd) {
    std::vector<std::string> words = wine_environment();
    words.push_back("/usr/lib/wine/wine64");
    words.push_back(KESTRIN_WINDOWS_EXE);
    words.insert(words.end(), args.begin(), args.end());
    return std::make_unique<Started>("/usr/bin/env", words, cwd, cwd.string() + ".out",
                                     cwd.string() + ".err");
}

// The Windows form of a path of this system, as Wine maps it: its root is drive Z.
std::string windows_path(const fs::path& path) {
    std::string text = "Z:" + path.string();
    std::replace(text.begin(), text.end(), '/', '\\');
    return text;
}

// A small Windows program for what Wine has no tool for: holding a file open, as a preview pane
// or a virus scanner does, and starting a program with a lone UTF-16 surrogate in its command
// line. Built once, with the cross compiler that builds kestrin.exe.
constexpr char k_helper_source[] = R"c(#include <windows.h>
#include <wchar.h>
/* helper hold FILE SHARE: opens FILE shared for SHARE (letters r, w, d), makes FILE.held and
   holds FILE until FILE.release exists. helper run COMMAND: runs COMMAND, in which <D800>
   stands for a lone surrogate, and ends with its status. helper start HOW COMMAND: runs COMMAND
   in a console without a window (HOW nowindow) or with a hidden one (hidden), and ends with its
   status, or with 259 when it has not ended a minute after it began. */
int wmain(int argc, wchar_t** argv) {
    if (argc == 4 && wcscmp(argv[1], L"start") == 0) {
        STARTUPINFOW start = {sizeof start};
        DWORD flags = CREATE_NO_WINDOW;
        if (wcscmp(argv[2], L"hidden") == 0) {
            flags = CREATE_NEW_CONSOLE;
            start.dwFlags = STARTF_USESHOWWINDOW;
            start.wShowWindow = SW_HIDE;
        }
        PROCESS_INFORMATION process;
        if (!CreateProcessW(NULL, argv[3], NULL, NULL, FALSE, flags, NULL, NULL, &start, &process))
            return 2;
        DWORD status = STILL_ACTIVE;
        if (WaitForSingleObject(process.hProcess, 60000) != WAIT_OBJECT_0)
            TerminateProcess(process.hProcess, STILL_ACTIVE);
        else
            GetExitCodeProcess(process.hProcess, &status);
        return (int)status;
    }
    if (argc == 4 && wcscmp(argv[1], L"hold") == 0) {
        DWORD share = 0;
        for (const wchar_t* c = argv[3]; *c; ++c) {
            share |= *c == L'r' ? FILE_SHARE_READ : *c == L'w' ? FILE_SHARE_WRITE
                   : *c == L'd' ? FILE_SHARE_DELETE : 0;
        }
        HANDLE held = CreateFileW(argv[2], GENERIC_READ, share, NULL, OPEN_EXISTING, 0, NULL);
        if (held == INVALID_HANDLE_VALUE) return 2;
        static wchar_t marker[32768];
        swprintf(marker, 32768, L"%ls.held", argv[2]);
        CloseHandle(CreateFileW(marker, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL));
        swprintf(marker, 32768, L"%ls.release", argv[2]);
        while (GetFileAttributesW(marker) == INVALID_FILE_ATTRIBUTES) Sleep(5);
        CloseHandle(held);
        return 0;
    }
    if (argc == 3 && wcscmp(argv[1], L"run") == 0) {
        wchar_t* mark;
        while ((mark = wcsstr(argv[2], L"<D800>")) != NULL) {
            *mark = (wchar_t)0xD800;
            memmove(mark + 1, mark + 6, (wcslen(mark + 6) + 1) * sizeof(wchar_t));
        }
        STARTUPINFOW start = {sizeof start};
        PROCESS_INFORMATION process;
        if (!CreateProcessW(NULL, argv[2], NULL, NULL, TRUE, 0, NULL, NULL, &start, &process))
            return 2;
        WaitForSingleObject(process.hProcess, INFINITE);
        DWORD status = 2;
        GetExitCodeProcess(process.hProcess, &status);
        return (int)status;
    }
    return 2;
}
)c";

const fs::path& helper_exe() {
    static const TempDir dir;
    static const fs::path exe = [] {
        write_file(dir.path() / "helper.c", k_helper_source);
        const RunResult built = run_program("x86_64-w64-mingw32-gcc -municode -O1 -o helper.exe",
                                            {"helper.c"}, dir.path(), "");
        EXPECT_EQ(built.status, 0) << built.err;
        return dir.path() / "helper.exe";
    }();
    return exe;
}

// A file of `cwd` held open by another Windows program, sharing only what `share` names, until
// release() or the end of the object.
class Holder {
public:
    Holder(const fs::path& cwd, const std::string& name, const std::string& share)
        : file(cwd / name) {
        std::vector<std::string> words = wine_environment();
        words.insert(words.end(),
                     {"/usr/lib/wine/wine64", helper_exe().string(), "hold", name, share});
        holder = std::make_unique<Started>("/usr/bin/env", words, cwd, cwd.string() + ".hold.out",
                                           cwd.string() + ".hold.err");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!fs::exists(file.string() + ".held") && holder->running() &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_TRUE(fs::exists(file.string() + ".held")) << "the holder did not open " << name;
    }
    ~Holder() { release(); }
    void release() {
        if (!released) {
            write_file(file.string() + ".release", "");
            holder->wait();
            fs::remove(file.string() + ".held");
            fs::remove(file.string() + ".release");
            released = true;
        }
    }

private:
    fs::path file;
    std::unique_ptr<Started> holder;
    bool released = false;
};

// Waits until `ready` holds, a minute at most; false when it never did.
template <typename Ready>
bool wait_for(Ready ready) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The attribute letters that Wine's attrib shows for a file (A, H, R, S).
std::string attributes(const fs::path& cwd, const std::string& name) {
    const RunResult shown =
        run_program("/usr/lib/wine/wine64 attrib", {name}, cwd,
                    "WINEDEBUG=-all WINEPREFIX=" + shell_quote(KESTRIN_WINE_PREFIX));
    std::string letters;
    for (const char c : shown.out.substr(0, shown.out.find(':') - 1)) {
        if (c != ' ') letters += c;
    }
    return letters;
}

TEST(Windows, CommandLineAnswersWithCrLf) {
    const TempDir dir;
    const RunResult version = run_exe({"--version", "-p", "log.txt"}, dir.path());
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "kestrin verze " KESTRIN_VERSION "\r\n");
    EXPECT_FALSE(fs::exists(dir.path() / "log.txt"));

    const RunResult unknown = run_exe({"-x"}, dir.path());
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.err, "Unknown argument: -x\r\n");
    EXPECT_EQ(unknown.out, "");

    const RunResult twice = run_exe({"-p", "a", "--protocol", "b"}, dir.path());
    EXPECT_EQ(twice.status, 1);
    EXPECT_EQ(twice.err, "Duplicate argument --protocol\r\n");

    const RunResult help = run_exe({"-h"}, dir.path());
    EXPECT_EQ(help.status, 0);
    EXPECT_THAT(help.out, HasSubstr("Positional arguments:\r\n"));
    EXPECT_THAT(help.out, HasSubstr("Optional arguments:\r\n"));

    const RunResult banners = run_exe({}, dir.path());
    EXPECT_EQ(banners.status, 0);
    EXPECT_THAT(conversion_lines(banners.out), ::testing::IsEmpty());
}

TEST(Windows, ConvertsWithBackslashesInSuccessLines) {
    const TempDir dir;
    const Bytes mini = rtf_bytes(900, 1);
    const Bytes regular = other_bytes(9000, 2);
    fs::create_directory(dir.path() / "sub");
    CfbWriter::with_stream("Contents", mini).write(dir.path() / "a.blob");
    CfbWriter::with_stream("Contents", regular).write(dir.path() / "sub/b.blob");
    std::ofstream(dir.path() / "sub/bad.blob") << "not a compound file";
    const RunResult run =
        run_exe({"-p", "log.txt", "a.blob", "sub/b.blob", "sub/bad.blob"}, dir.path());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_THAT(
        conversion_lines(read_binary(dir.path() / "log.txt")),
        ElementsAre("a.blob -> a.rtf", "sub\\b.blob -> sub\\b.rtf",
                    "sub/bad.blob: chybny format souboru: kontrola hlavi\xC4\x8Dky selhala"));
    EXPECT_EQ(read_binary(dir.path() / "a.rtf"), text_of(mini));
    EXPECT_EQ(read_binary(dir.path() / "sub/b.rtf"), text_of(regular));
}

TEST(Windows, DirectoryJoinsWithThePreferredSeparatorUnlessOneIsGiven) {
    const TempDir dir;
    fs::create_directory(dir.path() / "in");
    std::ofstream(dir.path() / "in/bad.blob") << "not a compound file";
    const std::pair<const char*, const char*> cases[] = {
        {"in", "in\\bad.blob"}, {"in/", "in/bad.blob"}, {"in\\", "in\\bad.blob"}};
    for (const auto& [option, listed] : cases) {
        SCOPED_TRACE(option);
        const RunResult run = run_exe({"-d", option}, dir.path());
        EXPECT_THAT(conversion_lines(run.out),
                    ElementsAre(std::string(listed) +
                                ": chybny format souboru: kontrola hlavi\xC4\x8Dky selhala"));
    }
}

// A --directory that names no folder adds nothing, whatever error its listing meets: Wine
// answers ERROR_INVALID_NAME for a file, NTFS ERROR_DIRECTORY.
TEST(Windows, ADirectoryThatIsNoFolderIsSkippedSilently) {
    const TempDir dir;
    CfbWriter::with_stream("Contents", rtf_bytes(300)).write(dir.path() / "a.blob");
    for (const char* option : {"a.blob", "missing", "missing\\in", "a.blob\\in"}) {
        SCOPED_TRACE(option);
        const RunResult run = run_exe({"-d", option}, dir.path());
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, "");
        EXPECT_THAT(conversion_lines(run.out), ::testing::IsEmpty());
    }
    EXPECT_TRUE(fs::exists(dir.path() / "a.blob"));
    EXPECT_FALSE(fs::exists(dir.path() / "a.rtf"));
}

TEST(Windows, ListsAFolderPastTheOldPathLimit) {
    const TempDir dir;
    std::string folder = "in";
    while (folder.size() <= 300) folder += "/" + std::string(60, 'd');
    fs::create_directories(dir.path() / folder);
    const Bytes mini = rtf_bytes(700);
    CfbWriter::with_stream("Contents", mini).write(dir.path() / folder / "a.blob");
    std::string windows_folder = folder;
    std::replace(windows_folder.begin(), windows_folder.end(), '/', '\\');
    const RunResult run = run_exe({"-d", folder}, dir.path());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_THAT(conversion_lines(run.out),
                ElementsAre(windows_folder + "\\a.blob -> " + windows_folder + "\\a.rtf"));
    EXPECT_EQ(read_binary(dir.path() / folder / "a.rtf"), text_of(mini));
}

TEST(Windows, SavesOverAnEarlierOutputWholeAndLeavesNothingElse) {
    const TempDir dir;
    const Bytes stream = rtf_bytes(5000);
    CfbWriter::with_stream("Contents", stream).write(dir.path() / "a.blob");
    write_file(dir.path() / "a.rtf", std::string(20000, 'x'));
    const RunResult run = run_exe({"-r", "a.blob"}, dir.path());
    EXPECT_THAT(conversion_lines(run.out), ElementsAre("a.blob -> a.rtf"));
    EXPECT_EQ(read_binary(dir.path() / "a.rtf"), text_of(stream));
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        names.push_back(entry.path().filename().string());
    }
    EXPECT_THAT(names, ElementsAre("a.rtf"));
}

// Wine turns SIGINT into the console's Ctrl-C event.
TEST(Windows, CtrlCStopsTheRunWithTheCtrlCStatus) {
    const TempDir dir;
    CfbWriter::with_stream("Contents", rtf_bytes(300)).write(dir.path() / "first.blob");
    CfbWriter::with_stream("Contents", rtf_bytes(std::size_t{150} << 20))
        .write(dir.path() / "big.blob");
    CfbWriter::with_stream("Contents", rtf_bytes(300)).write(dir.path() / "last.blob");
    Started run("/usr/bin/env",
                {"WINEDEBUG=-all", std::string("WINEPREFIX=") + KESTRIN_WINE_PREFIX, "TZ=UTC",
                 std::string("LC_ALL=") + k_czech, "/usr/lib/wine/wine64", KESTRIN_WINDOWS_EXE,
                 "-r", "-p", "log.txt", "first.blob", "big.blob", "last.blob"},
                dir.path(), dir.path().string() + ".out", dir.path().string() + ".err");
    // Once the first input is converted, the large one is under way.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(dir.path() / "first.rtf") && run.running() &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    run.signal(SIGINT);
    const int status = run.wait();
    // STATUS_CONTROL_C_EXIT, 0xC000013A, of which a POSIX status keeps the low byte.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0x3A) << status;
    const std::vector<std::string> lines = crlf_lines(read_binary(dir.path() / "log.txt"));
    ASSERT_GE(lines.size(), 2u);
    EXPECT_THAT(lines[0], ::testing::StartsWith("=== Za\xC4\x8D\xC3\xA1tek "));
    EXPECT_EQ(lines[1], "first.blob -> first.rtf");  // its deletion was due, and is done
    EXPECT_FALSE(fs::exists(dir.path() / "first.blob"));
    EXPECT_THAT(lines.back(), ::testing::Not(::testing::StartsWith("=== Konec")));
    EXPECT_TRUE(fs::exists(dir.path() / "last.blob"));  // never started
    EXPECT_FALSE(fs::exists(dir.path() / "last.rtf"));
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        EXPECT_EQ(entry.path().filename().string().find(".kestrin-"), std::string::npos);
    }
}

TEST(Windows, RemoveDeletesAReadOnlyInput) {
    const TempDir dir;
    CfbWriter::with_stream("Contents", rtf_bytes(500)).write(dir.path() / "ro.blob");
    ::chmod((dir.path() / "ro.blob").c_str(), 0444);  // read-only to Windows
    const RunResult run = run_exe({"-r", "ro.blob"}, dir.path());
    EXPECT_THAT(conversion_lines(run.out), ElementsAre("ro.blob -> ro.rtf"));
    EXPECT_FALSE(fs::exists(dir.path() / "ro.blob"));
    EXPECT_EQ(read_binary(dir.path() / "ro.rtf"), text_of(rtf_bytes(500)));
}

TEST(Windows, PathsGoToTheLogInTheAnsiCodePage) {
    const TempDir dir;
    const CfbWriter blob = CfbWriter::with_stream("Contents", rtf_bytes(300));
    blob.write(dir.path() / "k\xC5\xAF\xC5\x88.blob");  // kůň: in 1250, not in 1252
    blob.write(dir.path() / "caf\xC3\xA9.blob");        // café: in both
    {
        const RunResult run =
            run_exe({"k\xC5\xAF\xC5\x88.blob", "caf\xC3\xA9.blob"}, dir.path(), k_czech);
        EXPECT_THAT(conversion_lines(run.out),
                    ElementsAre("k\xF9\xF2.blob -> k\xF9\xF2.rtf", "caf\xE9.blob -> caf\xE9.rtf"));
        EXPECT_TRUE(fs::exists(dir.path() / "k\xC5\xAF\xC5\x88.rtf"));
        fs::remove(dir.path() / "k\xC5\xAF\xC5\x88.rtf");
    }
    {
        // A name the code page cannot hold is refused before anything is written or deleted,
        // shown in UTF-8, and the run goes on.
        const RunResult run =
            run_exe({"-r", "k\xC5\xAF\xC5\x88.blob", "caf\xC3\xA9.blob"}, dir.path(), k_western);
        EXPECT_EQ(run.status, 0);
        const std::vector<std::string> lines = conversion_lines(run.out);
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_THAT(lines[0],
                    ::testing::StartsWith("k\xC5\xAF\xC5\x88.blob: cannot convert the path"));
        EXPECT_EQ(lines[1], "caf\xE9.blob -> caf\xE9.rtf");
        EXPECT_TRUE(fs::exists(dir.path() / "k\xC5\xAF\xC5\x88.blob"));
        EXPECT_FALSE(fs::exists(dir.path() / "k\xC5\xAF\xC5\x88.rtf"));
        EXPECT_FALSE(fs::exists(dir.path() / "caf\xC3\xA9.blob"));
    }
}

// The new file of an output is hidden until it takes the output's name; then it has the
// attributes of the output it replaces, or none but archive.
TEST(Windows, AnOutputIsHiddenOnlyWhereTheOneItReplacesWas) {
    struct Case {
        const char* what;
        const char* earlier_attributes;  // for attrib; nullptr: no earlier output
        const char* shown;
    };
    const Case cases[] = {{"a new output", nullptr, "A"},
                          {"an output that was hidden", "+h", "AH"},
                          {"an output that was not", "-a", "A"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const TempDir dir;
        CfbWriter::with_stream("Contents", rtf_bytes(500)).write(dir.path() / "a.blob");
        if (c.earlier_attributes != nullptr) {
            write_file(dir.path() / "a.rtf", "earlier");
            run_program("/usr/lib/wine/wine64 attrib " + std::string(c.earlier_attributes),
                        {"a.rtf"}, dir.path(),
                        "WINEDEBUG=-all WINEPREFIX=" + shell_quote(KESTRIN_WINE_PREFIX));
        }
        const RunResult run = run_exe({"a.blob"}, dir.path());
        EXPECT_THAT(conversion_lines(run.out), ElementsAre("a.blob -> a.rtf"));
        EXPECT_EQ(read_binary(dir.path() / "a.rtf"), text_of(rtf_bytes(500)));
        EXPECT_EQ(attributes(dir.path(), "a.rtf"), c.shown);
    }
}

TEST(Windows, AReadOnlyOutputIsRefusedAndItsInputKept) {
    const TempDir dir;
    CfbWriter::with_stream("Contents", rtf_bytes(500)).write(dir.path() / "a.blob");
    write_file(dir.path() / "a.rtf", "earlier");
    ::chmod((dir.path() / "a.rtf").c_str(), 0444);  // read-only to Windows
    const RunResult run = run_exe({"-r", "a.blob"}, dir.path());
    EXPECT_THAT(conversion_lines(run.out), ElementsAre("a.blob: vystupni soubor je jen pro cteni"));
    EXPECT_EQ(read_binary(dir.path() / "a.rtf"), "earlier");
    EXPECT_TRUE(fs::exists(dir.path() / "a.blob"));
    EXPECT_THAT(new_files(dir.path()), ::testing::IsEmpty());
}

// "Z:a.blob" is a.blob in the current folder of drive Z, which Wine gives this system's root.
TEST(Windows, DriveRelativeInputsKeepTheirDrive) {
    const TempDir dir;
    CfbWriter::with_stream("Contents", rtf_bytes(400, 1)).write(dir.path() / "a.blob");
    write_file(dir.path() / "a.rtf", "earlier");
    // The new file waits beside the output while another program holds it: its name is seen.
    Holder holder(dir.path(), "a.rtf", "r");
    const std::unique_ptr<Started> run = start_exe({"-r", "-p", "log.txt", "Z:a.blob"}, dir.path());
    ASSERT_TRUE(wait_for([&] { return !new_files(dir.path()).empty() || !run->running(); }));
    EXPECT_THAT(new_files(dir.path()),
                ElementsAre(MatchesRegex("\\.a\\.rtf\\.kestrin-[A-Za-z0-9]{6}")));
    holder.release();
    run->wait();
    EXPECT_THAT(conversion_lines(read_binary(dir.path() / "log.txt")),
                ElementsAre("Z:a.blob -> Z:a.rtf"));
    EXPECT_EQ(read_binary(dir.path() / "a.rtf"), text_of(rtf_bytes(400, 1)));
    EXPECT_FALSE(fs::exists(dir.path() / "a.blob"));
    EXPECT_THAT(new_files(dir.path()), ::testing::IsEmpty());
}

// "-d Z:" lists the current folder of drive Z, and its entries are "Z:name", not "Z:\name".
TEST(Windows, TheCurrentFolderOfADriveIsListedWithItsDrive) {
    const TempDir dir;
    CfbWriter::with_stream("Contents", rtf_bytes(400, 2)).write(dir.path() / "b.blob");
    const RunResult run = run_exe({"-p", "log.txt", "-d", "Z:"}, dir.path());
    EXPECT_EQ(run.err, "");
    EXPECT_THAT(conversion_lines(read_binary(dir.path() / "log.txt")),
                ElementsAre("Z:b.blob -> Z:b.rtf"));
    EXPECT_EQ(read_binary(dir.path() / "b.rtf"), text_of(rtf_bytes(400, 2)));
}

// Wine keeps no limit of 260 characters: this shows the long form at work, the threshold's table
// test (WindowsDecisions) when it is taken.
TEST(Windows, InputsPastTheOldPathLimitAreConvertedAndDeleted) {
    const TempDir dir;
    std::string folder = "in";
    while (folder.size() <= 300) folder += "/" + std::string(60, 'd');
    fs::create_directories(dir.path() / folder);
    const Bytes listed = rtf_bytes(700, 3);
    const Bytes named = other_bytes(9000, 4);
    CfbWriter::with_stream("Contents", listed).write(dir.path() / folder / "a.blob");
    CfbWriter::with_stream("Contents", named).write(dir.path() / folder / "b.dat");
    std::string windows_folder = folder;
    std::replace(windows_folder.begin(), windows_folder.end(), '/', '\\');
    const RunResult run =
        run_exe({"-r", "-p", "log.txt", "-d", folder, folder + "/b.dat"}, dir.path());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_THAT(conversion_lines(read_binary(dir.path() / "log.txt")),
                ElementsAre(windows_folder + "\\b.dat -> " + windows_folder + "\\b.rtf",
                            windows_folder + "\\a.blob -> " + windows_folder + "\\a.rtf"));
    EXPECT_EQ(read_binary(dir.path() / folder / "a.rtf"), text_of(listed));
    EXPECT_EQ(read_binary(dir.path() / folder / "b.rtf"), text_of(named));
    EXPECT_FALSE(fs::exists(dir.path() / folder / "a.blob"));
    EXPECT_FALSE(fs::exists(dir.path() / folder / "b.dat"));
    EXPECT_THAT(new_files(dir.path() / folder), ::testing::IsEmpty());
}

TEST(Windows, DeviceNamesGetALineOfTheirOwnAndNothingIsOpened) {
    const TempDir dir;
    fs::create_directory(dir.path() / "in");
    const CfbWriter blob = CfbWriter::with_stream("Contents", rtf_bytes(300));
    for (const char* name : {"con.blob", "Nul.x.blob", "lpt1 .blob", "ok.blob"}) {
        blob.write(dir.path() / "in" / name);
    }
    blob.write(dir.path() / "aux.blob");
    const RunResult run = run_exe({"-r", "-p", "log.txt", "-d", "in", "aux.blob"}, dir.path());
    std::vector<std::string> lines = conversion_lines(read_binary(dir.path() / "log.txt"));
    std::sort(lines.begin(), lines.end());
    EXPECT_THAT(lines, ElementsAre("aux.blob: nazev souboru je vyhrazen pro zarizeni",
                                   "in\\Nul.x.blob: nazev souboru je vyhrazen pro zarizeni",
                                   "in\\con.blob: nazev souboru je vyhrazen pro zarizeni",
                                   "in\\lpt1 .blob: nazev souboru je vyhrazen pro zarizeni",
                                   "in\\ok.blob -> in\\ok.rtf"));
    for (const char* name : {"con.blob", "Nul.x.blob", "lpt1 .blob"}) {
        EXPECT_TRUE(fs::exists(dir.path() / "in" / name)) << name;
    }
    EXPECT_TRUE(fs::exists(dir.path() / "aux.blob"));
    EXPECT_FALSE(fs::exists(dir.path() / "in/ok.blob"));
}

TEST(Windows, ALoneSurrogateInAnArgumentIsNamedAsSuch) {
    const TempDir dir;
    const RunResult run = run_program(
        "WINEDEBUG=-all WINEPREFIX=" + shell_quote(KESTRIN_WINE_PREFIX) + " LC_ALL=" + k_czech +
            " /usr/lib/wine/wine64 " + shell_quote(helper_exe().string()) + " run",
        {windows_path(KESTRIN_WINDOWS_EXE) + " -p log.txt k<D800>.blob"}, dir.path(), "");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "nazev obsahuje neuplny znak UTF-16: k\xEF\xBF\xBD.blob\r\n");
    EXPECT_FALSE(fs::exists(dir.path() / "log.txt"));
}

// Another program holds the output (its rename is refused) or the input (it cannot be opened
// for its deletion) for a while after kestrin has come to it, or for good.
TEST(Windows, AHeldFileIsWaitedForAboutASecond) {
    struct Case {
        const char* what;
        const char* held;
        const char* share;  // what the holder shares: r as viewers, rd as a preview pane
        bool let_go;
        const char* line;
        bool input_kept;
        const char* output;
    };
    const Case cases[] = {
        {"output, let go", "a.rtf", "r", true, "a.blob -> a.rtf", false, "new"},
        {"output, held", "a.rtf", "r", false, "a.blob: vystupni soubor je otevren v jinem programu",
         true, "earlier"},
        // Windows 10 replaces it (POSIX semantics); Wine refuses them, and the rename of old
        // cannot replace a file that is open.
        {"output, held with delete sharing, Wine", "a.rtf", "rd", false,
         "a.blob: filesystem error: cannot replace output file: Permission denied [a.rtf]", true,
         "earlier"},
        {"input, let go", "a.blob", "r", true, "a.blob -> a.rtf", false, "new"},
        {"input, held", "a.blob", "r", false,
         "a.blob: filesystem error: cannot remove: Device or resource busy [a.blob]", true, "new"},
    };
    const Bytes stream = rtf_bytes(600, 5);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const TempDir dir;
        CfbWriter::with_stream("Contents", stream).write(dir.path() / "a.blob");
        write_file(dir.path() / "a.rtf", "earlier");
        Holder holder(dir.path(), c.held, c.share);
        const std::unique_ptr<Started> run =
            start_exe({"-r", "-p", "log.txt", "a.blob"}, dir.path());
        if (c.let_go) {
            // Let go once kestrin has come to the held file and been refused at least once.
            const bool output_held = std::string(c.held) == "a.rtf";
            ASSERT_TRUE(wait_for([&] {
                return !run->running() ||
                       (output_held ? !new_files(dir.path()).empty()
                                    : read_binary(dir.path() / "a.rtf") == text_of(stream));
            }));
            std::this_thread::sleep_for(std::chrono::milliseconds(output_held ? 100 : 300));
            holder.release();
        }
        run->wait();
        holder.release();
        EXPECT_THAT(conversion_lines(read_binary(dir.path() / "log.txt")), ElementsAre(c.line));
        EXPECT_EQ(fs::exists(dir.path() / "a.blob"), c.input_kept);
        EXPECT_EQ(read_binary(dir.path() / "a.rtf"),
                  std::string(c.output) == "new" ? text_of(stream) : c.output);
        EXPECT_THAT(new_files(dir.path()), ::testing::IsEmpty());
    }
}

// Two drives of the prefix, M: and N:, on two folders whose volumes have one serial (Wine takes
// a drive's serial from the file .windows-serial at its root), as cloned disks and copied VHDs
// have: until the end of the object.
class TwinDrives {
public:
    explicit TwinDrives(const fs::path& root) {
        for (const char* name : {"m", "n"}) {
            fs::create_directory(root / name);
            write_file(root / name / ".windows-serial", "1234abcd\n");
            const fs::path link = drive(name);
            fs::remove(link);
            fs::create_directory_symlink(root / name, link);
        }
    }
    ~TwinDrives() {
        fs::remove(drive("m"));
        fs::remove(drive("n"));
    }

private:
    static fs::path drive(const char* name) {
        return fs::path(KESTRIN_WINE_PREFIX) / "dosdevices" / (std::string(name) + ":");
    }
};

// Each volume of a batch gets its own flush, also where two share a serial: Wine's trace of the
// file calls shows the flush file made on each.
TEST(Windows, TwoVolumesWithOneSerialAreFlushedEach) {
    const TempDir dir;
    const TwinDrives drives(dir.path());
    CfbWriter::with_stream("Contents", rtf_bytes(400, 1)).write(dir.path() / "m/a.blob");
    CfbWriter::with_stream("Contents", rtf_bytes(400, 2)).write(dir.path() / "n/b.blob");
    const RunResult run = run_program(
        "WINEDEBUG=trace+file WINEPREFIX=" + shell_quote(KESTRIN_WINE_PREFIX) +
            " LC_ALL=" + k_czech + " /usr/lib/wine/wine64 " + shell_quote(KESTRIN_WINDOWS_EXE),
        {"-r", "-p", "log.txt", "M:\\a.blob", "N:\\b.blob"}, dir.path(), "");
    EXPECT_EQ(run.status, 0);
    EXPECT_THAT(conversion_lines(read_binary(dir.path() / "log.txt")),
                ElementsAre("M:\\a.blob -> M:\\a.rtf", "N:\\b.blob -> N:\\b.rtf"));
    EXPECT_FALSE(fs::exists(dir.path() / "m/a.blob"));
    EXPECT_FALSE(fs::exists(dir.path() / "n/b.blob"));
    // The drives that got a flush file, in the order of the calls.
    std::vector<std::string> flushed;
    std::istringstream lines(run.err);
    const std::regex flush_file(
        "^[0-9a-f]+:trace:file:CreateFileW L\"([MN]):\\\\\\\\\\.kestrin-flush-[A-Za-z0-9]{6}\" .*");
    std::smatch match;
    for (std::string line; std::getline(lines, line);) {
        if (std::regex_match(line, match, flush_file)) flushed.push_back(match[1]);
    }
    EXPECT_THAT(flushed, ElementsAre("M", "N"));
}

// Inputs that can never be deleted (immutable here, as in a folder without the right to delete):
// the first two are retried, the others no longer. Wine's trace of the file calls counts the
// opens for the deletion (with FILE_FLAG_BACKUP_SEMANTICS and FILE_FLAG_OPEN_REPARSE_POINT).
TEST(Windows, InputsThatCannotBeDeletedCostRetriesOnlyUntilTheRefusalLasts) {
    const TempDir dir;
    const std::vector<std::string> names = {"a", "b", "c", "d"};
    std::string immutable = "chattr +i";
    std::string mutable_again = "chattr -i";
    for (const std::string& name : names) {
        CfbWriter::with_stream("Contents", rtf_bytes(300)).write(dir.path() / (name + ".blob"));
        immutable += " " + name + ".blob";
        mutable_again += " " + name + ".blob";
    }
    if (run_program(immutable, {}, dir.path(), "").status != 0) {
        GTEST_SKIP() << "no immutable files here (chattr, as root, on ext4)";
    }
    const RunResult run = run_program(
        "WINEDEBUG=trace+file WINEPREFIX=" + shell_quote(KESTRIN_WINE_PREFIX) +
            " LC_ALL=" + k_czech + " /usr/lib/wine/wine64 " + shell_quote(KESTRIN_WINDOWS_EXE),
        {"-r", "-p", "log.txt", "a.blob", "b.blob", "c.blob", "d.blob"}, dir.path(), "");
    run_program(mutable_again, {}, dir.path(), "");
    EXPECT_EQ(run.status, 0);
    std::vector<std::string> expected;
    for (const std::string& name : names) {
        expected.push_back(name + ".blob: filesystem error: cannot remove: Permission denied [" +
                           name + ".blob]");
        EXPECT_TRUE(fs::exists(dir.path() / (name + ".blob")));
        EXPECT_EQ(read_binary(dir.path() / (name + ".rtf")), text_of(rtf_bytes(300)));
    }
    EXPECT_THAT(conversion_lines(read_binary(dir.path() / "log.txt")), ElementsAreArray(expected));
    std::map<std::string, int> opened;
    std::istringstream lines(run.err);
    const std::regex deletion_open(
        "^[0-9a-f]+:trace:file:CreateFileW L\"([a-d])\\.blob\" .* attributes 0x2200000$");
    std::smatch match;
    for (std::string line; std::getline(lines, line);) {
        if (std::regex_match(line, match, deletion_open)) ++opened[match[1]];
    }
    const int tries = 10;  // the first and nine retries
    EXPECT_EQ(opened, (std::map<std::string, int>{{"a", tries}, {"b", tries}, {"c", 1}, {"d", 1}}));
}

// Whether a FIFO is full, so that a writer waits (a FIFO is full by its slots, one a write, not
// only by its bytes): `writer` is an end of it opened for writing, never written to.
bool fifo_full(int writer) {
    pollfd ready{writer, POLLOUT, 0};
    return ::poll(&ready, 1, 0) == 0;
}

// Whether the process waits in the kernel: blocked in a write of a pipe, or in the poll through
// which Wine waits for a pipe to take more.
bool waits_for_a_pipe(pid_t pid) {
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        std::ifstream wchan(task.path() / "wchan");
        std::string where;
        std::getline(wchan, where);
        if (where.find("pipe_write") != std::string::npos ||
            where.find("poll") != std::string::npos) {
            return true;
        }
    }
    return false;
}

// A log on a FIFO that nobody reads holds kestrin in a write, where the first Ctrl-C only notes
// the interruption: the second must end it, with the Ctrl-C status.
TEST(Windows, ASecondCtrlCEndsTheRunAtOnceWithTheCtrlCStatus) {
    const TempDir dir;
    fs::create_directory(dir.path() / "in");
    for (int i = 0; i < 2000; ++i) {
        write_file(dir.path() / "in" / ("not-compound-" + std::to_string(i) + ".blob"), "x");
    }
    ASSERT_EQ(::mkfifo((dir.path() / "log.fifo").c_str(), 0600), 0);
    const std::unique_ptr<Started> run = start_exe({"-p", "log.fifo", "-d", "in"}, dir.path());
    const int fifo = ::open((dir.path() / "log.fifo").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fifo, 0);
    const int writer = ::open((dir.path() / "log.fifo").c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(writer, 0);
    // Held: the FIFO takes no more (its 2000 lines are far more than it holds), and kestrin waits
    // for it. However slow the machine, it stays so until the FIFO is read.
    ASSERT_TRUE(wait_for([&] { return fifo_full(writer) && waits_for_a_pipe(run->pid); }));
    run->signal(SIGINT);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(run->running()) << "the first Ctrl-C ended the run while it was held";
    run->signal(SIGINT);
    bool ended = wait_for([&] { return !run->running(); });
    if (!ended) run->signal(SIGKILL);
    const int status = run->wait();
    ::close(writer);
    ::close(fifo);
    ASSERT_TRUE(ended) << "the second Ctrl-C did not end the run";
    // STATUS_CONTROL_C_EXIT, 0xC000013A, of which a POSIX status keeps the low byte.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0x3A) << status;
}

// Two Ctrl-Cs while the new output waits for a holder to let the old one go: nothing of it stays.
TEST(Windows, ASecondCtrlCLeavesNoNewFile) {
    const TempDir dir;
    CfbWriter::with_stream("Contents", rtf_bytes(600)).write(dir.path() / "a.blob");
    write_file(dir.path() / "a.rtf", "earlier");
    Holder holder(dir.path(), "a.rtf", "r");
    const std::unique_ptr<Started> run = start_exe({"-r", "-p", "log.txt", "a.blob"}, dir.path());
    ASSERT_TRUE(wait_for([&] { return !new_files(dir.path()).empty() || !run->running(); }));
    run->signal(SIGINT);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    run->signal(SIGINT);
    const int status = run->wait();
    holder.release();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0x3A) << status;
    EXPECT_THAT(new_files(dir.path()), ::testing::IsEmpty());
    EXPECT_EQ(read_binary(dir.path() / "a.rtf"), "earlier");
    EXPECT_TRUE(fs::exists(dir.path() / "a.blob"));
}

// Wine gives a program started from a terminal a console of its own, in the code page of the
// locale (852 for Czech), shown on that terminal: `script` makes one. Its window is never
// visible, so nobody is asked for a key there, whether the console is kestrin's alone or not.
TEST(Windows, AConsoleShowsCzechAndOneWhoseWindowNobodySeesNeverWaitsForAKey) {
    if (std::system("command -v script >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "no script(1) to give Wine a terminal";
    }
    const TempDir dir;
    const CfbWriter blob = CfbWriter::with_stream("Contents", rtf_bytes(300));
    blob.write(dir.path() / "a.blob");
    blob.write(dir.path() / "k\xC5\xAF\xC5\x88.blob");  // kůň
    ASSERT_EQ(::mkfifo((dir.path() / "keys").c_str(), 0600), 0);
    const std::string exe = shell_quote(KESTRIN_WINDOWS_EXE);
    const std::pair<const char*, std::string> cases[] = {
        {"a console of its own", "/usr/lib/wine/wine64 " + exe + " a.blob k\xC5\xAF\xC5\x88.blob"},
        {"started from cmd",
         "/usr/lib/wine/wine64 cmd /c " + exe + " a.blob k\xC5\xAF\xC5\x88.blob"},
    };
    for (const auto& [what, command] : cases) {
        SCOPED_TRACE(what);
        std::vector<std::string> words = wine_environment();
        words.insert(words.end(), {"/bin/sh", "-c",
                                   "exec script -qfec " + shell_quote(command) +
                                       " /dev/null <keys >console.txt"});
        Started run("/usr/bin/env", words, dir.path(), dir.path().string() + ".out",
                    dir.path().string() + ".err");
        const int keys = ::open((dir.path() / "keys").c_str(), O_WRONLY);
        ASSERT_GE(keys, 0);
        const std::string prompt =
            "Okno zav\xC5\x99"
            "ete stisknut\xC3\xADm libovoln\xC3\xA9 kl\xC3\xA1vesy.";
        const auto shown = [&] {
            // The console's own escapes (the cursor hidden and shown) taken out.
            return std::regex_replace(read_binary(dir.path() / "console.txt"),
                                      std::regex("\x1B\\[\\?25[hl]"), "");
        };
        // It ends by itself; a key lets go of one that waits all the same.
        const bool ended = wait_for([&] { return !run.running(); });
        if (!ended) {
            EXPECT_EQ(::write(keys, "x", 1), 1);
        }
        ::close(keys);
        const int status = run.wait();
        fs::remove(dir.path().string() + ".out");
        fs::remove(dir.path().string() + ".err");
        EXPECT_TRUE(ended) << "it waited for a key";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        const std::string text = shown();
        EXPECT_THAT(text, HasSubstr("=== Za\xC4\x8D\xC3\xA1tek "));
        EXPECT_THAT(text, HasSubstr("a.blob -> a.rtf"));
        EXPECT_THAT(text, HasSubstr("k\xC5\xAF\xC5\x88.blob -> k\xC5\xAF\xC5\x88.rtf"));
        EXPECT_THAT(text, HasSubstr("=== Konec "));
        EXPECT_EQ(text.find(prompt), std::string::npos);
    }
}

// The help screen goes to a console as the log does, as text that reads right in its code page
// (852 for Czech, where UTF-8 bytes would show "vstupn\u251C\u015F"); to a pipe as bytes.
TEST(Windows, TheHelpScreenReadsRightInAConsole) {
    if (std::system("command -v script >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "no script(1) to give Wine a terminal";
    }
    const TempDir dir;
    std::vector<std::string> words = wine_environment();
    words.insert(words.end(), {"/bin/sh", "-c",
                               "exec script -qfec " +
                                   shell_quote("/usr/lib/wine/wine64 " +
                                               shell_quote(KESTRIN_WINDOWS_EXE) + " -h") +
                                   " /dev/null </dev/null >console.txt"});
    Started run("/usr/bin/env", words, dir.path(), dir.path().string() + ".out",
                dir.path().string() + ".err");
    const int status = run.wait();
    fs::remove(dir.path().string() + ".out");
    fs::remove(dir.path().string() + ".err");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::string shown = read_binary(dir.path() / "console.txt");
    EXPECT_THAT(shown, HasSubstr("vstupn\xC3\xAD soubory nebo adres\xC3\xA1\xC5\x99"));
    EXPECT_THAT(shown, HasSubstr("odstranit vstupn\xC3\xAD soubor"));
    const RunResult piped = run_exe({"-h"}, dir.path());
    EXPECT_THAT(piped.out, HasSubstr("vstupn\xC3\xAD soubory nebo adres\xC3\xA1\xC5\x99 [nargs"));
}

// A console made for kestrin alone that nobody sees, as services, .NET's CreateNoWindow,
// Python's CREATE_NO_WINDOW and `Start-Process -WindowStyle Hidden` make one: the run ends by
// itself once it is complete (the helper gives up on it after a minute, with status 259).
TEST(Windows, AConsoleWithoutAVisibleWindowNeverWaitsForAKey) {
    const TempDir dir;
    CfbWriter::with_stream("Contents", rtf_bytes(300)).write(dir.path() / "a.blob");
    for (const char* how : {"nowindow", "hidden"}) {
        SCOPED_TRACE(how);
        fs::remove(dir.path() / "a.rtf");
        const RunResult run = run_program(
            "WINEDEBUG=-all WINEPREFIX=" + shell_quote(KESTRIN_WINE_PREFIX) + " LC_ALL=" + k_czech +
                " /usr/lib/wine/wine64 " + shell_quote(helper_exe().string()) + " start " + how,
            {windows_path(KESTRIN_WINDOWS_EXE) + " -p log.txt a.blob"}, dir.path(), "");
        EXPECT_EQ(run.status, 0) << "it waited for a key (259, of which the status keeps 3)";
        EXPECT_THAT(conversion_lines(read_binary(dir.path() / "log.txt")),
                    ElementsAre("a.blob -> a.rtf"));
        EXPECT_TRUE(fs::exists(dir.path() / "a.rtf"));
    }
}

// A console shows the status while the run works and the summary at its end (Wine's console
// window is never visible, so no prompt follows it here). A classic console shows the percentage in
// its title and gets the title back; where Windows Terminal is named (WT_SESSION), the taskbar's
// OSC 9;4 is set and cleared instead (Wine turns a title into OSC 0 and passes OSC 9;4 on). A run
// whose standard error is redirected gets none of it.
TEST(Windows, AConsoleShowsTheSummaryAndARedirectedRunDoesNot) {
    if (std::system("command -v script >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "no script(1) to give Wine a terminal";
    }
    const TempDir dir;
    CfbWriter::with_stream("Contents", rtf_bytes(300)).write(dir.path() / "a.blob");
    write_file(dir.path() / "b.blob", "no compound file");
    ASSERT_EQ(::mkfifo((dir.path() / "keys").c_str(), 0600), 0);
    const std::string exe = shell_quote(KESTRIN_WINDOWS_EXE);
    struct Case {
        const char* what;
        std::string command;
        const char* environment;
        bool taskbar;
    };
    const Case cases[] = {
        {"a classic console of its own",
         "/usr/lib/wine/wine64 " + exe + " -p log.txt a.blob b.blob", "WT_SESSION=", false},
        {"Windows Terminal, from cmd",
         "/usr/lib/wine/wine64 cmd /c " + exe + " -p log.txt a.blob b.blob", "WT_SESSION=0b1c3d4e",
         true},
    };
    const std::string prompt =
        "Okno zav\xC5\x99"
        "ete stisknut\xC3\xADm libovoln\xC3\xA9 kl\xC3\xA1vesy.";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> words = wine_environment();
        words.push_back(c.environment);
        words.insert(words.end(), {"/bin/sh", "-c",
                                   "exec script -qfec " + shell_quote(c.command) +
                                       " /dev/null <keys >console.txt"});
        Started run("/usr/bin/env", words, dir.path(), dir.path().string() + ".out",
                    dir.path().string() + ".err");
        const int keys = ::open((dir.path() / "keys").c_str(), O_WRONLY);
        ASSERT_GE(keys, 0);
        const auto shown = [&] { return read_binary(dir.path() / "console.txt"); };
        ::close(keys);
        const int status = run.wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        fs::remove(dir.path().string() + ".out");
        fs::remove(dir.path().string() + ".err");
        const std::string text = shown();
        EXPECT_THAT(text, HasSubstr("0/2 (0 %) | selhalo: 0 | 0 B"));
        std::smatch summary;
        ASSERT_TRUE(
            std::regex_search(text, summary,
                              std::regex("Hotovo za [0-9]+,[0-9] s\\. P\xC5\x99"
                                         "evedeno: 1, selhalo: 1, zaps\xC3\xA1no 300 B\\.")))
            << text;
        const std::size_t failures = text.find(
            "\xC5\x98\xC3\xA1"
            "dky se selh\xC3\xA1n\xC3\xADm v protokolu log.txt: 1.");
        ASSERT_NE(failures, std::string::npos) << text;
        EXPECT_LT(static_cast<std::size_t>(summary.position(0)), failures);
        EXPECT_EQ(text.find(prompt), std::string::npos);
        const std::size_t title = text.find("\x1B]0;kestrin: 0 %");
        const std::size_t set = text.find("\x1B]9;4;1;0");
        const std::size_t cleared = text.find("\x1B]9;4;0;0");
        if (c.taskbar) {
            EXPECT_EQ(title, std::string::npos);
            ASSERT_NE(set, std::string::npos) << text;
            EXPECT_LT(set, cleared);
            EXPECT_NE(cleared, std::string::npos);
            EXPECT_LT(cleared, static_cast<std::size_t>(summary.position(0)));
        } else {
            EXPECT_EQ(set, std::string::npos);
            ASSERT_NE(title, std::string::npos) << text;
            // Put back before the summary: another title comes after it.
            const std::size_t back = text.find("\x1B]0;", title + 1);
            EXPECT_LT(back, static_cast<std::size_t>(summary.position(0)));
            EXPECT_EQ(text.find("kestrin: ", back), std::string::npos);
        }
    }

    const RunResult redirected = run_exe({"-p", "log2.txt", "a.blob", "b.blob"}, dir.path());
    EXPECT_EQ(redirected.status, 0);
    EXPECT_EQ(redirected.out, "");
    EXPECT_EQ(redirected.err, "");
    EXPECT_EQ(conversion_lines(read_binary(dir.path() / "log2.txt")).size(), 2u);
}

}  // namespace
}  // namespace kestrin::testing
