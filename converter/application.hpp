#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "deletion_batch.hpp"
#include "log_line.hpp"
#include "platform/platform.hpp"
#include "progress.hpp"

namespace kestrin {

using platform::PathText;

struct Options {
    std::string directory;        // "--directory": its .blob files are inputs too
    std::vector<PathText> files;  // positional inputs, then the directory's
    std::string protocol;         // "--protocol": the log file; empty: stdout
    bool remove = false;          // "--remove": delete each converted input
    bool version = false;         // "--version": print the version, nothing else
};

// Parses the command line. Throws std::runtime_error for a bad one; "--help" prints the help
// screen and ends the process with status 0.
Options parse_command_line(int argc, const char* const argv[]);

class Application {
public:
    Application(int argc, const char* const argv[]);
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // The whole run: the version line, or the log with its banners and one line per input. After
    // an interruption (platform::interruption()) it returns without the end banner. Throws
    // std::runtime_error for what ends the run: a log file that would destroy a document, the
    // directory input, a log write.
    void run();

    // Writes out and closes the log after a run. Throws system_error when the log cannot be
    // written out, so that a lost log does not pass for a clean run.
    void close_log();

    // One banner line with the current local time. Throws std::runtime_error.
    void log_banner(const char* label);
    // Appends the .blob files of options.directory to options.files. Throws filesystem_error.
    void collect_directory();
    // Converts one input and writes its line to the log; with `remove`, deletes the input once
    // its output is on stable storage, which may be after later inputs (see finish_deletions).
    // `listed`: the input comes from the directory's listing, which saw a regular file there.
    // Throws only when the failure line itself cannot be written.
    void convert_file(const PathText& input, bool remove, bool listed = false);
    // Puts the outputs of the converted inputs on stable storage, then deletes those inputs and
    // writes the log lines held back meanwhile, in input order. Throws std::runtime_error when a
    // line cannot be written.
    void finish_deletions();

    // Whether the run completed: its end banner is written. A signal after that changes nothing.
    bool completed() const { return complete; }

    // After the run, where standard error is a terminal: the summary of what the run did (or,
    // interrupted, did before it), in one or two lines on standard error. Nothing elsewhere.
    void summarize();
    // What the run has done so far, as its log tells it.
    Tally tally() const;

    Options options;
    Log log;  // the log file, or a borrowed stdout
    // The first of options.files that comes from the directory's listing.
    std::size_t first_listed = static_cast<std::size_t>(-1);

private:
    // Throws std::runtime_error when a log file at options.protocol would destroy a document.
    void check_protocol() const;
    // Throws std::runtime_error when the log, named `name`, is a named input or the output of
    // one.
    void check_named_inputs(const platform::FileStamp& log_file_stamp,
                            const std::string& name) const;
    // Throws std::runtime_error when writing over the file `existing` (none: nothing stands at
    // the output) would destroy the input, the log or the output of another input of this run.
    void check_output(const platform::FileStamp& input,
                      const std::optional<platform::FileStamp>& existing) const;
    // A path as the log shows it: its narrow form, or UTF-8 on a console; `listed` for an input
    // as listed, which may have no narrow form.
    const std::string& shown(const PathText& path, std::string& storage, bool listed) const;
    // The line of one input, or held back behind deletions still waiting.
    void write_failure(const std::string& listed, const char* reason);
    // A line for each file that a run ended hard left in `folder` (its text up to the names in
    // it), the first time the folder is met. Removes nothing.
    void report_leftovers(const PathText& folder);

    struct FileCloser {
        void operator()(std::FILE* file) const { std::fclose(file); }
    };
    std::unique_ptr<std::FILE, FileCloser> log_file;  // owns the log's stream when it is a file
    std::optional<platform::FileStamp> log_stamp;     // the log file, which no output replaces
    // The outputs written in this run, each with the input it was written for.
    std::unordered_map<FileKey, FileKey, FileKeyHash> outputs;
    DeletionBatch batch;  // inputs waiting for their deletion, and the lines behind them
    // Where the stream of the input in progress lies; kept from one input to the next for its
    // memory.
    std::vector<platform::ByteView> stream_pieces;
    std::unordered_set<PathText> looked_at;  // folders whose leftovers are reported
    bool complete = false;
    Tally counts;           // the run's own counts; the batch keeps those of its lines
    std::string log_place;  // where the log is, as the summary names it
    Progress progress{[this] { return tally(); }};
};

}  // namespace kestrin
