// kestrin.exe, the Windows build, run under Wine: line ends, separators and code pages as a
// Windows user sees them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <regex>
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

}  // namespace
}  // namespace kestrin::testing
