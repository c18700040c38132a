#pragma once

#include <cassert>
#include <cstddef>
#include <cstring>
#include <vector>

#include "compound_file.hpp"
#include "messages.hpp"

namespace kestrin::detail {

// The byte limit of a chain read whole.
inline constexpr std::uint64_t k_whole_chain = ~std::uint64_t{0};

// A record copied out of `bytes` at `offset`; the caller has checked the range.
template <typename Record>
Record copy_record(const std::uint8_t* bytes, std::size_t size, std::size_t offset) {
    assert(offset <= size && size - offset >= sizeof(Record));
    (void)size;
    Record record;
    std::memcpy(&record, bytes + offset, sizeof record);
    return record;
}

template <typename Record>
Record copy_record(const ByteBuffer& bytes, std::size_t offset) {
    return copy_record<Record>(bytes.data(), bytes.size(), offset);
}

// Appends `count` bytes to `buffer` with one copy (grown without initialising, then filled).
inline void append(ByteBuffer& buffer, const std::uint8_t* bytes, std::size_t count) {
    const std::size_t old_size = buffer.size();
    buffer.resize(old_size + count);
    if (count != 0) {
        std::memcpy(buffer.data() + old_size, bytes, count);
    }
}

}  // namespace kestrin::detail

namespace kestrin {

template <typename T>
T CompoundFile::header_field(std::size_t offset) const {
    if (image.size() < sizeof(CompoundFileHeader)) {
        throw FormatError(messages::k_data_not_loaded);
    }
    return detail::copy_record<T>(image, offset);
}

}  // namespace kestrin
