#pragma once

// File systems mounted for one test: a tmpfs, or an ext4 made in a file and mounted through a
// loop device. Both need root; a test asks unavailable() and skips with the reason.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/process.hpp"

namespace kestrin::testing {

// Whether a shell command succeeds, its output discarded.
inline bool command_succeeds(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// What a command printed, without its last line feed.
inline std::string command_output(const std::string& command) {
    std::string text;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe)) text += buffer;
        ::pclose(pipe);
    }
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// A file system mounted at a folder, unmounted (and its loop device detached) at the end.
class Mounted {
public:
    // A tmpfs with mount options such as "size=4k".
    Mounted(const std::filesystem::path& folder, const std::string& options) : mount_point(folder) {
        if (!check()) return;
        mount("-t tmpfs -o " + shell_quote(options) + " tmpfs");
    }
    // A new ext4 of `megabytes` in `image`, made with mkfs.ext4's `mkfs_options` ("-O ^filetype").
    Mounted(const std::filesystem::path& folder, const std::filesystem::path& image,
            std::uint64_t megabytes, const std::string& mkfs_options)
        : mount_point(folder) {
        if (!check()) return;
        std::ofstream(image).close();
        std::filesystem::resize_file(image, megabytes << 20);
        if (!command_succeeds("mkfs.ext4 -q -F " + mkfs_options + " " +
                              shell_quote(image.string()))) {
            why = "mkfs.ext4 " + mkfs_options + " failed";
            return;
        }
        device =
            command_output("losetup --find --show " + shell_quote(image.string()) + " 2>/dev/null");
        if (device.empty()) {
            why = "no loop device";
            return;
        }
        mount(device);
    }
    ~Mounted() {
        if (why.empty()) command_succeeds("umount " + shell_quote(mount_point.string()));
        if (!device.empty()) command_succeeds("losetup -d " + device);
    }
    Mounted(const Mounted&) = delete;
    Mounted& operator=(const Mounted&) = delete;

    // Why nothing is mounted, or empty.
    const std::string& unavailable() const { return why; }

    std::filesystem::path mount_point;

private:
    bool check() {
        std::filesystem::create_directories(mount_point);
        if (::geteuid() != 0) why = "mounting needs root";
        return why.empty();
    }
    void mount(const std::string& source) {
        if (!command_succeeds("mount " + source + " " + shell_quote(mount_point.string()))) {
            why = "cannot mount " + source;
        }
    }

    std::string device;
    std::string why;
};

// One file system of those kestrin meets, made and mounted at `mount_point` inside `work` (a
// folder of the test's) by the programs that users mount it with, and taken down again: "ext4",
// "xfs", "btrfs" (an image on a loop device), "tmpfs", "overlay" (its lower layer on the test's
// own file system, its upper one on a tmpfs), "bindfs" (of a folder), "fuse2fs" (an ext4 image),
// "exfat-fuse" (an exFAT image on a loop device) and "fusefat" (a FAT image). Where it cannot be
// made here, unavailable() says why: nothing else stands in for it.
class TestFileSystem {
public:
    TestFileSystem(const std::string& kind, const std::filesystem::path& work) : name(kind) {
        namespace fs = std::filesystem;
        mount_point = work / ("mnt-" + kind);
        fs::create_directories(mount_point);
        if (::geteuid() != 0) {
            why = "mounting needs root";
            return;
        }
        const std::string at = shell_quote(mount_point.string());
        const std::string image = shell_quote((work / (kind + ".img")).string());
        const auto need = [&](const char* program) {
            if (!command_succeeds(std::string("command -v ") + program)) {
                why = std::string(program) + " is not installed (scripts/setup test)";
            }
            return why.empty();
        };
        const auto make_image = [&](const std::string& mkfs) {
            std::ofstream(work / (kind + ".img")).close();
            fs::resize_file(work / (kind + ".img"), std::uintmax_t{320} << 20);
            if (!command_succeeds(mkfs + " " + image)) why = mkfs + " failed";
            return why.empty();
        };
        const auto loop = [&] {
            device = command_output("losetup --find --show " + image + " 2>/dev/null");
            if (device.empty()) why = "no loop device";
            return why.empty();
        };
        const auto run = [&](const std::string& command) {
            if (!command_succeeds(command)) why = "cannot mount: " + command;
            mounted = why.empty();
        };
        if (kind == "ext4" || kind == "xfs" || kind == "btrfs") {
            const std::string mkfs = kind == "ext4"  ? "mkfs.ext4 -q -F"
                                     : kind == "xfs" ? "mkfs.xfs -q -f"
                                                     : "mkfs.btrfs -q -f";
            if (need(("mkfs." + kind).c_str()) && make_image(mkfs) && loop()) {
                run("mount " + device + " " + at);
            }
        } else if (kind == "tmpfs") {
            run("mount -t tmpfs -o size=64m tmpfs " + at);
        } else if (kind == "overlay") {
            const fs::path layers = work / "layers";
            fs::create_directories(work / "lower");
            fs::create_directories(layers);
            run("mount -t tmpfs -o size=64m tmpfs " + shell_quote(layers.string()));
            if (!mounted) return;
            layers_mount = layers;
            fs::create_directories(layers / "up");
            fs::create_directories(layers / "work");
            mounted = false;
            run("mount -t overlay overlay -o " +
                shell_quote("lowerdir=" + (work / "lower").string() + ",upperdir=" +
                            (layers / "up").string() + ",workdir=" + (layers / "work").string()) +
                " " + at);
        } else if (kind == "bindfs") {
            fs::create_directories(work / "bound");
            if (need("bindfs")) run("bindfs " + shell_quote((work / "bound").string()) + " " + at);
        } else if (kind == "fuse2fs") {
            if (need("fuse2fs") && make_image("mkfs.ext4 -q -F")) {
                run("fuse2fs -o fakeroot " + image + " " + at);
            }
        } else if (kind == "exfat-fuse") {
            if (need("mount.exfat-fuse") && need("mkfs.exfat") && make_image("mkfs.exfat") &&
                loop()) {
                run("mount.exfat-fuse " + device + " " + at);
            }
        } else if (kind == "fusefat") {
            if (need("fusefat") && need("mkfs.vfat") && make_image("mkfs.vfat")) {
                run("fusefat -o rw+ " + image + " " + at);
            }
        } else {
            why = "unknown file system " + kind;
        }
    }
    ~TestFileSystem() {
        if (mounted) command_succeeds("umount " + shell_quote(mount_point.string()));
        if (!layers_mount.empty()) command_succeeds("umount " + shell_quote(layers_mount.string()));
        if (!device.empty()) command_succeeds("losetup -d " + device);
    }
    TestFileSystem(const TestFileSystem&) = delete;
    TestFileSystem& operator=(const TestFileSystem&) = delete;

    const std::string& unavailable() const { return why; }

    std::string name;
    std::filesystem::path mount_point;

private:
    std::string device;
    std::filesystem::path layers_mount;
    std::string why;
    bool mounted = false;
};

}  // namespace kestrin::testing
