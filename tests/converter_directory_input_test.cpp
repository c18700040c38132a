#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "support/cfb_writer.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace kestrin::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::UnorderedElementsAre;

class DirectoryInput : public ::testing::Test {
protected:
    void SetUp() override {
        const CfbWriter blob = CfbWriter::with_stream("Contents", rtf_bytes(100));
        fs::create_directory(path("in"));
        for (const char* name :
             {"a.blob", "b.BLOB", "c.blob.bak", ".blob", ".x.blob", "d.rtf", "t.blob"}) {
            blob.write(path("in") / name);
        }
        fs::create_directory(path("in/e.blob"));
        blob.write(path("in/e.blob/inner.blob"));
        blob.write(path("target"));
        fs::create_symlink("../target", path("in/f.blob"));
        fs::create_symlink("missing", path("in/g.blob"));
        fs::create_symlink("e.blob", path("in/h.blob"));  // a link to a folder is no file
    }
    fs::path path(const std::string& name) const { return dir.path() / name; }

    TempDir dir;
};

TEST_F(DirectoryInput, TakesRegularBlobFilesAfterThePositionalInputs) {
    const RunResult run = run_kestrin({"-d", "in", "in/t.blob"}, dir.path());
    EXPECT_EQ(run.status, 0);
    EXPECT_THAT(run.err, IsEmpty());
    const std::vector<std::string> lines = lines_of(run.out);
    ASSERT_EQ(lines.size(), 7u) << run.out;
    EXPECT_EQ(lines[1], "in/t.blob -> in/t.rtf");
    EXPECT_THAT(std::vector<std::string>(lines.begin() + 2, lines.end() - 1),
                UnorderedElementsAre("in/a.blob -> in/a.rtf", "in/.x.blob -> in/.x.rtf",
                                     "in/f.blob -> in/f.rtf", "in/t.blob -> in/t.rtf"));
    EXPECT_FALSE(fs::exists(path("in/e.blob/inner.rtf")));
    EXPECT_FALSE(fs::exists(path("in/b.rtf")));
}

TEST_F(DirectoryInput, JoinsWithTheSeparatorAsGiven) {
    for (const char* option : {"in", "in/", "./in//"}) {
        SCOPED_TRACE(option);
        const RunResult run = run_kestrin({"-d", option}, dir.path());
        const std::string prefix =
            std::string(option) + (option[std::strlen(option) - 1] == '/' ? "" : "/");
        EXPECT_THAT(lines_of(run.out)[1],
                    MatchesRegex(prefix + "[.a-z]+\\.blob -> " + prefix + ".*"));
    }
}

TEST_F(DirectoryInput, MissingOrNonDirectoryAddsNothingSilently) {
    for (const char* option : {"nowhere", "target", ""}) {
        SCOPED_TRACE(option);
        const RunResult run = run_kestrin({"-d", option, "in/a.blob"}, dir.path());
        EXPECT_EQ(run.status, 0);
        EXPECT_THAT(run.err, IsEmpty());
        const std::vector<std::string> lines = lines_of(run.out);
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_EQ(lines[1], "in/a.blob -> in/a.rtf");
    }
}

}  // namespace
}  // namespace kestrin::testing
