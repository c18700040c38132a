// What kestrin guarantees for the user's files, through the real binary: an output appears only
// whole and never writes through what stands at its place, an input is deleted only once its
// output is safe and only if it is still the file that was read, a log never overwrites a
// document, and a signal stops a run without leaving anything half done.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "support/cfb_writer.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace kestrin::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Every entry below `dir`, with the bytes of the regular files, links not followed.
std::map<fs::path, std::string> snapshot(const fs::path& dir) {
    std::map<fs::path, std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        const fs::file_status status = entry.symlink_status();
        entries[entry.path()] = fs::is_regular_file(status) ? read_binary(entry.path())
                                : fs::is_symlink(status)
                                    ? "-> " + fs::read_symlink(entry.path()).string()
                                    : "(other)";
    }
    return entries;
}

TEST(SafeSave, ReplacesWhatStandsAtTheOutputWithoutWritingThroughIt) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> prepare;
    };
    const Case cases[] = {
        {"an earlier, longer output",
         [](const fs::path& d) { write_file(d / "in/a.rtf", std::string(9000, 'x')); }},
        {"a link to a file elsewhere",
         [](const fs::path& d) { fs::create_symlink("../victim.txt", d / "in/a.rtf"); }},
        {"a hard link of another file",
         [](const fs::path& d) { fs::create_hard_link(d / "victim.txt", d / "in/a.rtf"); }},
        {"a FIFO", [](const fs::path& d) { ASSERT_EQ(mkfifo((d / "in/a.rtf").c_str(), 0644), 0); }},
        {"a link to a device",
         [](const fs::path& d) { fs::create_symlink("/dev/null", d / "in/a.rtf"); }},
    };
    const Bytes stream = rtf_bytes(6000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const TempDir dir;
        fs::create_directory(dir.path() / "in");
        write_file(dir.path() / "victim.txt", "someone else's file\n");
        CfbWriter::with_stream("Contents", stream).write(dir.path() / "in/a.blob");
        c.prepare(dir.path());

        // A FIFO once made the run wait for ever: `timeout` ends it as a failure.
        const RunResult run = run_kestrin({"-r", "in/a.blob"}, dir.path(), "timeout -k 5 20");
        EXPECT_EQ(run.status, 0);
        EXPECT_THAT(log_lines(run.out), ElementsAre("in/a.blob -> in/a.rtf"));
        ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(dir.path() / "in/a.rtf")));
        EXPECT_EQ(read_binary(dir.path() / "in/a.rtf"), text_of(stream));
        EXPECT_EQ(read_binary(dir.path() / "victim.txt"), "someone else's file\n");
        EXPECT_FALSE(fs::exists(dir.path() / "in/a.blob"));
        EXPECT_THAT(snapshot(dir.path() / "in"), ::testing::SizeIs(1));  // no temporary file
    }
}

TEST(SafeSave, WorksForNamesAsLongAsTheFileSystemTakes) {
    const TempDir dir;
    const std::string name(250, 'n');  // 255 bytes with ".blob"; the new file's name is cut
    CfbWriter::with_stream("Contents", rtf_bytes(100)).write(dir.path() / (name + ".blob"));
    const RunResult run = run_kestrin({name + ".blob"}, dir.path());
    EXPECT_THAT(log_lines(run.out), ElementsAre(name + ".blob -> " + name + ".rtf"));
    EXPECT_EQ(read_binary(dir.path() / (name + ".rtf")), text_of(rtf_bytes(100)));
}

// Whether a text is valid UTF-8: no sequence cut short, none too long.
bool valid_utf8(const std::string& text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const std::size_t length = lead < 0x80       ? 1
                                   : lead >> 5 == 6  ? 2
                                   : lead >> 4 == 14 ? 3
                                   : lead >> 3 == 30 ? 4
                                                     : 0;
        if (length == 0 || i + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        }
        i += length;
    }
    return true;
}

// A long name of characters of three bytes: the new file's name is cut between two of them, never
// inside one (exFAT refuses such a name), also for the input moved aside.
TEST(SafeSave, PrivateNamesAreCutBetweenCharacters) {
    const TempDir dir;
    std::string stem;
    for (int i = 0; i < 67; ++i) stem += "\xE2\x82\xAC";  // the euro sign
    CfbWriter::with_stream("Contents", rtf_bytes(100)).write(dir.path() / (stem + ".blob"));
    const fs::path trace = dir.path() / "trace.txt";
    const RunResult run =
        run_kestrin({"-r", stem + ".blob"}, dir.path(), fault_environment("", trace));
    EXPECT_THAT(log_lines(run.out), ElementsAre(stem + ".blob -> " + stem + ".rtf"));
    int private_names = 0;
    for (const std::string& line : lines_of(read_text(trace))) {
        if (line.find(".kestrin-") == std::string::npos) continue;
        ++private_names;
        EXPECT_TRUE(valid_utf8(line)) << line;
    }
    EXPECT_GE(private_names, 2);  // the output's new file and the input moved aside
    EXPECT_FALSE(fs::exists(dir.path() / (stem + ".blob")));
}

TEST(SafeSave, NewOutputHasTheInputsPermissionsLessTheUmask) {
    struct Case {
        fs::perms input;
        const char* umask;
        fs::perms output;
    };
    using fs::perms;
    const Case cases[] = {
        {perms::owner_read | perms::owner_write, "022", perms::owner_read | perms::owner_write},
        {perms::owner_read | perms::owner_write | perms::group_read | perms::others_read, "022",
         perms::owner_read | perms::owner_write | perms::group_read | perms::others_read},
        {perms::owner_read | perms::owner_write | perms::group_read | perms::group_write, "077",
         perms::owner_read | perms::owner_write},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.umask);
        const TempDir dir;
        CfbWriter::with_stream("Contents", rtf_bytes(100)).write(dir.path() / "a.blob");
        fs::permissions(dir.path() / "a.blob", c.input);
        const RunResult run =
            run_kestrin({"a.blob"}, dir.path(), std::string("umask ") + c.umask + ";");
        EXPECT_THAT(log_lines(run.out), ElementsAre("a.blob -> a.rtf"));
        EXPECT_EQ(fs::status(dir.path() / "a.rtf").permissions(), c.output);
    }
}

// The extended attribute that holds a file's access list, as the kernel stores it: a version, then
// entries of tag, permissions and id.
std::string access_list(std::uint32_t other_user) {
    std::string bytes;
    const auto put = [&](std::uint32_t value, int size) {
        for (int i = 0; i < size; ++i) bytes += static_cast<char>(value >> (8 * i) & 0xFF);
    };
    put(2, 4);
    const std::uint32_t entries[][3] = {{0x01, 6, 0xFFFFFFFF},
                                        {0x02, 4, other_user},
                                        {0x04, 4, 0xFFFFFFFF},
                                        {0x10, 4, 0xFFFFFFFF},
                                        {0x20, 0, 0xFFFFFFFF}};
    for (const auto& entry : entries) put(entry[0], 2), put(entry[1], 2), put(entry[2], 4);
    return bytes;
}

std::string attribute(const fs::path& path, const char* name) {
    char value[256];
    const ssize_t size = ::getxattr(path.c_str(), name, value, sizeof value);
    return size < 0 ? "(none)" : std::string(value, static_cast<std::size_t>(size));
}

TEST(SafeSave, KeepsTheOwnerModeAndAttributesOfTheOutputItReplaces) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give files to others";
    const TempDir dir;
    CfbWriter::with_stream("Contents", rtf_bytes(300)).write(dir.path() / "a.blob");
    CfbWriter::with_stream("Contents", rtf_bytes(300)).write(dir.path() / "b.blob");
    // a.rtf: a user's private earlier output, shared with one other user by its access list.
    const fs::path earlier = dir.path() / "a.rtf";
    write_file(earlier, "{\\rtf1 earlier}");
    ASSERT_EQ(::chown(earlier.c_str(), 1234, 2345), 0);
    ASSERT_EQ(::chmod(earlier.c_str(), 0640), 0);
    const std::string list = access_list(4321);
    ASSERT_EQ(::setxattr(earlier.c_str(), "system.posix_acl_access", list.data(), list.size(), 0),
              0);
    ASSERT_EQ(::setxattr(earlier.c_str(), "user.origin", "scanner", 7, 0), 0);
    // a.blob is the same user's: the earlier output's owner owns the input.
    ASSERT_EQ(::chown((dir.path() / "a.blob").c_str(), 1234, 2345), 0);
    // b.blob: a user's input, converted by root for the first time.
    ASSERT_EQ(::chown((dir.path() / "b.blob").c_str(), 1234, 2345), 0);
    // c.rtf: root's earlier output with permission bits of its own and no access list, which
    // would otherwise set them.
    CfbWriter::with_stream("Contents", rtf_bytes(300)).write(dir.path() / "c.blob");
    write_file(dir.path() / "c.rtf", "{\\rtf1 earlier}");
    ASSERT_EQ(::chmod((dir.path() / "c.rtf").c_str(), 0604), 0);

    const RunResult run =
        run_kestrin({"-r", "a.blob", "b.blob", "c.blob"}, dir.path(), "umask 022;");
    EXPECT_THAT(log_lines(run.out),
                ElementsAre("a.blob -> a.rtf", "b.blob -> b.rtf", "c.blob -> c.rtf"));
    struct stat status;
    ASSERT_EQ(::stat(earlier.c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, 1234u);
    EXPECT_EQ(status.st_gid, 2345u);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    EXPECT_EQ(attribute(earlier, "system.posix_acl_access"), list);
    EXPECT_EQ(attribute(earlier, "user.origin"), "scanner");
    EXPECT_EQ(read_binary(earlier), text_of(rtf_bytes(300)));
    ASSERT_EQ(::stat((dir.path() / "b.rtf").c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, 1234u);
    EXPECT_EQ(status.st_gid, 2345u);
    ASSERT_EQ(::stat((dir.path() / "c.rtf").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0604u);
}

// Where linkat may not name the unnamed new file by its descriptor (many kernels refuse it
// without CAP_DAC_READ_SEARCH; here the fault shim does), /proc/self/fd names it, and the run asks
// once: each output appears whole all the same, and no new file is left.
TEST(SafeSave, NamesTheNewFileThroughProcWhereItsDescriptorIsRefused) {
    const TempDir dir;
    CfbWriter::with_stream("Contents", rtf_bytes(300, 1)).write(dir.path() / "a.blob");
    CfbWriter::with_stream("Contents", rtf_bytes(500, 2)).write(dir.path() / "b.blob");
    write_file(dir.path() / "b.rtf", "{\\rtf1 earlier}");
    const fs::path trace = dir.path() / "trace.txt";
    const RunResult run = run_kestrin({"a.blob", "b.blob"}, dir.path(),
                                      fault_environment("link@(deleted):1+:ENOENT", trace));
    EXPECT_EQ(run.status, 0);
    EXPECT_THAT(log_lines(run.out), ElementsAre("a.blob -> a.rtf", "b.blob -> b.rtf"));
    EXPECT_EQ(read_binary(dir.path() / "a.rtf"), text_of(rtf_bytes(300, 1)));
    EXPECT_EQ(read_binary(dir.path() / "b.rtf"), text_of(rtf_bytes(500, 2)));
    EXPECT_THAT(new_files(dir.path()), IsEmpty());
    std::vector<std::string> links;
    for (const std::string& line : lines_of(read_text(trace))) {
        if (line.rfind("linkat ", 0) == 0) {
            links.push_back(line.find("(deleted)") != std::string::npos ? "by descriptor, refused"
                            : line.find(" /proc/self/fd/") != std::string::npos &&
                                    line.size() > 4 && line.compare(line.size() - 4, 4, " = 0") == 0
                                ? "through /proc"
                                : line);
        }
    }
    EXPECT_THAT(links, ElementsAre("by descriptor, refused", "through /proc", "through /proc"));
}

// An earlier output of the input's owner, private by its mode alone (no access list): it stays
// as private, though the input is readable by all.
TEST(SafeSave, KeepsTheModeOfTheOutputItReplacesWithoutAnAccessList) {
    const TempDir dir;
    CfbWriter::with_stream("Contents", rtf_bytes(300)).write(dir.path() / "a.blob");
    ASSERT_EQ(::chmod((dir.path() / "a.blob").c_str(), 0644), 0);
    write_file(dir.path() / "a.rtf", "{\\rtf1 earlier}");
    ASSERT_EQ(::chmod((dir.path() / "a.rtf").c_str(), 0600), 0);
    const RunResult run = run_kestrin({"a.blob"}, dir.path(), "umask 022;");
    EXPECT_THAT(log_lines(run.out), ElementsAre("a.blob -> a.rtf"));
    EXPECT_EQ(fs::status(dir.path() / "a.rtf").permissions(),
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(read_binary(dir.path() / "a.rtf"), text_of(rtf_bytes(300)));
}

// Root converts a folder that a user can write: the user plants a link to a root-only document as
// an input, and an output of their own beside it. The output takes the input's owner and bits:
// nobody reads through it what the input did not let them read.
TEST(SafeSave, AnOutputNeverGrantsAReadThatItsInputDidNot) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give files to others";
    const TempDir dir;
    fs::create_directory(dir.path() / "shared");
    const fs::path secret = dir.path() / "secret.blob";
    CfbWriter::with_stream("Contents", rtf_bytes(300)).write(secret);
    ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
    fs::create_symlink(secret, dir.path() / "shared/a.blob");
    const fs::path planted = dir.path() / "shared/a.rtf";
    write_file(planted, "{\\rtf1 planted}");
    ASSERT_EQ(::chown(planted.c_str(), 1234, 2345), 0);
    ASSERT_EQ(::chmod(planted.c_str(), 0644), 0);
    const std::string list = access_list(1234);
    ASSERT_EQ(::setxattr(planted.c_str(), "system.posix_acl_access", list.data(), list.size(), 0),
              0);
    const RunResult run = run_kestrin({"shared/a.blob"}, dir.path(), "umask 022;");
    EXPECT_THAT(log_lines(run.out), ElementsAre("shared/a.blob -> shared/a.rtf"));
    struct stat status;
    ASSERT_EQ(::stat(planted.c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, 0u);
    EXPECT_EQ(status.st_gid, 0u);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_EQ(attribute(planted, "system.posix_acl_access"), "(none)");
    EXPECT_EQ(read_binary(planted), text_of(rtf_bytes(300)));
}

TEST(Protocol, RefusedBeforeAnythingIsWrittenWhenItWouldDestroyADocument) {
    struct Case {
        std::vector<std::string> args;
        const char* err;
    };
    const Case cases[] = {
        // A forgotten log name: the shell expands "kestrin -r -p *.blob".
        {{"-r", "-p", "a.blob", "b.blob"}, "protokol by prepsal vstupni soubor: a.blob\n"},
        {{"-pr", "a.blob"}, "protokol by prepsal vstupni soubor: a.blob\n"},
        {{"-p", "notes.txt", "notes.txt"}, "protokol by prepsal vstupni soubor: notes.txt\n"},
        {{"-p", "link.txt", "notes.txt"}, "protokol by prepsal vstupni soubor: link.txt\n"},
        {{"-r", "-p", "b.rtf", "b.blob"}, "protokol by prepsal vystupni soubor: b.rtf\n"},
        {{"-r", "-p", "./sub/../b.rtf", "-d", ".", "sub/../b.blob"},
         "protokol by prepsal vystupni soubor: ./sub/../b.rtf\n"},
        // A document of no input of this run.
        {{"-r", "-p", "sub/letter.rtf", "a.blob"},
         "protokol by prepsal dokument rtf: sub/letter.rtf\n"},
        // A compound file that is no input, under another extension.
        {{"-p", "old.doc", "b.blob"}, "protokol by prepsal vstupni soubor: old.doc\n"},
        // The same files by other spellings and through links.
        {{"-p", "notes.txt", "link.txt"}, "protokol by prepsal vstupni soubor: notes.txt\n"},
        {{"-p", "hard.txt", "notes.txt"}, "protokol by prepsal vstupni soubor: hard.txt\n"},
        {{"-p", "blob-link", "b.blob"}, "protokol by prepsal vstupni soubor: blob-link\n"},
        {{"-r", "-p", "./b.rtf", "b.blob"}, "protokol by prepsal vystupni soubor: ./b.rtf\n"},
        {{"-r", "-p", "b.rtf", "./b.blob"}, "protokol by prepsal vystupni soubor: b.rtf\n"},
        {{"-r", "-p", "in/../in/c.rtf", "in/c.blob"},
         "protokol by prepsal vystupni soubor: in/../in/c.rtf\n"},
        {{"-r", "-p", "rtf-link", "b.blob"}, "protokol by prepsal vystupni soubor: rtf-link\n"},
        {{"-r", "-p", "hard.rtf", "b.blob"}, "protokol by prepsal vystupni soubor: hard.rtf\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.err);
        const TempDir dir;
        CfbWriter::with_stream("Contents", rtf_bytes(300)).write(dir.path() / "a.blob");
        CfbWriter::with_stream("Contents", rtf_bytes(400)).write(dir.path() / "b.blob");
        write_file(dir.path() / "b.rtf", "the earlier output of b.blob\n");
        write_file(dir.path() / "notes.txt", "notes\n");
        fs::create_symlink("notes.txt", dir.path() / "link.txt");
        fs::create_hard_link(dir.path() / "notes.txt", dir.path() / "hard.txt");
        fs::create_directory(dir.path() / "sub");
        write_file(dir.path() / "sub/letter.rtf", "{\\rtf1 someone's letter}\n");
        CfbWriter::with_stream("WordDocument", other_bytes(700)).write(dir.path() / "old.doc");
        fs::create_symlink("b.blob", dir.path() / "blob-link");
        fs::create_symlink("b.rtf", dir.path() / "rtf-link");
        fs::create_hard_link(dir.path() / "b.rtf", dir.path() / "hard.rtf");
        fs::create_directory(dir.path() / "in");
        CfbWriter::with_stream("Contents", rtf_bytes(500)).write(dir.path() / "in/c.blob");
        write_file(dir.path() / "in/c.rtf", "the earlier output of c.blob\n");
        const auto before = snapshot(dir.path());
        const RunResult run = run_kestrin(c.args, dir.path());
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, c.err);
        EXPECT_THAT(run.out, IsEmpty());
        EXPECT_EQ(snapshot(dir.path()), before);  // nothing created, changed or deleted
    }
}

// Standard output sent to a file that would be an output (kestrin a.blob > a.rtf) is refused as
// --protocol is: before anything is written for a named input, with that input's line for an
// input of --directory.
TEST(Protocol, StandardOutputSentToAnOutputIsNeverReplacedByIt) {
    const TempDir dir;
    const CfbWriter blob = CfbWriter::with_stream("Contents", rtf_bytes(300));
    blob.write(dir.path() / "a.blob");
    const std::string to_output = R"(sh -c 'exec "$0" "$@" >a.rtf')";
    const RunResult named = run_kestrin({"-r", "a.blob"}, dir.path(), to_output);
    EXPECT_EQ(named.status, 1);
    EXPECT_EQ(named.err, "protokol by prepsal vystupni soubor: standard output\n");
    EXPECT_EQ(read_binary(dir.path() / "a.rtf"), "");
    EXPECT_EQ(read_binary(dir.path() / "a.blob"), text_of(blob.bytes()));

    const RunResult listed = run_kestrin({"-r", "-d", "."}, dir.path(), to_output);
    EXPECT_EQ(listed.status, 0);
    EXPECT_THAT(log_lines(read_text(dir.path() / "a.rtf")),
                ElementsAre("./a.blob: vystupni soubor je soubor protokolu"));
    EXPECT_EQ(read_binary(dir.path() / "a.blob"), text_of(blob.bytes()));
}

TEST(Protocol, AnOutputThatWouldBeTheLogIsNotWritten) {
    // The log named as the output's path is, by another spelling, or through a link.
    for (const char* log : {"in/a.rtf", "./in/a.rtf", "in/../in/a.rtf", "log-link"}) {
        SCOPED_TRACE(log);
        const TempDir dir;
        fs::create_directory(dir.path() / "in");
        const CfbWriter blob = CfbWriter::with_stream("Contents", rtf_bytes(300));
        blob.write(dir.path() / "in/a.blob");
        blob.write(dir.path() / "in/b.blob");
        fs::create_symlink("in/a.rtf", dir.path() / "log-link");
        const RunResult run = run_kestrin({"-r", "-p", log, "-d", "in"}, dir.path());
        EXPECT_EQ(run.status, 0);
        EXPECT_THAT(log_lines(read_text(dir.path() / "in/a.rtf")),
                    ::testing::UnorderedElementsAre(
                        "in/a.blob: vystupni soubor je soubor protokolu", "in/b.blob -> in/b.rtf"));
        EXPECT_EQ(read_binary(dir.path() / "in/a.blob"), text_of(blob.bytes()));
        EXPECT_FALSE(fs::exists(dir.path() / "in/b.blob"));
    }
}

TEST(TwoInputs, AnOutputWrittenForOneIsNotReplacedForAnother) {
    for (const bool remove : {false, true}) {
        SCOPED_TRACE(remove);
        const TempDir dir;
        const Bytes first = rtf_bytes(300, 1);
        const Bytes second = rtf_bytes(500, 2);
        CfbWriter::with_stream("Contents", first).write(dir.path() / "a.blob");
        CfbWriter::with_stream("Contents", second).write(dir.path() / "a.old");
        const std::string old_bytes = read_binary(dir.path() / "a.old");
        std::vector<std::string> args = {"a.blob", "a.old", "./a.old"};
        if (remove) args.insert(args.begin(), "-r");
        const RunResult run = run_kestrin(args, dir.path());
        EXPECT_EQ(run.status, 0);
        EXPECT_THAT(
            log_lines(run.out),
            ElementsAre("a.blob -> a.rtf", "a.old: vystupni soubor uz byl zapsan pro jiny vstup",
                        "./a.old: vystupni soubor uz byl zapsan pro jiny vstup"));
        EXPECT_EQ(read_binary(dir.path() / "a.rtf"), text_of(first));
        EXPECT_EQ(read_binary(dir.path() / "a.old"), old_bytes);
        EXPECT_EQ(fs::exists(dir.path() / "a.blob"), !remove);
    }
}

// kestrin writes the log lines held back for its deletions just before it deletes: with the log a
// FIFO that the test keeps full, it waits there until the test has changed the input and reads.
TEST(InputChanged, KeptWhenReplacedOrRewrittenBeforeItsDeletion) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> change;
        bool whole_seconds = false;  // the input's time has no part of a second, as on FAT
    };
    const Bytes newer = CfbWriter::with_stream("Contents", rtf_bytes(800, 9)).bytes();
    const auto rewrite = [&](const fs::path& input) {
        std::fstream file(input, std::ios::in | std::ios::out | std::ios::binary);
        file.write(reinterpret_cast<const char*>(newer.data()),
                   static_cast<std::streamsize>(newer.size()));
    };
    const Case cases[] = {
        {"a new version renamed onto it",
         [&](const fs::path& input) {
             CfbWriter::with_stream("Contents", rtf_bytes(800, 9)).write(input.string() + ".new");
             fs::rename(input.string() + ".new", input);
         }},
        {"rewritten in place", rewrite},
        // Same device, inode, size and time: only the bytes tell.
        {"rewritten in place within the same second",
         [&](const fs::path& input) {
             const auto time = fs::last_write_time(input);
             rewrite(input);
             fs::last_write_time(input, time);
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const TempDir dir;
        const fs::path input = dir.path() / "x.blob";
        const Bytes stream = rtf_bytes(800, 1);
        CfbWriter::with_stream("Contents", stream).write(input);
        // An hour old, so that a change now cannot keep its time.
        auto time = fs::last_write_time(input) - std::chrono::hours(1);
        if (c.whole_seconds) {
            time = std::chrono::floor<std::chrono::seconds>(time);
        }
        fs::last_write_time(input, time);
        CfbWriter::with_stream("Contents", rtf_bytes(100)).write(dir.path() / "y.blob");
        const fs::path log = dir.path() / "log.fifo";
        ASSERT_EQ(mkfifo(log.c_str(), 0600), 0);
        const int fifo = ::open(log.c_str(), O_RDWR | O_NONBLOCK);
        ASSERT_GE(fifo, 0);
        const std::string filler(4096, '#');
        while (::write(fifo, filler.data(), filler.size()) > 0) {
        }

        Started run(KESTRIN_BINARY, {"-r", "-p", "log.fifo", "x.blob", "y.blob"}, dir.path(),
                    dir.path() / "out.txt", dir.path() / "err.txt");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!fs::exists(dir.path() / "y.rtf") && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_TRUE(fs::exists(dir.path() / "y.rtf"));
        EXPECT_TRUE(fs::exists(input));  // still waiting for its deletion
        c.change(input);

        std::string text;
        char buffer[65536];
        for (bool more = true; more;) {
            more = run.running() && std::chrono::steady_clock::now() < deadline;
            for (ssize_t got; (got = ::read(fifo, buffer, sizeof buffer)) > 0;) {
                text.append(buffer, static_cast<std::size_t>(got));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ::close(fifo);
        const int status = run.wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        text.erase(0, text.find_first_not_of('#'));
        EXPECT_THAT(
            log_lines(text),
            ElementsAre("x.blob: vstupni soubor se behem zpracovani zmenil", "y.blob -> y.rtf"));
        EXPECT_EQ(read_binary(input), text_of(newer));                  // the new version stays
        EXPECT_EQ(read_binary(dir.path() / "x.rtf"), text_of(stream));  // the output of the old
        EXPECT_FALSE(fs::exists(dir.path() / "y.blob"));
    }
}

}  // namespace
}  // namespace kestrin::testing
