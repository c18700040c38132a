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

// The large buffers in use, with the size each was made: a buffer may be larger than the request
// it serves. One not noted here (more in use at once) counts as large as its request.
thread_local std::array<KeptBuffer, 4> lent;

void note_lent(void* storage, std::size_t bytes) noexcept {
    for (KeptBuffer& buffer : lent) {
        if (buffer.storage == nullptr) {
            buffer = KeptBuffer{storage, bytes};
            return;
        }
    }
}

// The size `storage` was made, at least `bytes`; forgets it.
std::size_t size_lent(void* storage, std::size_t bytes) noexcept {
    for (KeptBuffer& buffer : lent) {
        if (buffer.storage == storage) {
            const std::size_t made = buffer.bytes;
            buffer = KeptBuffer{};
            return made;
        }
    }
    return bytes;
}

// What a large buffer is made for `bytes`: a sixty-fourth more, in whole MiB, so that the next
// input of about the same size fits it as well. Pages never touched take no memory.
std::size_t room_for(std::size_t bytes) {
    constexpr std::size_t mib = std::size_t{1} << 20;
    const std::size_t wanted = bytes + bytes / 64;
    return wanted < bytes || wanted > static_cast<std::size_t>(-1) - mib
               ? bytes
               : (wanted + mib - 1) / mib * mib;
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
        note_lent(storage, best->bytes);
        *best = KeptBuffer{};
        return storage;
    }
    for (KeptBuffer& buffer : kept) {
        if (buffer.storage != nullptr) {
            let_go(buffer);
        }
    }
    const std::size_t made = room_for(bytes);
    void* storage = ::operator new(made);
    note_lent(storage, made);
    return storage;
}

void free_buffer(void* storage, std::size_t bytes) noexcept {
    if (bytes < k_large_buffer) {
        ::operator delete(storage);
        return;
    }
    bytes = size_lent(storage, bytes);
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
