// The world map's tiles and country pins as the build made them: every tile of
// levels 2 to 6, seams that continue across tiles and drawing chunks, land and
// water where they belong, the pins' table and the pins that fall off land.
#include <gtest/gtest.h>

#include <QDirIterator>
#include <QImage>
#include <QImageReader>
#include <QResource>
#include <QString>
#include <array>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "ZelkVPN/mainwindow/map/CountryCoordinates.h"
#include "ZelkVPN/mainwindow/map/MercatorProjection.h"

namespace fs = std::filesystem;
using namespace zelk::app;

namespace {

constexpr int tileSize = 256;
constexpr int drawingChunk = 2048;

/// The shipped tiles, in the resource file the application opens.
const char* const shippedTiles = ":/mapTiles";

fs::path tilePath(int level, int x, int y) {
    static const bool opened = QResource::registerResource(ZELK_TEST_APP_RESOURCES "/mapTiles.rcc");
    EXPECT_TRUE(opened) << "no mapTiles.rcc among the resources";
    return fs::path(shippedTiles) / std::to_string(level) / std::to_string(x) / (std::to_string(y) + ".png");
}

QImage loadTile(int level, int x, int y) {
    return QImage(QString::fromStdString(tilePath(level, x, y).string())).convertToFormat(QImage::Format_RGB32);
}

// The tile colour at a place, at the given level.
QRgb colorAt(int level, double latitude, double longitude) {
    const double units = static_cast<double>(1 << (21 - level));
    const int px = static_cast<int>(std::floor(pixelX(longitude) / units));
    const int py = static_cast<int>(std::floor(pixelY(latitude) / units));
    const QImage tile = loadTile(level, px / tileSize, py / tileSize);
    if (tile.isNull()) return 0;
    return tile.pixel(px % tileSize, py % tileSize);
}

// Water is the bluer colour; borders and coast lines count with the side they resemble.
bool isWater(QRgb color) { return qBlue(color) - qRed(color) > 7; }

// Pairs of pixel lines that touch: [0] the two lines along the seam, [1] the next line on
// each side.
struct Seam {
    std::array<std::vector<QRgb>, 2> before, after;
};

std::vector<QRgb> column(const QImage& tile, int x) {
    std::vector<QRgb> pixels;
    for (int y = 0; y < tileSize; ++y) pixels.push_back(tile.pixel(x, y));
    return pixels;
}

std::vector<QRgb> row(const QImage& tile, int y) {
    std::vector<QRgb> pixels;
    for (int x = 0; x < tileSize; ++x) pixels.push_back(tile.pixel(x, y));
    return pixels;
}

// A tile's outer lines, and its middle seams (between its two halves) to compare with.
struct TileLines {
    std::array<std::vector<QRgb>, 2> left, right, top, bottom;
    Seam middleColumns, middleRows;
};

TileLines linesOf(const QImage& tile) {
    TileLines lines;
    for (int depth = 0; depth < 2; ++depth) {
        lines.left[depth] = column(tile, depth);
        lines.right[depth] = column(tile, tileSize - 1 - depth);
        lines.top[depth] = row(tile, depth);
        lines.bottom[depth] = row(tile, tileSize - 1 - depth);
        lines.middleColumns.before[depth] = column(tile, tileSize / 2 - 1 - depth);
        lines.middleColumns.after[depth] = column(tile, tileSize / 2 + depth);
        lines.middleRows.before[depth] = row(tile, tileSize / 2 - 1 - depth);
        lines.middleRows.after[depth] = row(tile, tileSize / 2 + depth);
    }
    return lines;
}

// Rows where land meets water exactly at a seam, with two pixels of the same on each side.
// Inside a tile the map's own straight coasts do that now and then; at a seam between tiles
// that do not continue each other it happens all along the seam.
int breaksAcross(const std::array<std::vector<QRgb>, 2>& before, const std::array<std::vector<QRgb>, 2>& after) {
    int breaks = 0;
    for (int i = 0; i < tileSize; ++i) {
        const bool side = isWater(before[0][i]);
        if (isWater(after[0][i]) != side && isWater(before[1][i]) == side && isWater(after[1][i]) != side) ++breaks;
    }
    return breaks;
}

struct BreakRate {
    int breaks = 0;
    int seams = 0;
    void add(int count) {
        breaks += count;
        ++seams;
    }
    double perSeam() const { return seams == 0 ? 0 : static_cast<double>(breaks) / seams; }
};

}  // namespace

TEST(MapTiles, EveryTileOfLevelsTwoToSixIsThereAnd256Square) {
    int missing = 0;
    int misshapen = 0;
    for (int level = 2; level <= 6; ++level) {
        for (int x = 0; x < 1 << level; ++x) {
            for (int y = 0; y < 1 << level; ++y) {
                QImageReader reader(QString::fromStdString(tilePath(level, x, y).string()));
                if (!reader.canRead()) {
                    ++missing;
                } else if (reader.size() != QSize(tileSize, tileSize)) {
                    ++misshapen;
                }
            }
        }
    }
    EXPECT_EQ(missing, 0);
    EXPECT_EQ(misshapen, 0);
    std::size_t files = 0;
    for (QDirIterator entry(shippedTiles, QDir::Files, QDirIterator::Subdirectories); entry.hasNext(); entry.next()) {
        ++files;
    }
    EXPECT_EQ(files, 16u + 64 + 256 + 1024 + 4096) << "levels 2 to 6 and nothing else";
}

// Touching tiles continue each other: land meets water exactly at their seams no more often
// than it does along the middle of a tile, whether the seam lies inside a drawing chunk,
// between two chunks (every eighth tile from level 4 on) or on the date line.
TEST(MapTiles, NeighbouringTilesContinueEachOther) {
    for (int level = 2; level <= 6; ++level) {
        const int count = 1 << level;
        std::vector<TileLines> tiles(static_cast<std::size_t>(count * count));
        const auto at = [&](int x, int y) -> TileLines& { return tiles[static_cast<std::size_t>(x * count + y)]; };
        for (int x = 0; x < count; ++x) {
            for (int y = 0; y < count; ++y) at(x, y) = linesOf(loadTile(level, x, y));
        }
        BreakRate inside, withinChunks, betweenChunks, dateLine;
        const auto seamKind = [&](int next) -> BreakRate& {
            if (next == 0) return dateLine;
            return next % (drawingChunk / tileSize) == 0 ? betweenChunks : withinChunks;
        };
        for (int x = 0; x < count; ++x) {
            for (int y = 0; y < count; ++y) {
                const TileLines& tile = at(x, y);
                inside.add(breaksAcross(tile.middleColumns.before, tile.middleColumns.after));
                inside.add(breaksAcross(tile.middleRows.before, tile.middleRows.after));
                const int right = (x + 1) % count;
                seamKind(right).add(breaksAcross(tile.right, at(right, y).left));
                if (y + 1 < count) {
                    (((y + 1) % (drawingChunk / tileSize)) == 0 ? betweenChunks : withinChunks)
                        .add(breaksAcross(tile.bottom, at(x, y + 1).top));
                }
            }
        }
        const std::string rates =
            "level " + std::to_string(level) + ": " + std::to_string(inside.perSeam()) + " breaks a seam inside tiles";
        const double allowed = 2 * inside.perSeam() + 0.5;
        EXPECT_LE(withinChunks.perSeam(), allowed) << rates;
        EXPECT_LE(betweenChunks.perSeam(), allowed) << rates;
        EXPECT_LE(dateLine.perSeam(), allowed) << rates;
    }
}

// Land and water at places well inside them, at every level: all land one colour, all
// water another, the water the bluer and the land the lighter.
TEST(MapTiles, LandAndWaterWhereTheyBelong) {
    struct Place {
        const char* name;
        double latitude, longitude;
    };
    const Place land[] = {{"central Africa", 2.0, 22.0},
                          {"central Europe", 50.5, 10.5},
                          {"central Australia", -25.0, 134.0},
                          {"Siberia", 62.0, 100.0},
                          {"Brazil", -10.0, -55.0},
                          {"Antarctica", -80.0, 30.0},
                          {"Chukotka, past the date line", 65.5, -175.0}};
    const Place water[] = {{"mid-Atlantic", 30.0, -40.0}, {"mid-Pacific", 0.0, -150.0},  {"Indian Ocean", -30.0, 80.0},
                           {"Caspian Sea", 42.0, 51.0},   {"Lake Victoria", -1.0, 33.0}, {"Arctic Ocean", 84.0, -20.0}};
    for (int level = 2; level <= 6; ++level) {
        const QRgb landColor = colorAt(level, land[0].latitude, land[0].longitude);
        const QRgb waterColor = colorAt(level, water[0].latitude, water[0].longitude);
        for (const Place& place : land) {
            EXPECT_EQ(colorAt(level, place.latitude, place.longitude), landColor) << place.name << ", level " << level;
        }
        for (const Place& place : water) {
            EXPECT_EQ(colorAt(level, place.latitude, place.longitude), waterColor) << place.name << ", level " << level;
        }
        EXPECT_GT(qBlue(waterColor) - qRed(waterColor), qBlue(landColor) - qRed(landColor));
        EXPECT_GT(qGray(landColor), qGray(waterColor));
    }
}

TEST(MapTiles, TheBigCountriesPinsAreOnLand) {
    std::ifstream list(ZELK_TEST_MAP_PINS_OFF_LAND);
    ASSERT_TRUE(list.is_open());
    std::set<std::string> offLand;
    std::string line;
    while (std::getline(list, line)) {
        if (!line.empty() && line[0] != '#') offLand.insert(line.substr(0, line.find(' ')));
    }
    EXPECT_GT(offLand.size(), 0u) << "the small islands the map lacks";
    for (const char* code : {"au", "br", "ca", "cn", "in", "jp", "mx", "ru", "us", "za"}) {
        EXPECT_EQ(offLand.count(code), 0u) << code;
    }
}

TEST(CountryCoordinates, HoldsEveryCountryByLowerCaseCode) {
    const auto& table = countryCoordinates();
    EXPECT_EQ(table.size(), 238u);
    for (const auto& [code, position] : table) {
        EXPECT_TRUE(code.size() == 2 && std::islower(static_cast<unsigned char>(code[0])) &&
                    std::islower(static_cast<unsigned char>(code[1])))
            << code;
        EXPECT_LE(std::abs(position[0]), 90.0) << code;
        EXPECT_LE(std::abs(position[1]), 180.0) << code;
    }
    EXPECT_EQ(table.count("DE"), 0u);
    EXPECT_EQ(table.count("de"), 1u);
}

// A pin sits on its country's zone.tab location nearest to the position it was given;
// gz, hm and xk, and codes zone.tab lacks, stay where they were given.
TEST(CountryCoordinates, PinsMoveToTheNearestZoneLocation) {
    struct Case {
        const char* code;
        double latitude, longitude;
    };
    const Case cases[] = {
        {"de", 52.5, 13.0 + 22.0 / 60},                                             // Berlin
        {"us", 39.0 + 44.0 / 60 + 21.0 / 3600, -(104.0 + 59.0 / 60 + 3.0 / 3600)},  // Denver, of 29 US zones
        {"au", -(33.0 + 52.0 / 60), 151.0 + 13.0 / 60},                             // Sydney
        {"br", -(15.0 + 35.0 / 60), -(56.0 + 5.0 / 60)},                            // Cuiaba
        {"gz", 31.442824, 37.498564},
        {"hm", -53.08181, 73.504158},
        {"xk", 42.602636, 20.902977},
    };
    for (const Case& expected : cases) {
        const auto found = countryCoordinates().find(expected.code);
        ASSERT_NE(found, countryCoordinates().end()) << expected.code;
        EXPECT_NEAR(found->second[0], expected.latitude, 1e-9) << expected.code;
        EXPECT_NEAR(found->second[1], expected.longitude, 1e-9) << expected.code;
    }
}

// The grid the tiles are drawn on, against values worked out by hand: longitudes are
// linear, latitudes take their sine and logarithm in single precision (60° lands 15
// units north of where double precision would put it).
TEST(MercatorProjection, MatchesHandWorkedValues) {
    EXPECT_EQ(pixelX(-180), 0);
    EXPECT_EQ(pixelX(-90), 134217728);
    EXPECT_EQ(pixelX(0), 268435456);
    EXPECT_EQ(pixelX(180), 536870912);
    EXPECT_EQ(pixelY(0), 268435456);
    EXPECT_EQ(pixelY(45), 193125909);
    EXPECT_EQ(pixelY(-45), 343745003);
    EXPECT_EQ(pixelY(60), 155907105);
    EXPECT_NEAR(pixelY(85.0511287798066), 0, 256);
    EXPECT_NEAR(pixelY(-85.0511287798066), 536870912, 256);
    EXPECT_NEAR(longitudeOf(402653184), 90, 1e-12);
    EXPECT_NEAR(latitudeOf(268435456), 0, 1e-12);
    for (const double latitude : {-70.0, -12.5, 33.3, 51.5, 80.0}) {
        EXPECT_NEAR(latitudeOf(pixelY(latitude)), latitude, 1e-5) << latitude;
    }
}
