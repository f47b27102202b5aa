#pragma once

#include "ZelkAppCore/servers/Server.h"

namespace zelk::app {

/// The order of the application's server lists: lower load first, then the
/// shorter distance (its number, whatever the unit); a distance that is not a
/// number goes last. A strict weak ordering, so any standard sort may use it.
bool serverSortPredicate(const core::Server& a, const core::Server& b);

}  // namespace zelk::app
