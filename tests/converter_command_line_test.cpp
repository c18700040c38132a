#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <regex>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace kestrin::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

constexpr char k_banners[] =
    "=== Začátek [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ===\n"
    "=== Konec [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ===\n";

bool only_banners(const std::string& text) { return std::regex_match(text, std::regex(k_banners)); }

TEST(CommandLine, VersionPrintsOneLineAndTouchesNothing) {
    const std::vector<std::vector<std::string>> cases = {
        {"-v"}, {"--version"}, {"-p", "log.txt", "-v"}, {"-rv", "-d", ".", "in.blob"}};
    for (const auto& args : cases) {
        SCOPED_TRACE(args.front());
        const TempDir dir;
        write_file(dir.path() / "log.txt", "earlier\n");
        write_file(dir.path() / "in.blob", "input\n");
        const RunResult run = run_kestrin(args, dir.path());
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, "kestrin verze " KESTRIN_VERSION "\n");
        EXPECT_THAT(run.err, IsEmpty());
        EXPECT_EQ(read_text(dir.path() / "log.txt"), "earlier\n");
        EXPECT_EQ(read_text(dir.path() / "in.blob"), "input\n");
        EXPECT_FALSE(fs::exists(dir.path() / "in.rtf"));
    }
}

TEST(CommandLine, HelpListsEveryArgumentAndExitsZero) {
    for (const char* flag : {"-h", "--help"}) {
        SCOPED_TRACE(flag);
        const TempDir dir;
        const RunResult run = run_kestrin({flag, "-x", "-p", "log.txt"}, dir.path());
        EXPECT_EQ(run.status, 0);
        EXPECT_THAT(run.err, IsEmpty());
        EXPECT_THAT(run.out, HasSubstr("Usage: kestrin"));
        EXPECT_THAT(run.out,
                    ContainsRegex("Positional arguments:\n +files +vstupní soubory nebo adresář"));
        EXPECT_THAT(
            run.out,
            ContainsRegex("Optional arguments:\n"
                          " +-h, --help +shows help message and exits *\n"
                          " +-v, --version +prints version information and exits *\n"
                          " +-d, --directory +adresář se soubory[^\n]*\n"
                          " +-p, --protocol +soubor pro protokol[^\n]*\n"
                          " +-r, --remove +odstranit vstupní soubor po úspěšném zpracování *\n"
                          " +-v, --version +zobrazit verzi programu"));
        EXPECT_FALSE(fs::exists(dir.path() / "log.txt"));
    }
}

TEST(CommandLine, BadArgumentsEndWithOneLineOnStandardError) {
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    const Case cases[] = {
        {{"-x"}, "Unknown argument: -x\n"},
        {{"-rx"}, "Unknown argument: -rx\n"},
        {{"--frobnicate", "a.blob"}, "Unknown argument: --frobnicate\n"},
        {{"-p", "a", "-p", "b"}, "Duplicate argument -p\n"},
        {{"-p", "a", "--protocol", "b"}, "Duplicate argument --protocol\n"},
        {{"-r", "-r"}, "Duplicate argument -r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const TempDir dir;
        const RunResult run = run_kestrin(c.args, dir.path());
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, c.message);
        EXPECT_THAT(run.out, IsEmpty());
        EXPECT_FALSE(fs::exists(dir.path() / "a"));
    }
}

TEST(CommandLine, LogGoesWhereTheProtocolOptionSays) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        bool to_file;
    };
    const Case cases[] = {
        {"no arguments", {}, false},
        {"-p file", {"-p", "log.txt"}, true},
        {"--protocol=file", {"--protocol=log.txt"}, true},
        {"--protocol file", {"--protocol", "log.txt"}, true},
        {"-p last", {"-p"}, false},
        {"-p before another option", {"-p", "-r"}, false},
        {"-p empty", {"-p", ""}, false},
        {"-p in a missing directory", {"-p", "missing/log.txt"}, false},
        {"-p naming a directory", {"-p", "."}, false},
        {"-d last", {"-d"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const TempDir dir;
        write_file(dir.path() / "log.txt", "an earlier run\nwith two lines\n");
        const RunResult run = run_kestrin(c.args, dir.path());
        EXPECT_EQ(run.status, 0);
        EXPECT_THAT(run.err, IsEmpty());
        if (c.to_file) {
            EXPECT_TRUE(only_banners(read_text(dir.path() / "log.txt")));
            EXPECT_THAT(run.out, IsEmpty());
        } else {
            EXPECT_TRUE(only_banners(run.out)) << run.out;
            EXPECT_EQ(read_text(dir.path() / "log.txt"), "an earlier run\nwith two lines\n");
        }
    }
}

std::time_t banner_time(const std::string& log) {
    std::smatch match;
    const std::string text = log;
    EXPECT_TRUE(std::regex_search(
        text, match,
        std::regex("([0-9]{4})-([0-9]{2})-([0-9]{2}) ([0-9]{2}):([0-9]{2}):([0-9]{2})")));
    std::tm fields{};
    fields.tm_year = std::stoi(match[1]) - 1900;
    fields.tm_mon = std::stoi(match[2]) - 1;
    fields.tm_mday = std::stoi(match[3]);
    fields.tm_hour = std::stoi(match[4]);
    fields.tm_min = std::stoi(match[5]);
    fields.tm_sec = std::stoi(match[6]);
    return timegm(&fields);
}

TEST(CommandLine, BannersShowTheLocalTimeOfTz) {
    const TempDir dir;
    const std::time_t before = std::time(nullptr);
    const RunResult utc = run_kestrin({}, dir.path(), "TZ=UTC");
    const RunResult tokyo = run_kestrin({}, dir.path(), "TZ=Asia/Tokyo");
    const RunResult posix = run_kestrin({}, dir.path(), "TZ=XYZ+05:30");
    const std::time_t after = std::time(nullptr);
    ASSERT_TRUE(only_banners(utc.out) && only_banners(tokyo.out) && only_banners(posix.out));
    EXPECT_GE(banner_time(utc.out), before);
    EXPECT_LE(banner_time(utc.out), after);
    const double tokyo_ahead = std::difftime(banner_time(tokyo.out), banner_time(utc.out));
    EXPECT_NEAR(tokyo_ahead, 9 * 3600, static_cast<double>(after - before + 1));
    const double posix_ahead = std::difftime(banner_time(posix.out), banner_time(utc.out));
    EXPECT_NEAR(posix_ahead, -(5 * 3600 + 30 * 60), static_cast<double>(after - before + 1));
}

TEST(CommandLine, BannerLabelIsUtf8) {
    const TempDir dir;
    const RunResult run = run_kestrin({"-p", "log.txt"}, dir.path());
    const std::string log = read_binary(dir.path() / "log.txt");
    EXPECT_EQ(log.substr(0, 14), "=== Za\xC4\x8D\xC3\xA1tek ");
    EXPECT_EQ(run.status, 0);
}

}  // namespace
}  // namespace kestrin::testing
