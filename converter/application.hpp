#pragma once

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.hpp"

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

    // The whole run: the version line, or the log with its banners and one line per input.
    // Throws std::runtime_error for what ends the run: the directory input, a log write.
    void run();

    // Writes out and closes the log after a completed run. Throws system_error when the log
    // cannot be written out, so that a lost log does not pass for a clean run.
    void close_log();

    // One banner line with the current local time. Throws std::runtime_error.
    void log_banner(const char* label);
    // Appends the .blob files of options.directory to options.files. Throws filesystem_error.
    void collect_directory();
    // Converts one input and writes its line to the log. Throws only when the failure line
    // itself cannot be written.
    void convert_file(const PathText& input, bool remove);

    Options options;
    std::FILE* log = nullptr;  // the log file, or a borrowed stdout

private:
    struct FileCloser {
        void operator()(std::FILE* file) const { std::fclose(file); }
    };
    std::unique_ptr<std::FILE, FileCloser> log_file;  // owns `log` when it is a file
};

}  // namespace kestrin
