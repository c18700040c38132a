#pragma once

// What the fuzz target does with one input, shared with the regression test that replays the
// inputs the fuzzer once found.

#include <stdexcept>
#include <string>
#include <utility>

#include "compound_file/compound_file.hpp"

namespace kestrin::fuzzing {

// Opens `image`, asks for "Contents" and for the stream names; returns what happened.
inline std::string exercise_reader(ByteBuffer image) {
    try {
        CompoundFile file = CompoundFile::from_image(std::move(image));
        std::string outcome;
        try {
            outcome = "Contents: " + std::to_string(file.read_stream("Contents").size()) + " bytes";
        } catch (const std::runtime_error& error) {
            outcome = error.what();
        }
        try {
            outcome += "; " + std::to_string(file.stream_names().size()) + " streams";
        } catch (const std::runtime_error& error) {
            outcome += std::string("; ") + error.what();
        }
        return outcome;
    } catch (const std::runtime_error& error) {
        return error.what();
    }
}

}  // namespace kestrin::fuzzing
