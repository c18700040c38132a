// The deletion of converted inputs, a batch at a time, once their outputs are safe.

#include "deletion_batch.hpp"

#include <cerrno>
#include <deque>
#include <new>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>

#include "messages.hpp"

namespace kestrin {

namespace {

// The most inputs, and output bytes, that wait for one flush before their deletion. Each flush
// costs a journal commit and a flush of the disk.
constexpr std::size_t k_batch_inputs = 10000;
constexpr std::uint64_t k_batch_bytes = std::uint64_t{256} << 20;

}  // namespace

bool DeletionBatch::full() const {
    return waiting.size() >= k_batch_inputs || waiting_bytes >= k_batch_bytes;
}

void DeletionBatch::add(const PathText& input, const platform::FileStamp& stamp,
                        std::uint64_t content, std::string line, std::string listed,
                        std::uint64_t output_bytes) {
    waiting.insert(key_of(stamp));
    waiting_bytes += output_bytes;
    items.push_back({input, stamp, content, std::move(line), std::move(listed)});
}

void DeletionBatch::add_line(std::string line) {
    items.push_back({{}, {}, 0, std::move(line), {}});
}

namespace {

// One line of a batch, into the text written in one piece.
void append_line(fmt::memory_buffer& text, const std::string& line) {
    text.append(line);
    text.push_back('\n');
}

// The failure line of an input that was not deleted, with where it stays when that is not its own
// name.
void add_failure(fmt::memory_buffer& text, const std::string& listed, const std::string& reason,
                 const PathText& kept) {
    fmt::format_to(fmt::appender(text), FMT_COMPILE("{}: {}"), listed, reason);
    if (!kept.empty()) {
        std::string storage;
        text.append(std::string_view("; "));
        fmt::format_to(fmt::appender(text), messages::k_kept_as, platform::log_text(kept, storage));
    }
    text.push_back('\n');
}

// Lines of the batch into the log with one write; a status on the same terminal steps aside.
void write_text(const Log& log, const fmt::memory_buffer& text) {
    if (log.watcher != nullptr) {
        status_before_line(*log.watcher);
    }
    if (!platform::write_line(log.stream, text.data(), text.size())) {
        throw_log_failure(log, errno);
    }
    if (log.watcher != nullptr) {
        status_after_line(*log.watcher);
    }
}

}  // namespace

void DeletionBatch::finish(const Log& log) {
    if (items.empty()) {
        return;
    }
    // The lines so far go out first: a log that cannot be written deletes nothing.
    write_out(log);
    std::string flush_failure;
    try {
        durable.flush();
    } catch (const std::system_error& error) {
        flush_failure = error.what();  // the outputs may not be safe: every input stays
    }
    std::vector<Item> due;
    due.swap(items);
    waiting.clear();
    waiting_bytes = 0;
    // Every input is moved aside and checked first, and the lines of the batch written in one
    // piece and put on stable storage; only then do the inputs go. A power cut during the
    // deletions leaves no deleted input without its line, and a log that cannot be written puts
    // every input back (the Deletions, destroyed, put them back).
    std::deque<platform::Deletion> deletions;
    std::vector<const Item*> going;
    fmt::memory_buffer text;
    for (const Item& item : due) {
        if (item.input.empty()) {
            append_line(text, item.line);
            continue;
        }
        std::string reason = flush_failure;
        platform::Deletion& deletion = deletions.emplace_back();
        if (reason.empty()) {
            try {
                // Only the file that was read goes: one replaced or rewritten since then stays.
                if (!deletion.begin(item.input, item.stamp, item.content)) {
                    reason = messages::k_input_changed;
                }
            } catch (const std::runtime_error& error) {
                reason = error.what();
            } catch (const std::bad_alloc&) {
                reason = messages::k_out_of_memory;
            }
        }
        if (!reason.empty()) {
            add_failure(text, item.listed, reason, deletion.kept());
            ++(reason == messages::k_input_changed ? counted.changed : counted.failed);
            deletions.pop_back();
            continue;
        }
        append_line(text, item.line);
        going.push_back(&item);
    }
    write_text(log, text);
    counted.converted += going.size();
    write_out(log);
    // The lines are out: from here a second signal deletes these inputs rather than leave a
    // success line for an input that is still there.
    for (platform::Deletion& deletion : deletions) {
        deletion.settle();
    }
    try {
        platform::flush_stream(log.stream);
    } catch (const std::system_error& error) {
        for (platform::Deletion& deletion : deletions) {
            deletion.settle(false);
        }
        throw_log_failure(log, error.code().value());
    }
    text.clear();
    for (std::size_t i = 0; i < going.size(); ++i) {
        try {
            deletions[i].commit();
            ++counted.deleted;
        } catch (const std::runtime_error& error) {
            // Its success line is out already: this line, after it, says it stays.
            add_failure(text, going[i]->listed, error.what(), deletions[i].kept());
            ++counted.failed;
        }
    }
    if (text.size() != 0) {
        write_text(log, text);
    }
}

}  // namespace kestrin
