#pragma once

// What the benchmarks share: their clock, the median of a run's samples, a
// path and its floor measured in turns, the key they give the encrypted store,
// a quiet standard output and the placement of a benchmark's threads.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace zelk::bench {

using Clock = std::chrono::steady_clock;

inline double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

/// The middle sample: one that another process held up says nothing about either side.
inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

/// One turn of a path against its floor: each runs once, the floor first every
/// other turn (flipping `floorFirst`), so that both see the same machine load.
/// Returns what each measured: {path, floor}.
template <class Measured, class Floor>
auto inTurns(bool& floorFirst, Measured&& measured, Floor&& floor) {
    std::optional<decltype(floor())> floorResult;
    if (floorFirst) floorResult = floor();
    auto measuredResult = measured();
    if (!floorFirst) floorResult = floor();
    floorFirst = !floorFirst;
    return std::make_pair(std::move(measuredResult), std::move(*floorResult));
}

/// How hopsAgainstFloor measures and reports: batches of `batch` hops, the
/// per-hop medians under the two counter names, the ratio against `goal`.
struct HopBatches {
    int batch;
    double goal;
    const char* hopCounter = "hop_us";
    const char* floorCounter = "floor_us";
};

/// Measures a hop against its floor, a batch of each per iteration in turns:
/// each function runs one batch and returns its seconds. The reported time is
/// the hop's; the two counters are the median batches' per hop and `ratio` is
/// hop / floor.
inline void hopsAgainstFloor(benchmark::State& state, const HopBatches& batches, const std::function<double()>& hop,
                             const std::function<double()>& floor) {
    std::vector<double> hops, floors;
    bool floorFirst = true;
    for (auto _ : state) {
        const auto [measured, floored] = inTurns(floorFirst, hop, floor);
        floors.push_back(floored);
        hops.push_back(measured);
        state.SetIterationTime(measured / batches.batch);
    }
    if (floors.empty()) return;
    // Medians: a batch that another process preempted says nothing about either.
    state.counters[batches.hopCounter] = median(hops) * 1e6 / batches.batch;
    state.counters[batches.floorCounter] = median(floors) * 1e6 / batches.batch;
    state.counters["ratio"] = median(hops) / median(floors);
    state.counters["goal"] = batches.goal;
}

/// Keeps the calling thread, and every thread it starts while this lives, on one
/// core (the first the process may use); the calling thread may run anywhere
/// again at the end. A hand-off between two threads costs a few microseconds on
/// one core and several times that between cores, depending on where the
/// scheduler happens to put them (and, on a loaded machine, on what else runs
/// there), so a path and its floor are compared with their threads in the same
/// place: each hand-off is then a switch on that core.
class OneCore {
public:
    OneCore() {
        CPU_ZERO(&allowed_);
        if (::sched_getaffinity(0, sizeof allowed_, &allowed_) != 0) {
            throw std::runtime_error("cannot read the cores the process may use");
        }
        int core = 0;
        while (core < CPU_SETSIZE && !CPU_ISSET(core, &allowed_)) ++core;
        cpu_set_t only;
        CPU_ZERO(&only);
        CPU_SET(core, &only);
        if (core == CPU_SETSIZE || ::pthread_setaffinity_np(::pthread_self(), sizeof only, &only) != 0) {
            throw std::runtime_error("cannot keep the benchmark on one core");
        }
    }
    ~OneCore() { ::pthread_setaffinity_np(::pthread_self(), sizeof allowed_, &allowed_); }
    OneCore(const OneCore&) = delete;
    OneCore& operator=(const OneCore&) = delete;

private:
    cpu_set_t allowed_;
};

/// The 64-byte key the benchmarks open the store with.
inline const std::string kStoreKey = "5b1f0c9e8d7a6b5c4d3e2f1a0b9c8d7e6f5a4b3c2d1e0f9a8b7c6d5e4f3a2b1c";

/// The benchmark's set-up, made on its first run (so a filter that leaves the
/// benchmark out costs nothing) and torn down in main. When it cannot be made,
/// the run is skipped with the reason and none is answered.
template <class Setup>
Setup* setUpOnce(benchmark::State& state, std::unique_ptr<Setup>& setup, std::optional<std::string>& failure) {
    if (!setup && !failure) {
        try {
            setup = std::make_unique<Setup>();
        } catch (const std::exception& error) {
            failure = error.what();
        }
    }
    if (!setup) {
        state.SkipWithError(("cannot set up: " + *failure).c_str());
        return nullptr;
    }
    return setup.get();
}

/// Sends standard output nowhere while it lives (the framework prints debug lines
/// there during a run) and keeps what std::cout receives; the kept report is
/// printed when it ends.
class QuietStandardOutput {
public:
    QuietStandardOutput() {
        std::fflush(stdout);
        terminal_ = ::dup(STDOUT_FILENO);
        const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (terminal_ >= 0 && devNull >= 0) ::dup2(devNull, STDOUT_FILENO);
        if (devNull >= 0) ::close(devNull);
        console_ = std::cout.rdbuf(report_.rdbuf());
    }
    ~QuietStandardOutput() {
        std::fflush(stdout);
        if (terminal_ >= 0) {
            ::dup2(terminal_, STDOUT_FILENO);
            ::close(terminal_);
        }
        std::cout.rdbuf(console_);
        std::cout << report_.str() << std::flush;
    }
    QuietStandardOutput(const QuietStandardOutput&) = delete;
    QuietStandardOutput& operator=(const QuietStandardOutput&) = delete;

private:
    int terminal_ = -1;
    std::ostringstream report_;
    std::streambuf* console_ = nullptr;
};

}  // namespace zelk::bench
