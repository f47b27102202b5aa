#include <benchmark/benchmark.h>

#include <atomic>

#include "platform/dispatch/DispatchQueue.h"

using namespace zelk::platform;

// A background queue hands work to the main queue, which the main thread drains.
static void BM_MainQueueHop(benchmark::State& state) {
    auto worker = DispatchQueue::serial("bench.worker");
    for (auto _ : state) {
        std::atomic<bool> arrived{false};
        worker->async([&] { DispatchQueue::main()->async([&] { arrived = true; }); });
        RunLoop::runUntil([&] { return arrived.load(); });
    }
}
BENCHMARK(BM_MainQueueHop);

// Round trip onto a serial queue and back with sync.
static void BM_SerialQueueSync(benchmark::State& state) {
    auto queue = DispatchQueue::serial("bench.sync");
    int counter = 0;
    for (auto _ : state) {
        queue->sync([&] { ++counter; });
    }
    benchmark::DoNotOptimize(counter);
}
BENCHMARK(BM_SerialQueueSync);

BENCHMARK_MAIN();
