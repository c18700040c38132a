// Conversion of one input: the "Contents" stream of a compound file, written beside it as .rtf.
//
// An output appears only whole: its bytes go to a new file beside it, which then replaces the
// output in one step. With --remove an input is deleted only once its output is on stable
// storage, and only if it is still the file that was read. Outputs are flushed together, a batch
// at a time; the deletions and the log lines from the first of them on wait for the flush, so the
// log reads in input order all the same.

#include <fmt/format.h>

#include <algorithm>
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

// An interruption is looked at between writes of this size: small enough that a closed console
// window (5 seconds on Windows) is answered in time on a slow stick or share too.
constexpr std::size_t k_write_piece = std::size_t{8} << 20;

// The length of the file name at the end of a path's text.
std::size_t name_length(const PathText& path) {
    std::size_t name = path.size();
    while (name > 0 && path[name - 1] != '/' && path[name - 1] != fs::path::preferred_separator) {
        --name;
    }
    return path.size() - name;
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

void Application::check_protocol() const {
    // Only a file that exists can hold a document, and only an existing input or output can be
    // the same file as the log.
    const PathText protocol = platform::path_text(options.protocol);
    const std::optional<platform::FileStamp> log_file_stamp = platform::find_stamp(protocol);
    if (!log_file_stamp) {
        return;
    }
    if (platform::begins_with(protocol, k_compound_file_signature)) {
        throw std::runtime_error(fmt::format(messages::k_log_over_input, options.protocol));
    }
    // An RTF document, an earlier output or anyone's, is no log either.
    if (platform::begins_with(protocol, "{\\rtf")) {
        throw std::runtime_error(fmt::format(messages::k_log_over_document, options.protocol));
    }
    check_named_inputs(*log_file_stamp, options.protocol);
}

void Application::check_named_inputs(const platform::FileStamp& log_file_stamp,
                                     const std::string& name) const {
    for (const PathText& input : options.files) {
        PathText preferred;
        const PathText& source = platform::preferred_form(input, preferred);
        const std::optional<platform::FileStamp> input_stamp = platform::find_stamp(source);
        if (input_stamp && input_stamp->same_file(log_file_stamp)) {
            throw std::runtime_error(fmt::format(messages::k_log_over_input, name));
        }
        const std::optional<platform::FileStamp> output_stamp =
            platform::find_stamp(with_extension(source, ".rtf"));
        if (output_stamp && output_stamp->same_file(log_file_stamp)) {
            throw std::runtime_error(fmt::format(messages::k_log_over_output, name));
        }
    }
}

void Application::check_output(const platform::FileStamp& input,
                               const std::optional<platform::FileStamp>& existing) const {
    // A new output needs no look at the others; the output of an earlier run is replaced.
    if (!existing) {
        return;
    }
    // The input itself: it would be gone before anything is saved.
    if (input.same_file(*existing)) {
        throw std::runtime_error(messages::k_output_is_input);
    }
    if (log_stamp && log_stamp->same_file(*existing)) {
        throw std::runtime_error(messages::k_output_is_log);
    }
    // Written in this run for another input; the same input named twice is converted again.
    const auto written = outputs.find(key_of(*existing));
    if (written != outputs.end() && written->second != key_of(input)) {
        throw std::runtime_error(messages::k_output_taken);
    }
}

const std::string& Application::shown(const PathText& path, std::string& storage,
                                      bool listed) const {
    if (log.console) {
        return platform::utf8_text(path, storage);
    }
    return listed ? platform::log_text(path, storage) : platform::narrow(path, storage);
}

void Application::convert_file(const PathText& input, bool remove, bool listed) {
    bool failed = true;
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
        report_leftovers(output.substr(0, output.size() - name_length(output)));

        std::optional<platform::InputFile> input_file(std::in_place, source, listed);
        if (remove && batch.holds(key_of(input_file->stamp()))) {
            // Named twice: its first conversion deletes it, and this one finds it gone.
            input_file.reset();
            finish_deletions();
            input_file.emplace(source, listed);
        }
        // Open, not yet read: the output is looked at once, and nothing is written before the
        // checks.
        const platform::PathLook existing = platform::look_at(output);
        check_output(input_file->stamp(), existing.file);
        CompoundFile file{*input_file};
        // Where the input's time stamp cannot tell a rewrite (within a second, or where a rename
        // gives a file a new time), its bytes will.
        const std::uint64_t content =
            remove ? platform::content_hash(file.image.data(), file.image.size()) : 0;
        // The stream is written from where it lies in the image, in as many pieces as it lies.
        ByteBuffer copy;
        std::vector<ByteView>& contents = stream_pieces;
        file.read_stream_pieces("Contents", copy, contents);

        platform::NewFile made(output, existing, *input_file,
                               remove ? batch.durable_files() : nullptr);
        // At most k_write_piece bytes a write, with a look for an interruption before each: whole
        // pieces together up to that size, or the first bytes of a piece larger than that.
        for (std::size_t i = 0; i < contents.size();) {
            // Stopped: the new file goes with `made`, and the input stays.
            if (platform::interruption() != 0) {
                return;
            }
            if (i != 0) {
                progress.tick();
            }
            std::size_t part_bytes = 0;
            std::size_t end = i;
            while (end < contents.size() && part_bytes + contents[end].size <= k_write_piece) {
                part_bytes += contents[end++].size;
            }
            if (end != i) {
                made.write(contents.data() + i, end - i);  // whole pieces, as they lie
                i = end;
                continue;
            }
            ByteView& piece = contents[i];
            const ByteView head{piece.data, k_write_piece};
            made.write(&head, 1);
            piece.data += head.size;
            piece.size -= head.size;
        }
        if (platform::interruption() != 0) {
            return;
        }
        const platform::FileStamp written = made.commit();
        outputs[key_of(written)] = key_of(input_file->stamp());
        counts.bytes += written.size;
        std::string shown_source;
        std::string shown_output;
        const std::string& line_source =
            log.console ? shown(source, shown_source, false) : source_text;
        const std::string& line_output =
            log.console ? shown(output, shown_output, false) : output_text;
        if (!remove) {
            log_line(log, FMT_COMPILE("{} -> {}"), line_source, line_output);
            ++counts.converted;
            ++counts.done;
            return;
        }
        std::string listed_storage;
        batch.add(source, input_file->stamp(), content,
                  fmt::format(FMT_COMPILE("{} -> {}"), line_source, line_output),
                  shown(input, listed_storage, true), written.size);
        ++counts.done;
        failed = false;
    } catch (const std::runtime_error& error) {
        reason = error.what();
    } catch (const std::bad_alloc&) {
        failure = messages::k_out_of_memory;
    }
    // A run being stopped abandons the input in progress: it stays as it was, without a line.
    if (failed && platform::interruption() != 0) {
        return;
    }
    if (failed) {
        ++counts.done;
        ++counts.failed;
        std::string listed_storage;
        write_failure(shown(input, listed_storage, true),
                      failure != nullptr ? failure : reason.c_str());
    }
    if (batch.full()) {
        finish_deletions();
    }
}

void Application::write_failure(const std::string& listed, const char* reason) {
    if (batch.empty()) {
        log_line(log, FMT_COMPILE("{}: {}"), listed, reason);
    } else {
        batch.add_line(fmt::format(FMT_COMPILE("{}: {}"), listed, reason));
    }
}

void Application::report_leftovers(const PathText& folder) {
    if (!looked_at.insert(folder).second) {
        return;
    }
    std::vector<std::pair<PathText, platform::Leftover>> found;
    platform::find_leftovers(folder, found);
    for (const auto& [path, kind] : found) {
        std::string storage;
        write_failure(shown(path, storage, true),
                      kind == platform::Leftover::input    ? messages::k_leftover_input
                      : kind == platform::Leftover::output ? messages::k_leftover_output
                                                           : messages::k_leftover_complete);
    }
}

void Application::finish_deletions() { batch.finish(log); }

}  // namespace kestrin
