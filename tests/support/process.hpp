#pragma once

// Runs the real kestrin binary, as a user's shell would, and collects what it printed.

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kestrin::testing {

struct RunResult {
    int status = -1;
    std::string out;
    std::string err;
};

inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream file(path);  // text mode: either line end compares equal
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

inline std::string read_binary(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// The lines of a text, without their line feeds.
inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    for (std::size_t from = 0; from < text.size();) {
        const std::size_t end = text.find('\n', from);
        lines.push_back(text.substr(from, end - from));
        from = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

// Writes a file with exactly these bytes.
inline void write_file(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

inline std::string shell_quote(const std::string& text) {
    std::string quoted = "'";
    for (const char c : text) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

// Runs `program` (one or more shell words) with `args` in the directory `cwd`; `environment` is
// put before the command (for example "TZ=UTC"). Output goes to files beside `cwd`, so a
// listing of it stays clean.
inline RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                             const std::filesystem::path& cwd, const std::string& environment) {
    const std::filesystem::path out = cwd.parent_path() / (cwd.filename().string() + ".out");
    const std::filesystem::path err = cwd.parent_path() / (cwd.filename().string() + ".err");
    std::string command = "cd " + shell_quote(cwd.string()) + " && " + environment + " " + program;
    for (const std::string& arg : args) command += " " + shell_quote(arg);
    command += " >" + shell_quote(out.string()) + " 2>" + shell_quote(err.string()) + " </dev/null";
    const int raw = std::system(command.c_str());
    RunResult result;
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    result.out = read_text(out);
    result.err = read_text(err);
    std::filesystem::remove(out);
    std::filesystem::remove(err);
    return result;
}

// Runs the kestrin of this build.
inline RunResult run_kestrin(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                             const std::string& environment = "") {
    return run_program(shell_quote(KESTRIN_BINARY), args, cwd, environment);
}

}  // namespace kestrin::testing
