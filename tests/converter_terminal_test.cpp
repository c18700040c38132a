// The real binary with standard error on a pseudo-terminal: the status line appears while it
// works, the log's lines on the same terminal stay whole, the summary counts what the log tells.
// With pipes standard error stays empty.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include "support/cfb_writer.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace kestrin::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

struct TerminalRun {
    int status = -1;    // as a shell shows it
    std::string bytes;  // what the terminal received
};

// Runs kestrin with standard error, and with `log_on_terminal` standard output too, on a new
// pseudo-terminal of `columns` columns; the other output goes to out.txt beside `cwd`. Reads the
// terminal until kestrin has closed it: no timing is involved.
// With `stopped`, kestrin is expected to stop itself (the fault shim's "stop"): `stopped` runs
// then, and kestrin is continued.
TerminalRun run_on_terminal(const std::vector<std::string>& args, const fs::path& cwd,
                            bool log_on_terminal, const std::vector<std::string>& environment = {},
                            const std::function<void()>& stopped = {}) {
    int master = -1;
    int slave = -1;
    winsize size{};
    size.ws_col = 200;
    size.ws_row = 24;
    TerminalRun result;
    if (::openpty(&master, &slave, nullptr, nullptr, &size) != 0) {
        ADD_FAILURE() << "openpty: " << errno;
        return result;
    }
    std::vector<std::string> words{KESTRIN_BINARY};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<std::string> variables = environment;
    variables.push_back("TERM=xterm");
    const std::string out = cwd.string() + ".out.txt";
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<char*> argv;
        for (std::string& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        for (std::string& variable : variables) ::putenv(variable.data());
        const int in = ::open("/dev/null", O_RDONLY);
        const int file = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || file < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(126);
        ::dup2(in, 0), ::dup2(log_on_terminal ? slave : file, 1), ::dup2(slave, 2);
        ::close(master), ::close(slave), ::close(in), ::close(file);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(slave);
    if (stopped) {
        int raw = 0;
        // What kestrin wrote so far fits the terminal's buffer: nothing needs reading yet.
        if (::waitpid(pid, &raw, WUNTRACED) == pid && WIFSTOPPED(raw)) {
            stopped();
            ::kill(pid, SIGCONT);
        } else {
            ADD_FAILURE() << "kestrin did not stop";
        }
    }
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(master, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;  // EIO: every descriptor of the terminal's other side is closed
        result.bytes.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(master);
    int raw = 0;
    ::waitpid(pid, &raw, 0);
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    fs::remove(out);
    return result;
}

// What a terminal shows of these bytes, line by line: a carriage return goes back to the line's
// start, ESC [ K erases the rest of the line, other escapes change nothing that is shown.
std::vector<std::string> screen_of(const std::string& bytes) {
    std::vector<std::string> lines;
    std::vector<std::string> line;  // one character a column, UTF-8
    std::size_t column = 0;
    for (std::size_t at = 0; at < bytes.size(); ++at) {
        const char c = bytes[at];
        if (c == '\r') {
            column = 0;
        } else if (c == '\n') {
            std::string text;
            for (const std::string& character : line) text += character;
            lines.push_back(text);
            line.clear();
            column = 0;
        } else if (c == '\x1B' && at + 1 < bytes.size() && bytes[at + 1] == '[') {
            std::size_t end = at + 2;
            while (end < bytes.size() && !(bytes[end] >= '@' && bytes[end] <= '~')) ++end;
            if (end < bytes.size() && bytes[end] == 'K') line.resize(column);
            at = end;
        } else if (c == '\x1B' && at + 1 < bytes.size() && bytes[at + 1] == ']') {
            at = bytes.find('\x07', at);
            if (at == std::string::npos) at = bytes.size();
        } else {
            std::size_t length = 1;
            while (at + length < bytes.size() &&
                   (static_cast<unsigned char>(bytes[at + length]) & 0xC0) == 0x80) {
                ++length;
            }
            if (line.size() <= column) line.resize(column + 1, " ");
            line[column++] = bytes.substr(at, length);
            at += length - 1;
        }
    }
    EXPECT_TRUE(line.empty() || column == 0) << "the cursor stays on a line of its own";
    return lines;
}

// Counts of a log's lines between its banners, as the summary gives them.
struct Counted {
    std::size_t converted = 0;
    std::size_t failed = 0;
};

Counted count(const std::vector<std::string>& lines) {
    Counted counted;
    for (const std::string& line : lines) {
        ++(line.find(" -> ") != std::string::npos ? counted.converted : counted.failed);
    }
    return counted;
}

// Three inputs, one of them no compound file.
void write_inputs(const fs::path& folder) {
    CfbWriter::with_stream("Contents", rtf_bytes(3000, 1)).write(folder / "a.blob");
    write_file(folder / "b.blob", "plain text, no compound file");
    CfbWriter::with_stream("Contents", rtf_bytes(70000, 2)).write(folder / "c.blob");
}

TEST(Terminal, TheStatusShowsWhileItWorksAndTheSummaryCountsTheLog) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        bool log_on_terminal;
        std::string summary;   // a regular expression; C converted, F failed, D deleted
        std::string failures;  // the second line
    };
    const std::string time = "[0-9]+,[0-9] s";
    const std::string size = "71,3 KiB";  // 3,000 and 70,000 bytes
    const Case cases[] = {
        {"a log file",
         {"-p", "log.txt", "a.blob", "b.blob", "c.blob"},
         false,
         "Hotovo za " + time + "\\. Převedeno: C, selhalo: F, zapsáno " + size + "\\.",
         "Řádky se selháním v protokolu log.txt: F."},
        {"a log file, inputs deleted",
         {"-r", "-p", "log.txt", "a.blob", "b.blob", "c.blob"},
         false,
         "Hotovo za " + time +
             "\\. Převedeno: C, selhalo: F, smazáno: D, ponecháno \\(změněné\\): 0, " + "zapsáno " +
             size + "\\.",
         "Řádky se selháním v protokolu log.txt: F."},
        {"the log on the same terminal",
         {"a.blob", "b.blob", "c.blob"},
         true,
         "Hotovo za " + time + "\\. Převedeno: C, selhalo: F, zapsáno " + size + "\\.",
         "Řádky se selháním v protokolu na standardním výstupu: F."},
        {"the log on the same terminal, inputs deleted",
         {"-r", "a.blob", "b.blob", "c.blob"},
         true,
         "Hotovo za " + time +
             "\\. Převedeno: C, selhalo: F, smazáno: D, ponecháno \\(změněné\\): 0, " + "zapsáno " +
             size + "\\.",
         "Řádky se selháním v protokolu na standardním výstupu: F."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const TempDir dir;
        write_inputs(dir.path());
        const TerminalRun run = run_on_terminal(c.args, dir.path(), c.log_on_terminal, {"TZ=UTC"});
        EXPECT_EQ(run.status, 0);
        // The first status, drawn as soon as the inputs are known.
        EXPECT_THAT(run.bytes, HasSubstr("\r0/3 (0 %) | selhalo: 0 | 0 B\x1B[K"));
        std::vector<std::string> shown = screen_of(run.bytes);
        ASSERT_GE(shown.size(), 2u);
        const std::string summary = shown[shown.size() - 2];
        const std::string failures = shown.back();
        shown.resize(shown.size() - 2);
        if (!c.log_on_terminal) {
            EXPECT_THAT(shown, ::testing::IsEmpty()) << "the status line is erased";
        }
        std::string log_text;
        for (const std::string& line : shown) log_text += line + "\n";
        if (!c.log_on_terminal) log_text = read_text(dir.path() / "log.txt");
        const std::vector<std::string> lines = log_lines(log_text);
        // Every line of the log whole, in its order.
        EXPECT_THAT(lines, ElementsAreArray({"a.blob -> a.rtf",
                                             "b.blob: chybny format souboru: kontrola hlavičky "
                                             "selhala",
                                             "c.blob -> c.rtf"}));
        const Counted counted = count(lines);
        std::string expected = c.summary;
        const auto put = [&](std::string& text, char key, std::size_t value) {
            for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key))
                text.replace(at, 1, std::to_string(value));
        };
        std::string expected_failures = c.failures;
        put(expected, 'C', counted.converted);
        put(expected, 'F', counted.failed);
        put(expected, 'D', counted.converted);  // every converted input was deleted
        put(expected_failures, 'F', counted.failed);
        EXPECT_THAT(summary, MatchesRegex(expected));
        EXPECT_EQ(failures, expected_failures);
    }
}

// With -r, an input rewritten while kestrin takes it for its deletion is kept: the summary counts
// it apart from the failures, and both make the log's lines to look at.
TEST(Terminal, TheSummaryCountsAnInputKeptBecauseItChanged) {
    const TempDir dir;
    write_inputs(dir.path());
    const TerminalRun run =
        run_on_terminal({"-r", "-p", "log.txt", "a.blob", "b.blob", "c.blob"}, dir.path(), false,
                        fault_variables("rename@a.blob:1:stop"), [&] {
                            write_file(dir.path() / "a.new", read_binary(dir.path() / "c.blob"));
                            fs::rename(dir.path() / "a.new", dir.path() / "a.blob");
                        });
    EXPECT_EQ(run.status, 0);
    EXPECT_THAT(log_lines(read_text(dir.path() / "log.txt")),
                ElementsAreArray({"a.blob: vstupni soubor se behem zpracovani zmenil",
                                  "b.blob: chybny format souboru: kontrola hlavičky selhala",
                                  "c.blob -> c.rtf"}));
    EXPECT_THAT(
        screen_of(run.bytes),
        ::testing::ElementsAre(
            MatchesRegex("Hotovo za [0-9]+,[0-9] s\\. Převedeno: 1, selhalo: 1, smazáno: 1, "
                         "ponecháno \\(změněné\\): 1, zapsáno 71,3 KiB\\."),
            "Řádky se selháním v protokolu log.txt: 2."));
}

// Stopped by SIGINT as the second output is put in place: that input is finished, the third
// never starts, and the summary says what was done before.
TEST(Terminal, AfterAnInterruptionTheSummarySaysWhatWasDone) {
    const TempDir dir;
    write_inputs(dir.path());
    write_file(dir.path() / "b.blob", read_binary(dir.path() / "a.blob"));
    const TerminalRun run =
        run_on_terminal({"-p", "log.txt", "a.blob", "b.blob", "c.blob"}, dir.path(), false,
                        fault_variables("rename@.b.rtf.kestrin-:1:SIGINT"));
    EXPECT_EQ(run.status, 130);
    EXPECT_THAT(lines_of(read_text(dir.path() / "log.txt")),
                ::testing::ElementsAre(MatchesRegex("=== Začátek .*"), "a.blob -> a.rtf",
                                       "b.blob -> b.rtf"));
    EXPECT_THAT(screen_of(run.bytes), ::testing::ElementsAre(MatchesRegex(
                                          "Přerušeno po [0-9]+,[0-9] s, zpracováno 2 z 3\\. "
                                          "Převedeno: 2, selhalo: 0, zapsáno 5,[0-9] KiB\\.")));
}

// Standard error that is no terminal gets not a byte, whatever failed: scripts and CI see
// exactly what they saw before.
TEST(Terminal, WithPipesStandardErrorStaysEmpty) {
    const TempDir dir;
    const fs::path work = dir.path() / "work";
    fs::create_directory(work);
    write_inputs(work);
    const RunResult to_file = run_kestrin({"-p", "log.txt", "a.blob", "b.blob", "c.blob"}, work);
    EXPECT_EQ(to_file.status, 0);
    EXPECT_EQ(to_file.out, "");
    EXPECT_EQ(to_file.err, "");
    const RunResult to_pipe =
        run_program("sh -c '\"$0\" -r \"$@\" 2>&1 | cat' " + shell_quote(KESTRIN_BINARY),
                    {"a.blob", "b.blob", "c.blob"}, work, "");
    EXPECT_EQ(to_pipe.err, "");
    EXPECT_EQ(log_lines(to_pipe.out).size(), 3u) << to_pipe.out;
}

}  // namespace
}  // namespace kestrin::testing
