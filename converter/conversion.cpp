// Conversion of one input: the "Contents" stream of a compound file, written beside it as .rtf.

#include <fmt/format.h>

#include <cerrno>
#include <new>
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
    std::FILE* file = open_file(output, "wb");
    if (file == nullptr) {
        throw_output_error("cannot open output file", output, errno);
    }
    // Unbuffered: the bytes go to the system in one write, without a copy through a buffer.
    std::setvbuf(file, nullptr, _IONBF, 0);
    int error = 0;
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) {
        error = errno;
    }
    if (std::fflush(file) != 0 && error == 0) {
        error = errno;
    }
    if (std::fclose(file) != 0 && error == 0) {
        error = errno;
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
        // The extension replaced by ".rtf": the name up to its extension, then the new one.
        auto text = source.native();
        text.resize(text.size() - source.extension().native().size());
        text += fs::path(".rtf").native();
        const fs::path output(std::move(text));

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
