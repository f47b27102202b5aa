/*
 * Turns files of outline points into polygons on the world grid and paints them as map images or
 * as a land mask. Reading unwraps longitudes, closes rings around a pole, clips areas to the
 * Mercator limits and only then projects. Both painters go through forEachVisible, which scales
 * grid units to the pixels of a level and repeats shapes across the date line. Land, lakes and
 * lake islands are painted in that order, since each lies on top of the one before.
 */
#include "MapShapes.h"

#include <QPainter>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "ZelkVPN/mainwindow/map/MercatorProjection.h"

namespace zelk::maptiles {

namespace {

struct Degrees {
    double longitude;
    double latitude;
};

// Joins the low byte first whatever the host's byte order; going through unsigned bytes keeps a
// low byte above 127 from spreading its sign into the high one. The bytes C4 FF give 0xFFC4, which
// is -60, or one degree south as a latitude.
std::int16_t readInt16(const char* bytes) {
    const auto low = static_cast<std::uint8_t>(bytes[0]);
    const auto high = static_cast<std::uint8_t>(bytes[1]);
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(low | (high << 8)));
}

std::vector<std::vector<Degrees>> readOutlines(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + file.string());
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (bytes.size() % 6 != 0) throw std::runtime_error(file.string() + " is not a polygon file");
    std::vector<std::vector<Degrees>> outlines;
    for (std::size_t offset = 0; offset < bytes.size(); offset += 6) {
        const int kind = readInt16(bytes.data() + offset);
        const double latitude = readInt16(bytes.data() + offset + 2) / 60.0;
        const double longitude = readInt16(bytes.data() + offset + 4) / 60.0;
        // The check for an empty list starts an outline even when the first record has a kind of 1
        // to 5, so that back() below has an element to return.
        if (kind < 1 || kind > 5 || outlines.empty()) outlines.emplace_back();
        outlines.back().push_back({longitude, latitude});
    }
    return outlines;
}

// Keeps each step under half the world, so crossing the date line continues past ±180°.
void unwrapLongitudes(std::vector<Degrees>& outline) {
    // Each point is compared with its already shifted predecessor, so a shift carries on along the
    // outline: 179, -179, -178 becomes 179, 181, 182.
    for (std::size_t i = 1; i < outline.size(); ++i) {
        const double step = outline[i].longitude - outline[i - 1].longitude;
        outline[i].longitude -= 360.0 * std::round(step / 360.0);
    }
}

// One Sutherland-Hodgman pass: the part of a closed outline on the kept side of a latitude.
std::vector<Degrees> clipAtLatitude(const std::vector<Degrees>& outline, double limit, bool keepBelow) {
    const auto inside = [&](const Degrees& point) {
        return keepBelow ? point.latitude <= limit : point.latitude >= limit;
    };
    std::vector<Degrees> clipped;
    for (std::size_t i = 0; i < outline.size(); ++i) {
        const Degrees& from = outline[i];
        const Degrees& to = outline[(i + 1) % outline.size()];
        if (inside(from)) clipped.push_back(from);
        // An edge that crosses the limit adds the crossing point. Its ends lie on different sides,
        // so their latitudes differ and the division is not by zero. From latitude 80 to 90 with a
        // limit of 85, t is 0.5 and the longitude is halfway.
        if (inside(from) != inside(to)) {
            const double t = (limit - from.latitude) / (to.latitude - from.latitude);
            clipped.push_back({from.longitude + t * (to.longitude - from.longitude), limit});
        }
    }
    return clipped;
}

Shape project(const std::vector<Degrees>& outline) {
    Shape shape;
    shape.points.reserve(static_cast<qsizetype>(outline.size()));
    for (const Degrees& point : outline) {
        shape.points.append(QPointF(app::pixelX(point.longitude), app::pixelY(point.latitude)));
    }
    shape.bounds = shape.points.boundingRect();
    return shape;
}

const QColor oceanColor(0xd4, 0xdf, 0xe7);
const QColor landColor(0xf7, 0xf6, 0xf2);
const QColor coastColor(0xb8, 0xc7, 0xd1);
const QColor borderColor(0xa9, 0xab, 0xb0);

// Calls `paint` with each shape that reaches into the `size` pixels from `origin`,
// in that area's pixels, once for each copy of the world the shape shows in.
template <typename Paint>
void forEachVisible(const std::vector<Shape>& shapes, int level, QPointF origin, QSizeF size, Paint paint) {
    const double units = unitsPerPixel(level);
    // Four pixels of slack, in grid units, so that the stroke of a shape lying just outside the
    // area is still painted where it reaches in.
    const double margin = 4.0 * units;
    const QRectF area = QRectF(origin * units, size * units).adjusted(-margin, -margin, margin, margin);
    for (const Shape& shape : shapes) {
        // An unwrapped outline may run past an edge of the grid: a point at worldUnits + 100 shows
        // at 100 in the copy shifted by -worldUnits.
        for (const double shift : {-worldUnits, 0.0, worldUnits}) {
            if (!shape.bounds.translated(shift, 0).intersects(area)) continue;
            QPolygonF local;
            local.reserve(shape.points.size());
            for (const QPointF& point : shape.points) {
                local.append(QPointF((point.x() + shift) / units - origin.x(), point.y() / units - origin.y()));
            }
            paint(local);
        }
    }
}

}  // namespace

std::vector<Shape> readShapes(const std::filesystem::path& file, bool areas) {
    std::vector<Shape> shapes;
    for (std::vector<Degrees>& outline : readOutlines(file)) {
        unwrapLongitudes(outline);
        if (!areas) {
            // Lines are clamped, not clipped, because clipAtLatitude treats its input as a ring
            // and would join the last point to the first.
            for (Degrees& point : outline) point.latitude = std::clamp(point.latitude, -latitudeLimit, latitudeLimit);
            shapes.push_back(project(outline));
            continue;
        }
        if (outline.size() < 3) continue;
        // A ring that ends a whole turn of longitude from where it began circles a pole.
        if (std::abs(outline.back().longitude - outline.front().longitude) > 180.0) {
            // The sign of the summed latitudes picks the pole. Two points there, at the last and
            // then the first longitude, close the ring over it; the clipping below then cuts the
            // area off at the limit, as Mercator has no finite place for a pole.
            double latitudeSum = 0;
            for (const Degrees& point : outline) latitudeSum += point.latitude;
            const double pole = latitudeSum < 0 ? -90.0 : 90.0;
            const Degrees first = outline.front();
            outline.push_back({outline.back().longitude, pole});
            outline.push_back({first.longitude, pole});
        }
        outline = clipAtLatitude(clipAtLatitude(outline, latitudeLimit, true), -latitudeLimit, false);
        // An area wholly beyond a limit comes back from clipping with no points and is dropped.
        if (outline.size() >= 3) shapes.push_back(project(outline));
    }
    return shapes;
}

WorldShapes readWorld(const std::filesystem::path& folder) {
    WorldShapes world;
    world.land = readShapes(folder / "PCOAST.PNT", true);
    std::vector<Shape> islands = readShapes(folder / "PISLAND.PNT", true);
    world.land.insert(world.land.end(), islands.begin(), islands.end());
    world.lakes = readShapes(folder / "PLAKE.PNT", true);
    world.lakeIslands = readShapes(folder / "PLAKEISLAND.PNT", true);
    world.borders = readShapes(folder / "PDIFFBORDER.PNT", false);
    return world;
}

void paintMap(QImage& image, const WorldShapes& world, int level, QPointF origin) {
    image.fill(oceanColor);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    const QSizeF size = image.size();
    const double lineWidth = level <= 3 ? 0.6 : level == 4 ? 0.8 : 1.0;

    const auto fill = [&](const std::vector<Shape>& shapes, const QColor& color, const QPen& outline) {
        painter.setPen(outline);
        painter.setBrush(color);
        forEachVisible(shapes, level, origin, size,
                       [&](const QPolygonF& polygon) { painter.drawPolygon(polygon, Qt::OddEvenFill); });
    };
    const QPen coast(coastColor, lineWidth * 0.75);
    fill(world.land, landColor, coast);
    fill(world.lakes, oceanColor, coast);
    fill(world.lakeIslands, landColor, coast);

    // Painted after the fills, which would otherwise cover the borders.
    painter.setPen(QPen(borderColor, lineWidth, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(Qt::NoBrush);
    forEachVisible(world.borders, level, origin, size, [&](const QPolygonF& line) { painter.drawPolyline(line); });
}

// The side times the units per pixel spans the whole grid: at level 2, 1024 pixels of 524288 units
// each. Without a pen, coast strokes do not widen the land, and without antialiasing a pixel holds
// 0 or 255 and nothing between.
QImage landMask(const WorldShapes& world, int level) {
    const int side = 256 << level;
    QImage mask(side, side, QImage::Format_Grayscale8);
    mask.fill(0);
    QPainter painter(&mask);
    painter.setPen(Qt::NoPen);
    const auto fill = [&](const std::vector<Shape>& shapes, int value) {
        painter.setBrush(QColor(value, value, value));
        forEachVisible(shapes, level, QPointF(0, 0), QSizeF(side, side),
                       [&](const QPolygonF& polygon) { painter.drawPolygon(polygon, Qt::OddEvenFill); });
    };
    fill(world.land, 255);
    fill(world.lakes, 0);
    fill(world.lakeIslands, 255);
    return mask;
}

}  // namespace zelk::maptiles
