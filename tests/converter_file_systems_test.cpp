// The safety rules on every file system this machine can mount, each with the fallbacks it takes:
// no rename that refuses to replace (bindfs, fuse2fs), no links either (exFAT, FAT), a flush of
// the whole that does not reach the storage (FUSE), files that tell another device than their
// folder (an overlay). Each is set up by the test itself, as root, and skipped with its reason
// where it cannot be mounted here. kestrin is held at fixed moments by the fault shim.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <iostream>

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
using ::testing::MatchesRegex;

const char* const k_kinds[] = {"ext4",   "xfs",     "btrfs",      "tmpfs",  "overlay",
                               "bindfs", "fuse2fs", "exfat-fuse", "fusefat"};

int exit_status(int raw) { return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1; }

// The names in `folder` that start with `prefix`.
std::vector<std::string> names_from(const fs::path& folder, const std::string& prefix) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(prefix, 0) == 0) found.push_back(name);
    }
    return found;
}

// Where the input that was not deleted is: under its own name, or under the visible name that
// its line gives. Checks the line on the way.
fs::path where_kept(const fs::path& folder, const std::vector<std::string>& lines) {
    const std::string changed = "x.blob: vstupni soubor se behem zpracovani zmenil";
    EXPECT_EQ(lines.size(), 1u);
    if (lines.size() != 1) return folder / "x.blob";
    const std::vector<std::string> kept = names_from(folder, "x.kept-");
    if (kept.empty()) {
        EXPECT_EQ(lines[0], changed);
        return folder / "x.blob";
    }
    EXPECT_EQ(kept.size(), 1u);
    EXPECT_THAT(kept[0], MatchesRegex("x\\.kept-[A-Za-z0-9]{6}\\.blob"));
    EXPECT_EQ(lines[0], changed + "; ponechan jako " + kept[0]);
    return folder / kept[0];
}

struct Scenario {
    const char* what;
    std::string rules;
    // At the first and the second stop of kestrin, with the folder of the input.
    std::function<void(const fs::path&)> first;
    std::function<void(const fs::path&)> second;
    // What must hold after the run: the folder, the log's lines.
    std::function<void(const fs::path&, const std::vector<std::string>&)> check;
};

TEST(FileSystems, TheSafetyRulesHoldOnEveryFileSystemMountedHere) {
    const Bytes original = CfbWriter::with_stream("Contents", rtf_bytes(800, 1)).bytes();
    const Bytes newer = CfbWriter::with_stream("Contents", rtf_bytes(900, 2)).bytes();
    const Bytes other = CfbWriter::with_stream("Contents", rtf_bytes(700, 3)).bytes();
    const auto rewrite = [&](const fs::path& folder) {
        write_file(folder / "x.blob", text_of(newer));
    };
    const auto newcomer = [&](const fs::path& folder) {
        fs::remove(folder / "x.blob");
        write_file(folder / "x.blob", text_of(other));
    };
    const auto same_second_rewrite = [&](const fs::path& folder) {
        const auto time = fs::last_write_time(folder / "x.blob");
        std::string bytes = text_of(original);
        bytes[bytes.size() - 1] ^= 1;  // the same size: only the bytes tell
        write_file(folder / "x.blob", bytes);
        fs::last_write_time(folder / "x.blob", time);
    };
    const Scenario scenarios[] = {
        {"deleted, its line on the disk first", "", nullptr, nullptr,
         [&](const fs::path& folder, const std::vector<std::string>& lines) {
             EXPECT_THAT(lines, ElementsAre("x.blob -> x.rtf"));
             EXPECT_FALSE(fs::exists(folder / "x.blob"));
         }},
        {"a newcomer as the input is moved aside", "rename@x.blob:1:stop", newcomer, nullptr,
         [&](const fs::path& folder, const std::vector<std::string>& lines) {
             EXPECT_EQ(read_binary(where_kept(folder, lines)), text_of(other));
         }},
        {"rewritten, then a newcomer as it is put back",
         "rename@x.blob:1:stop;rename@.x.blob.kestrin-:1:stop", rewrite, newcomer,
         [&](const fs::path& folder, const std::vector<std::string>& lines) {
             EXPECT_EQ(read_binary(folder / "x.blob"), text_of(other));
             const fs::path kept = where_kept(folder, lines);
             EXPECT_NE(kept, folder / "x.blob");
             EXPECT_EQ(read_binary(kept), text_of(newer));
         }},
        {"rewritten within the same second", "rename@x.blob:1:stop", same_second_rewrite, nullptr,
         [&](const fs::path& folder, const std::vector<std::string>& lines) {
             std::string bytes = text_of(original);
             bytes[bytes.size() - 1] ^= 1;
             EXPECT_EQ(read_binary(where_kept(folder, lines)), bytes);
         }},
        {"killed as it is moved aside", "rename@x.blob:1:SIGKILL", nullptr, nullptr,
         [&](const fs::path& folder, const std::vector<std::string>&) {
             EXPECT_EQ(read_binary(folder / "x.blob"), text_of(original));
         }},
        {"killed as it is deleted", "unlink@.x.blob.kestrin-:1:SIGKILL", nullptr, nullptr,
         [&](const fs::path& folder, const std::vector<std::string>& lines) {
             // Its line is on the disk; the input stays under its private name, not lost.
             EXPECT_THAT(lines, ElementsAre("x.blob -> x.rtf"));
             const std::vector<std::string> aside = names_from(folder, ".x.blob.kestrin-");
             ASSERT_EQ(aside.size(), 1u);
             EXPECT_EQ(read_binary(folder / aside[0]), text_of(original));
         }},
    };
    std::vector<std::string> skipped;
    for (const char* kind : k_kinds) {
        SCOPED_TRACE(kind);
        const TempDir dir;
        const TestFileSystem mounted(kind, dir.path());
        if (!mounted.unavailable().empty()) {
            skipped.push_back(std::string(kind) + ": " + mounted.unavailable());
            continue;
        }
        int number = 0;
        for (const Scenario& s : scenarios) {
            SCOPED_TRACE(s.what);
            const fs::path folder = mounted.mount_point / ("s" + std::to_string(++number));
            fs::create_directory(folder);
            write_file(folder / "x.blob", text_of(original));
            // An hour old, in whole seconds of an even number, as FAT keeps them.
            const auto time = std::chrono::floor<std::chrono::seconds>(
                fs::last_write_time(folder / "x.blob") - std::chrono::hours(1));
            fs::last_write_time(folder / "x.blob",
                                time - (time.time_since_epoch() % std::chrono::seconds(2)));
            const fs::path trace = dir.path() / "trace.txt";
            fs::remove(trace);
            const fs::path log = dir.path() / "log.txt";
            Started run(KESTRIN_BINARY, {"-r", "-p", log.string(), "x.blob"}, folder,
                        dir.path() / "out.txt", dir.path() / "err.txt",
                        fault_variables(s.rules, trace));
            if (s.first) {
                ASSERT_TRUE(run.wait_stopped());
                s.first(folder);
                run.signal(SIGCONT);
            }
            if (s.second) {
                ASSERT_TRUE(run.wait_stopped());
                s.second(folder);
                run.signal(SIGCONT);
            }
            const int status = run.wait();
            const bool killed = s.rules.find("SIGKILL") != std::string::npos;
            if (!killed) {
                EXPECT_EQ(exit_status(status), 0) << read_text(dir.path() / "err.txt");
            }
            std::vector<std::string> lines = lines_of(read_text(log));
            if (!lines.empty()) lines.erase(lines.begin());   // the start banner
            if (!killed && !lines.empty()) lines.pop_back();  // the end banner
            s.check(folder, lines);
            EXPECT_EQ(read_binary(folder / "x.rtf"), text_of(rtf_bytes(800, 1)));
            if (!killed) {
                EXPECT_THAT(new_files(folder), IsEmpty());
            }
            if (lines == std::vector<std::string>{"x.blob -> x.rtf"}) {
                // Its line is on the disk before the input is unlinked (a kill before the unlink
                // leaves it untraced).
                const std::string calls = read_text(trace);
                const std::size_t sync = calls.find("\nfdatasync " + log.string() + " = 0");
                ASSERT_NE(sync, std::string::npos) << calls;
                EXPECT_EQ(calls.find("\nunlink .x.blob.kestrin-") < sync, false) << calls;
            }
        }
    }
    for (const std::string& reason : skipped) std::cout << "skipped " << reason << "\n";
    if (skipped.size() == std::size(k_kinds)) GTEST_SKIP() << "no file system could be mounted";
}

}  // namespace
}  // namespace kestrin::testing
