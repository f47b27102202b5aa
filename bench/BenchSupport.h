#pragma once

// What the benchmarks share: their clock, the median of a run's samples and the
// key they give the encrypted store.

#include <algorithm>
#include <chrono>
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

}  // namespace zelk::bench
