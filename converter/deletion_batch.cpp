// The deletion of converted inputs, a batch at a time, once their outputs are safe.

#include "deletion_batch.hpp"

#include <stdexcept>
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
    for (const Item& item : due) {
        if (item.input.empty()) {
            log_line(log, "{}", item.line);
            continue;
        }
        std::string reason = flush_failure;
        platform::Deletion deletion;
        if (reason.empty()) {
            try {
                // Only the file that was read goes: one replaced or rewritten since then stays.
                if (!deletion.begin(item.input, item.stamp, item.content)) {
                    reason = messages::k_input_changed;
                }
            } catch (const std::runtime_error& error) {
                reason = error.what();
            }
        }
        if (!reason.empty()) {
            log_line(log, FMT_COMPILE("{}: {}"), item.listed, reason);
            ++(reason == messages::k_input_changed ? counted.changed : counted.failed);
            continue;
        }
        // The line is out before the input goes; should the log fail, the input is put back.
        log_line(log, "{}", item.line);
        ++counted.converted;
        write_out(log);
        try {
            deletion.commit();
            ++counted.deleted;
        } catch (const std::runtime_error& error) {
            log_line(log, FMT_COMPILE("{}: {}"), item.listed, error.what());
            ++counted.failed;
        }
    }
}

}  // namespace kestrin
