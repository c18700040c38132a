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

}  // namespace kestrin::testing
