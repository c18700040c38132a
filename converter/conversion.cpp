// Conversion of one input: the "Contents" stream of a compound file, written beside it as .rtf.

#include <new>
#include <string_view>

#include "application.hpp"
#include "compound_file/compound_file.hpp"
#include "log_line.hpp"
#include "messages.hpp"
#include "platform/platform.hpp"

namespace kestrin {

namespace {

namespace fs = std::filesystem;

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
        PathText preferred;
        const PathText& source = platform::preferred_form(input, preferred);
        const PathText output = with_extension(source, ".rtf");

        // Both paths must be expressible in the log before anything is read, written or deleted.
        std::string source_storage;
        std::string output_storage;
        const std::string& source_text = platform::narrow(source, source_storage);
        const std::string& output_text = platform::narrow(output, output_storage);

        // Writing the output would destroy the input before anything is saved.
        if (platform::same_file(source, output)) {
            throw std::runtime_error(messages::k_output_is_input);
        }

        ByteBuffer contents;
        {
            CompoundFile file{source};
            contents = file.read_stream("Contents");
        }
        platform::write_file(output, contents.data(), contents.size());
        if (remove) {
            platform::remove_file(source);
        }
        print_line(log, FMT_COMPILE("{} -> {}"), source_text, output_text);
        return;
    } catch (const std::runtime_error& error) {
        reason = error.what();
    } catch (const std::bad_alloc&) {
        failure = messages::k_out_of_memory;
    }
    std::string input_storage;
    print_line(log, FMT_COMPILE("{}: {}"), platform::log_text(input, input_storage),
               failure != nullptr ? failure : reason.c_str());
}

}  // namespace kestrin
