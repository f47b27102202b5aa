#pragma once

#include <QImage>
#include <QPolygonF>
#include <QRectF>
#include <filesystem>
#include <vector>

namespace zelk::maptiles {

/// One outline of the world data on the map's 2^29 pixel grid. Longitudes are
/// unwrapped, so an outline that crosses the date line runs on past the grid's
/// right or left edge instead of jumping across the world.
struct Shape {
    QPolygonF points;
    QRectF bounds;
};

/// The outlines the map is drawn from, in drawing order.
struct WorldShapes {
    std::vector<Shape> land;         // continents and islands
    std::vector<Shape> lakes;        // lakes and inland seas
    std::vector<Shape> lakeIslands;  // islands inside the lakes
    std::vector<Shape> borders;      // open lines between countries
};

/// The grid's width: the whole world, 2^29 units.
inline constexpr double worldUnits = 536870912.0;
/// The last latitude the square Mercator world shows, in degrees.
inline constexpr double latitudeLimit = 85.0511287798066;

/// Reads one polygon file: records of three little-endian 16-bit integers
/// (kind, latitude, longitude, the angles in minutes of arc). A kind of 1 to 5
/// continues the current outline; any other value starts a new one. Closed
/// outlines are areas: one that circles a pole is closed over that pole, and
/// areas are clipped to the Mercator latitude limit before they are projected.
/// Throws std::runtime_error when the file cannot be read.
std::vector<Shape> readShapes(const std::filesystem::path& file, bool areas);

/// Reads the coast, island, lake, lake-island and border files of a folder.
WorldShapes readWorld(const std::filesystem::path& folder);

/// Units of the 2^29 grid in one pixel of tile level z.
inline double unitsPerPixel(int level) { return static_cast<double>(1 << (21 - level)); }

/// Paints the part of the world at tile level `level` whose top-left pixel is
/// `origin` into `image` (which gives the size): the map as the tiles show it.
void paintMap(QImage& image, const WorldShapes& world, int level, QPointF origin);

/// The whole world at tile level `level` as a mask: 255 on land, 0 on water,
/// no smoothing.
QImage landMask(const WorldShapes& world, int level);

}  // namespace zelk::maptiles
