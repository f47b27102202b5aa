/*
 * Compares two servers by load and, when the loads are equal, by distance; orderedServers sorts
 * with it.
 */
#include "ZelkVPN/sidebar/ServerSorting.h"

#include <cmath>

namespace zelk::app {

bool serverSortPredicate(const core::Server& a, const core::Server& b) {
    if (a.load != b.load) return a.load < b.load;
    const double left = a.distance.value;
    const double right = b.distance.value;
    // Plain `<` is false both ways with NaN, making it equal to every distance and breaking the
    // ordering. Here 5 precedes NaN, and two NaNs tie.
    if (std::isnan(left) || std::isnan(right)) return !std::isnan(left) && std::isnan(right);
    return left < right;
}

}  // namespace zelk::app
