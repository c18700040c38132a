// Faults injected into a real run: full disks, a file-size limit, links that loop, inputs that
// are no files. Each case names the exact log lines and exit status; no input may be lost, and
// nothing is left behind but the outputs of the successful conversions.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "support/cfb_writer.hpp"
#include "support/mount.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace kestrin::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ContainsRegex;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;

struct Case {
    const char* what;
    std::function<void(const fs::path&)> prepare;
    std::vector<std::string> args;
    int status;
    // Between the banners; no end banner when status is 1.
    std::vector<::testing::Matcher<std::string>> lines;
    std::string err;
    std::string shell_prefix = "";  // run before kestrin by /bin/sh
    // Outputs that stay, whole, beside a failure line: their inputs are kept too.
    std::vector<std::string> whole_outputs = {};
};

// A failure line of `input` that gives the system's reason; the text around it is the library's.
::testing::Matcher<std::string> failure(const std::string& input, const char* reason) {
    return ::testing::AllOf(StartsWith(input + ": "), HasSubstr(reason));
}

TEST(Faults, EachFaultIsReportedAndLosesNothing) {
    const Bytes blob = CfbWriter::with_stream("Contents", rtf_bytes(3000)).bytes();
    const Bytes large = CfbWriter::with_stream("Contents", rtf_bytes(10000)).bytes();
    // Written in pieces, one writev for them all.
    const Bytes pieces = CfbWriter()
                             .stream("Contents", rtf_bytes(10000, 2), Placement::regular)
                             .stream("Other", rtf_bytes(10000, 3), Placement::regular)
                             .interleave_regular_streams()
                             .bytes();
    // The "Contents" stream of each input, by the input's bytes.
    const std::map<std::string, std::string> stream_of = {
        {text_of(blob), text_of(rtf_bytes(3000))},
        {text_of(large), text_of(rtf_bytes(10000))},
        {text_of(pieces), text_of(rtf_bytes(10000, 2))}};
    const auto write_blob = [](const fs::path& path, const Bytes& bytes) {
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
    };
    const auto put = [&](const fs::path& path) { write_blob(path, blob); };
    const Case cases[] = {
        // ulimit -f counts 512-byte blocks in a POSIX shell: 4096 bytes hold good.rtf but only
        // part of a.rtf, whose write then fails with EFBIG on a regular file. kestrin ignores
        // SIGXFSZ itself: the limit is an error to report, not the end of the run.
        {"output larger than the file-size limit",
         [&](const fs::path& d) { write_blob(d / "a.blob", large); },
         {"-r", "a.blob", "good.blob"},
         0,
         {"a.blob: filesystem error: cannot write output file: File too large [a.rtf]",
          "good.blob -> good.rtf"},
         "",
         "ulimit -f 8;"},
        {"output in pieces larger than the file-size limit",
         [&](const fs::path& d) { write_blob(d / "a.blob", pieces); },
         {"-r", "a.blob", "good.blob"},
         0,
         {"a.blob: filesystem error: cannot write output file: File too large [a.rtf]",
          "good.blob -> good.rtf"},
         "",
         "ulimit -f 8;"},
        {"output path is a directory",
         [&](const fs::path& d) { put(d / "a.blob"), fs::create_directory(d / "a.rtf"); },
         {"-r", "a.blob", "good.blob"},
         0,
         {"a.blob: filesystem error: cannot replace output file: Is a directory [a.rtf]",
          "good.blob -> good.rtf"},
         ""},
        {"log on a full disk",
         [&](const fs::path& d) { put(d / "a.blob"); },
         {"-p", "/dev/full", "a.blob"},
         1,
         {},
         "cannot write the log to /dev/full: No space left on device\n"},
        {"directory option is a link loop",
         [&](const fs::path& d) { fs::create_symlink("loop", d / "loop"); },
         {"-r", "-d", "loop", "good.blob"},
         1,
         {},
         "filesystem error: status: Too many levels of symbolic links [loop]\n"},
        {"directory entry is a link loop",
         [&](const fs::path& d) {
             fs::create_directory(d / "in");
             fs::create_symlink("readme.txt", d / "in/readme.txt");
         },
         {"-r", "-d", "in", "good.blob"},
         1,
         {},
         "filesystem error: status: Too many levels of symbolic links [in/readme.txt]\n"},
        {"input is a fifo",
         [&](const fs::path& d) { mkfifo((d / "f.blob").c_str(), 0600); },
         {"-r", "f.blob", "good.blob"},
         0,
         {"f.blob: filesystem error: cannot get file size: Operation not supported [f.blob]",
          "good.blob -> good.rtf"},
         ""},
        {"input is a character device",
         [&](const fs::path& d) { fs::create_symlink("/dev/zero", d / "z.blob"); },
         {"-r", "z.blob", "good.blob"},
         0,
         {"z.blob: filesystem error: cannot get file size: Operation not supported [z.blob]",
          "good.blob -> good.rtf"},
         ""},
        {"input is a directory",
         [&](const fs::path& d) { fs::create_directory(d / "d.blob"); },
         {"-r", "d.blob", "good.blob"},
         0,
         {"d.blob: filesystem error: cannot get file size: Is a directory [d.blob]",
          "good.blob -> good.rtf"},
         ""},
        {"input removed between listing and conversion",
         [&](const fs::path& d) { fs::create_directory(d / "in"), put(d / "in/a.blob"); },
         {"-r", "-d", "in", "in/a.blob"},
         0,
         {"in/a.blob -> in/a.rtf",
          "in/a.blob: filesystem error: cannot get file size: No such file or directory "
          "[in/a.blob]"},
         ""},
        // The calls below fail on purpose, through the fault shim (support/fault_shim.c).
        {"outputs that cannot be put on stable storage",
         [&](const fs::path& d) { put(d / "a.blob"); },
         {"-r", "a.blob", "good.blob"},
         0,
         {failure("a.blob", "Input/output error"), failure("good.blob", "Input/output error")},
         "",
         // The log's own sync (fdatasync) is left alone: only the outputs fail.
         fault_environment("syncfs:1+:EIO;fsync:1+:EIO"),
         {"a.rtf", "good.rtf"}},
        {"the new file cannot replace the earlier output",
         [&](const fs::path& d) {
             put(d / "a.blob");
             write_file(d / "a.rtf", "{\\rtf1 the earlier output}");
         },
         {"-r", "a.blob", "good.blob"},
         0,
         {failure("a.blob", "Read-only file system"), "good.blob -> good.rtf"},
         "",
         fault_environment("rename@.a.rtf.kestrin-:1+:EROFS")},
        {"an input that cannot be deleted",
         [&](const fs::path& d) { put(d / "a.blob"); },
         {"-r", "a.blob", "good.blob"},
         0,
         // The batch's lines are on the disk before its inputs go, so that no deleted input
         // lacks one; the deletion that fails after them puts the input back and says so.
         {"a.blob -> a.rtf", "good.blob -> good.rtf", failure("a.blob", "Permission denied")},
         "",
         fault_environment("unlink@a.blob:1+:EACCES"),
         {"a.rtf"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const TempDir dir;
        put(dir.path() / "good.blob");
        c.prepare(dir.path());
        std::map<fs::path, std::string> before;
        std::set<fs::path> existed;  // links and folders too
        for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
            existed.insert(entry.path());
            if (fs::is_regular_file(entry.symlink_status())) {
                before[entry.path()] = read_binary(entry.path());
            }
        }
        const RunResult run = run_kestrin(c.args, dir.path(), c.shell_prefix);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.err, c.err);
        std::vector<std::string> lines = lines_of(run.out);
        if (c.args[0] == "-p") continue;  // the log went to the full disk
        ASSERT_FALSE(lines.empty());
        EXPECT_THAT(lines.front(), StartsWith("=== Začátek "));
        lines.erase(lines.begin());
        if (c.status == 0) {
            ASSERT_FALSE(lines.empty());
            EXPECT_THAT(lines.back(), StartsWith("=== Konec "));
            lines.pop_back();
        }
        EXPECT_THAT(lines, ElementsAreArray(c.lines));

        // Nothing new but the outputs of the success lines: no partial output stays.
        std::set<fs::path> outputs;
        for (const std::string& line : lines) {
            const std::size_t arrow = line.find(" -> ");
            if (arrow != std::string::npos) outputs.insert(dir.path() / line.substr(arrow + 4));
        }
        for (const std::string& output : c.whole_outputs) {
            fs::path input = dir.path() / output;
            input.replace_extension(".blob");
            EXPECT_TRUE(fs::exists(input)) << input;
            EXPECT_TRUE(before.count(input) == 1 &&
                        read_binary(dir.path() / output) == stream_of.at(before[input]))
                << output;
            outputs.insert(dir.path() / output);
        }
        for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
            if (existed.count(entry.path()) == 0) {
                EXPECT_EQ(outputs.count(entry.path()), 1u) << entry.path();
            }
        }

        // Nothing lost: every file is unchanged, or gone with its whole stream in its output.
        for (const auto& [path, content] : before) {
            fs::path output = path;
            output.replace_extension(".rtf");
            if (fs::exists(path)) {
                EXPECT_TRUE(read_binary(path) == content) << path;
            } else {
                EXPECT_TRUE(read_binary(output) == stream_of.at(content)) << path;
            }
        }
    }
}

// Many small inputs in `folder`, so that their log outgrows any buffer: each input's bytes by
// its name.
std::map<std::string, std::string> many_inputs(const fs::path& folder) {
    fs::create_directories(folder);
    std::map<std::string, std::string> inputs;
    for (int i = 0; i < 200; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "s%03d.blob", i);
        const CfbWriter blob =
            CfbWriter::with_stream("Contents", rtf_bytes(300, static_cast<std::uint8_t>(i)));
        blob.write(folder / name);
        inputs[name] = text_of(blob.bytes());
    }
    return inputs;
}

// What the README promises when the log cannot be written: no input is lost, and each one deleted
// has its line in `log`, the log as far as it got.
void expect_deleted_inputs_logged(const fs::path& folder,
                                  const std::map<std::string, std::string>& inputs,
                                  const std::string& log) {
    const std::vector<std::string> lines = lines_of(log);
    std::vector<std::string> unlogged;  // deleted without their line
    int deleted = 0;
    for (const auto& [name, bytes] : inputs) {
        const fs::path input = folder / name;
        if (fs::exists(input)) {
            EXPECT_TRUE(read_binary(input) == bytes) << name;
            continue;
        }
        ++deleted;
        const std::string stem = name.substr(0, name.size() - 5);
        const std::string line = "in/" + name + " -> in/" + stem + ".rtf";
        if (std::find(lines.begin(), lines.end(), line) == lines.end()) unlogged.push_back(name);
        EXPECT_EQ(read_binary(folder / (stem + ".rtf")),
                  text_of(rtf_bytes(300, static_cast<std::uint8_t>(std::stoi(stem.substr(1))))));
    }
    EXPECT_THAT(unlogged, ::testing::IsEmpty())
        << deleted << " of " << inputs.size() << " inputs deleted";
}

// A log that cannot be written ends the run with status 1 and a line on standard error that
// names it; the failure is real: a full disk, a file-size limit.
TEST(Faults, ALogThatCannotBeWrittenStopsTheDeletions) {
    struct LogCase {
        const char* what;
        std::vector<std::string> args;
        std::string shell_prefix;
        const char* log;    // where the log can be read back, or nothing
        const char* named;  // how standard error names it
        bool tiny_disk;     // `small` is a file system of 4 KiB
    };
    const LogCase cases[] = {
        {"standard output on a full disk",
         {"-r", "-d", "in"},
         R"(sh -c 'exec "$0" "$@" >/dev/full')",
         "",
         "standard output",
         false},
        // 1024 bytes: some 36 lines of the 200.
        {"a log file past the file-size limit",
         {"-r", "-p", "log.txt", "-d", "in"},
         "ulimit -f 2;",
         "log.txt",
         "log.txt",
         false},
        {"a log file on a full file system",
         {"-r", "-p", "small/log.txt", "-d", "in"},
         "",
         "small/log.txt",
         "small/log.txt",
         true},
    };
    for (const LogCase& c : cases) {
        SCOPED_TRACE(c.what);
        const TempDir dir;
        const std::map<std::string, std::string> inputs = many_inputs(dir.path() / "in");
        std::unique_ptr<Mounted> disk;
        if (c.tiny_disk) {
            disk = std::make_unique<Mounted>(dir.path() / "small", "size=4k");
            if (!disk->unavailable().empty()) {
                std::cout << "skipped, " << disk->unavailable() << "\n";
                continue;
            }
        }
        const RunResult run = run_kestrin(c.args, dir.path(), c.shell_prefix);
        EXPECT_EQ(run.status, 1);
        EXPECT_THAT(lines_of(run.err), ElementsAre(HasSubstr(c.named))) << run.err;
        const std::string log = *c.log != '\0' ? read_text(dir.path() / c.log) : "";
        expect_deleted_inputs_logged(dir.path() / "in", inputs, log);
    }
}

// kestrin -r -d in | head -1: the reader is gone after the first line. Held at its first flush,
// kestrin has written no input's line yet; the test reads what is there, closes the pipe and lets
// it go on: a line it writes now fails, and no input may go without its line.
TEST(Faults, AClosedPipeStopsTheDeletions) {
    const TempDir dir;
    const std::map<std::string, std::string> inputs = many_inputs(dir.path() / "in");
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    Started run(KESTRIN_BINARY, {"-r", "-d", "in"}, dir.path(),
                "/proc/self/fd/" + std::to_string(ends[1]), dir.path() / "err.txt",
                fault_variables("syncfs:1:stop;fsync:1:stop;fdatasync:1:stop"));
    ::close(ends[1]);
    ASSERT_TRUE(run.wait_stopped()) << read_text(dir.path() / "err.txt");
    std::string log;
    ::fcntl(ends[0], F_SETFL, O_NONBLOCK);
    char buffer[65536];
    for (ssize_t got; (got = ::read(ends[0], buffer, sizeof buffer)) > 0;) {
        log.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(ends[0]);
    log = log.substr(0, log.find('\n') + 1);  // all that head -1 shows
    do {
        run.signal(SIGCONT);
    } while (run.wait_stopped());
    const int status = run.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_THAT(lines_of(read_text(dir.path() / "err.txt")),
                ElementsAre(HasSubstr("standard output")));
    expect_deleted_inputs_logged(dir.path() / "in", inputs, log);
}

// The shim itself, through the real binary: a rule fails the call it names and no other, and the
// trace shows the calls made. A shim that fails nothing would let every fault test pass unseen.
TEST(FaultShim, FailsTheNamedCallAndTracesTheOthers) {
    const TempDir dir;
    fs::create_directory(dir.path() / "in");
    const CfbWriter blob = CfbWriter::with_stream("Contents", rtf_bytes(3000));
    blob.write(dir.path() / "in/a.blob");
    blob.write(dir.path() / "in/b.blob");
    const fs::path trace = dir.path() / "trace.txt";
    const RunResult run = run_kestrin({"-r", "in/a.blob", "in/b.blob"}, dir.path(),
                                      fault_environment("rename@a.rtf:1:EIO", trace));
    EXPECT_EQ(run.status, 0);
    const std::vector<std::string> lines = log_lines(run.out);
    ASSERT_EQ(lines.size(), 2u) << run.out;
    EXPECT_THAT(lines[0], StartsWith("in/a.blob: "));
    EXPECT_THAT(lines[0], HasSubstr("Input/output error"));
    EXPECT_EQ(lines[1], "in/b.blob -> in/b.rtf");
    EXPECT_EQ(read_binary(dir.path() / "in/a.blob"), text_of(blob.bytes()));
    EXPECT_EQ(read_binary(dir.path() / "in/b.rtf"), text_of(rtf_bytes(3000)));
    EXPECT_FALSE(fs::exists(dir.path() / "in/a.rtf"));
    for (const auto& entry : fs::directory_iterator(dir.path() / "in")) {
        EXPECT_THAT(entry.path().filename().string(), ::testing::Not(HasSubstr(".kestrin-")));
    }
    const std::string calls = read_text(trace);
    EXPECT_THAT(calls, ContainsRegex("rename[a-z0-9]* [^ ]*in/\\.a\\.rtf\\.kestrin-[^ ]* -> "
                                     "[^ ]*in/a\\.rtf.* = -1 EIO \\(injected\\)\n"));
    EXPECT_THAT(calls, ContainsRegex("rename[a-z0-9]* [^ ]*in/\\.b\\.rtf\\.kestrin-[^ ]* -> "
                                     "[^ ]*in/b\\.rtf.* = 0\n"));
    // The new file may have no name while it is written (O_TMPFILE).
    EXPECT_THAT(calls, ContainsRegex("write [^\n]*/in/[^\n]* 3000 = 3000\n"));

    // A rule it cannot read ends the run before it starts, rather than injecting nothing.
    const RunResult refused =
        run_kestrin({"in/b.blob"}, dir.path(), fault_environment("rename@a.rtf:first:EIO"));
    EXPECT_EQ(refused.status, 125);
    EXPECT_EQ(refused.err, "fault shim: rule not understood, ending\n");
}

}  // namespace
}  // namespace kestrin::testing
