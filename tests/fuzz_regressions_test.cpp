// Replays the fuzzer's seeds and every input it ever found a fault with (scripts/fuzz keeps them
// in tests/fuzz_regressions). Each input runs in a child process, so that a crash or a hang fails
// the test instead of ending it.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "../fuzz/reader_exercise.hpp"
#include "../fuzz/seeds.hpp"
#include "support/cfb_writer.hpp"
#include "support/process.hpp"

namespace kestrin::testing {
namespace {

// Far above any real answer: this catches a walk that never ends, it times nothing.
constexpr unsigned k_time_limit_seconds = 10;

// Empty when a child process answered `image` through the reader in time; else what went wrong.
std::string replay(const Bytes& image) {
    const pid_t child = fork();
    if (child < 0) {
        return std::string("fork: ") + std::strerror(errno);
    }
    if (child == 0) {
        alarm(k_time_limit_seconds);
        _exit(fuzzing::exercise_reader(image).empty() ? 2 : 0);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            return std::string("waitpid: ") + std::strerror(errno);
        }
    }
    if (WIFSIGNALED(status)) {
        return WTERMSIG(status) == SIGALRM
                   ? "no answer within " + std::to_string(k_time_limit_seconds) + " s"
                   : "killed by signal " + std::to_string(WTERMSIG(status));
    }
    // The sanitizers report a fault with exit status 1.
    return WEXITSTATUS(status) == 0 ? "" : "exit status " + std::to_string(WEXITSTATUS(status));
}

TEST(FuzzRegressions, SeedsAndKeptInputsAreAnsweredInTime) {
    std::vector<std::pair<std::string, Bytes>> inputs;
    for (const fuzzing::Seed& seed : fuzzing::seeds()) {
        inputs.emplace_back("seed " + seed.name, seed.writer.bytes());
    }
    const std::filesystem::path kept =
        std::filesystem::path(KESTRIN_SOURCE_DIR) / "tests/fuzz_regressions";
    for (const auto& entry : std::filesystem::directory_iterator(kept)) {
        if (!entry.is_regular_file() || entry.path().filename() == "README") continue;
        inputs.emplace_back(entry.path().filename().string(), bytes_of(read_binary(entry.path())));
    }
    for (const auto& [name, image] : inputs) {
        SCOPED_TRACE(name);
        EXPECT_EQ(replay(image), "");
    }
}

}  // namespace
}  // namespace kestrin::testing
