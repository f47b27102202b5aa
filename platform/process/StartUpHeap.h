#pragma once

// The main thread's heap while a program starts. Every page the heap touches
// for the first time costs a page fault of its own, which is dear under a
// hypervisor; the kernel fills a whole range in one call for a fraction of it.

#include <cstddef>

namespace zelk::platform::StartUpHeap {

/// Pages the heap has grown by and that are not yet filled.
struct Pages {
    char* begin = nullptr;
    std::size_t length = 0;
};

/// Grows the main thread's heap at once, by `size` bytes less the room its top
/// still had, without touching the new pages; blocks freed meanwhile leave them
/// in the heap. Call on the main thread before any other thread starts. Answers
/// the new pages: none where the allocator is not the C library's.
Pages grow(std::size_t size);

/// Has the kernel fill `pages` in one call. Any thread may do it while the main
/// thread goes on: a page it touches first faults in as usual. Answers the bytes
/// filled: 0 where the kernel cannot fill ahead, and the pages then fault in one
/// by one as before.
std::size_t populate(Pages pages);

/// Back to the heap's usual growth, then gives the pages no block uses back to
/// the system. For once the program has settled.
void settle();

}  // namespace zelk::platform::StartUpHeap
