// A hop from another thread onto the main thread while Qt's event loop runs
// it: through the main queue's pump, against Qt's own queued call
// (QMetaObject::invokeMethod) measured in turns within one run, batch by
// batch. The reported time is the pump's hop; `hop_us` and `floor_us` are the
// median batches' per hop and `ratio` is hop / floor.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QMetaObject>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <vector>

#include "BenchSupport.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/qt/MainQueuePump.h"

using namespace zelk::platform;

namespace {

using zelk::bench::Clock;
using zelk::bench::secondsSince;

constexpr int kBatch = 20;

/// Sends one hop from `worker` to the main thread and runs Qt's loop until it arrived.
double secondsFor(const DispatchQueue::Ptr& worker, const std::function<void(std::atomic<bool>&)>& send) {
    const auto start = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
        std::atomic<bool> arrived{false};
        worker->async([&] { send(arrived); });
        while (!arrived.load()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return secondsSince(start);
}

void BM_PumpHop(benchmark::State& state) {
    MainQueuePump pump;
    QObject receiver;
    auto worker = DispatchQueue::serial("bench.pump.worker");
    const auto viaPump = [](std::atomic<bool>& arrived) { DispatchQueue::main()->async([&] { arrived = true; }); };
    const auto viaQt = [&](std::atomic<bool>& arrived) {
        QMetaObject::invokeMethod(
            &receiver, [&] { arrived = true; }, Qt::QueuedConnection);
    };
    zelk::bench::hopsAgainstFloor(
        state, {.batch = kBatch, .goal = 1.5}, [&] { return secondsFor(worker, viaPump); },
        [&] { return secondsFor(worker, viaQt); });
}
BENCHMARK(BM_PumpHop)->Iterations(500)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
