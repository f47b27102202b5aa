/*
 * Checks the distance calculation against arcs of known length, in both directions, and with
 * coordinates that are not finite or lie almost opposite each other.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/position/Position.h"

using zelk::platform::Position;

namespace {

TEST(Position, GreatCircleDistances) {
    struct Case {
        Position a, b;
        double metres;
        double tolerance;
    };
    // A quarter of a great circle, about 10,007,557 m. The other exact cases derive from it: one
    // degree is a ninetieth, about 111,195 m, and antipodes are two quarters apart.
    const double quarter = Position::earthRadius * 3.14159265358979323846 / 2;
    const Case cases[] = {
        {{0, 0}, {0, 0}, 0, 0},
        {{0, 0}, {0, 90}, quarter, 1e-6},
        {{0, 0}, {90, 0}, quarter, 1e-6},
        {{0, 0}, {0, 180}, 2 * quarter, 1e-6},                     // antipodes
        {{90, 0}, {-90, 0}, 2 * quarter, 1e-6},                    // pole to pole
        {{0, 179.5}, {0, -179.5}, quarter / 90, 1e-6},             // across the date line: one degree
        {{51.5007, -0.1246}, {40.6892, -74.0445}, 5574840, 2000},  // London to New York
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(c.a.distance(c.b), c.metres, c.tolerance) << c.a.latitude << "," << c.a.longitude;
        // Swapping the two points must not change the distance.
        EXPECT_DOUBLE_EQ(c.a.distance(c.b), c.b.distance(c.a));
    }
}

TEST(Position, NonFiniteCoordinatesGiveAFiniteDistance) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Covers a bad latitude, a bad longitude and both at once, so the check cannot stop at the
    // first field.
    for (const Position odd : {Position{nan, 0}, Position{0, inf}, Position{-inf, nan}}) {
        const double d = odd.distance({10, 10});
        EXPECT_TRUE(std::isfinite(d));
        EXPECT_GE(d, 0);
    }
    // Nearly antipodal points, where rounding could leave the arcsine's domain.
    EXPECT_TRUE(std::isfinite(Position{0.0000001, 0}.distance({-0.0000001, 180})));
}

}  // namespace
