// Conditions of real machines that a plain test folder never shows, each set up for real: the
// current folder on another file system than the inputs, a file system without entry types in
// its folders, FIFOs and devices among the inputs of a folder or coming under a listed name, large
// inputs of different sizes in one run, and more output bytes than one batch of deletions waits
// for.

#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "support/cfb_writer.hpp"
#include "support/mount.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace kestrin::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

// The device of the file at a path, or of its folder when the file is gone.
dev_t device_of(const fs::path& path) {
    struct stat status;
    if (::stat(path.c_str(), &status) != 0 && ::stat(path.parent_path().c_str(), &status) != 0) {
        return 0;
    }
    return status.st_dev;
}

// One call of the shim's trace: its function, its first path and whether it succeeded.
struct Call {
    std::string function;
    std::string path;
    bool succeeded;
};

std::vector<Call> calls_of(const std::string& trace) {
    std::vector<Call> calls;
    for (const std::string& line : lines_of(trace)) {
        const std::size_t space = line.find(' ');
        const std::size_t next = line.find(' ', space + 1);
        calls.push_back({line.substr(0, space), line.substr(space + 1, next - space - 1),
                         line.size() > 4 && line.compare(line.size() - 4, 4, " = 0") == 0});
    }
    return calls;
}

// Whether a call deletes the file named `name` (or renames it away, the first step of a deletion).
bool deletes(const Call& call, const std::string& name) {
    static const std::regex deletion("remove|unlink(at)?|rename(at2?)?");
    return std::regex_match(call.function, deletion) && fs::path(call.path).filename() == name;
}

// The current folder on a tmpfs, the inputs on the test's own file system and on the tmpfs: each
// input is deleted only after a flush of its own file system, whichever is the current one.
TEST(Conditions, CurrentFolderOnAnotherFileSystemThanTheInputs) {
    const TempDir dir;
    const Mounted here(dir.path() / "here", "size=16m");
    if (!here.unavailable().empty()) GTEST_SKIP() << here.unavailable();
    ASSERT_NE(device_of(dir.path()), device_of(here.mount_point));
    fs::create_directory(dir.path() / "in");
    std::map<std::string, fs::path> folder_of;
    for (const char* name : {"a.blob", "b.blob"}) {
        CfbWriter::with_stream("Contents", rtf_bytes(4000)).write(dir.path() / "in" / name);
        folder_of[name] = dir.path() / "in";
    }
    CfbWriter::with_stream("Contents", rtf_bytes(4000)).write(here.mount_point / "local.blob");
    folder_of["local.blob"] = here.mount_point;

    const fs::path trace = dir.path() / "trace.txt";
    const RunResult run = run_kestrin({"-r", "local.blob", "../in/a.blob", "../in/b.blob"},
                                      here.mount_point, fault_environment("", trace));
    EXPECT_EQ(run.status, 0);
    EXPECT_THAT(log_lines(run.out),
                ElementsAre("local.blob -> local.rtf", "../in/a.blob -> ../in/a.rtf",
                            "../in/b.blob -> ../in/b.rtf"));
    const std::vector<Call> calls = calls_of(read_text(trace));
    for (const auto& [name, folder] : folder_of) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(fs::exists(folder / name));
        EXPECT_EQ(read_binary(folder / (name.substr(0, name.size() - 5) + ".rtf")),
                  text_of(rtf_bytes(4000)));
        bool flushed = false;
        bool deleted = false;
        for (const Call& call : calls) {
            if (deletes(call, name)) {
                deleted = true;
                break;
            }
            flushed = flushed || ((call.function == "syncfs" || call.function == "fsync" ||
                                   call.function == "fdatasync") &&
                                  call.succeeded && device_of(call.path) == device_of(folder));
        }
        EXPECT_TRUE(deleted);
        EXPECT_TRUE(flushed) << "deleted before a flush of its file system";
    }
}

// A folder holds, beside two inputs, a folder, a FIFO and a device named .blob, and links to a
// FIFO, a device and nothing: only the two inputs are taken, and the run does not hang on the
// others. Also on an ext4 made without entry types, where readdir says DT_UNKNOWN for each entry.
TEST(Conditions, OnlyRegularFilesOfADirectoryAreTaken) {
    for (const bool typeless : {false, true}) {
        SCOPED_TRACE(typeless ? "ext4 -O ^filetype" : "the test's own file system");
        const TempDir dir;
        fs::path folder = dir.path() / "in";
        std::unique_ptr<Mounted> disk;
        if (typeless) {
            disk = std::make_unique<Mounted>(dir.path() / "disk", dir.path() / "disk.img", 16,
                                             "-O ^filetype");
            if (!disk->unavailable().empty()) {
                std::cout << "skipped: " << disk->unavailable() << "\n";
                continue;
            }
            folder = disk->mount_point / "in";
        }
        fs::create_directory(folder);
        const fs::path fifo = dir.path() / "fifo";
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        CfbWriter::with_stream("Contents", rtf_bytes(700, 1)).write(folder / "a.blob");
        CfbWriter::with_stream("Contents", rtf_bytes(900, 2)).write(folder / "b.blob");
        fs::create_directory(folder / "folder.blob");
        ASSERT_EQ(::mkfifo((folder / "fifo.blob").c_str(), 0600), 0);
        std::vector<std::string> others = {"folder.blob", "fifo.blob", "fifo-link.blob",
                                           "device-link.blob", "nothing-link.blob"};
        if (::geteuid() == 0) {
            ASSERT_EQ(::mknod((folder / "null.blob").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
            others.push_back("null.blob");
        }
        fs::create_symlink(fifo, folder / "fifo-link.blob");
        fs::create_symlink("/dev/zero", folder / "device-link.blob");
        fs::create_symlink("nowhere.blob", folder / "nothing-link.blob");
        if (typeless) {
            // The condition is real: the listing gives no entry's type.
            const std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(folder.c_str()),
                                                              ::closedir);
            ASSERT_TRUE(listing);
            while (const dirent* entry = ::readdir(listing.get())) {
                EXPECT_EQ(entry->d_type, DT_UNKNOWN) << entry->d_name;
            }
        }

        const std::string in = fs::relative(folder, dir.path()).string();
        const RunResult run = run_kestrin({"-r", "-d", in}, dir.path(), "timeout -k 5 60");
        EXPECT_EQ(run.status, 0);
        EXPECT_THAT(run.err, IsEmpty());
        EXPECT_THAT(log_lines(run.out),
                    UnorderedElementsAreArray(
                        {in + "/a.blob -> " + in + "/a.rtf", in + "/b.blob -> " + in + "/b.rtf"}));
        EXPECT_EQ(read_binary(folder / "a.rtf"), text_of(rtf_bytes(700, 1)));
        EXPECT_EQ(read_binary(folder / "b.rtf"), text_of(rtf_bytes(900, 2)));
        for (const std::string& name : others) {
            EXPECT_TRUE(fs::exists(fs::symlink_status(folder / name))) << name;
            fs::path output = folder / name;
            EXPECT_FALSE(fs::exists(fs::symlink_status(output.replace_extension(".rtf")))) << name;
        }
    }
}

// A listed input is opened without a look before it, as the listing saw a regular file. When
// something else comes under its name between the listing and the open (kestrin held there), it
// is refused with the message a look gives, the run does not hang, and a link is never opened:
// it could lead to a device.
TEST(Conditions, AListedInputThatChangesBeforeItIsOpened) {
    struct Case {
        const char* what;
        void (*change)(const fs::path& input);
        const char* reason;
        bool opened;  // may be opened (not blocking), then refused by what was opened
    };
    const Case cases[] = {
        {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
         "Operation not supported", true},
        {"a link to a FIFO",
         [](const fs::path& p) {
             ASSERT_EQ(::mkfifo((p.parent_path().parent_path() / "fifo").c_str(), 0600), 0);
             fs::create_symlink("../fifo", p);
         },
         "Operation not supported", false},
        {"a link to a device", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
         "Operation not supported", false},
        {"a folder", [](const fs::path& p) { fs::create_directory(p); }, "Is a directory", true},
        {"nothing", [](const fs::path&) {}, "No such file or directory", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const TempDir dir;
        fs::create_directory(dir.path() / "in");
        CfbWriter::with_stream("Contents", rtf_bytes(700, 1)).write(dir.path() / "in/a.blob");
        const fs::path trace = dir.path() / "trace.txt";
        Started run(KESTRIN_BINARY, {"-r", "-d", "in"}, dir.path(), dir.path() / "out.txt",
                    dir.path() / "err.txt", fault_variables("open@a.blob:1:stop", trace));
        ASSERT_TRUE(run.wait_stopped());
        fs::remove(dir.path() / "in/a.blob");
        c.change(dir.path() / "in/a.blob");
        run.signal(SIGCONT);
        const int status = run.wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_THAT(log_lines(read_text(dir.path() / "out.txt")),
                    ElementsAre(std::string("in/a.blob: filesystem error: cannot get file size: ") +
                                c.reason + " [in/a.blob]"));
        EXPECT_FALSE(fs::exists(dir.path() / "in/a.rtf"));
        if (!c.opened) {
            for (const std::string& line : lines_of(read_text(trace))) {
                EXPECT_FALSE(line.rfind("open", 0) == 0 &&
                             line.find(" in/a.blob ") != std::string::npos &&
                             line.find(" = -1 ") == std::string::npos)
                    << line;
            }
        }
    }
}

// Runs kestrin over `inputs` in `cwd` and gives its peak memory in KiB (VmHWM), or -1 when the
// run failed. It is read while the shim holds kestrin as it puts the last output in place: the
// mark of kestrin's own memory, which a count of the test's children would mix with the test's.
// With `rule`, it is read where that rule stops kestrin instead.
long peak_memory_of_run(const std::vector<std::string>& inputs, const fs::path& cwd,
                        std::string rule = "") {
    const std::string last = inputs.back().substr(0, inputs.back().size() - 5);
    if (rule.empty()) rule = "rename@." + last + ".rtf.kestrin-:1:stop";
    Started run(KESTRIN_BINARY, inputs, cwd, cwd / "out.txt", cwd / "err.txt",
                fault_variables(rule));
    long peak = -1;
    if (run.wait_stopped()) {
        std::ifstream status("/proc/" + std::to_string(run.pid) + "/status");
        for (std::string field; status >> field;) {
            if (field == "VmHWM:") status >> peak;
        }
        run.signal(SIGCONT);
    }
    const int status = run.wait();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? peak : -1;
}

// Inputs of 4, 40 and 20 MiB in one run, in two orders: each output is its own stream (the
// buffers kept from one input for the next hold nothing of it), and the run's memory stays that
// of its largest input, not of two of them.
TEST(Conditions, LargeInputsOfDifferentSizesInOneRun) {
    const TempDir dir;
    const std::map<std::string, std::size_t> sizes = {
        {"4.blob", 4 << 20}, {"40.blob", 40 << 20}, {"20.blob", 20 << 20}};
    std::uintmax_t largest = 0;
    for (const auto& [name, size] : sizes) {
        CfbWriter::with_stream("Contents", rtf_bytes(size, static_cast<std::uint8_t>(size >> 20)))
            .write(dir.path() / name);
        largest = std::max(largest, fs::file_size(dir.path() / name));
    }
    for (const std::vector<std::string>& order :
         {std::vector<std::string>{"4.blob", "40.blob", "20.blob"},
          std::vector<std::string>{"20.blob", "40.blob", "4.blob"}}) {
        SCOPED_TRACE(order.front() + " first");
        const long peak = peak_memory_of_run(order, dir.path());
        ASSERT_GT(peak, 0) << "the run failed";
        for (const auto& [name, size] : sizes) {
            const std::string output = name.substr(0, name.size() - 5) + ".rtf";
            EXPECT_TRUE(read_binary(dir.path() / output) ==
                        text_of(rtf_bytes(size, static_cast<std::uint8_t>(size >> 20))))
                << output;
            fs::remove(dir.path() / output);
        }
#ifndef __SANITIZE_ADDRESS__  // the sanitizer's own memory would count
        // The largest input, a tenth more and 8 MiB for the program: two large buffers at once
        // (20 and 40 MiB kept together) pass it.
        const auto bound = static_cast<long>(largest / 1024 + largest / 1024 / 10 + 8 * 1024);
        EXPECT_LT(peak, bound) << "KiB at the peak; the largest input has " << largest / 1024;
#endif
    }
}

// An input whose time stamp has whole seconds only (FAT, exFAT, a file from a zip or cp -p) is
// checked by its bytes before it goes: they are read a piece at a time, so that the check does not
// take a second buffer of the input's size beside the one kept from its reading.
TEST(Conditions, TheCheckOfAnInputWithWholeSecondStampsTakesNoSecondBuffer) {
    const TempDir dir;
    CfbWriter::with_stream("Contents", rtf_bytes(40 << 20, 3)).write(dir.path() / "big.blob");
    const auto time = fs::last_write_time(dir.path() / "big.blob") - std::chrono::hours(1);
    fs::last_write_time(dir.path() / "big.blob", std::chrono::floor<std::chrono::seconds>(time));
    [[maybe_unused]] const std::uintmax_t size = fs::file_size(dir.path() / "big.blob");
    // Held as the input, checked, is about to be unlinked.
    const long peak =
        peak_memory_of_run({"-r", "big.blob"}, dir.path(), "unlink@.big.blob.kestrin-:1:stop");
    ASSERT_GT(peak, 0) << "the run failed";
    EXPECT_FALSE(fs::exists(dir.path() / "big.blob"));
    EXPECT_TRUE(read_binary(dir.path() / "big.rtf") == text_of(rtf_bytes(40 << 20, 3)));
#ifndef __SANITIZE_ADDRESS__  // the sanitizer's own memory would count
    const auto bound = static_cast<long>(size / 1024 + size / 1024 / 10 + 8 * 1024);
    EXPECT_LT(peak, bound) << "KiB at the peak; the input has " << size / 1024;
#endif
}

// With more than 256 MiB of outputs waiting for their flush, the batch is flushed and its inputs
// deleted before the run goes on: the trace shows the first deletion before the last input is
// opened.
TEST(Conditions, ABatchIsDeletedOnceItsOutputsPassTheByteLimit) {
    const TempDir dir;
    fs::create_directory(dir.path() / "in");
    CfbWriter::with_stream("Contents", rtf_bytes(130 << 20)).write(dir.path() / "in/a.blob");
    fs::copy_file(dir.path() / "in/a.blob", dir.path() / "in/b.blob");
    CfbWriter::with_stream("Contents", rtf_bytes(1000)).write(dir.path() / "in/c.blob");
    const fs::path trace = dir.path() / "trace.txt";
    const RunResult run = run_kestrin({"-r", "in/a.blob", "in/b.blob", "in/c.blob"}, dir.path(),
                                      fault_environment("", trace));
    EXPECT_EQ(run.status, 0);
    EXPECT_THAT(log_lines(run.out), ElementsAre("in/a.blob -> in/a.rtf", "in/b.blob -> in/b.rtf",
                                                "in/c.blob -> in/c.rtf"));
    const std::vector<Call> calls = calls_of(read_text(trace));
    std::size_t first_deletion = calls.size();
    std::size_t last_open = calls.size();
    for (std::size_t i = 0; i < calls.size(); ++i) {
        if (first_deletion == calls.size() &&
            (deletes(calls[i], "a.blob") || deletes(calls[i], "b.blob"))) {
            first_deletion = i;
        }
        if (calls[i].function.rfind("open", 0) == 0 &&
            fs::path(calls[i].path).filename() == "c.blob") {
            last_open = i;
        }
    }
    ASSERT_LT(last_open, calls.size());
    EXPECT_LT(first_deletion, last_open);
    EXPECT_FALSE(fs::exists(dir.path() / "in/a.blob"));
    EXPECT_EQ(fs::file_size(dir.path() / "in/b.rtf"), std::uintmax_t{130} << 20);
}

}  // namespace
}  // namespace kestrin::testing
