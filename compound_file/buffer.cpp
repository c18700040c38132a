// Storage for byte buffers.

#include <cstdlib>
#include <new>

#include "compound_file.hpp"

#ifdef __linux__
#include <sys/mman.h>
#endif

namespace kestrin::detail {

namespace {

#ifdef __linux__
constexpr std::size_t k_huge_page = std::size_t{1} << 21;
// Below two huge pages the advice would save little and waste most of the alignment.
constexpr std::size_t k_large_buffer = 2 * k_huge_page;
#endif

}  // namespace

void* allocate_buffer(std::size_t bytes) {
#ifdef __linux__
    if (bytes >= k_large_buffer) {
        void* storage = nullptr;
        if (posix_memalign(&storage, k_huge_page, bytes) != 0) {
            throw std::bad_alloc();
        }
        // Only advice: where the system has no huge pages to give, small pages serve as before.
        madvise(storage, bytes, MADV_HUGEPAGE);
        return storage;
    }
#endif
    return ::operator new(bytes);
}

void free_buffer(void* storage, std::size_t bytes) noexcept {
#ifdef __linux__
    if (bytes >= k_large_buffer) {
        std::free(storage);
        return;
    }
#else
    (void)bytes;
#endif
    ::operator delete(storage);
}

}  // namespace kestrin::detail
