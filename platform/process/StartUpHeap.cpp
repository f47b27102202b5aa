#include "platform/process/StartUpHeap.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>

namespace zelk::platform::StartUpHeap {

namespace {

// The C library's own default for the heap's growth beyond a request.
constexpr int kUsualTopPad = 128 * 1024;

}  // namespace

std::size_t fill(std::size_t size) {
    // The heap now grows by `size` past each request, and a free keeps that much on top.
    if (::mallopt(M_TOP_PAD, static_cast<int>(size)) != 1) return 0;
    auto* const start = static_cast<char*>(::sbrk(0));
    // Small blocks (under the threshold from which blocks are mapped apart) until the
    // heap grows; the first one the heap's top cannot hold grows it.
    std::array<void*, 64> blocks{};
    std::size_t taken = 0;
    while (taken < blocks.size() && ::sbrk(0) == start) blocks[taken++] = std::malloc(64 * 1024);
    for (std::size_t i = 0; i < taken; ++i) std::free(blocks[i]);
    const auto end = reinterpret_cast<std::uintptr_t>(::sbrk(0));
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto begin = (reinterpret_cast<std::uintptr_t>(start) + page - 1) & ~(page - 1);
    if (end <= begin) return 0;
    if (::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE) != 0) return 0;
    return end - begin;
}

void settle() {
    ::mallopt(M_TOP_PAD, kUsualTopPad);
    ::malloc_trim(0);
}

}  // namespace zelk::platform::StartUpHeap
