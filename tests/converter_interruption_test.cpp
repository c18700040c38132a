// Signals at random moments of real runs: whatever moment a signal comes, no input is lost, no
// file under an output's name is ever partial, nothing temporary is left, and the log names every
// input that was deleted. A moment is a call of the run (the fault shim holds kestrin there while
// the signal is sent), so that every signal meets the run in progress however busy the machine.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "support/cfb_writer.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace kestrin::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;

// A folder of inputs, large and small, with the stream each must give.
struct Inputs {
    std::map<std::string, std::string> stream_of;  // by input file name
    std::string earlier_output;                    // the output of big-0.blob before the run

    explicit Inputs(const fs::path& folder) {
        fs::create_directories(folder);
        for (int i = 0; i < 2; ++i) {
            add(folder, "big-" + std::to_string(i) + ".blob",
                rtf_bytes(24 << 20, static_cast<std::uint8_t>(i)));
        }
        for (int i = 0; i < 300; ++i) {
            add(folder, "small-" + std::to_string(i) + ".blob",
                rtf_bytes(500 + static_cast<std::size_t>(i) * 9, static_cast<std::uint8_t>(i)));
        }
        earlier_output = "{\\rtf1 an earlier version}";
        write_file(folder / "big-0.rtf", earlier_output);
    }
    void add(const fs::path& folder, const std::string& name, const Bytes& stream) {
        CfbWriter::with_stream("Contents", stream).write(folder / name);
        stream_of[name] = text_of(stream);
    }
};

struct Outcome {
    bool interrupted = false;
};

// The moments of a run: for each call of its trace that works on the inputs or their outputs,
// the shim's rule that stops kestrin there ("rename:12:stop").
std::vector<std::string> moments_of(const std::string& trace) {
    static const std::pair<const char*, const char*> families[] = {
        {"open", "open"},     {"rename", "rename"}, {"link", "link"},   {"unlink", "unlink"},
        {"remove", "unlink"}, {"write", "write"},   {"fsync", "fsync"}, {"syncfs", "syncfs"}};
    std::map<std::string, int> seen;
    std::vector<std::string> moments;
    for (const std::string& line : lines_of(trace)) {
        for (const auto& [prefix, family] : families) {
            if (line.rfind(prefix, 0) != 0) continue;
            const int number = ++seen[family];
            // The log's own calls come also after the end banner, when a signal changes nothing.
            if (line.find("/in/") != std::string::npos || line.find(" in/") != std::string::npos ||
                line.find("/in ") != std::string::npos) {
                moments.push_back(std::string(family) + ":" + std::to_string(number) + ":stop");
            }
            break;
        }
    }
    return moments;
}

// Runs kestrin -r over a fresh copy of `inputs` in `dir`, with the fault shim's `faults`: with a
// `signal`, they hold kestrin at a moment, where it gets the signal (twice when `twice`) before it
// goes on. Checks what a user would find afterwards.
Outcome run_and_check(const fs::path& template_folder, const Inputs& inputs, const fs::path& dir,
                      int signal, bool twice, const std::string& faults,
                      const fs::path& trace = {}) {
    fs::create_directories(dir);
    fs::copy(template_folder, dir / "in", fs::copy_options::recursive);
    Started run(KESTRIN_BINARY, {"-r", "-p", "log.txt", "-d", "in"}, dir, dir / "out.txt",
                dir / "err.txt", fault_variables(faults, trace));
    if (signal != 0) {
        EXPECT_TRUE(run.wait_stopped()) << "never came to " << faults;
        run.signal(signal);
        run.signal(SIGCONT);
        if (twice) {
            run.signal(signal);  // may come as the first is handled, or with it as one
        }
    }
    const int status = run.wait();
    Outcome outcome;
    outcome.interrupted = WIFSIGNALED(status);
    if (outcome.interrupted) {
        // The status a shell shows as 128 + the signal number.
        EXPECT_EQ(WTERMSIG(status), signal);
    } else {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    EXPECT_EQ(read_text(dir / "err.txt"), "");

    // A signal before kestrin looks at anything ends it at once, before the log is opened.
    const bool started = fs::exists(dir / "log.txt");
    EXPECT_TRUE(started || outcome.interrupted);
    const std::vector<std::string> lines = lines_of(read_text(dir / "log.txt"));
    const bool complete = !lines.empty() && lines.back().rfind("=== Konec ", 0) == 0;
    EXPECT_EQ(complete, !outcome.interrupted);
    // After one signal the log is written out; a second one ends the process at once.
    const bool log_whole = started && !(outcome.interrupted && twice);
    if (log_whole) {
        EXPECT_THAT(lines, ::testing::Not(::testing::IsEmpty()));
        if (!lines.empty()) {
            EXPECT_THAT(lines.front(), StartsWith("=== Začátek "));
        }
    }

    for (const auto& entry : fs::directory_iterator(dir / "in")) {
        const std::string name = entry.path().filename().string();
        EXPECT_EQ(name.find(".kestrin-"), std::string::npos) << "left behind: " << name;
        if (entry.path().extension() != ".rtf") continue;
        // Every output is whole: the earlier one or the new one, never a part.
        const std::string input = entry.path().stem().string() + ".blob";
        const std::string content = read_binary(entry.path());
        EXPECT_TRUE(content == inputs.stream_of.at(input) ||
                    (input == "big-0.blob" && content == inputs.earlier_output))
            << name << " holds " << content.size() << " bytes";
    }
    for (const auto& [name, stream] : inputs.stream_of) {
        const fs::path input = dir / "in" / name;
        if (fs::exists(input)) continue;
        // Deleted: its whole output is there, and the log says so.
        fs::path output = input;
        output.replace_extension(".rtf");
        EXPECT_EQ(read_binary(output), stream) << name;
        if (log_whole) {
            const std::string line = "in/" + name + " -> in/" + output.filename().string();
            EXPECT_THAT(lines, ::testing::Contains(line));
        }
    }
    return outcome;
}

TEST(Interruption, LeavesNothingHalfDoneWhateverTheMoment) {
    const TempDir dir;
    const Inputs inputs(dir.path() / "template");
    // The calls of a whole run, each a moment for a signal.
    const Outcome whole = run_and_check(dir.path() / "template", inputs, dir.path() / "whole", 0,
                                        false, "", dir.path() / "trace.txt");
    ASSERT_FALSE(whole.interrupted);
    const std::vector<std::string> moments = moments_of(read_text(dir.path() / "trace.txt"));
    ASSERT_GT(moments.size(), 600u);

    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    struct Try {
        int signal;
        bool twice;
    };
    const Try tries[] = {{SIGINT, false}, {SIGTERM, false}, {SIGHUP, false}, {SIGINT, true},
                         {SIGINT, false}, {SIGTERM, false}, {SIGHUP, false}, {SIGTERM, true},
                         {SIGINT, false}, {SIGHUP, true}};
    int number = 0;
    for (const Try& t : tries) {
        const std::string& moment =
            moments[std::uniform_int_distribution<std::size_t>(0, moments.size() - 1)(random)];
        SCOPED_TRACE("signal " + std::to_string(t.signal) + (t.twice ? " twice" : "") + " at " +
                     moment);
        const fs::path run_dir = dir.path() / ("run-" + std::to_string(number++));
        const Outcome outcome =
            run_and_check(dir.path() / "template", inputs, run_dir, t.signal, t.twice, moment);
        // Every moment is before the end banner: the run is interrupted.
        EXPECT_TRUE(outcome.interrupted);
        fs::remove_all(run_dir);
    }
}

}  // namespace
}  // namespace kestrin::testing
