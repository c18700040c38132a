// The status line and the summary as texts, the redraw limit on a clock the test moves, and which
// terminal gets which escape: no real terminal and no real time.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/terminal_decisions.hpp"
#include "progress.hpp"

namespace kestrin {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(Progress, SizesAndDurationsReadAsCzechWritesThem) {
    struct Case {
        std::uint64_t bytes;
        const char* text;
    };
    const Case sizes[] = {{0, "0 B"},
                          {1023, "1023 B"},
                          {1024, "1,0 KiB"},
                          {64175, "62,7 KiB"},
                          {std::uint64_t{61} << 20, "61,0 MiB"},
                          {(std::uint64_t{3} << 30) + (std::uint64_t{1} << 29), "3,5 GiB"},
                          {std::uint64_t{5} << 50, "5120,0 TiB"}};
    for (const Case& c : sizes) {
        EXPECT_EQ(progress::size_text(c.bytes), c.text) << c.bytes;
    }
    struct Duration {
        double seconds;
        const char* text;
    };
    const Duration durations[] = {
        {0, "0,0 s"},          {0.44, "0,4 s"},      {59.9, "59,9 s"},
        {59.96, "1 min 00 s"}, {185, "3 min 05 s"},  {3599.4, "59 min 59 s"},
        {3600, "1 h 00 min"},  {7620, "2 h 07 min"}, {-1, "0,0 s"}};
    for (const Duration& c : durations) {
        EXPECT_EQ(progress::duration_text(c.seconds), c.text) << c.seconds;
    }
}

TEST(Progress, RateAndTimeLeftComeFromTheInputsDoneSinceTheStart) {
    Tally tally;
    tally.total = 200000;
    tally.done = 50000;
    EXPECT_EQ(progress::rate(tally, 0.5), std::nullopt);  // too early to tell
    EXPECT_EQ(progress::rate(tally, 25), 2000.0);
    EXPECT_EQ(progress::seconds_left(tally, 25), 75.0);
    EXPECT_EQ(progress::percent(tally), 25u);
    tally.done = 0;
    EXPECT_EQ(progress::seconds_left(tally, 25), std::nullopt);
    tally.total = 0;
    EXPECT_EQ(progress::percent(tally), 100u);
}

TEST(Progress, TheStatusLineKeepsTheFieldsThatFitTheTerminal) {
    Tally tally;
    tally.total = 200000;
    tally.done = 50000;
    tally.failed = 2;
    tally.changed = 1;
    tally.bytes = std::uint64_t{150} << 20;
    const std::string full =
        "50000/200000 (25 %) | selhalo: 3 | 150,0 MiB | 2000/s | zbývá 1 min 15 s";
    struct Case {
        double seconds;
        std::size_t width;
        std::string line;
    };
    const Case cases[] = {
        {25, 200, full},
        {25, progress::columns(full) + 1, full},
        // The rate goes first, then the bytes, then the time left, then the failures.
        {25, progress::columns(full),
         "50000/200000 (25 %) | selhalo: 3 | 150,0 MiB | zbývá 1 min 15 s"},
        {25, 60, "50000/200000 (25 %) | selhalo: 3 | zbývá 1 min 15 s"},
        {25, 40, "50000/200000 (25 %) | selhalo: 3"},
        {25, 30, "50000/200000 (25 %)"},
        {25, 11, "50000/2000"},
        {25, 0, ""},
        // Before a second has passed: no rate, no time left.
        {0.5, 200, "50000/200000 (25 %) | selhalo: 3 | 150,0 MiB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width);
        const std::string line = progress::status_line(tally, c.seconds, c.width);
        EXPECT_EQ(line, c.line);
        EXPECT_LT(progress::columns(line), std::max<std::size_t>(c.width, 1));
    }
    tally.done = 9;
    tally.total = 10;
    EXPECT_EQ(progress::status_line(tally, 2, 200),
              "9/10 (90 %) | selhalo: 3 | 150,0 MiB | 4,5/s | zbývá 0,2 s");
}

TEST(Progress, TheLineIsDrawnOverTheOldOneAndErased) {
    struct Case {
        const char* what;
        std::string bytes;
        std::string expected;
    };
    const Case cases[] = {
        {"escapes", progress::draw_sequence("1/2", 9, true), "\r1/2\x1B[K"},
        {"spaces over a longer line", progress::draw_sequence("1/2", 5, false), "\r1/2  "},
        {"spaces over a shorter line", progress::draw_sequence("zbývá", 2, false), "\rzbývá"},
        {"erased with an escape", progress::erase_sequence(9, true), "\r\x1B[K"},
        {"erased with spaces", progress::erase_sequence(3, false), "\r   \r"},
        {"nothing to erase", progress::erase_sequence(0, true), ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.bytes, c.expected) << c.what;
    }
}

TEST(Progress, TheSummaryCountsWhatTheLogTells) {
    Tally tally;
    tally.total = 10;
    tally.done = 7;
    tally.converted = 5;
    tally.failed = 1;
    tally.changed = 1;
    tally.deleted = 4;
    tally.bytes = 2048;
    struct Case {
        bool remove;
        bool interrupted;
        const char* line;
    };
    const Case cases[] = {
        {false, false, "Hotovo za 4,2 s. Převedeno: 5, selhalo: 1, zapsáno 2,0 KiB."},
        {true, false,
         "Hotovo za 4,2 s. Převedeno: 5, selhalo: 1, smazáno: 4, ponecháno (změněné): 1, "
         "zapsáno 2,0 KiB."},
        {false, true,
         "Přerušeno po 4,2 s, zpracováno 7 z 10. Převedeno: 5, selhalo: 1, zapsáno 2,0 KiB."},
        {true, true,
         "Přerušeno po 4,2 s, zpracováno 7 z 10. Převedeno: 5, selhalo: 1, smazáno: 4, "
         "ponecháno (změněné): 1, zapsáno 2,0 KiB."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(progress::summary_line(tally, 4.2, c.remove, c.interrupted), c.line);
    }
    EXPECT_EQ(progress::failures_line(tally, "log.txt"),
              "Řádky se selháním v protokolu log.txt: 2.");
    tally.failed = tally.changed = 0;
    EXPECT_EQ(progress::failures_line(tally, "log.txt"), "");
}

// What a terminal of the test's was given, and a clock that moves only when the test says so.
struct Screen {
    std::vector<std::string> writes;
    std::vector<std::string> titles;
    double clock = 1000;
    int clock_reads = 0;
    Tally tally;
    StatusScreen make(platform::terminal::Plan plan);
};

StatusScreen Screen::make(platform::terminal::Plan plan) {
    StatusScreen shown;
    shown.plan = plan;
    shown.width = [] { return std::size_t{80}; };
    shown.write = [this](std::string_view text) { writes.emplace_back(text); };
    shown.title = [this](std::string_view text) { titles.emplace_back(text); };
    shown.now = [this] {
        ++clock_reads;
        return clock;
    };
    return shown;
}

platform::terminal::Plan plan_of(bool erase, bool taskbar, bool title) {
    platform::terminal::Plan plan;
    plan.status = true;
    plan.erase = erase;
    plan.taskbar = taskbar;
    plan.title = title;
    return plan;
}

TEST(Progress, RedrawsAtMostTenTimesASecondWhatTheRunHasDone) {
    Screen screen;
    screen.tally.total = 4;
    Progress progress([&] { return screen.tally; });
    progress.show(screen.make(plan_of(true, false, false)), false);
    progress.begin();
    progress.tick();  // the first status at once
    screen.tally.done = 1;
    screen.clock += 0.05;
    progress.tick();  // too soon: nothing
    screen.tally.done = 2;
    screen.clock += 0.06;
    progress.tick();
    screen.tally.done = 4;
    screen.clock += 0.01;
    progress.after_line();  // a log line elsewhere: drawn only when due
    progress.stop();
    EXPECT_THAT(screen.writes, ElementsAre("\r0/4 (0 %) | selhalo: 0 | 0 B\x1B[K",
                                           "\r2/4 (50 %) | selhalo: 0 | 0 B\x1B[K", "\r\x1B[K"));
    EXPECT_NEAR(progress.seconds(), 0.12, 1e-9);
    EXPECT_TRUE(progress.shown());
}

// The deletions of a batch write many lines between two inputs: every so many of them look at the
// clock, so that the status moves on meanwhile.
TEST(Progress, LinesOnAnotherStreamLookAtTheClockEverySoManyLines) {
    Screen screen;
    screen.tally.total = 1;
    Progress progress([&] { return screen.tally; });
    progress.show(screen.make(plan_of(true, false, false)), false);
    progress.begin();
    progress.tick();
    screen.clock += 1;
    screen.tally.deleted = 1;
    screen.tally.done = 1;
    const int reads = screen.clock_reads;
    for (unsigned line = 1; line < progress::k_lines_between_looks; ++line) {
        progress.before_line();
        progress.after_line();
    }
    EXPECT_EQ(screen.clock_reads, reads);
    EXPECT_EQ(screen.writes.size(), 1u);
    progress.before_line();
    progress.after_line();
    EXPECT_THAT(screen.writes,
                ElementsAre("\r0/1 (0 %) | selhalo: 0 | 0 B\x1B[K",
                            "\r1/1 (100 %) | selhalo: 0 | 0 B | 1,0/s | zbývá 0,0 s\x1B[K"));
}

TEST(Progress, ALogLineOnTheSameTerminalComesBetweenTwoDrawings) {
    Screen screen;
    screen.tally.total = 2;
    Progress progress([&] { return screen.tally; });
    progress.show(screen.make(plan_of(false, false, false)), true);
    progress.begin();
    progress.tick();
    progress.before_line();  // the log line comes here
    screen.tally.done = 1;
    progress.after_line();  // too soon for a new status: the old one comes back
    screen.clock += 0.2;
    progress.before_line();
    progress.after_line();  // due: the new one
    progress.stop();
    const std::string first = "0/2 (0 %) | selhalo: 0 | 0 B";
    const std::string second = "1/2 (50 %) | selhalo: 0 | 0 B";
    const std::string blank(first.size(), ' ');
    EXPECT_THAT(screen.writes,
                ElementsAre("\r" + first, "\r" + blank + "\r", "\r" + first, "\r" + blank + "\r",
                            "\r" + second, "\r" + std::string(second.size(), ' ') + "\r"));
}

TEST(Progress, TheTaskbarShowsThePercentTurnsToErrorAndIsCleared) {
    Screen screen;
    screen.tally.total = 4;
    Progress progress([&] { return screen.tally; });
    progress.show(screen.make(plan_of(true, true, false)), false);
    progress.begin();
    progress.tick();
    screen.clock += 0.2;
    progress.tick();  // the same percent: no sequence again
    screen.tally.done = 1;
    screen.tally.failed = 1;
    screen.clock += 0.2;
    progress.tick();
    progress.stop();
    EXPECT_THAT(screen.writes, ElementsAre("\r0/4 (0 %) | selhalo: 0 | 0 B\x1B[K\x1B]9;4;1;0\x07",
                                           "\r0/4 (0 %) | selhalo: 0 | 0 B\x1B[K",
                                           "\r1/4 (25 %) | selhalo: 1 | 0 B\x1B[K\x1B]9;4;2;25\x07",
                                           "\r\x1B[K\x1B]9;4;0;0\x07"));
    EXPECT_THAT(screen.titles, IsEmpty());
}

TEST(Progress, AClassicConsoleShowsThePercentInItsTitle) {
    Screen screen;
    screen.tally.total = 3;
    Progress progress([&] { return screen.tally; });
    progress.show(screen.make(plan_of(false, false, true)), false);
    progress.begin();
    progress.tick();
    screen.clock += 0.2;
    progress.tick();
    screen.tally.done = 2;
    screen.clock += 0.2;
    progress.tick();
    progress.stop();
    EXPECT_THAT(screen.titles, ElementsAre("kestrin: 0 %", "kestrin: 66 %"));
    for (const std::string& text : screen.writes) {
        EXPECT_EQ(text.find('\x1B'), std::string::npos) << text;
    }
}

TEST(Progress, WithoutATerminalNothingIsDrawnAndNoClockIsRead) {
    for (const bool with_screen : {false, true}) {
        Screen screen;
        int asked = 0;
        Progress progress([&] {
            ++asked;
            return screen.tally;
        });
        progress.show(with_screen ? screen.make(platform::terminal::Plan{}) : StatusScreen{},
                      false);
        progress.begin();
        progress.tick();
        progress.before_line();
        progress.after_line();
        progress.stop();
        EXPECT_FALSE(progress.shown());
        EXPECT_EQ(asked, 0);
        EXPECT_EQ(screen.clock_reads, 0);
        EXPECT_THAT(screen.writes, IsEmpty());
    }
}

TEST(TerminalDecisions, EachTerminalGetsItsSigns) {
    struct Case {
        const char* what;
        bool terminal, escapes, progress_host, window_title;
        bool status, erase, taskbar, title;
    };
    const Case cases[] = {
        {"a pipe or a file", false, false, false, false, false, false, false, false},
        {"a redirected stream in Windows Terminal", false, false, true, false, false, false, false,
         false},
        {"a POSIX terminal", true, true, false, false, true, true, false, false},
        {"a dumb terminal", true, false, false, false, true, false, false, false},
        {"Windows Terminal or ConEmu", true, true, true, true, true, true, true, false},
        {"Windows Terminal without escapes", true, false, true, true, true, false, false, true},
        {"a classic console", true, false, false, true, true, false, false, true},
        {"a classic console with escapes on", true, true, false, true, true, true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        platform::terminal::Facts facts;
        facts.terminal = c.terminal;
        facts.escapes = c.escapes;
        facts.progress_host = c.progress_host;
        facts.window_title = c.window_title;
        const platform::terminal::Plan plan = platform::terminal::plan(facts);
        EXPECT_EQ(plan.status, c.status);
        EXPECT_EQ(plan.erase, c.erase);
        EXPECT_EQ(plan.taskbar, c.taskbar);
        EXPECT_EQ(plan.title, c.title);
    }
    using platform::terminal::TaskbarState;
    EXPECT_EQ(platform::terminal::taskbar_sequence(TaskbarState::normal, 45), "\x1B]9;4;1;45\x07");
    EXPECT_EQ(platform::terminal::taskbar_sequence(TaskbarState::error, 130), "\x1B]9;4;2;100\x07");
    EXPECT_EQ(platform::terminal::taskbar_sequence(TaskbarState::hidden, 0), "\x1B]9;4;0;0\x07");
}

}  // namespace
}  // namespace kestrin
