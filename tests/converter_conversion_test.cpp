#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "platform/platform.hpp"
#include "support/cfb_writer.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace kestrin::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

struct Fixture {
    TempDir dir;
    fs::path path(const std::string& name) const { return dir.path() / name; }
    void blob(const std::string& name, const CfbWriter& writer) const { writer.write(path(name)); }
    RunResult run(std::vector<std::string> args) const { return run_kestrin(args, dir.path()); }
};

TEST(Conversion, WritesTheContentsStreamBesideEachInput) {
    const Fixture f;
    const Bytes mini = rtf_bytes(3000, 1);
    const Bytes regular = other_bytes(70000, 2);  // not RTF: large streams are taken as they are
    f.blob("mini.blob", CfbWriter::with_stream("Contents", mini).stream("Other", other_bytes(100)));
    f.blob("regular.blob", CfbWriter::with_stream("Contents", regular));
    // Sector by sector between another stream's: 1,368 pieces, more than one writev takes.
    const Bytes pieces = other_bytes(700000, 3);
    f.blob("pieces.blob", CfbWriter()
                              .stream("Contents", pieces, Placement::regular)
                              .stream("Other", other_bytes(700000, 4), Placement::regular)
                              .interleave_regular_streams());
    fs::create_directory(f.path("sub"));
    f.blob("sub/a.b.blob", CfbWriter::with_stream("Contents", mini));
    write_file(f.path("regular.rtf"), std::string(200000, 'x'));  // overwritten to the new length

    const RunResult run = f.run({"mini.blob", "regular.blob", "pieces.blob", "sub/a.b.blob"});
    EXPECT_EQ(run.status, 0);
    EXPECT_THAT(run.err, IsEmpty());
    EXPECT_THAT(log_lines(run.out),
                ElementsAre("mini.blob -> mini.rtf", "regular.blob -> regular.rtf",
                            "pieces.blob -> pieces.rtf", "sub/a.b.blob -> sub/a.b.rtf"));
    EXPECT_EQ(read_binary(f.path("mini.rtf")), text_of(mini));
    EXPECT_EQ(read_binary(f.path("regular.rtf")), text_of(regular));
    EXPECT_TRUE(read_binary(f.path("pieces.rtf")) == text_of(pieces));
    EXPECT_EQ(read_binary(f.path("sub/a.b.rtf")), text_of(mini));
    EXPECT_TRUE(fs::exists(f.path("mini.blob")) && fs::exists(f.path("regular.blob")));
}

TEST(Conversion, OutputNameReplacesTheExtension) {
    const Fixture f;
    const std::pair<const char*, const char*> names[] = {{"a.doc", "a.rtf"},
                                                         {"plain", "plain.rtf"},
                                                         {".blob", ".blob.rtf"},
                                                         {"x.y.z", "x.y.rtf"},
                                                         {"b.", "b.rtf"},
                                                         {"c..", "c..rtf"},
                                                         {"..d", "..rtf"},
                                                         {"dir.d/plain", "dir.d/plain.rtf"},
                                                         {"dir.d/.e", "dir.d/.e.rtf"}};
    std::vector<std::string> args;
    std::vector<std::string> expected;
    for (const auto& [input, output] : names) {
        fs::create_directories(f.path(input).parent_path());
        f.blob(input, CfbWriter::with_stream("Contents", rtf_bytes(50)));
        args.push_back(input);
        expected.push_back(std::string(input) + " -> " + output);
    }
    const RunResult run = f.run(args);
    EXPECT_THAT(log_lines(run.out), ElementsAreArray(expected));
    for (const auto& name : names)
        EXPECT_EQ(read_binary(f.path(name.second)), text_of(rtf_bytes(50)));

    // "..", a folder, has no extension: its output would be "...rtf", not the log "..rtf".
    fs::create_directory(f.path("sub"));
    write_file(f.path("sub/..rtf"), "an earlier log\n");
    const RunResult dots = f.run({"-p", "sub/..rtf", "sub/.."});
    EXPECT_EQ(dots.status, 0);
    EXPECT_THAT(dots.err, IsEmpty());
    EXPECT_THAT(log_lines(read_text(f.path("sub/..rtf"))),
                ElementsAre("sub/..: filesystem error: cannot get file size: Is a directory "
                            "[sub/..]"));
}

TEST(Conversion, FailingInputsAreLoggedAndLeaveNothingBehind) {
    const Fixture f;
    write_file(f.path("text.blob"), "just some text, long enough to be more than nothing at all\n");
    write_file(f.path("empty.blob"), "");
    f.blob("nocontents.blob", CfbWriter::with_stream("Other", rtf_bytes(100)));
    f.blob("notrtf.blob", CfbWriter::with_stream("Contents", other_bytes(100)));
    f.blob("good.blob", CfbWriter::with_stream("Contents", rtf_bytes(100)));
    write_file(f.path("notrtf.rtf"), "keep me");
    fs::create_directory(f.path("folder.blob"));

    const RunResult run = f.run({"-r", "missing.blob", "text.blob", "empty.blob", "nocontents.blob",
                                 "notrtf.blob", "folder.blob", "good.blob"});
    EXPECT_EQ(run.status, 0);
    EXPECT_THAT(run.err, IsEmpty());
    const std::vector<std::string> lines = log_lines(run.out);
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_THAT(lines[0], MatchesRegex("missing\\.blob: filesystem error: .*missing\\.blob.*"));
    EXPECT_EQ(lines[1], "text.blob: chybny format souboru: kontrola hlavičky selhala");
    EXPECT_EQ(lines[2], "empty.blob: chybny format souboru: kontrola hlavičky selhala");
    EXPECT_EQ(lines[3], "nocontents.blob: stream not found");
    EXPECT_EQ(lines[4], "notrtf.blob: soubor neobsahuje rtf dokument");
    EXPECT_THAT(lines[5], StartsWith("folder.blob: "));
    EXPECT_EQ(lines[6], "good.blob -> good.rtf");

    for (const char* kept : {"text.blob", "empty.blob", "nocontents.blob", "notrtf.blob"}) {
        EXPECT_TRUE(fs::exists(f.path(kept))) << kept;
    }
    EXPECT_TRUE(fs::is_directory(f.path("folder.blob")));
    EXPECT_FALSE(fs::exists(f.path("good.blob")));
    for (const char* absent :
         {"missing.rtf", "text.rtf", "empty.rtf", "nocontents.rtf", "folder.rtf"}) {
        EXPECT_FALSE(fs::exists(f.path(absent))) << absent;
    }
    EXPECT_EQ(read_binary(f.path("notrtf.rtf")), "keep me");
}

TEST(Conversion, RemoveDeletesEachConvertedInputOnce) {
    const Fixture f;
    f.blob("a.blob", CfbWriter::with_stream("Contents", rtf_bytes(100)));
    f.blob("ro.blob", CfbWriter::with_stream("Contents", rtf_bytes(200)));
    fs::permissions(f.path("ro.blob"), fs::perms::owner_read | fs::perms::group_read);
    const RunResult run = f.run({"--remove", "a.blob", "ro.blob", "a.blob"});
    EXPECT_EQ(run.status, 0);
    const std::vector<std::string> lines = log_lines(run.out);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "a.blob -> a.rtf");
    EXPECT_EQ(lines[1], "ro.blob -> ro.rtf");
    EXPECT_THAT(lines[2], MatchesRegex("a\\.blob: filesystem error: .*No such file.*"));
    EXPECT_FALSE(fs::exists(f.path("a.blob")));
    EXPECT_FALSE(fs::exists(f.path("ro.blob")));
    EXPECT_EQ(read_binary(f.path("a.rtf")), text_of(rtf_bytes(100)));
}

TEST(Conversion, DeletionFailsWithTheLibrarysOwnError) {
    const TempDir dir;
    const fs::path kept = dir.path() / "kept";
    fs::create_directories(kept / "inside");
    std::string expected = "no error";
    try {
        fs::remove(kept);
    } catch (const fs::filesystem_error& error) {
        expected = error.what();
    }
    EXPECT_THAT([&] { platform::remove_file(kept.native()); },
                ::testing::ThrowsMessage<fs::filesystem_error>(::testing::StrEq(expected)));
    EXPECT_TRUE(fs::exists(kept / "inside"));

    write_file(dir.path() / "a.blob", "x");
    platform::remove_file((dir.path() / "a.blob").native());
    EXPECT_FALSE(fs::exists(dir.path() / "a.blob"));
    EXPECT_NO_THROW(
        platform::remove_file((dir.path() / "a.blob").native()));  // gone counts as deleted
}

TEST(Conversion, AnOptionAfterTheFirstInputIsAnInput) {
    const Fixture f;
    f.blob("a.blob", CfbWriter::with_stream("Contents", rtf_bytes(100)));
    const RunResult run = f.run({"a.blob", "-r"});
    EXPECT_EQ(run.status, 0);
    const std::vector<std::string> lines = log_lines(run.out);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "a.blob -> a.rtf");
    EXPECT_THAT(lines[1], StartsWith("-r: filesystem error"));
    EXPECT_TRUE(fs::exists(f.path("a.blob")));
}

TEST(Conversion, RefusesAnOutputThatIsTheInput) {
    const Fixture f;
    const CfbWriter blob = CfbWriter::with_stream("Contents", rtf_bytes(300));
    const std::string stored = text_of(blob.bytes());
    f.blob("self.rtf", blob);
    f.blob("target.rtf", blob);
    fs::create_symlink("target.rtf", f.path("target.blob"));
    f.blob("hard.rtf", blob);
    fs::create_hard_link(f.path("hard.rtf"), f.path("hard.blob"));
    fs::create_directory(f.path("sub"));

    const RunResult run =
        f.run({"-r", "self.rtf", "./sub/../self.rtf", "target.blob", "hard.blob"});
    EXPECT_EQ(run.status, 0);
    EXPECT_THAT(log_lines(run.out),
                ElementsAre("self.rtf: vystupni soubor je totozny se vstupnim",
                            "./sub/../self.rtf: vystupni soubor je totozny se vstupnim",
                            "target.blob: vystupni soubor je totozny se vstupnim",
                            "hard.blob: vystupni soubor je totozny se vstupnim"));
    for (const char* name : {"self.rtf", "target.rtf", "hard.rtf", "hard.blob", "target.blob"}) {
        EXPECT_EQ(read_binary(f.path(name)), stored) << name;
    }
}

TEST(Conversion, InputTooLargeForMemoryFailsAlone) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer needs more address space than the limit leaves";
#else
    const Fixture f;
    {
        std::ofstream big(f.path("big.blob"), std::ios::binary);
        big.seekp((std::streamoff{3} << 30) - 1);  // a sparse file of 3 GiB
        big.put('\0');
    }
    f.blob("good.blob", CfbWriter::with_stream("Contents", rtf_bytes(100)));
    const RunResult run =
        run_kestrin({"-r", "big.blob", "good.blob"}, f.dir.path(), "ulimit -v 1000000 &&");
    EXPECT_EQ(run.status, 0);
    EXPECT_THAT(log_lines(run.out),
                ElementsAre("big.blob: nedostatek pameti", "good.blob -> good.rtf"));
    EXPECT_TRUE(fs::exists(f.path("big.blob")));
#endif
}

TEST(Conversion, ManyFilesOneLineEach) {
    const Fixture f;
    fs::create_directory(f.path("many"));
    for (int i = 0; i < 1000; ++i) {
        const auto seed = static_cast<std::uint8_t>(i);
        const std::size_t size = 100 + static_cast<std::size_t>(i) * 7;
        f.blob(
            "many/" + std::to_string(i) + ".blob",
            CfbWriter::with_stream("Contents", rtf_bytes(size, seed)).stream("X", other_bytes(64)));
    }
    const RunResult run = f.run({"-p", "log.txt", "-d", "many"});
    EXPECT_EQ(run.status, 0);
    const std::vector<std::string> lines = log_lines(read_text(f.path("log.txt")));
    EXPECT_EQ(lines.size(), 1000u);
    for (int i = 0; i < 1000; ++i) {
        const std::string name = "many/" + std::to_string(i);
        const std::size_t size = 100 + static_cast<std::size_t>(i) * 7;
        ASSERT_EQ(read_binary(f.path(name + ".rtf")),
                  text_of(rtf_bytes(size, static_cast<std::uint8_t>(i))));
    }
    for (const std::string& line : lines)
        EXPECT_THAT(line, MatchesRegex("many/[0-9]+\\.blob -> many/[0-9]+\\.rtf"));
}

}  // namespace
}  // namespace kestrin::testing
