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

[[noreturn]] void throw_output_error(const char* what, const fs::path& output, int error) {
    throw fs::filesystem_error(what, output, std::error_code(error, std::generic_category()));
}

// Writes `bytes` as the whole content of `output`. On failure no partial file is left behind
// and a filesystem_error carries the system's reason.
void write_output(const fs::path& output, const ByteBuffer& bytes) {
    bool opened = false;
    const int error = write_whole_file(output, bytes.data(), bytes.size(), opened);
    if (!opened) {
        throw_output_error("cannot open output file", output, error);
    }
    if (error != 0) {
        // Only a file of our own making goes: a link stays, and so does what it points to.
        std::error_code ignored;
        if (fs::is_regular_file(fs::symlink_status(output, ignored))) {
            fs::remove(output, ignored);
        }
        throw_output_error("cannot write output file", output, error);
    }
}

// The path with its file name's extension (by the path rules: from the last dot, where that is
// not the name's first character, and none for "..") replaced by `extension`.
fs::path with_extension(const fs::path& path, std::string_view extension) {
    fs::path::string_type text = path.native();
    const std::size_t separator =
        text.find_last_of(fs::path::string_type{'/', fs::path::preferred_separator});
    const std::size_t name = separator == text.npos ? 0 : separator + 1;
    const std::size_t dot = text.rfind('.');
    const bool dot_dot = text.size() - name == 2 && text[name] == '.' && text[name + 1] == '.';
    if (dot != text.npos && dot > name && !dot_dot) {
        text.resize(dot);
    }
    text.append(extension.begin(), extension.end());
    return fs::path(std::move(text));
}

}  // namespace

void Application::convert_file(const fs::path& input, bool remove) {
    const char* failure = nullptr;
    std::string reason;
    try {
        // Where '/' is the preferred separator, the input is its own normalised form.
        fs::path preferred;
        if constexpr (fs::path::preferred_separator != '/') {
            preferred = fs::path(input).make_preferred();
        }
        const fs::path& source = preferred.empty() ? input : preferred;
        const fs::path output = with_extension(source, ".rtf");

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
        print_line(log, "{} -> {}", source_text, output_text);
        return;
    } catch (const std::runtime_error& error) {
        reason = error.what();
    } catch (const std::bad_alloc&) {
        failure = messages::k_out_of_memory;
    }
    print_line(log, "{}: {}", log_text(input), failure != nullptr ? failure : reason.c_str());
}

}  // namespace kestrin
