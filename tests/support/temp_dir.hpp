#pragma once

#include <filesystem>
#include <random>
#include <string>
#include <system_error>

namespace kestrin::testing {

// A fresh directory for one test, removed with everything in it afterwards.
class TempDir {
public:
    TempDir() {
        std::random_device random;
        const auto base = std::filesystem::temp_directory_path();
        for (;;) {
            dir = base / ("kestrin-test-" + std::to_string(random()));
            if (std::filesystem::create_directory(dir)) break;
        }
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::permissions(dir, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
        std::filesystem::remove_all(dir, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return dir; }

private:
    std::filesystem::path dir;
};

}  // namespace kestrin::testing
