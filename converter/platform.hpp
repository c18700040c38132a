#pragma once

// What differs between platforms: the command line's text, paths as narrow text, and files
// opened, compared and deleted by path. On Windows the program's own texts are UTF-8 and paths
// are wide; on POSIX both are bytes.

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin {

// The program's arguments, the program's own path first. On Windows they are taken from the
// wide command line as UTF-8, so that every character the user typed survives.
std::vector<std::string> command_line_arguments(int argc, char* argv[]);

// A path as its text in the platform's own encoding (wide on Windows). The inputs are kept and
// handled in this form: a std::filesystem::path takes itself apart into components, with an
// allocation for each, which costs more than reading a small input. A path object is made only
// where a library call or an error needs one.
using PathText = std::filesystem::path::string_type;

// The path as narrow text, as it goes into the log: the ANSI code page's bytes on Windows.
// Throws std::system_error when the path has no narrow form.
#ifdef _WIN32
std::string narrow(const PathText& path);
#else
inline const std::string& narrow(const PathText& path) { return path; }
#endif

// The path as it goes into a failure line: its narrow form, or UTF-8 where it has none.
#ifdef _WIN32
std::string log_text(const PathText& path);
#else
inline const std::string& log_text(const PathText& path) { return path; }
#endif

// A path's text from the text of an argument. Throws std::runtime_error for text that is not
// valid.
PathText path_text_from_narrow(const std::string& text);
inline std::filesystem::path path_from_narrow(const std::string& text) {
    return std::filesystem::path(path_text_from_narrow(text));
}

// The path with every '/' turned into the preferred separator, where that is another one.
PathText preferred_form(const PathText& path);

// fopen by path; nullptr with errno set on failure.
std::FILE* open_file(const std::filesystem::path& path, const char* mode);

// Creates or truncates the file at `path`, writes `size` bytes to it and closes it. Returns 0, or
// the error number of the step that failed; `opened` says whether the file was created or
// truncated before that.
int write_whole_file(const PathText& path, const void* data, std::size_t size, bool& opened);

// Whether both paths name one existing file (through links or other spellings too).
bool same_file(const PathText& first, const PathText& second);

// Appends to `files`, in listing order, the entries of `directory` that are regular files (links
// followed) and whose extension is exactly `extension`. Each entry's type is taken before its
// name is looked at: a link that cannot be followed for a reason other than a missing target
// throws filesystem_error, as do a directory that cannot be listed and a listing that fails.
void append_regular_files(const std::filesystem::path& directory, std::string_view extension,
                          std::vector<PathText>& files);

// Deletes a file, also a read-only one; a missing file counts as deleted. Throws
// filesystem_error for the operation "remove".
void remove_file(const PathText& path);

}  // namespace kestrin
