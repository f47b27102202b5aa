#pragma once

// What the benchmarks share: their clock, the median of a run's samples, the
// key they give the encrypted store and a quiet standard output.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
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
