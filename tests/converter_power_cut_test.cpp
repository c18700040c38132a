// A power cut during or after a run with --remove, as the state of its disk: an ext4 file system
// in a file on a loop device, copied at moments during and after the run while the device is
// idle. Each copy, mounted (its journal replayed), must still hold every input, or the input's
// whole output. Needs root and loop devices; skipped with the reason elsewhere.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "support/cfb_writer.hpp"
#include "support/mount.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace kestrin::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file system image mounted through a loop device, unmounted and detached at the end.
class LoopDisk {
public:
    // Mounts `image`; with `format` (a mkfs command), a new empty file system of `size` bytes
    // made there first.
    LoopDisk(const fs::path& image, const fs::path& folder, const std::string& format,
             std::uintmax_t size = 96u << 20)
        : mount_point(folder) {
        fs::create_directories(mount_point);
        if (!format.empty()) {
            std::ofstream(image).close();
            fs::resize_file(image, size);
            if (!command_succeeds(format + " -q -F " + shell_quote(image.string()))) return;
        }
        device =
            command_output("losetup --find --show " + shell_quote(image.string()) + " 2>/dev/null");
        if (device.empty()) return;
        mounted = command_succeeds("mount " + device + " " + shell_quote(mount_point.string()));
    }
    ~LoopDisk() {
        if (mounted) command_succeeds("umount " + shell_quote(mount_point.string()));
        if (!device.empty()) command_succeeds("losetup -d " + device);
    }
    LoopDisk(const LoopDisk&) = delete;
    LoopDisk& operator=(const LoopDisk&) = delete;

    // The device's counts of writes and flushes done, and of requests under way.
    std::vector<long long> activity() const {
        std::ifstream stat("/sys/block/" + fs::path(device).filename().string() + "/stat");
        std::vector<long long> fields;
        for (long long field; stat >> field;) fields.push_back(field);
        if (fields.size() < 9) return {};
        return {fields[4], fields[8], fields.size() > 15 ? fields[15] : 0};
    }

    fs::path mount_point;
    std::string device;
    bool mounted = false;
};

// Why this machine cannot run the test, or nothing.
std::string unavailable() {
    if (::geteuid() != 0) return "it needs root, for loop devices and mounts";
    for (const char* tool : {"mkfs.ext4", "losetup", "mount", "umount"}) {
        if (!command_succeeds(std::string("command -v ") + tool))
            return std::string(tool) + " is missing";
    }
    return "";
}

// Copies the disk's image while its device is idle: the disk as a power cut at that moment
// would leave it.
bool copy_idle(const LoopDisk& disk, const fs::path& image, const fs::path& copy) {
    for (int attempt = 0; attempt < 2000; ++attempt) {
        const std::vector<long long> before = disk.activity();
        if (before.empty()) return false;
        if (before[1] == 0 &&
            command_succeeds("cp --sparse=always " + shell_quote(image.string()) + " " +
                             shell_quote(copy.string())) &&
            disk.activity() == before) {
            return true;
        }
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

TEST(PowerCut, EveryInputOrItsWholeOutputSurvives) {
    const std::string reason = unavailable();
    if (!reason.empty()) GTEST_SKIP() << "no power-cut test here: " << reason;
    const TempDir dir;
    const fs::path image = dir.path() / "disk.img";
    LoopDisk disk(image, dir.path() / "disk", "mkfs.ext4");
    if (!disk.mounted) GTEST_SKIP() << "no power-cut test here: cannot mount a loop device";

    // Large and many small inputs, safely on the disk before the run, as a user's files are.
    const fs::path in = disk.mount_point / "in";
    fs::create_directory(in);
    std::map<std::string, std::pair<std::string, std::string>> files;  // name: input, stream
    const auto add = [&](const std::string& name, const Bytes& stream) {
        const CfbWriter writer = CfbWriter::with_stream("Contents", stream);
        writer.write(in / name);
        files[name] = {text_of(writer.bytes()), text_of(stream)};
    };
    for (int i = 0; i < 3; ++i) {
        add("large-" + std::to_string(i) + ".blob",
            rtf_bytes(4 << 20, static_cast<std::uint8_t>(i)));
    }
    for (int i = 0; i < 150; ++i) {
        add("small-" + std::to_string(i) + ".blob",
            rtf_bytes(300 + static_cast<std::size_t>(i) * 37, static_cast<std::uint8_t>(i)));
    }
    ASSERT_TRUE(command_succeeds("sync"));

    std::vector<fs::path> copies;
    const auto take_copy = [&] {
        const fs::path copy = dir.path() / ("copy-" + std::to_string(copies.size()) + ".img");
        if (copy_idle(disk, image, copy)) copies.push_back(copy);
    };
    {
        Started run(KESTRIN_BINARY, {"-r", "-p", "log.txt", "-d", "in"}, disk.mount_point,
                    dir.path() / "out.txt", dir.path() / "err.txt");
        // During the run: stopped a moment, so that the copy shows one moment of it.
        while (run.running() && copies.size() < 6) {
            std::this_thread::sleep_for(15ms);
            run.signal(SIGSTOP);
            take_copy();
            run.signal(SIGCONT);
        }
        const int status = run.wait();
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    take_copy();  // just after the run
    // After the file system's journal has committed the deletions (every 5 s), long before
    // data written without a flush reaches the disk (30 s).
    std::this_thread::sleep_for(7s);
    take_copy();
    ASSERT_GE(copies.size(), 2u) << "the disk was never idle";

    const fs::path look = dir.path() / "look";
    for (const fs::path& copy : copies) {
        SCOPED_TRACE(copy.filename().string());
        LoopDisk after(copy, look, "");  // mounting replays the journal, as after a power cut
        ASSERT_TRUE(after.mounted);
        int deleted = 0;
        for (const auto& [name, contents] : files) {
            const fs::path input = look / "in" / name;
            if (fs::exists(input)) {
                EXPECT_TRUE(read_binary(input) == contents.first) << name << " is damaged";
                continue;
            }
            ++deleted;
            fs::path output = input;
            output.replace_extension(".rtf");
            EXPECT_TRUE(fs::exists(output) && read_binary(output) == contents.second)
                << name << " was deleted, and its output is "
                << (fs::exists(output) ? std::to_string(fs::file_size(output)) + " bytes"
                                       : "missing");
        }
        std::cout << copy.filename().string() << ": " << deleted << " of " << files.size()
                  << " inputs deleted\n";
    }
}

// The disk fails to take the outputs (its image lies in a small tmpfs that fills up), and another
// process (`sync -f`, a second kestrin) meets that failed write-back first. kestrin's own flush
// must still learn of it, and keep every input.
TEST(PowerCut, AWriteBackErrorSeenFirstByAnotherProcessKeepsTheInputs) {
    const std::string reason = unavailable();
    if (!reason.empty()) GTEST_SKIP() << "no write-back test here: " << reason;
    const TempDir dir;
    const fs::path back = dir.path() / "back";
    fs::create_directory(back);
    ASSERT_EQ(::mount("tmpfs", back.c_str(), "tmpfs", 0, "size=24m"), 0);
    std::map<std::string, std::string> inputs;
    {
        // ext2: no journal to give up on the first error; the file system goes on as before.
        LoopDisk disk(back / "disk.img", dir.path() / "disk", "mkfs.ext2", 256u << 20);
        ASSERT_TRUE(disk.mounted);
        fs::create_directory(disk.mount_point / "in");
        for (int i = 0; i < 3; ++i) {
            const std::string name = "x" + std::to_string(i) + ".blob";
            const CfbWriter writer = CfbWriter::with_stream(
                "Contents", rtf_bytes(5 << 20, static_cast<std::uint8_t>(i)));
            writer.write(disk.mount_point / "in" / name);
            inputs[name] = text_of(writer.bytes());
        }
        ASSERT_TRUE(command_succeeds("sync"));

        // Held once its last output is in place, before its own flush.
        Started run(KESTRIN_BINARY, {"-r", "-d", "in"}, disk.mount_point, dir.path() / "out.txt",
                    dir.path() / "err.txt", fault_variables("rename@.rtf:3:stop"));
        ASSERT_TRUE(run.wait_stopped());
        EXPECT_FALSE(command_succeeds("sync -f " + shell_quote(disk.mount_point.string())));
        run.signal(SIGCONT);
        const int status = run.wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        const std::string log = read_text(dir.path() / "out.txt");
        for (const auto& [name, bytes] : inputs) {
            // The write-back fails with EIO or ENOSPC, as the lost pages come: either is a
            // failed flush, and every input stays.
            EXPECT_THAT(
                log, ::testing::ContainsRegex("(^|\n)in/" + name + ": cannot flush in/: [^\n]+\n"));
            EXPECT_TRUE(fs::exists(disk.mount_point / "in" / name) &&
                        read_binary(disk.mount_point / "in" / name) == bytes)
                << name << " was deleted, its output lost";
        }
    }
    ::umount(back.c_str());
}

}  // namespace
}  // namespace kestrin::testing
