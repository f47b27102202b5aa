#pragma once

namespace zelk::app {

/// A point of the earth in degrees.
struct Coordinate {
    double latitude = 0.0;
    double longitude = 0.0;
    bool operator==(const Coordinate&) const = default;
};

/// The extent of a region in degrees.
struct CoordinateSpan {
    double latitudeDelta = 0.0;
    double longitudeDelta = 0.0;
    bool operator==(const CoordinateSpan&) const = default;
};

/// What the map shows: a centre and the span around it.
struct MapRegion {
    Coordinate center;
    CoordinateSpan span;
    bool operator==(const MapRegion&) const = default;
};

}  // namespace zelk::app
