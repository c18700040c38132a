#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "log_line.hpp"
#include "platform/platform.hpp"

namespace kestrin {

using platform::PathText;

// A file by its identity on the system.
struct FileKey {
    std::uint64_t device;
    std::uint64_t file;
    std::uint64_t file_high;
    bool operator==(const FileKey& other) const {
        return device == other.device && file == other.file && file_high == other.file_high;
    }
    bool operator!=(const FileKey& other) const { return !(*this == other); }
};
struct FileKeyHash {
    std::size_t operator()(const FileKey& key) const {
        return static_cast<std::size_t>((key.file ^ key.file_high) * 0x9E3779B97F4A7C15u ^
                                        key.device);
    }
};
inline FileKey key_of(const platform::FileStamp& stamp) {
    return {stamp.device, stamp.file, stamp.file_high};
}

// The inputs converted with --remove whose deletion waits until their outputs are on stable
// storage, with the log lines of their inputs and of those behind them: the outputs of a batch
// are flushed together, which costs far less than a flush for each.
class DeletionBatch {
public:
    // The files whose flush the outputs of this batch need, for platform::NewFile.
    platform::DurableFiles* durable_files() { return &durable; }

    // Whether the input `key` waits for its deletion in this batch.
    bool holds(const FileKey& key) const { return waiting.count(key) != 0; }
    bool empty() const { return items.empty(); }
    // Whether the batch is to be finished before the next input.
    bool full() const;

    // An input whose output is written: it is deleted, and `line` written, once the output is
    // safe. `stamp` and `content` (its bytes' content_hash) tell the
    // file that was read; `listed` is the input as listed, for a failure line.
    void add(const PathText& input, const platform::FileStamp& stamp, std::uint64_t content,
             std::string line, std::string listed, std::uint64_t output_bytes);
    // A line that must come after those of the inputs before it.
    void add_line(std::string line);

    // The lines the finished batches wrote of their inputs, and the inputs deleted: for the
    // run's status and summary.
    struct Outcome {
        std::uint64_t converted = 0;  // success lines
        std::uint64_t failed = 0;     // failure lines, but for those of `changed`
        std::uint64_t changed = 0;    // inputs kept because they changed (k_input_changed)
        std::uint64_t deleted = 0;
    };
    const Outcome& outcome() const { return counted; }

    // Puts the outputs on stable storage, moves aside the inputs that are still the files read,
    // writes the lines in input order and puts them on stable storage, then deletes those
    // inputs: a deleted input always has its line, also after a power cut. A failed flush keeps
    // every input; an input not deleted stays under its name or under a visible one its line
    // names. Throws std::system_error when the log cannot be written: every input of the batch
    // is then put back, and no further input is deleted.
    void finish(const Log& log);

private:
    struct Item {
        PathText input;             // the input to delete; empty for a line alone
        platform::FileStamp stamp;  // the input as it was read
        std::uint64_t content = 0;  // the hash of its bytes
        std::string line;           // written once the input is gone, or as it is
        std::string listed;         // the input as listed, for a failure line
    };

    std::vector<Item> items;
    std::unordered_set<FileKey, FileKeyHash> waiting;  // the inputs among them
    std::uint64_t waiting_bytes = 0;                   // the size of their outputs
    platform::DurableFiles durable;
    Outcome counted;
};

}  // namespace kestrin
