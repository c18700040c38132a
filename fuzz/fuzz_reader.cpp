// libFuzzer target: arbitrary bytes as a compound file. Every fault must come back as a runtime
// error; nothing may crash, hang or take memory without bound.

#include <cstddef>
#include <cstdint>

#include "reader_exercise.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kestrin::fuzzing::exercise_reader(kestrin::ByteBuffer(data, data + size));
    return 0;
}
