// Files written by independent compound-file writers read back byte for byte.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "support/cfb_writer.hpp"
#include "support/process.hpp"
#include "support/reader.hpp"
#include "support/temp_dir.hpp"

namespace kestrin::testing {
namespace {

namespace fs = std::filesystem;

void write_bytes(const fs::path& path, const Bytes& bytes) {
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

struct Writer {
    const char* name;
    bool available;
    // Command that writes `out` with the streams "Contents" and "Other" from files in `dir`.
    std::string (*command)(const fs::path& dir, const fs::path& out);
};

std::string gsf_command(const fs::path& dir, const fs::path& out) {
    return "cd " + shell_quote(dir.string()) + " && gsf createole " + shell_quote(out.string()) +
           " Other Contents >/dev/null 2>&1";
}

std::string npm_cfb_command(const fs::path& dir, const fs::path& out) {
    const std::string modules = std::string(KESTRIN_SOURCE_DIR) + "/.deps/npm/node_modules";
    return "KESTRIN_NPM_MODULES=" + shell_quote(modules) + " node " +
           shell_quote(std::string(KESTRIN_SOURCE_DIR) + "/tests/interop/cfb_write.js") + " " +
           shell_quote(out.string()) + " Other=" + shell_quote((dir / "Other").string()) +
           " Contents=" + shell_quote((dir / "Contents").string());
}

bool have(const std::string& probe) {
    return std::system((probe + " >/dev/null 2>&1").c_str()) == 0;
}

TEST(Interoperability, IndependentWritersReadBackExactly) {
    const Writer writers[] = {
        {"gsf createole", have("command -v gsf"), gsf_command},
        {"npm cfb",
         have("command -v node") && fs::exists(std::string(KESTRIN_SOURCE_DIR) +
                                               "/.deps/npm/node_modules/cfb/package.json"),
         npm_cfb_command},
    };
    // Below, at and above the mini stream cutoff, and one large enough to need DIFAT sectors.
    const std::size_t sizes[] = {7, 100, 4095, 4096, 4097, 70000, 7500000};
    for (const Writer& writer : writers) {
        SCOPED_TRACE(writer.name);
        if (!writer.available) {
            ADD_FAILURE() << writer.name << " is not installed: run scripts/setup";
            continue;
        }
        for (const std::size_t size : sizes) {
            SCOPED_TRACE(size);
            const TempDir dir;
            const Bytes contents = rtf_bytes(size, static_cast<std::uint8_t>(size));
            write_bytes(dir.path() / "Contents", contents);
            write_bytes(dir.path() / "Other", rtf_bytes(size % 5000 + 6, 3));
            const fs::path out = dir.path() / "out.blob";
            ASSERT_EQ(std::system(writer.command(dir.path(), out).c_str()), 0);
            CompoundFile file{out};
            EXPECT_EQ(file.read_stream("Contents"), contents);
            EXPECT_EQ(file.read_stream("Other"), rtf_bytes(size % 5000 + 6, 3));
            if (size > 7000000) {
                file.load_difat();
                EXPECT_GT(file.difat.size(), 109u);  // the DIFAT reaches beyond the header
            }
        }
    }
}

}  // namespace
}  // namespace kestrin::testing
