// Memory for byte buffers.
//
// The program converts one input after another, each with an image of its size and, for a stream
// in pieces, a copy of the stream. Fresh memory must be found and cleared by the system every
// time, which for large inputs costs as much as reading them; so the last large buffers given back
// are kept for the next input.
// What is kept is let go as soon as it does not fit a request, so the memory of a run stays that
// of its largest input, not the sum of its inputs.

#include <array>
#include <new>

#include "platform.hpp"

namespace kestrin::platform {

namespace {

// Below this a buffer comes from the ordinary allocator, which keeps small blocks itself.
constexpr std::size_t k_large_buffer = std::size_t{4} << 20;

struct KeptBuffer {
    void* storage = nullptr;
    std::size_t bytes = 0;
};

// An input needs up to two large buffers at a time: its image and a copy of its stream. Each
// thread keeps its own (the program has one), until the process ends.
thread_local std::array<KeptBuffer, 2> kept;

void let_go(KeptBuffer& buffer) noexcept {
    ::operator delete(buffer.storage);
    buffer = KeptBuffer{};
}

}  // namespace

void* allocate_buffer(std::size_t bytes) {
    if (bytes < k_large_buffer) {
        return ::operator new(bytes);
    }
    // The smallest kept buffer that holds the request.
    KeptBuffer* best = nullptr;
    for (KeptBuffer& buffer : kept) {
        if (buffer.storage != nullptr && buffer.bytes >= bytes &&
            (best == nullptr || buffer.bytes < best->bytes)) {
            best = &buffer;
        }
    }
    if (best != nullptr) {
        void* storage = best->storage;
        *best = KeptBuffer{};
        return storage;
    }
    for (KeptBuffer& buffer : kept) {
        if (buffer.storage != nullptr) {
            let_go(buffer);
        }
    }
    return ::operator new(bytes);
}

void free_buffer(void* storage, std::size_t bytes) noexcept {
    if (bytes < k_large_buffer) {
        ::operator delete(storage);
        return;
    }
    // A buffer from the kept ones may be larger than this: it is kept as `bytes` large.
    KeptBuffer* place = nullptr;
    for (KeptBuffer& buffer : kept) {
        if (buffer.storage == nullptr) {
            place = &buffer;
            break;
        }
        if (place == nullptr || buffer.bytes < place->bytes) {
            place = &buffer;
        }
    }
    if (place->storage != nullptr) {
        if (place->bytes >= bytes) {
            ::operator delete(storage);
            return;
        }
        let_go(*place);
    }
    *place = KeptBuffer{storage, bytes};
}

}  // namespace kestrin::platform
