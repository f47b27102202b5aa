/*
 * Computes the distance between two points on a sphere from their coordinates in degrees.
 */
#include "platform/position/Position.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace zelk::platform {

double Position::distance(const Position& from) const {
    // A single NaN or infinity would otherwise turn the whole result into NaN.
    for (double value : {latitude, longitude, from.latitude, from.longitude}) {
        if (!std::isfinite(value)) return 0;
    }
    constexpr double toRadians = std::numbers::pi / 180.0;
    const double lat1 = latitude * toRadians;
    const double lat2 = from.latitude * toRadians;
    const double sinLat = std::sin((from.latitude - latitude) * toRadians / 2);
    // No date line case is needed: 179.5 to -179.5 gives a half-angle of -179.5 degrees, whose
    // squared sine equals that of 0.5.
    const double sinLng = std::sin((from.longitude - longitude) * toRadians / 2);
    // Haversine; rounding can push the term a hair outside [0, 1].
    const double a = std::clamp(sinLat * sinLat + std::cos(lat1) * std::cos(lat2) * sinLng * sinLng, 0.0, 1.0);
    return 2 * earthRadius * std::asin(std::sqrt(a));
}

}  // namespace zelk::platform
