#pragma once

#include <gmock/gmock.h>

#include <stdexcept>

#include "cfb_writer.hpp"
#include "compound_file/compound_file.hpp"

namespace kestrin::testing {

inline CompoundFile open_image(const CfbWriter& writer) {
    return CompoundFile::from_image(writer.bytes());
}

// Matches a callable that throws a runtime error with exactly this message.
inline auto throws_message(const char* text) {
    return ::testing::ThrowsMessage<std::runtime_error>(::testing::StrEq(text));
}

}  // namespace kestrin::testing
