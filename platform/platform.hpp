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

    // The size when the file was opened.
    std::uint64_t size() const { return bytes; }
    // Fills `out` with the first `count` bytes of the file. Throws std::ios_base::failure when
    // the file delivers fewer.
    void read(std::uint8_t* out, std::size_t count);
    // Throws std::ios_base::failure when the system reports an error on closing.
    void close();

private:
    int descriptor = -1;
    std::uint64_t bytes = 0;
};

// Creates or truncates the file at `path` and writes `size` bytes to it. A file of its own
// making that could not be written whole is removed. Throws std::filesystem::filesystem_error
// with `path` and the system's reason.
void write_file(const PathText& path, const std::uint8_t* data, std::size_t size);

// Whether both paths name one existing file, through links or other spellings too. A path that
// cannot be looked up names no file here.
bool same_file(const PathText& first, const PathText& second);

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

// Memory for byte buffers. Buffers of several megabytes ask the system for large pages where it
// offers them: a fresh buffer otherwise costs a page fault every 4 KiB. Throws std::bad_alloc.
void* allocate_buffer(std::size_t bytes);
void free_buffer(void* storage, std::size_t bytes) noexcept;

}  // namespace kestrin::platform
