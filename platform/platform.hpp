#pragma once

// Everything that differs between operating systems, behind one interface: files read, written
// and deleted by path, folders listed, the command line's text, the local time and the memory of
// large buffers. platform_posix.cpp and platform_windows.cpp implement it; the build picks one.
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
#include <vector>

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

// The path with every '/' turned into the preferred separator, where that is another one; on
// POSIX the path itself.
const PathText& preferred_form(const PathText& path, PathText& storage);

// What tells one version of a file from another: the file itself (device and inode; volume and
// file index on Windows), its size and the time of its last change.
struct FileStamp {
    std::uint64_t device = 0;
    std::uint64_t file = 0;
    std::uint64_t size = 0;
    std::int64_t modified = 0;  // in the system's own unit

    // Whether both stamps are of one file, whatever its version.
    bool same_file(const FileStamp& other) const {
        return device == other.device && file == other.file;
    }
    bool operator==(const FileStamp& other) const {
        return same_file(other) && size == other.size && modified == other.modified;
    }
    bool operator!=(const FileStamp& other) const { return !(*this == other); }
};

// The stamp of the file at a path, links followed; none when no file can be looked up there.
std::optional<FileStamp> find_stamp(const PathText& path);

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
    explicit InputFile(const PathText& path);
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    // The file as it was opened.
    const FileStamp& stamp() const { return opened; }
    std::uint64_t size() const { return opened.size; }
    // Its permission bits, for a file made from it (POSIX).
    std::uint32_t permissions() const { return mode; }
    // Fills `out` with the next `count` bytes of the file. Throws std::ios_base::failure when
    // the file delivers fewer.
    void read(std::uint8_t* out, std::size_t count);
    // Throws std::ios_base::failure when the system reports an error on closing.
    void close();

private:
    int descriptor = -1;
    FileStamp opened;
    std::uint32_t mode = 0;
};

// A new file that replaces the one at a path only once it is complete. Its bytes go to a new file
// beside it, named after it (".NAME.kestrin-XXXXXX"), which commit() renames over the path in
// one step: the path shows the old file or the new one, never a part. Whatever stands at the
// path, a link, a FIFO or a device too, is replaced, never opened or written through. Without
// commit() the new file is removed again. Every failure throws std::filesystem::filesystem_error
// with the path and the system's reason.
class NewFile {
public:
    // Creates the new file, with the permission bits of `model` less the umask (POSIX).
    NewFile(const PathText& path, const InputFile& model);
    ~NewFile();
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;

    void write(const std::uint8_t* data, std::size_t size);
    // Puts the new file in place and returns its stamp. With `durable` its data and name are on
    // stable storage on return where one file can be flushed cheaply (Windows), and elsewhere
    // once a DurableFiles that was given it has been flushed.
    FileStamp commit(bool durable);

private:
    void discard() noexcept;

    const PathText& path;
    PathText temporary;
    std::intptr_t handle = -1;
};

// Files whose data and names must reach stable storage before something may happen that depends
// on them, the deletion of their inputs: they are flushed together, which costs far less than a
// flush for each.
class DurableFiles {
public:
    // Notes a file that NewFile::commit(true) put at `path`.
    void add(const PathText& path, const FileStamp& stamp);
    // Puts the data and the names of the noted files on stable storage, and forgets them. Throws
    // std::system_error.
    void flush();

private:
    // A folder on each file system that holds a noted file, by device.
    std::vector<std::pair<std::uint64_t, PathText>> file_systems;
};

// Writes out a stdio stream and puts its data on stable storage. Throws std::system_error.
void flush_stream(std::FILE* stream);

// Deletes a file, also a read-only one; a missing file counts as deleted. Throws
// std::filesystem::filesystem_error for the operation "remove".
void remove_file(const PathText& path);

// Appends to `files`, in listing order, the entries of `directory` that are regular files (links
// followed) and whose extension is exactly `extension`, each as the directory's text joined with
// its name. Each entry's type is taken before its name is looked at. Throws
// std::filesystem::filesystem_error for a directory that cannot be listed, a listing that fails
// and a link that cannot be followed for a reason other than a missing target.
void list_files(const std::filesystem::path& directory, std::string_view extension,
                std::vector<PathText>& files);

// fopen of a path's text; mode as for fopen. Throws std::system_error.
std::FILE* open_stream(const PathText& path, const char* mode);

// `when` as the local time of the system's time zone (TZ on POSIX). Throws std::runtime_error
// when the C library cannot convert it.
std::tm local_time(std::time_t when);

// From this call on, SIGINT, SIGTERM and SIGHUP (Windows: Ctrl-C, Ctrl-Break, closing the
// console) no longer end the process: they are noted for interruption() to tell, so that the
// program stops between two steps. A second one ends the process at once, after removing the
// file of a NewFile in progress. A write past the file-size limit fails with an error instead of
// ending the process (SIGXFSZ is ignored).
void catch_interruptions();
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
