#pragma once

#include <filesystem>
#include <random>
#include <string>
#include <system_error>

namespace kestrin::testing {

// A fresh directory for one test, removed with everything in it afterwards. It lies in a folder
// of its own, so that files a test puts beside it (a program's output as "DIR.out") go too.
class TempDir {
public:
    TempDir() {
        std::random_device random;
        const auto base = std::filesystem::temp_directory_path();
        for (;;) {
            root = base / ("kestrin-test-" + std::to_string(random()));
            if (std::filesystem::create_directory(root)) break;
        }
        dir = root / "test";
        std::filesystem::create_directory(dir);
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::permissions(dir, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
        std::filesystem::remove_all(root, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return dir; }

private:
    std::filesystem::path root;
    std::filesystem::path dir;
};

}  // namespace kestrin::testing
