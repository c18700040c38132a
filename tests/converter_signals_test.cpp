// Signals at fixed moments of a real run: the fault shim (support/fault_shim.c) raises a signal
// at a named call, or stops kestrin there for the test to send signals before it goes on. Each
// case checks what the README promises for that moment: the input in progress is finished or
// abandoned, no other input starts, the deletions already due are done, the log has their lines
// and no end banner, and the status is 128 + the signal's number; a second signal ends the run at
// once without leaving a new file; a SIGHUP ignored by whoever started kestrin stays ignored.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/cfb_writer.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace kestrin::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ContainsRegex;
using ::testing::ElementsAreArray;
using ::testing::Not;
using ::testing::StartsWith;

// The new files of `pid` in `folder`: those under a temporary name, and those it writes that have
// no name yet (O_TMPFILE).
std::vector<std::string> new_files_of(pid_t pid, const fs::path& folder) {
    std::vector<std::string> found = new_files(folder);
    const std::string prefix = fs::canonical(folder).string() + "/";
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        std::error_code error;
        const std::string target = fs::read_symlink(entry.path(), error).string();
        if (target.rfind(prefix, 0) == 0 && target.find(" (deleted)") != std::string::npos) {
            found.push_back(target);
        }
    }
    return found;
}

TEST(Signals, AtAFixedMomentEachEndsTheRunAsPromised) {
    struct Case {
        const char* what;
        std::string faults;     // where the shim raises a signal or stops kestrin
        std::vector<int> sent;  // sent while kestrin is stopped, before SIGCONT
        bool nohup;             // started with SIGHUP ignored
        int status;             // as a shell shows it
        std::string started;    // the inputs that were opened, of "abc"
        std::string done;       // the inputs converted and deleted
        bool at_once;           // ended at once: nothing more done, the log's buffer lost
    };
    const Case cases[] = {
        // The first signal while the new file of the large input is written: abandoned.
        {"SIGINT while the new file is written",
         "write@/in/:1:SIGINT",
         {},
         false,
         130,
         "a",
         "",
         false},
        // Just before the new file replaces the output: that input is finished, and its deletion,
        // due now, is done.
        {"SIGTERM as the output is put in place",
         "rename@.a.rtf.kestrin-:1:SIGTERM",
         {},
         false,
         143,
         "a",
         "a",
         false},
        // Stopped as the last output is put in place: every deletion is due and done.
        {"SIGHUP once the last output is written",
         "rename@.c.rtf.kestrin-:1:stop",
         {SIGHUP},
         false,
         129,
         "abc",
         "abc",
         false},
        // Two signals: the first stops the run, the second ends it at once, the new file gone.
        {"SIGINT then SIGTERM while the new file is written",
         "write@/in/:1:stop",
         {SIGINT, SIGTERM},
         false,
         143,
         "a",
         "",
         true},
        // The same as the new file, complete and named, is about to replace the output.
        {"SIGINT then SIGTERM as the output is put in place",
         "rename@.a.rtf.kestrin-:1:stop",
         {SIGINT, SIGTERM},
         false,
         143,
         "a",
         "",
         true},
        {"SIGHUP under nohup", "write@/in/:1:stop", {SIGHUP}, true, 0, "abc", "abc", false},
    };
    // A large input first, whose new file takes a while to write, then two small ones.
    const std::vector<Bytes> streams = {rtf_bytes(3 << 20, 1), rtf_bytes(3000, 2),
                                        rtf_bytes(5000, 3)};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const TempDir dir;
        const fs::path in = dir.path() / "in";
        fs::create_directory(in);
        const std::string names = "abc";
        std::vector<std::string> inputs;
        for (std::size_t i = 0; i < streams.size(); ++i) {
            CfbWriter::with_stream("Contents", streams[i])
                .write(in / (names.substr(i, 1) + ".blob"));
            inputs.push_back(read_binary(in / (names.substr(i, 1) + ".blob")));
        }
        const fs::path trace = dir.path() / "trace.txt";
        Started run(KESTRIN_BINARY, {"-r", "-p", "log.txt", "in/a.blob", "in/b.blob", "in/c.blob"},
                    dir.path(), dir.path() / "out.txt", dir.path() / "err.txt",
                    fault_variables(c.faults, trace),
                    c.nohup ? std::vector<int>{SIGHUP} : std::vector<int>{});
        std::size_t calls_at_stop = 0;
        if (!c.sent.empty()) {
            ASSERT_TRUE(run.wait_stopped()) << read_text(dir.path() / "err.txt");
            EXPECT_EQ(new_files_of(run.pid, in).size(), 1u);  // the moment: a new file
            calls_at_stop = lines_of(read_text(trace)).size();
            for (const int signal : c.sent) run.signal(signal);
            run.signal(SIGCONT);
        }
        const int raw = run.wait();
        const int status = WIFEXITED(raw)     ? WEXITSTATUS(raw)
                           : WIFSIGNALED(raw) ? 128 + WTERMSIG(raw)
                                              : -1;
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(read_text(dir.path() / "err.txt"), "");

        std::vector<std::string> lines;
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            SCOPED_TRACE(names.substr(i, 1));
            const std::string name = "in/" + names.substr(i, 1);
            const bool done = c.done.find(names[i]) != std::string::npos;
            EXPECT_EQ(fs::exists(dir.path() / (name + ".blob")), !done);
            if (done) {
                lines.push_back(name + ".blob -> " + name + ".rtf");
                EXPECT_EQ(read_binary(dir.path() / (name + ".rtf")), text_of(streams[i]));
            } else {
                EXPECT_EQ(read_binary(dir.path() / (name + ".blob")), inputs[i]);
                EXPECT_FALSE(fs::exists(dir.path() / (name + ".rtf")));
            }
            // An input after the signal is not even opened.
            const std::string opened = "\nopen[a-z0-9]* [^ ]*" + name + "\\.blob ";
            if (c.started.find(names[i]) != std::string::npos) {
                EXPECT_THAT("\n" + read_text(trace), ContainsRegex(opened));
            } else {
                EXPECT_THAT("\n" + read_text(trace), Not(ContainsRegex(opened)));
            }
        }
        EXPECT_THAT(new_files(in), ::testing::IsEmpty());
        if (c.at_once) {
            // Not even the call it was held at is made: only the new file is removed.
            std::vector<std::string> later = lines_of(read_text(trace));
            later.erase(later.begin(), later.begin() + static_cast<std::ptrdiff_t>(calls_at_stop));
            EXPECT_THAT(later, ::testing::Each(ContainsRegex("^unlink[a-z]* .*\\.kestrin-")));
            continue;
        }
        std::vector<std::string> logged = lines_of(read_text(dir.path() / "log.txt"));
        ASSERT_FALSE(logged.empty());
        EXPECT_THAT(logged.front(), StartsWith("=== Začátek "));
        logged.erase(logged.begin());
        if (c.status == 0) {
            ASSERT_FALSE(logged.empty());
            EXPECT_THAT(logged.back(), StartsWith("=== Konec "));
            logged.pop_back();
        }
        EXPECT_THAT(logged, ElementsAreArray(lines));  // without the end banner when interrupted
    }
}

}  // namespace
}  // namespace kestrin::testing
