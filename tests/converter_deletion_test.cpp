// The deletion of converted inputs, through the real binary held at the moment that matters (the
// fault shim's "stop") or with the failure injected: an input goes only when it is exactly the
// file that was read, only once its output is on stable storage, and never without its log line.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <map>
#include <regex>

#include "support/cfb_writer.hpp"
#include "support/mount.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace kestrin::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

int exit_status(int raw) { return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1; }

// Someone else's file comes under the input's name while kestrin deletes it: at the moment
// kestrin takes the input, and after it has checked it. Only the file that was read goes.
TEST(Deletion, NeverDeletesAFileThatCameUnderTheInputsName) {
    struct Case {
        const char* what;
        const char* rule;
        const char* line;
        bool replace;  // the new file is renamed over the input; else it comes where none is
    };
    const Case cases[] = {
        {"as kestrin takes the input", "rename@x.blob:1:stop",
         "x.blob: vstupni soubor se behem zpracovani zmenil", true},
        {"after kestrin has checked it", "unlink@x.blob:1:stop", "x.blob -> x.rtf", false},
        // The same where the file system can neither refuse to replace nor link (FUSE, FAT).
        {"as kestrin takes the input, without links",
         "rename@x.blob:1:EINVAL;link@x.blob:1+:EPERM;rename@x.blob:2:stop",
         "x.blob: vstupni soubor se behem zpracovani zmenil", true},
        {"after kestrin has checked it, without links",
         "rename@x.blob:1:EINVAL;link@x.blob:1+:EPERM;unlink@x.blob:1:stop", "x.blob -> x.rtf",
         false},
    };
    const Bytes newer = CfbWriter::with_stream("Contents", rtf_bytes(800, 9)).bytes();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const TempDir dir;
        CfbWriter::with_stream("Contents", rtf_bytes(800, 1)).write(dir.path() / "x.blob");
        Started run(KESTRIN_BINARY, {"-r", "x.blob"}, dir.path(), dir.path() / "out.txt",
                    dir.path() / "err.txt", fault_variables(c.rule));
        ASSERT_TRUE(run.wait_stopped());
        EXPECT_EQ(fs::exists(dir.path() / "x.blob"), c.replace);
        write_file(dir.path() / "x.new", text_of(newer));
        fs::rename(dir.path() / "x.new", dir.path() / "x.blob");
        run.signal(SIGCONT);
        EXPECT_EQ(exit_status(run.wait()), 0);
        EXPECT_THAT(log_lines(read_text(dir.path() / "out.txt")), ElementsAre(c.line));
        EXPECT_EQ(read_binary(dir.path() / "x.blob"), text_of(newer));  // the newcomer stays
        EXPECT_EQ(read_binary(dir.path() / "x.rtf"), text_of(rtf_bytes(800, 1)));
        EXPECT_THAT(new_files(dir.path()), IsEmpty());
    }
}

// The fallbacks of file systems without a rename that refuses to replace (bindfs, fuse2fs, NFS),
// and without links too (exFAT, FAT), forced through the shim: the input is moved aside by one
// rename, never unlinked by its name; one that is not deleted goes back under its name without
// replacing a newcomer, or stays under a visible name of its own that its line gives.
TEST(Deletion, FallbacksNeverLoseOrHideAnInput) {
    // The put-back's rename from the private name is refused first, so that it links or keeps.
    const std::string no_replace = "rename@.x.blob.kestrin-:1:EINVAL;rename@x.blob:1:EINVAL;";
    struct Case {
        const char* what;
        std::string rules;
        bool rewrite;   // at the first stop, the input is rewritten in place
        bool newcomer;  // at the second stop (the put-back), a new file comes under its name
        bool kept;      // the rewritten input ends under x.kept-XXXXXX.blob
    };
    const Case cases[] = {
        {"links, nothing changed", no_replace + "rename@x.blob:2:stop", false, false, false},
        {"links, rewritten", no_replace + "rename@x.blob:2:stop", true, false, false},
        {"links, rewritten, a newcomer as it is put back",
         no_replace + "rename@x.blob:2:stop;link@x.blob:1:stop", true, true, true},
        {"no links, rewritten", no_replace + "link@.x.blob.kestrin-:1+:EPERM;rename@x.blob:2:stop",
         true, false, true},
    };
    const Bytes newer = CfbWriter::with_stream("Contents", rtf_bytes(900, 7)).bytes();
    const Bytes other = CfbWriter::with_stream("Contents", rtf_bytes(700, 5)).bytes();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const TempDir dir;
        const fs::path input = dir.path() / "x.blob";
        CfbWriter::with_stream("Contents", rtf_bytes(800, 1)).write(input);
        fs::last_write_time(input, fs::last_write_time(input) - std::chrono::hours(1));
        const fs::path trace = dir.path() / "trace.txt";
        Started run(KESTRIN_BINARY, {"-r", "x.blob"}, dir.path(), dir.path() / "out.txt",
                    dir.path() / "err.txt", fault_variables(c.rules, trace));
        ASSERT_TRUE(run.wait_stopped());
        if (c.rewrite) write_file(input, text_of(newer));
        run.signal(SIGCONT);
        if (c.newcomer) {
            ASSERT_TRUE(run.wait_stopped());
            write_file(input, text_of(other));
            run.signal(SIGCONT);
        }
        EXPECT_EQ(exit_status(run.wait()), 0);
        std::vector<std::string> kept;
        for (const auto& entry : fs::directory_iterator(dir.path())) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("x.kept-", 0) == 0) kept.push_back(name);
        }
        const std::vector<std::string> lines = log_lines(read_text(dir.path() / "out.txt"));
        if (!c.rewrite) {
            EXPECT_THAT(lines, ElementsAre("x.blob -> x.rtf"));
            EXPECT_FALSE(fs::exists(input));
        } else if (!c.kept) {
            EXPECT_THAT(lines, ElementsAre("x.blob: vstupni soubor se behem zpracovani zmenil"));
            EXPECT_EQ(read_binary(input), text_of(newer));
        } else {
            ASSERT_EQ(kept.size(), 1u);
            EXPECT_THAT(kept[0], ::testing::MatchesRegex("x\\.kept-[A-Za-z0-9]{6}\\.blob"));
            EXPECT_EQ(read_binary(dir.path() / kept[0]), text_of(newer));
            EXPECT_THAT(lines, ElementsAre("x.blob: vstupni soubor se behem zpracovani zmenil; "
                                           "ponechan jako " +
                                           kept[0]));
            EXPECT_EQ(fs::exists(input), c.newcomer);
            if (c.newcomer) {
                EXPECT_EQ(read_binary(input), text_of(other));
            }
        }
        if (!c.kept) {
            EXPECT_THAT(kept, IsEmpty());
        }
        EXPECT_EQ(read_binary(dir.path() / "x.rtf"), text_of(rtf_bytes(800, 1)));
        EXPECT_THAT(new_files(dir.path()), IsEmpty());
        // The input's own name is never unlinked: only a private name is.
        EXPECT_THAT(read_text(trace),
                    Not(::testing::ContainsRegex("\nunlink[a-z]* [^\n]*/?x\\.blob = ")));
    }
}

// A second signal while an input is aside and checked, before its line is written: it goes back
// under its name, or where the file system can neither refuse to replace nor link, under a
// visible name of its own; never a success line, never a hidden file.
TEST(Deletion, ASecondSignalDuringTheCheckPutsTheInputBack) {
    const std::string signals = "rename@x.blob:1:SIGINT;open@.x.blob.kestrin-:1:SIGINT";
    for (const bool links : {true, false}) {
        SCOPED_TRACE(links ? "links" : "no links");
        const TempDir dir;
        const fs::path input = dir.path() / "x.blob";
        CfbWriter::with_stream("Contents", rtf_bytes(800, 1)).write(input);
        const std::string bytes = read_binary(input);
        // Whole seconds: the check reads the bytes, and the second signal comes as it opens them.
        fs::last_write_time(input, std::chrono::floor<std::chrono::seconds>(
                                       fs::last_write_time(input) - std::chrono::hours(1)));
        const std::string rules =
            links ? signals
                  : "rename@.x.blob.kestrin-:1:EINVAL;link@.x.blob.kestrin-:1+:EPERM;" + signals;
        const RunResult run =
            run_kestrin({"-r", "-p", "log.txt", "x.blob"}, dir.path(), fault_environment(rules));
        EXPECT_EQ(run.status, 128 + SIGINT);
        EXPECT_THAT(read_text(dir.path() / "log.txt"), Not(HasSubstr("x.blob -> x.rtf")));
        EXPECT_THAT(new_files(dir.path()), IsEmpty());
        if (links) {
            EXPECT_EQ(read_binary(input), bytes);
        } else {
            EXPECT_FALSE(fs::exists(input));
            std::vector<std::string> kept;
            for (const auto& entry : fs::directory_iterator(dir.path())) {
                const std::string name = entry.path().filename().string();
                if (name.rfind("x.kept-", 0) == 0) kept.push_back(name);
            }
            ASSERT_EQ(kept.size(), 1u);
            EXPECT_EQ(read_binary(dir.path() / kept[0]), bytes);
        }
    }
}

// A file system that gives a file it renames a new time (fusefat): the input moved aside has the
// time of the move, its bytes those that were read. The bytes tell, and it goes.
TEST(Deletion, ATimeStampMovedByTheMoveAsideAloneDoesNotKeepTheInput) {
    const TempDir dir;
    const fs::path input = dir.path() / "x.blob";
    CfbWriter::with_stream("Contents", rtf_bytes(800, 1)).write(input);
    fs::last_write_time(input, fs::last_write_time(input) - std::chrono::hours(1));
    Started run(KESTRIN_BINARY, {"-r", "x.blob"}, dir.path(), dir.path() / "out.txt",
                dir.path() / "err.txt", fault_variables("rename@x.blob:1:stop"));
    ASSERT_TRUE(run.wait_stopped());
    fs::last_write_time(input, fs::file_time_type::clock::now());  // as the rename would
    run.signal(SIGCONT);
    EXPECT_EQ(exit_status(run.wait()), 0);
    EXPECT_THAT(log_lines(read_text(dir.path() / "out.txt")), ElementsAre("x.blob -> x.rtf"));
    EXPECT_FALSE(fs::exists(input));
    EXPECT_EQ(read_binary(dir.path() / "x.rtf"), text_of(rtf_bytes(800, 1)));
}

// The lines of a batch are on stable storage before the first of its inputs goes: each input is
// moved aside and checked, the lines written and the log file synced, then the inputs unlinked.
TEST(Deletion, TheLinesOfABatchReachTheDiskBeforeItsFirstDeletion) {
    const TempDir dir;
    for (const char* name : {"a", "b", "c"}) {
        CfbWriter::with_stream("Contents", rtf_bytes(700))
            .write(dir.path() / (std::string(name) + ".blob"));
    }
    const fs::path trace = dir.path() / "trace.txt";
    const RunResult run = run_kestrin({"-r", "-p", "log.txt", "a.blob", "b.blob", "c.blob"},
                                      dir.path(), fault_environment("", trace));
    EXPECT_EQ(run.status, 0);
    EXPECT_THAT(log_lines(read_text(dir.path() / "log.txt")),
                ElementsAre("a.blob -> a.rtf", "b.blob -> b.rtf", "c.blob -> c.rtf"));
    const std::string calls = read_text(trace);
    const std::size_t sync = calls.find("\nfdatasync ");
    ASSERT_NE(sync, std::string::npos) << calls;
    EXPECT_THAT(calls.substr(sync, calls.find('\n', sync + 1) - sync), HasSubstr("log.txt = 0"));
    const std::size_t first_unlink = calls.find("\nunlink");
    ASSERT_NE(first_unlink, std::string::npos) << calls;
    EXPECT_LT(sync, first_unlink) << calls;
    // Every input was moved aside before the sync.
    EXPECT_LT(calls.find(" c.blob -> "), sync) << calls;
}

// The log's lines cannot be put on stable storage: every input of the batch goes back, and the
// run ends with status 1, naming the log.
TEST(Deletion, ALogThatCannotBeSyncedPutsEveryInputOfTheBatchBack) {
    const TempDir dir;
    std::map<std::string, std::string> inputs;
    for (const char* name : {"a", "b", "c"}) {
        const fs::path input = dir.path() / (std::string(name) + ".blob");
        CfbWriter::with_stream("Contents", rtf_bytes(700, static_cast<std::uint8_t>(name[0])))
            .write(input);
        inputs[input.string()] = read_binary(input);
    }
    const RunResult run = run_kestrin({"-r", "-p", "log.txt", "a.blob", "b.blob", "c.blob"},
                                      dir.path(), fault_environment("fdatasync@log.txt:1:EIO"));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "cannot write the log to log.txt: Input/output error\n");
    for (const auto& [path, bytes] : inputs) EXPECT_EQ(read_binary(path), bytes) << path;
    EXPECT_THAT(new_files(dir.path()), IsEmpty());
}

// A second signal while a batch's inputs are deleted: those whose lines are on stable storage go,
// so that no success line is left for an input that is still there.
TEST(Deletion, ASecondSignalDuringTheDeletionsLeavesNoSuccessLineForAKeptInput) {
    const TempDir dir;
    for (const char* name : {"a", "b", "c"}) {
        CfbWriter::with_stream("Contents", rtf_bytes(700))
            .write(dir.path() / (std::string(name) + ".blob"));
    }
    const RunResult run =
        run_kestrin({"-r", "-p", "log.txt", "a.blob", "b.blob", "c.blob"}, dir.path(),
                    fault_environment("unlink@.kestrin-:1:SIGINT;unlink@.kestrin-:2:SIGINT"));
    EXPECT_EQ(run.status, 128 + SIGINT);
    const std::string log = read_text(dir.path() / "log.txt");
    for (const char* name : {"a", "b", "c"}) {
        const std::string line = std::string(name) + ".blob -> " + name + ".rtf\n";
        EXPECT_NE(log.find(line) != std::string::npos,
                  fs::exists(dir.path() / (std::string(name) + ".blob")))
            << name << "\n"
            << log;
    }
    EXPECT_THAT(new_files(dir.path()), IsEmpty());
}

// The log ends while inputs are being deleted: a reader that goes away, a disk that fills up.
// Every input that is gone has its line; the run ends with status 1 and says where the log went.
TEST(Deletion, EveryDeletedInputHasItsLogLine) {
    const Bytes blob = CfbWriter::with_stream("Contents", rtf_bytes(500)).bytes();
    const auto inputs = [&](const fs::path& folder, int count) {
        fs::create_directories(folder);
        for (int i = 0; i < count; ++i) {
            write_file(folder / ("x" + std::to_string(1000 + i) + ".blob"), text_of(blob));
        }
    };
    // Inputs gone from `folder`, each of which must have its line in `log`.
    const auto check = [&](const fs::path& folder, int count, const std::string& log) {
        int deleted = 0;
        for (int i = 0; i < count; ++i) {
            const std::string name = "x" + std::to_string(1000 + i);
            if (fs::exists(folder / (name + ".blob"))) continue;
            ++deleted;
            EXPECT_THAT(log, HasSubstr("in/" + name + ".blob -> in/" + name + ".rtf\n"));
        }
        EXPECT_THAT(new_files(folder), IsEmpty());
        return deleted;
    };

    {
        SCOPED_TRACE("standard output is a pipe whose reader goes away");
        const TempDir dir;
        inputs(dir.path() / "in", 20);
        const fs::path pipe = dir.path() / "stdout.fifo";
        ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
        const int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        // Held as it takes the first input for deletion, its earlier lines written out.
        Started run(KESTRIN_BINARY, {"-r", "-d", "in"}, dir.path(), pipe, dir.path() / "err.txt",
                    fault_variables("rename@.blob:1:stop"));
        ASSERT_TRUE(run.wait_stopped());
        char buffer[4096];
        std::string read;
        for (ssize_t got; (got = ::read(reader, buffer, sizeof buffer)) > 0;) {
            read.append(buffer, static_cast<std::size_t>(got));
        }
        ::close(reader);
        run.signal(SIGCONT);
        EXPECT_EQ(exit_status(run.wait()), 1);
        EXPECT_THAT(read, ::testing::StartsWith("=== Začátek "));
        EXPECT_EQ(read_text(dir.path() / "err.txt"),
                  "cannot write the log to standard output: Broken pipe\n");
        EXPECT_EQ(check(dir.path() / "in", 20, read), 0);
    }
    if (::geteuid() != 0) GTEST_SKIP() << "a full file system for the log needs a mount";
    {
        SCOPED_TRACE("the log's file system fills up");
        const TempDir dir;
        inputs(dir.path() / "in", 300);
        fs::create_directory(dir.path() / "small");
        // One page: room for the banner and about 140 lines.
        ASSERT_EQ(::mount("tmpfs", (dir.path() / "small").c_str(), "tmpfs", 0, "size=4k"), 0);
        const RunResult run = run_kestrin({"-r", "-p", "small/log.txt", "-d", "in"}, dir.path());
        const std::string log = read_text(dir.path() / "small/log.txt");
        ::umount((dir.path() / "small").c_str());
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "cannot write the log to small/log.txt: No space left on device\n");
        // The lines of a batch go out in one piece before its inputs: a batch whose lines do
        // not fit keeps every input.
        EXPECT_LT(check(dir.path() / "in", 300, log), 300);
    }
}

// A file system whose syncfs does not reach its storage (FUSE, NFS): each output and its folder
// are flushed themselves before the first input goes.
TEST(Deletion, FlushesEachOutputWhereTheFileSystemCannotBeFlushedWhole) {
    for (const char* kind : {"fuse", "nfs"}) {
        SCOPED_TRACE(kind);
        const TempDir dir;
        fs::create_directory(dir.path() / "in");
        for (const char* name : {"a", "b", "c"}) {
            CfbWriter::with_stream("Contents", rtf_bytes(700))
                .write(dir.path() / "in" / (std::string(name) + ".blob"));
        }
        const fs::path trace = dir.path() / "trace.txt";
        const RunResult run =
            run_kestrin({"-r", "-d", "in"}, dir.path(),
                        fault_environment(std::string("statfs:1+:") + kind, trace));
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(log_lines(run.out).size(), 3u);
        const std::string calls = read_text(trace);
        const std::string before = calls.substr(0, calls.find("\nunlink "));
        ASSERT_NE(before.size(), calls.size()) << calls;
        // Three outputs, each flushed as itself, then their folder; no flush of the whole.
        const std::regex file_flush("\nfsync [^\n]*/in/[^\n]* = 0");
        EXPECT_EQ(std::distance(std::sregex_iterator(before.begin(), before.end(), file_flush),
                                std::sregex_iterator()),
                  3)
            << calls;
        EXPECT_THAT(before, ::testing::ContainsRegex("\nfsync [^\n]*/in = 0")) << calls;
        EXPECT_THAT(calls, Not(HasSubstr("syncfs")));
    }
}

// A folder that its user may write and enter but not read (mode 0300), a drop box: no handle to
// flush can be opened on it to read, and the outputs are put on stable storage all the same.
TEST(Deletion, WorksInAFolderThatCanBeWrittenButNotRead) {
    if (::geteuid() != 0) GTEST_SKIP() << "the test runs kestrin as another user";
    for (const char* kind : {"whole", "fuse"}) {
        SCOPED_TRACE(kind);
        const TempDir dir;
        const fs::path box = dir.path() / "box";
        fs::create_directory(box);
        for (const char* name : {"a", "b"}) {
            const fs::path input = box / (std::string(name) + ".blob");
            CfbWriter::with_stream("Contents", rtf_bytes(700)).write(input);
            ASSERT_EQ(::chown(input.c_str(), 1234, 1234), 0);
        }
        ASSERT_EQ(::chown(box.c_str(), 1234, 1234), 0);
        ASSERT_EQ(::chmod(box.c_str(), 0300), 0);
        const std::string rules = std::string(kind) == "fuse" ? "statfs:1+:fuse" : "";
        const RunResult run = run_kestrin(
            {"-r", "box/a.blob", "box/b.blob"}, dir.path(),
            fault_environment(rules) + "setpriv --reuid=1234 --regid=1234 --clear-groups");
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_THAT(log_lines(run.out),
                    ElementsAre("box/a.blob -> box/a.rtf", "box/b.blob -> box/b.rtf"));
        ASSERT_EQ(::chmod(box.c_str(), 0700), 0);
        EXPECT_FALSE(fs::exists(box / "a.blob"));
        EXPECT_EQ(read_binary(box / "b.rtf"), text_of(rtf_bytes(700)));
    }
}

// An overlay whose lower layer is another file system: a new file reports the device of the upper
// layer, its folder the overlay's. The folder is flushed all the same before an input goes.
TEST(Deletion, FlushesTheFolderOfAnOverlayWhoseFilesTellAnotherDevice) {
    const TempDir dir;
    const fs::path upper_disk = dir.path() / "upper";
    Mounted tmpfs(upper_disk, "size=16m");
    if (!tmpfs.unavailable().empty()) GTEST_SKIP() << tmpfs.unavailable();
    fs::create_directories(dir.path() / "lower");
    for (const char* sub : {"up", "work", "merged"}) fs::create_directory(upper_disk / sub);
    const fs::path merged = upper_disk / "merged";
    const std::string options = "lowerdir=" + (dir.path() / "lower").string() +
                                ",upperdir=" + (upper_disk / "up").string() +
                                ",workdir=" + (upper_disk / "work").string();
    if (!command_succeeds("mount -t overlay overlay -o " + shell_quote(options) + " " +
                          shell_quote(merged.string()))) {
        GTEST_SKIP() << "cannot mount an overlay";
    }
    struct Unmount {
        fs::path at;
        ~Unmount() { command_succeeds("umount " + shell_quote(at.string())); }
    } unmount{merged};
    CfbWriter::with_stream("Contents", rtf_bytes(700)).write(merged / "a.blob");
    const fs::path trace = dir.path() / "trace.txt";
    const RunResult run = run_kestrin({"-r", "a.blob"}, merged, fault_environment("", trace));
    EXPECT_EQ(run.status, 0);
    EXPECT_THAT(log_lines(run.out), ElementsAre("a.blob -> a.rtf"));
    const std::string calls = read_text(trace);
    const std::size_t deletion = calls.find("\nunlink");
    ASSERT_NE(deletion, std::string::npos) << calls;
    EXPECT_THAT(calls.substr(0, deletion),
                ::testing::ContainsRegex("\nfsync " + merged.string() + " = 0"))
        << calls;
}

// Where the file system refuses unnamed new files (forced: O_TMPFILE fails as on FAT or FUSE),
// the output is written to ".NAME.rtf.kestrin-XXXXXX": whole or not at all, and that file never
// stays behind, also when its write fails or a second signal comes while it is written.
TEST(Deletion, TheNamedNewFileWhereUnnamedOnesAreRefused) {
    struct Case {
        const char* what;
        const char* rules;  // after the refusal of the unnamed file
        bool written;
        int status;
    };
    const Case cases[] = {
        {"written", "", true, 0},
        {"its write fails", "write@.a.rtf.kestrin-:1:ENOSPC", false, 0},
        // The first signal comes as the named new file is written, the second as it is removed
        // again: the handler must know it, or it stays.
        {"two signals", "write@.a.rtf.kestrin-:1:SIGINT;unlink@.a.rtf.kestrin-:1:SIGINT", false,
         128 + SIGINT},
        {"two SIGTERMs", "write@.a.rtf.kestrin-:1:SIGTERM;unlink@.a.rtf.kestrin-:1:SIGTERM", false,
         128 + SIGTERM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const TempDir dir;
        fs::create_directory(dir.path() / "in");
        CfbWriter::with_stream("Contents", rtf_bytes(5000)).write(dir.path() / "in/a.blob");
        write_file(dir.path() / "in/a.rtf", "{\\rtf1 earlier}");
        const fs::path trace = dir.path() / "trace.txt";
        // The opens under in/: the look for leftovers, the input, the unnamed new file.
        const RunResult run =
            run_kestrin({"in/a.blob"}, dir.path(),
                        fault_environment(std::string("open@in/:3:EOPNOTSUPP;") + c.rules, trace));
        EXPECT_EQ(run.status, c.status);
        EXPECT_THAT(read_text(trace), HasSubstr("O_TMPFILE"));
        EXPECT_THAT(read_text(trace),
                    ::testing::ContainsRegex("\nopen[a-z0-9]* [^\n]*\\.a\\.rtf\\.kestrin-"));
        EXPECT_EQ(read_binary(dir.path() / "in/a.rtf"),
                  c.written ? text_of(rtf_bytes(5000)) : "{\\rtf1 earlier}");
        EXPECT_TRUE(fs::exists(dir.path() / "in/a.blob"));
        EXPECT_THAT(new_files(dir.path() / "in"), IsEmpty());
    }
}

// A symbolic link named as an input with -r: the link is what goes, once the file it leads to is
// found to be the one that was read; that file stays.
TEST(Deletion, ALinkNamedAsAnInputGoesAndItsTargetStays) {
    const TempDir dir;
    fs::create_directory(dir.path() / "store");
    const CfbWriter blob = CfbWriter::with_stream("Contents", rtf_bytes(900));
    blob.write(dir.path() / "store/doc.blob");
    fs::create_symlink("store/doc.blob", dir.path() / "a.blob");
    const RunResult run = run_kestrin({"-r", "a.blob"}, dir.path());
    EXPECT_EQ(run.status, 0);
    EXPECT_THAT(log_lines(run.out), ElementsAre("a.blob -> a.rtf"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "a.blob")));
    EXPECT_EQ(read_binary(dir.path() / "store/doc.blob"), text_of(blob.bytes()));
    EXPECT_EQ(read_binary(dir.path() / "a.rtf"), text_of(rtf_bytes(900)));
    EXPECT_THAT(new_files(dir.path()), IsEmpty());
}

// What a hard end leaves (SIGKILL at a fixed moment) is reported by the next run that meets its
// folder, one line each, saying what it is and whether its output is complete; nothing of it is
// removed.
TEST(Leftovers, ALaterRunReportsWhatAHardEndLeftAndRemovesNothing) {
    struct Case {
        const char* what;
        const char* rules;
        const char* prefix;  // the leftover's name starts so
        const char* message;
    };
    const Case cases[] = {
        {"killed as the input is deleted", "unlink@.a.blob.kestrin-:1:SIGKILL", ".a.blob.kestrin-",
         "odlozeny vstup z prerusene prace, jeho vystup je hotovy"},
        {"killed as the complete output takes its name", "rename@.a.rtf.kestrin-done-:1:SIGKILL",
         ".a.rtf.kestrin-done-", "hotovy vystup z prerusene prace"},
        // The opens under in/: the look for leftovers, the input, its folder, the new file.
        {"killed as the named new file is written",
         "open@in/:4:EOPNOTSUPP;write@.a.rtf.kestrin-:1:SIGKILL", ".a.rtf.kestrin-",
         "nedokonceny vystup z prerusene prace"},
        {"killed as the named new file takes its name",
         "open@in/:4:EOPNOTSUPP;rename@.a.rtf.kestrin-done-:1:SIGKILL", ".a.rtf.kestrin-done-",
         "hotovy vystup z prerusene prace"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const TempDir dir;
        fs::create_directory(dir.path() / "in");
        CfbWriter::with_stream("Contents", rtf_bytes(5000)).write(dir.path() / "in/a.blob");
        const RunResult killed =
            run_kestrin({"-r", "in/a.blob"}, dir.path(), fault_environment(c.rules));
        EXPECT_EQ(killed.status, 128 + SIGKILL);
        const std::vector<std::string> left = new_files(dir.path() / "in");
        ASSERT_EQ(left.size(), 1u);
        EXPECT_THAT(left[0], ::testing::StartsWith(c.prefix));
        const std::string bytes = read_binary(dir.path() / "in" / left[0]);

        const RunResult later = run_kestrin({"-d", "in"}, dir.path());
        EXPECT_EQ(later.status, 0);
        std::vector<std::string> expected{"in/" + left[0] + ": " + c.message};
        if (fs::exists(dir.path() / "in/a.blob")) expected.push_back("in/a.blob -> in/a.rtf");
        EXPECT_THAT(log_lines(later.out), ::testing::ElementsAreArray(expected));
        EXPECT_EQ(read_binary(dir.path() / "in" / left[0]), bytes);
    }
}

// Whatever ends the process while an output is written, nothing is left beside it.
TEST(Deletion, NoNewFileIsLeftWhenTheProcessIsKilled) {
    for (const char* rule : {"write@/in/:1:SIGKILL", "write@/in/:1:SIGQUIT"}) {
        SCOPED_TRACE(rule);
        const TempDir dir;
        fs::create_directory(dir.path() / "in");
        CfbWriter::with_stream("Contents", rtf_bytes(9000)).write(dir.path() / "in/a.blob");
        write_file(dir.path() / "in/a.rtf", "{\\rtf1 earlier}");
        const RunResult run = run_kestrin({"-r", "in/a.blob"}, dir.path(), fault_environment(rule));
        EXPECT_NE(run.status, 0);
        EXPECT_THAT(new_files(dir.path() / "in"), IsEmpty());
        EXPECT_EQ(read_binary(dir.path() / "in/a.rtf"), "{\\rtf1 earlier}");
        EXPECT_TRUE(fs::exists(dir.path() / "in/a.blob"));
    }
}

// Once the end banner is written the run is complete: a signal while the log is closed changes
// neither the log nor the status.
TEST(Deletion, ASignalAfterTheEndBannerChangesNothing) {
    const TempDir dir;
    CfbWriter::with_stream("Contents", rtf_bytes(700)).write(dir.path() / "a.blob");
    // The log is flushed to the disk as it is closed, after its end banner.
    const RunResult run = run_kestrin({"-r", "-p", "log.txt", "a.blob"}, dir.path(),
                                      fault_environment("fsync@log.txt:1:SIGINT"));
    EXPECT_EQ(run.status, 0);
    EXPECT_THAT(log_lines(read_text(dir.path() / "log.txt")), ElementsAre("a.blob -> a.rtf"));
    EXPECT_FALSE(fs::exists(dir.path() / "a.blob"));
}

}  // namespace
}  // namespace kestrin::testing
