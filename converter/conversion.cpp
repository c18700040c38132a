// Conversion of one input: the "Contents" stream of a compound file, written beside it as .rtf.

#include <new>
#include <string_view>
#include <system_error>

#include "application.hpp"
#include "compound_file/compound_file.hpp"
#include "log_line.hpp"
#include "messages.hpp"
#include "platform.hpp"

namespace kestrin {

namespace {

namespace fs = std::filesystem;

[[noreturn]] void throw_output_error(const char* what, const PathText& output, int error) {
    throw fs::filesystem_error(what, fs::path(output),
                               std::error_code(error, std::generic_category()));
}

// Writes `bytes` as the whole content of `output`. On failure no partial file is left behind
// and a filesystem_error carries the system's reason.
void write_output(const PathText& output, const ByteBuffer& bytes) {
    bool opened = false;
    const int error = write_whole_file(output, bytes.data(), bytes.size(), opened);
    if (!opened) {
        throw_output_error("cannot open output file", output, error);
    }
    if (error != 0) {
        // Only a file of our own making goes: a link stays, and so does what it points to.
        std::error_code ignored;
        const fs::path path(output);
        if (fs::is_regular_file(fs::symlink_status(path, ignored))) {
            fs::remove(path, ignored);
        }
        throw_output_error("cannot write output file", output, error);
    }
}

// The path with its file name's extension (by the path rules: from the last dot, where that is
// not the name's first character, and none for "..") replaced by `extension`.
PathText with_extension(const PathText& path, std::string_view extension) {
    PathText text;
    text.reserve(path.size() + extension.size());
    text = path;
    std::size_t name = text.size();
    while (name > 0 && text[name - 1] != '/' && text[name - 1] != fs::path::preferred_separator) {
        --name;
    }
    const std::size_t dot = text.rfind('.');
    const bool dot_dot = text.size() - name == 2 && text[name] == '.' && text[name + 1] == '.';
    if (dot != text.npos && dot > name && !dot_dot) {
        text.resize(dot);
    }
    text.append(extension.begin(), extension.end());
    return text;
}

}  // namespace

void Application::convert_file(const PathText& input, bool remove) {
    const char* failure = nullptr;
    std::string reason;
    try {
        // Where '/' is the preferred separator, the input is its own normalised form.
        PathText preferred;
        if constexpr (fs::path::preferred_separator != '/') {
            preferred = preferred_form(input);
        }
        const PathText& source = preferred.empty() ? input : preferred;
        const PathText output = with_extension(source, ".rtf");

        // Both paths must be expressible in the log before anything is read, written or deleted.
        const auto& source_text = narrow(source);
        const auto& output_text = narrow(output);

        // Writing the output would destroy the input before anything is saved.
        if (same_file(source, output)) {
            throw std::runtime_error(messages::k_output_is_input);
        }

        ByteBuffer contents;
        {
            CompoundFile file{source};
            contents = file.read_stream("Contents");
        }
        write_output(output, contents);
        if (remove) {
            remove_file(source);
        }
        print_line(log, FMT_COMPILE("{} -> {}"), source_text, output_text);
        return;
    } catch (const std::runtime_error& error) {
        reason = error.what();
    } catch (const std::bad_alloc&) {
        failure = messages::k_out_of_memory;
    }
    print_line(log, FMT_COMPILE("{}: {}"), log_text(input),
               failure != nullptr ? failure : reason.c_str());
}

}  // namespace kestrin
