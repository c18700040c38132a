#pragma once

// Runs the real kestrin binary, as a user's shell would, and collects what it printed.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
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

// The lines of a log without its banners, after checking that they frame it.
inline std::vector<std::string> log_lines(const std::string& log) {
    const std::vector<std::string> lines = lines_of(log);
    EXPECT_GE(lines.size(), 2u);
    if (lines.size() < 2) return lines;
    EXPECT_THAT(lines.front(), ::testing::StartsWith("=== Začátek "));
    EXPECT_THAT(lines.back(), ::testing::StartsWith("=== Konec "));
    return {lines.begin() + 1, lines.end() - 1};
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

// A program started without waiting for it, its output going to `out` and `err`.
class Started {
public:
    Started(const std::string& program, const std::vector<std::string>& args,
            const std::filesystem::path& cwd, const std::filesystem::path& out,
            const std::filesystem::path& err) {
        std::vector<std::string> words{program};
        words.insert(words.end(), args.begin(), args.end());
        pid = ::fork();
        if (pid == 0) {
            std::vector<char*> argv;
            for (std::string& word : words) argv.push_back(word.data());
            argv.push_back(nullptr);
            const int in = ::open("/dev/null", O_RDONLY);
            const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (in < 0 || o < 0 || e < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(126);
            ::dup2(in, 0), ::dup2(o, 1), ::dup2(e, 2);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
    }
    ~Started() {
        if (pid > 0 && !ended) {
            ::kill(pid, SIGKILL);
            wait();
        }
    }
    Started(const Started&) = delete;
    Started& operator=(const Started&) = delete;

    void signal(int number) const { ::kill(pid, number); }
    // Whether it has ended, without waiting.
    bool running() {
        if (!ended && ::waitpid(pid, &raw, WNOHANG) == pid) ended = true;
        return !ended;
    }
    // Waits for the end; the status as waitpid gives it.
    int wait() {
        if (!ended && ::waitpid(pid, &raw, 0) == pid) ended = true;
        return raw;
    }

    pid_t pid = -1;

private:
    bool ended = false;
    int raw = -1;
};

}  // namespace kestrin::testing
