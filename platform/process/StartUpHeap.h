#pragma once

// The main thread's heap while a program starts. Every page the heap touches
// for the first time costs a page fault of its own, which is dear under a
// hypervisor; the kernel fills a whole range in one call for a fraction of it.

#include <cstddef>

namespace zelk::platform::StartUpHeap {

/// Grows the main thread's heap at once, by `size` bytes less the room its top
/// still had, and has the kernel fill the new pages; blocks freed meanwhile
/// leave them in the heap. Call on the main thread before any other thread
/// starts. Answers the bytes filled: 0 where the allocator is not the C
/// library's or the kernel cannot fill ahead, and the pages then fault in one
/// by one as before.
std::size_t fill(std::size_t size);

/// Back to the heap's usual growth, then gives the pages no block uses back to
/// the system. For once the program has settled.
void settle();

}  // namespace zelk::platform::StartUpHeap
