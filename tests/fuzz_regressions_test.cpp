// Replays every input the fuzzer ever found a fault with (scripts/fuzz keeps them here).

#include <gtest/gtest.h>

#include <filesystem>

#include "../fuzz/reader_exercise.hpp"
#include "support/cfb_writer.hpp"
#include "support/process.hpp"

namespace kestrin::testing {
namespace {

TEST(FuzzRegressions, EveryKeptInputIsAnsweredWithoutACrash) {
    const std::filesystem::path kept =
        std::filesystem::path(KESTRIN_SOURCE_DIR) / "tests/fuzz_regressions";
    int replayed = 0;
    for (const auto& entry : std::filesystem::directory_iterator(kept)) {
        if (!entry.is_regular_file() || entry.path().filename() == "README") continue;
        SCOPED_TRACE(entry.path().filename().string());
        const std::string bytes = read_binary(entry.path());
        const std::string outcome = fuzzing::exercise_reader(bytes_of(bytes));
        EXPECT_FALSE(outcome.empty());
        ++replayed;
    }
    if (replayed == 0) GTEST_SKIP() << "the fuzzer has found nothing to keep";
}

}  // namespace
}  // namespace kestrin::testing
