#pragma once

// Everything that differs between operating systems, behind one interface: files read, written
// and deleted by path, folders listed, the command line's text, the local time and the memory of
// large buffers. platform/posix/ and platform/windows/ implement it, one file per topic with the
// same name on each side; the build picks the folder.
//
// Every call reports failure one way: it throws the standard library's error with the system's
// reason (std::filesystem::filesystem_error, std::ios_base::failure, std::system_error or
// std::bad_alloc), so a caller catches the runtime-error family and has the report to show.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/terminal_decisions.hpp"

namespace kestrin::platform {

// A path as its text in the system's own encoding: bytes on POSIX, UTF-16 on Windows. Inputs are
// kept in this form: a std::filesystem::path takes itself apart into components, with an
// allocation for each, which costs more than reading a small input. A path object is made only
// where a library call or an error needs one.
using PathText = std::filesystem::path::string_type;

// The program's arguments, its own path first, as UTF-8 on Windows (taken from the wide command
// line, so that every character the user typed survives) and as given on POSIX. Throws
// std::system_error.
std::vector<std::string> command_line_arguments(int argc, char* argv[]);

// The path's text from the text of an argument. Throws std::system_error for text that is not
// valid UTF-8 on Windows.
PathText path_text(const std::string& narrow_text);

// The path as narrow text, as it goes into the log: the bytes themselves on POSIX, the ANSI code
// page's on Windows, where `storage` holds the conversion. Throws std::system_error when the
// path has no narrow form.
const std::string& narrow(const PathText& path, std::string& storage);

// The path as a failure line shows it: its narrow form, or UTF-8 where it has none.
const std::string& log_text(const PathText& path, std::string& storage);

// The path as UTF-8, as a console shows it (Windows); on POSIX the path itself.
const std::string& utf8_text(const PathText& path, std::string& storage);

// The path with every '/' turned into the preferred separator, where that is another one; on
// POSIX the path itself.
const PathText& preferred_form(const PathText& path, PathText& storage);

// Bytes that lie in a buffer owned elsewhere.
struct ByteView {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
};

// What tells one version of a file from another: the file itself (device and inode; volume and
// file id on Windows), its size and the time of its last change.
struct FileStamp {
    std::uint64_t device = 0;
    std::uint64_t file = 0;       // with file_high, the file's id on its device
    std::uint64_t file_high = 0;  // the upper half of a 128-bit id; 0 where ids have 64 bits
    std::uint64_t size = 0;
    std::int64_t modified = 0;  // in the system's own unit
    // The file system keeps no part of a second in `modified` (FAT, exFAT, many shares): a
    // rewrite within the same second may leave the whole stamp as it was.
    bool coarse = false;

    // Whether both stamps are of one file, whatever its version.
    bool same_file(const FileStamp& other) const {
        return device == other.device && file == other.file && file_high == other.file_high;
    }
    bool operator==(const FileStamp& other) const {
        return same_file(other) && size == other.size && modified == other.modified;
    }
    bool operator!=(const FileStamp& other) const { return !(*this == other); }
};

// The stamp of the file at a path, links followed; none when no file can be looked up there.
std::optional<FileStamp> find_stamp(const PathText& path);

// What stands at the path of an output before a new file replaces it, from one look.
struct PathLook {
    // The file the path names, links followed; none where no file can be looked up there.
    std::optional<FileStamp> file;
    // POSIX: the name itself is a regular file, no link, with these owner, group and permission
    // bits, which the new file that replaces it takes over.
    bool regular = false;
    std::uint32_t mode = 0;
    std::uint32_t owner = 0;
    std::uint32_t group = 0;
};

// Looks at what stands at a path, without opening it; a link is followed for `file` only.
PathLook look_at(const PathText& path);

// Whether the path names a regular file that begins with `prefix`; a file that cannot be read
// does not.
bool begins_with(const PathText& path, std::string_view prefix);

// The stamp of the file behind an open stdio stream. Throws std::system_error.
FileStamp stream_stamp(std::FILE* stream);

// The regular file at a path, open for reading; closed with the object.
class InputFile {
public:
    // Opens the file. Throws std::filesystem::filesystem_error (the library's own, for the
    // operation "file_size") when the path names no regular file, std::ios_base::failure when it
    // cannot be opened. Nothing but a regular file is ever opened: a device can act on an open.
    // `listed`: a listing of its folder has just seen a regular file, or a link to one, under
    // this name (POSIX: it is then opened without a look before, but never through a link: a
    // link is looked at first).
    explicit InputFile(const PathText& path, bool listed = false);
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    // The file as it was opened.
    const FileStamp& stamp() const { return opened; }
    std::uint64_t size() const { return opened.size; }
    // Its permission bits and owner, for a file made from it (POSIX).
    std::uint32_t permissions() const { return mode; }
    std::uint32_t owner() const { return user; }
    std::uint32_t owner_group() const { return group; }
    // Fills `out` with the next `count` bytes of the file. Throws std::ios_base::failure when
    // the file delivers fewer, and when an interruption (see interruption()) comes while a large
    // file is read: its reading is then abandoned.
    void read(std::uint8_t* out, std::size_t count);
    // Throws std::ios_base::failure when the system reports an error on closing.
    void close();
#ifdef _WIN32
    // Its Zone.Identifier stream, the mark of a file from the internet, for a file made from it;
    // empty where it has none.
    const std::string& zone() const { return zone_text; }
#endif

private:
    int descriptor = -1;
    FileStamp opened;
    std::uint32_t mode = 0;
    std::uint32_t user = 0;
    std::uint32_t group = 0;
#ifdef _WIN32
    std::string zone_text;
#endif
};

class DurableFiles;

// A new file that replaces the one at a path only once it is complete. Its bytes go to a new file
// beside it (unnamed where the system can make one, otherwise ".NAME.kestrin-XXXXXX"), which
// commit() puts in place of the path in one step: the path shows the old file or the new one,
// never a part. Whatever stands at the path, a link, a FIFO or a device too, is replaced, never
// opened or written through. A regular file replaced keeps its owner, permissions, access list
// and extended attributes where the system lets them be copied; a new one gets the permission
// bits of `model` less the umask (POSIX). Without commit() the new file is removed again. Every
// failure throws std::filesystem::filesystem_error with the path and the system's reason.
class NewFile {
public:
    // Creates the new file. `existing` is what look_at(path) saw there just before. With
    // `durable`, the file is one of those whose flush must put it on stable storage; it is
    // prepared for that before the first byte is written.
    NewFile(const PathText& path, const PathLook& existing, const InputFile& model,
            DurableFiles* durable);
    ~NewFile();
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;

    void write(const std::uint8_t* data, std::size_t size);
    // Writes the pieces one after another, with as few calls as the system allows.
    void write(const ByteView* pieces, std::size_t count);
    // Puts the new file in place and returns its stamp; with `durable` it is noted there.
    FileStamp commit();

private:
    void discard() noexcept;

    const PathText& path;
    DurableFiles* durable;
    PathText temporary;  // the new file's name; empty while it has none
    std::intptr_t handle = -1;
    bool each = false;  // flushed itself before it is put in place
#ifndef _WIN32
    // What it takes over before it is put in place, each only where it has something else: an
    // owner and group (-1: none), permission bits (-1: none), the earlier output's extended
    // attributes.
    std::int64_t owner = -1;
    std::int64_t group = -1;
    std::int32_t mode = -1;
    bool attributes = false;
#endif
#ifdef _WIN32
    bool replaces = false;  // a file stood at the path when this one was begun
    bool no_sync = false;   // written out without the device's flush (DurableFiles)
#endif
};

// Files whose data and names must reach stable storage before something may happen that depends
// on them, the deletion of their inputs: they are flushed together, which costs far less than a
// flush for each. A handle on each file system is taken before the first file is written there,
// so that a failed write-back of any of them is reported to the flush, whoever saw it first.
class DurableFiles {
public:
    DurableFiles() = default;
    ~DurableFiles();
    DurableFiles(const DurableFiles&) = delete;
    DurableFiles& operator=(const DurableFiles&) = delete;

    // Before a file is written at `path`: takes the handle of its file system. Returns whether
    // that file system is flushed file by file (its files and folders each flushed, since one
    // flush of the whole would not reach its storage). Throws std::system_error.
    bool prepare(const PathText& path);
    // A new file, just opened where the last prepare() was for (POSIX): where that folder could
    // not be opened (it may be written but not read), the file's descriptor is copied to serve
    // as the handle of its file system. Throws std::system_error.
    void take(std::intptr_t descriptor);
    // Notes a file that NewFile::commit() put at `path`.
    void add(const PathText& path, const FileStamp& stamp);
    // Puts the data and the names of the noted files on stable storage, and forgets them. Throws
    // std::system_error.
    void flush();
#ifdef _WIN32
    // Whether the files of the last prepare() are written out without the device's flush, which
    // the batch's flush of their volume then carries.
    bool without_sync() const;
#endif

private:
    struct FileSystem {
        std::uint64_t device = 0;
        std::intptr_t handle = -1;      // taken before its first file was written
        PathText folder;                // where the handle was taken
        bool each = false;              // flushed file by file
        std::vector<PathText> folders;  // with `each`: the folders to flush
#ifdef _WIN32
        PathText volume;       // the volume's name: volumes may share a serial
        bool no_sync = false;  // its files written out without the device's flush
#endif
    };
    std::vector<FileSystem> file_systems;
    PathText last_folder;  // the folder of the last prepare(), and its file system
    std::size_t last_index = 0;
    void release() noexcept;
};

// Writes out a stdio stream and puts its data on stable storage. Throws std::system_error.
void flush_stream(std::FILE* stream);

// Deletes a file, also a read-only one; a missing file counts as deleted. Throws
// std::filesystem::filesystem_error for the operation "remove".
void remove_file(const PathText& path);

// A fast hash of a file's bytes, to tell whether a file still holds what was read: XXH3 of 64
// bits, in one go or over pieces. ContentHash over the pieces of some bytes ends with the
// content_hash() of them all.
std::uint64_t content_hash(const std::uint8_t* data, std::size_t size);
class ContentHash {
public:
    ContentHash();  // Throws std::bad_alloc.
    ~ContentHash();
    ContentHash(const ContentHash&) = delete;
    ContentHash& operator=(const ContentHash&) = delete;
    void add(const std::uint8_t* data, std::size_t size);
    std::uint64_t value() const;

private:
    void* state;
};

// The deletion of an input that must be exactly the file that was read. begin() takes the file
// out of the way of everyone else (under a private name beside it, or on a handle open on it)
// and checks that it is still the version `read` (and, where `read` is coarse, that its bytes
// still hash to `content`); commit() deletes it. Until then, and whenever the check fails, the
// file is put back under its name without replacing what may have come there meanwhile; where
// that cannot be done, it stays under a visible name of its own, kept(), never under the private
// one. A second interruption between begin() and commit() puts it back too, unless settle() said
// that its deletion is logged: then it goes.
class Deletion {
public:
    Deletion() = default;
    ~Deletion();
    Deletion(const Deletion&) = delete;
    Deletion& operator=(const Deletion&) = delete;

    // Returns false, leaving the file where it is (or under kept()), when another file or another
    // version stands at `path`; true when the file is ready to go, or gone already (a missing
    // file counts as deleted). Throws std::filesystem::filesystem_error ("cannot remove"), the
    // file then put back.
    bool begin(const PathText& path, const FileStamp& read, std::uint64_t content);
#ifdef _WIN32
    void settle(bool = true) noexcept {}
#else
    // The file's log line is written out: a second interruption now deletes it. With false,
    // that is undone (the line could not be put on stable storage).
    void settle(bool logged = true) noexcept;
#endif
    // Deletes the file taken by begin(). Throws std::filesystem::filesystem_error
    // ("cannot remove"), the file then put back.
    void commit();
    // Where the file stays when it could not be put back under its name (a newcomer took the
    // name, or the file system can neither refuse to replace nor link); empty otherwise.
    const PathText& kept() const { return kept_as; }

private:
    void restore() noexcept;

    const PathText* path = nullptr;
    PathText aside;                              // the private name, or empty
    PathText kept_as;                            // see kept()
    [[maybe_unused]] std::intptr_t handle = -1;  // Windows: the handle open on the file
#ifndef _WIN32
    PathText visible;       // the visible name it would be kept under, made ready by begin()
    void* noted = nullptr;  // its note for a second signal
#endif
};

// Appends to `files`, in listing order, the entries of `directory` that are regular files (links
// followed) and whose extension is exactly `extension`, each as the directory's text joined with
// its name. Each entry's type is taken before its name is looked at. A path that does not exist,
// or is no directory, adds nothing. Throws std::filesystem::filesystem_error for a directory
// that cannot be looked at or listed, a listing that fails and a link that cannot be followed for
// a reason other than a missing target.
void list_files(const std::filesystem::path& directory, std::string_view extension,
                std::vector<PathText>& files);

// What a run ended hard (SIGKILL, a crash, a power cut) may leave in a folder, by its name: an
// input moved aside to be deleted (".NAME.blob.kestrin-XXXXXX"), a new output that may be
// unfinished (".NAME.rtf.kestrin-XXXXXX") and one that is complete
// (".NAME.rtf.kestrin-done-XXXXXX").
enum class Leftover { input, output, complete_output };
// Appends those found in `folder` (its text; empty for the current folder), each as the folder's
// text joined with its name. A folder that cannot be listed adds nothing.
void find_leftovers(const PathText& folder, std::vector<std::pair<PathText, Leftover>>& found);

// fopen of a path's text; mode as for fopen. Throws std::system_error.
std::FILE* open_stream(const PathText& path, const char* mode);

// Whether the stream writes to a console (Windows), where lines are shown as text: they are then
// given as UTF-8, paths included. Always false on POSIX, whose terminals take the bytes.
bool is_console(std::FILE* stream);
// Writes one line, its bytes and line feed, with one call. To a console on Windows the UTF-8 line
// is shown through the console's own text call, so that it reads right in any code page. Returns
// false, with errno set, when the stream took fewer bytes.
bool write_line(std::FILE* stream, const char* data, std::size_t size);
// Called as the program ends after a run: where the console was made for this process alone
// (Windows, started from Explorer), asks for a key before the window closes.
void end_console();

// Standard error as a terminal, for the run's signs of progress: a status line, the taskbar's
// progress, the window title (terminal::plan decides which). Nothing is ever written where
// standard error is no terminal; a write that fails is let go, since the run does not depend on
// it. On Windows a console's virtual-terminal processing is turned on where the plan needs it.
class StatusTerminal {
public:
    StatusTerminal();
    // Puts back what was changed: the window title, the console's mode.
    ~StatusTerminal();
    StatusTerminal(const StatusTerminal&) = delete;
    StatusTerminal& operator=(const StatusTerminal&) = delete;

    const terminal::Plan& plan() const { return chosen; }
    // The terminal's columns, asked each time (the window may change); 80 where unknown.
    std::size_t width() const;
    // Writes UTF-8 text at once, escapes included.
    void write(std::string_view text) const;
    // Sets the window title (plan().title); the first call keeps the old one for the end.
    void title(std::string_view text);
    // Whether `stream` writes to this same terminal, so that its lines and the status line share
    // the screen.
    bool shows(std::FILE* stream) const;

private:
    terminal::Plan chosen;
#ifdef _WIN32
    std::uint32_t old_mode = 0;
    bool mode_changed = false;
    std::wstring old_title;
    bool title_changed = false;
#endif
};

// `when` as the local time of the system's time zone (TZ on POSIX). Throws std::runtime_error
// when the C library cannot convert it.
std::tm local_time(std::time_t when);

// From this call on, SIGINT, SIGTERM and SIGHUP (Windows: Ctrl-C, Ctrl-Break, closing the
// console) no longer end the process: they are noted for interruption() to tell, so that the
// program stops between two steps. A second one ends the process at once, after removing the
// file of a NewFile in progress and putting back an input of a Deletion in progress. A write past
// the file-size limit fails with an error instead of ending the process (SIGXFSZ is ignored), and
// so does a write to a pipe nobody reads any more (SIGPIPE is ignored).
void catch_interruptions();
// From this call on, the run is complete: those signals are ignored.
void ignore_interruptions();
// The signal that asked the program to stop, or 0.
int interruption();
// Ends the process as `signal` ends it by default: a shell shows the status 128 + the signal
// number on POSIX; the status is STATUS_CONTROL_C_EXIT on Windows.
[[noreturn]] void end_interrupted(int signal);

// Memory for byte buffers. The large ones given back are kept for the next input, so that the
// system need not find and clear fresh pages for each. Throws std::bad_alloc.
void* allocate_buffer(std::size_t bytes);
void free_buffer(void* storage, std::size_t bytes) noexcept;

}  // namespace kestrin::platform
