// Hops onto the main queue and onto a serial queue, against a bare
// condition-variable hand-off to another thread and back, measured in turns
// within one run, batch by batch, with every thread of both on one core. The
// reported time is the hop's; `hop_us` and `floor_us` are the median batches'
// per hop and `ratio` is hop / floor.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "platform/dispatch/DispatchQueue.h"

using namespace zelk::platform;

namespace {

using zelk::bench::Clock;
using zelk::bench::secondsSince;

// Each iteration runs a batch of each kind, so that both see the same load;
// batches long enough that one preempted hop does not decide a batch.
constexpr int kBatch = 50;

/// A second thread that runs what it is handed and hands control back, with
/// nothing but a mutex and two condition variables in between.
class BareHandOff {
public:
    BareHandOff() : thread_([this] { loop(); }) {}
    ~BareHandOff() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        toWorker_.notify_one();
        thread_.join();
    }

    void roundTrip() {
        std::unique_lock lock(mutex_);
        ++asked_;
        lock.unlock();
        toWorker_.notify_one();
        lock.lock();
        back_.wait(lock, [&] { return answered_ == asked_; });
    }

private:
    void loop() {
        std::unique_lock lock(mutex_);
        for (;;) {
            toWorker_.wait(lock, [&] { return stopping_ || asked_ != answered_; });
            if (stopping_) return;
            ++answered_;
            lock.unlock();
            back_.notify_one();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable toWorker_, back_;
    std::uint64_t asked_ = 0, answered_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

double secondsFor(const std::function<void()>& step) {
    const auto start = Clock::now();
    for (int i = 0; i < kBatch; ++i) step();
    return secondsSince(start);
}

void measureAgainstFloor(benchmark::State& state, const std::function<void()>& hop) {
    BareHandOff bare;
    const auto floor = [&] { return secondsFor([&] { bare.roundTrip(); }); };
    // Both threads of each kind are awake and their stacks warm before timing.
    floor();
    secondsFor(hop);
    zelk::bench::hopsAgainstFloor(
        state, {.batch = kBatch, .goal = 2}, [&] { return secondsFor(hop); }, floor);
}

// A serial queue hands work to the main queue, which the main thread drains:
// there and back, as the bare hand-off.
void BM_MainQueueHop(benchmark::State& state) {
    const zelk::bench::OneCore placement;
    auto worker = DispatchQueue::serial("bench.worker");
    measureAgainstFloor(state, [&] {
        std::atomic<bool> arrived{false};
        worker->async([&] { DispatchQueue::main()->async([&] { arrived = true; }); });
        RunLoop::runUntil([&] { return arrived.load(); });
    });
}
BENCHMARK(BM_MainQueueHop)->Iterations(1000)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Round trip onto a serial queue and back with sync.
void BM_SerialQueueSync(benchmark::State& state) {
    const zelk::bench::OneCore placement;
    auto queue = DispatchQueue::serial("bench.sync");
    int counter = 0;
    measureAgainstFloor(state, [&] { queue->sync([&] { ++counter; }); });
    benchmark::DoNotOptimize(counter);
}
BENCHMARK(BM_SerialQueueSync)->Iterations(1000)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
