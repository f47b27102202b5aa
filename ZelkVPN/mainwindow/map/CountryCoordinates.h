#pragma once

#include <array>
#include <string>
#include <unordered_map>

namespace zelk::app {

/// Where each country's pin sits on the map's tiles: lower-case two-letter
/// country code to [latitude, longitude] in degrees. Display positions on our
/// own tiles, made when the tiles are drawn; lookups are exact and
/// case-sensitive.
const std::unordered_map<std::string, std::array<double, 2>>& countryCoordinates();

}  // namespace zelk::app
