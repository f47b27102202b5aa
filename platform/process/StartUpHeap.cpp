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

Pages grow(std::size_t size) {
    // The heap now grows by `size` past each request, and a free keeps that much on top.
    if (::mallopt(M_TOP_PAD, static_cast<int>(size)) != 1) return {};
    auto* const start = static_cast<char*>(::sbrk(0));
    // Small blocks (under the threshold from which blocks are mapped apart) until the
    // heap grows; the first one the heap's top cannot hold grows it.
    constexpr std::size_t kBlock = std::size_t{64} << 10;
    std::array<void*, 64> blocks{};
    std::size_t taken = 0;
    while (taken < blocks.size() && ::sbrk(0) == start) blocks[taken++] = std::malloc(kBlock);
    for (std::size_t i = 0; i < taken; ++i) std::free(blocks[i]);
    auto* const end = static_cast<char*>(::sbrk(0));
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    char* const begin = start + (page - reinterpret_cast<std::uintptr_t>(start) % page) % page;
    if (end <= begin) return {};
    return {begin, static_cast<std::size_t>(end - begin)};
}

std::size_t populate(Pages pages) {
    if (pages.length == 0 || ::madvise(pages.begin, pages.length, MADV_POPULATE_WRITE) != 0) return 0;
    return pages.length;
}

void settle() {
    ::mallopt(M_TOP_PAD, kUsualTopPad);
    ::malloc_trim(0);
}

}  // namespace zelk::platform::StartUpHeap
