#pragma once

#include <cassert>
#include <cstddef>
#include <cstring>

#include "compound_file.hpp"

namespace kestrin::detail {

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

}  // namespace kestrin::detail
