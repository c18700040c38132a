// Large buffers kept from one input for the next: an input a little larger than the one before
// gets the same memory, whose pages the system has found and cleared already; a much larger one
// gets fresh memory, and the kept buffer goes.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include "platform/platform.hpp"

namespace kestrin::testing {
namespace {

TEST(LargeBuffers, AnInputOfAboutTheSameSizeGetsTheSameMemory) {
    struct Case {
        const char* what;
        std::size_t extra;  // in parts of 1,000 of the earlier size, up to a tenth
        bool same;
    };
    const Case cases[] = {{"as large", 0, true},
                          {"a little larger", 1, true},
                          {"a hundredth larger", 10, true},
                          {"a tenth larger", 100, false}};
    // Each case's first buffer is larger than any the cases before it kept, so it is made afresh
    // and those go.
    std::size_t first = std::size_t{64} << 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t next = first + first / 1000 * c.extra;
        void* earlier = platform::allocate_buffer(first);
        std::memset(earlier, 1, 4096);  // touched where the next input reads and writes
        platform::free_buffer(earlier, first);
        void* later = platform::allocate_buffer(next);
        EXPECT_EQ(later == earlier, c.same);
        std::memset(static_cast<char*>(later) + next - 4096, 2, 4096);  // all of it is there
        platform::free_buffer(later, next);
        first *= 2;
    }
}

}  // namespace
}  // namespace kestrin::testing
