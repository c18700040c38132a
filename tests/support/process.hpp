#pragma once

// Runs the real kestrin binary, as a user's shell would, and collects what it printed.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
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

// The names in a folder that show a file kestrin made for itself (".NAME.rtf.kestrin-XXXXXX",
// ".NAME.blob.kestrin-XXXXXX"), which it must not leave behind.
inline std::vector<std::string> new_files(const std::filesystem::path& folder) {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.find(".kestrin-") != std::string::npos) found.push_back(name);
    }
    return found;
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

// The variables that run kestrin under the fault shim (support/fault_shim.c, whose comment holds
// the grammar of `faults`), each NAME=VALUE; the shim's trace is appended to `trace` when given.
inline std::vector<std::string> fault_variables(const std::string& faults,
                                                const std::filesystem::path& trace = {}) {
    // The sanitizers' run-time wants to come first; the shim does, and means no harm.
    const char* asan = std::getenv("ASAN_OPTIONS");
    std::vector<std::string> variables{
        std::string("LD_PRELOAD=") + KESTRIN_FAULT_SHIM,
        std::string("ASAN_OPTIONS=") +
            (asan != nullptr && *asan != '\0' ? asan + std::string(":") : "") +
            "verify_asan_link_order=0",
        "KESTRIN_FAULTS=" + faults};
    if (!trace.empty()) variables.push_back("KESTRIN_TRACE=" + trace.string());
    return variables;
}

// The same as a shell prefix, for run_kestrin.
inline std::string fault_environment(const std::string& faults,
                                     const std::filesystem::path& trace = {}) {
    std::string prefix;
    for (const std::string& variable : fault_variables(faults, trace)) {
        const std::size_t equals = variable.find('=');
        prefix += variable.substr(0, equals + 1) + shell_quote(variable.substr(equals + 1)) + " ";
    }
    return prefix;
}

// A program started without waiting for it, its output going to `out` and `err`, with
// `environment` (NAME=VALUE) added to the test's and the signals of `ignored` ignored, as nohup
// leaves SIGHUP.
class Started {
public:
    Started(const std::string& program, const std::vector<std::string>& args,
            const std::filesystem::path& cwd, const std::filesystem::path& out,
            const std::filesystem::path& err, const std::vector<std::string>& environment = {},
            const std::vector<int>& ignored = {}) {
        std::vector<std::string> words{program};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<std::string> variables = environment;
        pid = ::fork();
        if (pid == 0) {
            std::vector<char*> argv;
            for (std::string& word : words) argv.push_back(word.data());
            argv.push_back(nullptr);
            for (std::string& variable : variables) ::putenv(variable.data());
            for (const int signal : ignored) std::signal(signal, SIG_IGN);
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
    // Waits until it has stopped itself (the shim's "stop"; state T in /proc/PID/stat): false
    // when it ended instead, or was still running after a minute, a hang the test then reports.
    bool wait_stopped() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (std::chrono::steady_clock::now() < deadline) {
            std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
            std::string text;
            std::getline(stat, text);
            const std::size_t name_end = text.rfind(')');  // the name may hold anything
            if (name_end == std::string::npos || name_end + 2 >= text.size()) return false;
            const char state = text[name_end + 2];
            if (state == 'T' || state == 't') return true;
            if (state == 'Z' || state == 'X') return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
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
