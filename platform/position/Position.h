#pragma once

namespace zelk::platform {

/// A point on the Earth in degrees.
struct Position {
    /// The mean Earth radius the distances use, in metres.
    static constexpr double earthRadius = 6371008.8;

    double latitude = 0;
    double longitude = 0;

    /// The great-circle distance to `other` in metres. Always finite and never
    /// negative: a coordinate that is not a finite number makes the distance 0.
    double distance(const Position& from) const;

    bool operator==(const Position&) const = default;
};

}  // namespace zelk::platform
