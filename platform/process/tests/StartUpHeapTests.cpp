#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/process/StartUpHeap.h"

namespace {

namespace StartUpHeap = zelk::platform::StartUpHeap;

/// How many of the pages in [begin, end) are resident.
std::size_t residentPages(char* begin, char* end) {
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    begin -= reinterpret_cast<std::uintptr_t>(begin) % page;
    if (end <= begin) return 0;
    const auto length = static_cast<std::size_t>(end - begin);
    std::vector<unsigned char> map((length + page - 1) / page);
    if (::mincore(begin, length, map.data()) != 0) return 0;
    std::size_t resident = 0;
    for (const unsigned char entry : map) resident += entry & 1;
    return resident;
}

char* heapEnd() { return static_cast<char*>(::sbrk(0)); }

// Each test runs in a process of its own: the heap's settings are the process's.
TEST(StartUpHeap, GrowsTheHeapAheadHasAnotherThreadFillItKeepsItThroughFreesAndGivesItBackOnceSettled) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)  // built without them (CMakeLists.txt)
    GTEST_SKIP() << "the sanitizer's allocator replaces the C library's heap";
#else
    constexpr std::size_t kSize = 8 << 20;
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const auto begin = heapEnd();
    const auto pages = StartUpHeap::grow(kSize);
    const auto end = heapEnd();
    // The heap grows from where its top's room ends: by the size, less that room.
    constexpr std::size_t kRoom = 256 << 10;
    ASSERT_GE(pages.length, kSize - kRoom) << "the heap did not grow by the size asked";
    EXPECT_LT(residentPages(begin, end), kSize / page / 4) << "growing touched the new pages";

    // Another thread fills them while this one allocates.
    std::size_t filled = 0;
    std::thread filler([&] { filled = StartUpHeap::populate(pages); });
    std::vector<void*> early(100);
    for (auto& block : early) block = std::malloc(4000);
    filler.join();
    for (void* block : early) std::free(block);
    ASSERT_EQ(filled, pages.length) << "the kernel did not fill the pages";
    EXPECT_GE(residentPages(begin, end), (kSize - kRoom) / page) << "the new pages are not resident";

    // The start-up's blocks come from the filled pages, and freeing them keeps the pages.
    std::vector<void*> blocks(1000);
    for (auto& block : blocks) block = std::malloc(4000);
    EXPECT_LE(heapEnd(), end) << "the heap grew although the filled pages were free";
    for (void* block : blocks) std::free(block);
    EXPECT_EQ(heapEnd(), end);
    EXPECT_GE(residentPages(begin, end), (kSize - kRoom) / page);

    // Once settled the pages no block uses go back: the heap shrinks to about where it was.
    StartUpHeap::settle();
    EXPECT_LT(residentPages(begin, end), kSize / page / 4);
    EXPECT_LT(heapEnd(), begin + kSize / 4);
#endif
}

}  // namespace
