#pragma once

#include <cmath>

namespace zelk::app {

/// The map's pixel grid: a spherical Mercator world 2^29 units wide, the same at
/// every zoom level. The tiles are drawn and the map is positioned with these
/// functions only, so a coordinate lands on the same pixel everywhere.
inline constexpr double mercatorOffset = 268435456.0;        // 2^28
inline constexpr double mercatorRadius = 85445659.44705395;  // 2^28 / pi
inline constexpr double mercatorPi = 3.141592653589793;

/// The grid's x of a longitude in degrees.
inline double pixelX(double longitude) {
    return std::round(longitude * mercatorRadius * mercatorPi / 180.0 + mercatorOffset);
}

/// The grid's y of a latitude in degrees. The sine and the logarithm are taken in
/// single precision, which places the poles' rows where the tiles expect them.
inline double pixelY(double latitude) {
    const float sine = std::sin(static_cast<float>(latitude * mercatorPi / 180.0));
    const float ratio = (1.0f + sine) / (1.0f - sine);
    return std::round(mercatorOffset - static_cast<double>(std::log(ratio)) * mercatorRadius * 0.5);
}

/// The longitude in degrees of a grid x.
inline double longitudeOf(double x) { return (x - mercatorOffset) / mercatorRadius * 180.0 / mercatorPi; }

/// The latitude in degrees of a grid y.
inline double latitudeOf(double y) {
    return (mercatorPi / 2.0 - 2.0 * std::atan(std::exp((y - mercatorOffset) / mercatorRadius))) * 180.0 / mercatorPi;
}

}  // namespace zelk::app
