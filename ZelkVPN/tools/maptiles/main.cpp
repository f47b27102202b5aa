// Draws the world map's tiles and places the country pins on them, at build time.
//
//   zelkvpn-maptiles tiles POLYGONS OUTPUT_DIR STAMP
//       mapTiles/{z}/{x}/{y}.png for levels 2 to 6 into OUTPUT_DIR, with
//       mapTiles.qrc listing them (the build packs them into one resource
//       file: thousands of small files make packaging crawl), then STAMP.
//   zelkvpn-maptiles coordinates POLYGONS ZONE_TAB POSITIONS OUTPUT.cpp OFF_LAND.txt
//       the country coordinates table and the list of pins that fall off land.
#include <sched.h>

#include <QImage>
#include <QString>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "MapShapes.h"
#include "ZelkVPN/mainwindow/map/MercatorProjection.h"

namespace fs = std::filesystem;
using namespace zelk::maptiles;

namespace {

// Two independent jobs share this program, and main picks one by its first argument. The tile job
// reads the land shapes once, cuts each level's square world into chunks, and lets worker threads
// paint a chunk, slice it into tiles and save each with a palette; the listing and the stamp
// follow once all threads have joined. The pin job joins two text tables by lower-case country
// code, writes the resulting positions as C++ source, then measures each pin against a land mask.
// Helpers report failure by throwing, and main turns that into an exit code.
constexpr int minimumLevel = 2;
constexpr int maximumLevel = 6;
constexpr int tileSize = 256;
// A multiple of tileSize and a power of two, so each larger world divides into whole chunks. A
// full chunk holds 8 by 8 tiles and takes 16 MiB at four bytes a pixel, once per running thread.
constexpr int chunkSize = 2048;
// Pins are checked against the land at this level (about 10 km a pixel at the equator).
constexpr int pinCheckLevel = 4;

// Closing before the test flushes the buffer, so a disk that fills up at the last moment is caught
// too. A failed open also leaves the stream in a failed state, so the one test covers opening,
// writing and closing.
void writeFile(const fs::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    out.close();
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Counts the cores this process may run on, which can be fewer than the machine has. If the call
// fails, the hardware count is used, which may be 0 when unknown; both paths give at least 1, so
// the tile job has a thread.
unsigned usableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1, CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

// Squared distance without the root, because the results are only compared with each other. Alpha
// is ignored. The largest value, 3 * 255 * 255 = 195075, fits an int.
int colorDistance(QRgb a, QRgb b) {
    const int red = qRed(a) - qRed(b), green = qGreen(a) - qGreen(b), blue = qBlue(a) - qBlue(b);
    return red * red + green * green + blue * blue;
}

// The tile of a chunk at (left, top), with a palette of its colours (the most common 256 when it has more, the others
// drawn in their nearest): a third of the bytes to compress, and no visible change. Runs of
// one colour are the rule, so each pixel is looked up only where the colour changes.
QImage tileWithPalette(const QImage& chunk, int left, int top) {
    // Reads pixels as 32-bit values, so the chunk must be in a 32-bit format such as the RGB32
    // that drawTiles uses.
    const auto lineOf = [&](int y) { return reinterpret_cast<const QRgb*>(chunk.constScanLine(top + y)) + left; };
    std::unordered_map<QRgb, int> counts;
    for (int y = 0; y < tileSize; ++y) {
        const QRgb* line = lineOf(y);
        for (int x = 0; x < tileSize;) {
            int run = 1;
            while (x + run < tileSize && line[x + run] == line[x]) ++run;
            counts[line[x]] += run;
            x += run;
        }
    }
    std::vector<std::pair<QRgb, int>> colors(counts.begin(), counts.end());
    // Most common first. Equal counts are ordered by colour value, because the hash map's own
    // order is unspecified and the palette should not depend on it.
    std::sort(colors.begin(), colors.end(), [](const auto& a, const auto& b) {
        return a.second != b.second ? a.second > b.second : a.first < b.first;
    });
    QList<QRgb> table;
    std::unordered_map<QRgb, int> indexes;
    // A colour's number is its place in the table, and indexes and table must agree on it. The cap
    // is 256 because an indexed pixel is one byte.
    for (std::size_t i = 0; i < colors.size() && i < 256; ++i) {
        indexes.emplace(colors[i].first, static_cast<int>(i));
        table.append(colors[i].first);
    }
    // Colours in the palette are found directly. Another colour is compared with the whole table
    // once, and its answer is kept in indexes for later runs. The comparison is strict, so a tie
    // goes to the lower number, the more common colour.
    const auto indexOf = [&](QRgb color) {
        if (const auto known = indexes.find(color); known != indexes.end()) return known->second;
        int nearest = 0;
        for (int i = 1; i < table.size(); ++i) {
            if (colorDistance(color, table[i]) < colorDistance(color, table[nearest])) nearest = i;
        }
        indexes.emplace(color, nearest);
        return nearest;
    };
    QImage indexed(tileSize, tileSize, QImage::Format_Indexed8);
    indexed.setColorTable(table);
    for (int y = 0; y < tileSize; ++y) {
        const QRgb* line = lineOf(y);
        uchar* out = indexed.scanLine(y);
        int index = indexOf(line[0]);
        for (int x = 0; x < tileSize; ++x) {
            // The test on x comes first, so line[x - 1] is not read at the left edge, where the
            // index was already set above the loop.
            if (x > 0 && line[x] != line[x - 1]) index = indexOf(line[x]);
            out[x] = static_cast<uchar>(index);
        }
    }
    return indexed;
}

// A square piece of one level, painted in one go. Its pixel origin is (x * side, y * side), and
// side can be smaller than chunkSize at a low level.
struct Chunk {
    int level;
    int x;  // in chunks
    int y;
    int side;  // in pixels
};

// The shapes are read before the old tiles are removed, so an unreadable polygon file leaves the
// previous output in place. The removal matters because the listing is made by walking the
// directory: a leftover tile would be listed as well.
int drawTiles(const fs::path& polygons, const fs::path& output, const fs::path& stamp) {
    const WorldShapes world = readWorld(polygons);
    const fs::path tilesRoot = output / "mapTiles";
    fs::remove_all(tilesRoot);
    std::vector<Chunk> chunks;
    for (int level = minimumLevel; level <= maximumLevel; ++level) {
        // The world doubles in side with each level: 256 << 2 = 1024 pixels at level 2 and 256 <<
        // 6 = 16384 at level 6. Level 2 is thus one chunk of 1024, and level 6 is 8 by 8 chunks of
        // 2048.
        const int worldSide = tileSize << level;
        const int side = std::min(chunkSize, worldSide);
        // The column directories are made here, before any thread starts, because saving an image
        // does not create them.
        for (int x = 0; x < worldSide / tileSize; ++x) {
            fs::create_directories(tilesRoot / std::to_string(level) / std::to_string(x));
        }
        for (int y = 0; y < worldSide / side; ++y) {
            for (int x = 0; x < worldSide / side; ++x) chunks.push_back({level, x, y, side});
        }
    }
    // The deepest levels first: they are the most work, so the threads finish together.
    std::reverse(chunks.begin(), chunks.end());

    // Shared by the workers: each increment hands out a different index, so no chunk is painted
    // twice. It ends up past the size of the list, which is how the threads learn to stop.
    std::atomic<std::size_t> next{0};
    std::mutex errorLock;
    std::string error;
    // An exception leaving a thread would end the whole program, so a failed save is recorded
    // under the lock and thrown after the joins. The failing worker stops while the others carry
    // on, and the last failure recorded is the one reported.
    const auto work = [&] {
        for (std::size_t index = next++; index < chunks.size(); index = next++) {
            const Chunk& chunk = chunks[index];
            QImage image(chunk.side, chunk.side, QImage::Format_RGB32);
            paintMap(image, world, chunk.level, QPointF(chunk.x * chunk.side, chunk.y * chunk.side));
            const int tiles = chunk.side / tileSize;
            for (int ty = 0; ty < tiles; ++ty) {
                for (int tx = 0; tx < tiles; ++tx) {
                    // Turns a place inside the chunk into a place in the level. At level 6,
                    // chunk.x = 3 and tx = 5 give column 3 * 8 + 5 = 29 of 0 to 63.
                    const int column = chunk.x * tiles + tx;
                    const int row = chunk.y * tiles + ty;
                    const fs::path path = tilesRoot / std::to_string(chunk.level) / std::to_string(column) /
                                          (std::to_string(row) + ".png");
                    const QImage tile = tileWithPalette(image, tx * tileSize, ty * tileSize);
                    if (!tile.save(QString::fromStdString(path.string()), "PNG")) {
                        const std::lock_guard lock(errorLock);
                        error = "cannot write " + path.string();
                        return;
                    }
                }
            }
        }
    };
    std::vector<std::thread> threads;
    const unsigned count = std::min<unsigned>(usableCores(), static_cast<unsigned>(chunks.size()));
    for (unsigned i = 0; i < count; ++i) threads.emplace_back(work);
    for (std::thread& thread : threads) thread.join();
    // No lock is needed here, since the joined threads can no longer write to error.
    if (!error.empty()) throw std::runtime_error(error);

    std::vector<std::string> files;
    // Paths are taken relative to output, where the listing itself is written, and so read like
    // mapTiles/2/0/0.png.
    for (const auto& entry : fs::recursive_directory_iterator(tilesRoot)) {
        if (entry.is_regular_file()) files.push_back(fs::relative(entry.path(), output).generic_string());
    }
    // A directory walk has no set order, so sorting keeps the listing the same from run to run.
    // The order is that of text: 10.png comes before 2.png.
    std::sort(files.begin(), files.end());
    std::string qrc = "<RCC>\n<qresource prefix=\"/\">\n";
    for (const auto& file : files) qrc += "<file>" + file + "</file>\n";
    qrc += "</qresource>\n</RCC>\n";
    writeFile(output / "mapTiles.qrc", qrc);
    // Written last, so a run that throws earlier does not touch the stamp.
    writeFile(stamp, "");
    return 0;
}

// In degrees, with south and west negative.
struct Position {
    double latitude;
    double longitude;
};

// Each code's position, in the file's order; "fixed" marks one that stays where it is.
struct PinInput {
    std::string code;
    Position position;
    bool fixed = false;
};

std::vector<PinInput> readPositions(const fs::path& file) {
    std::ifstream in(file);
    if (!in) throw std::runtime_error("cannot read " + file.string());
    std::vector<PinInput> pins;
    // The line on which each code was first given, for the message about a duplicate.
    std::map<std::string, int> lines;
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        PinInput pin;
        std::string mark;
        fields >> pin.code >> pin.position.latitude >> pin.position.longitude;
        // Must be worked out before the optional mark is read: on a line without one, that read
        // puts the stream in its failed state. The code must be lower case to match the keys made
        // by readZoneLocations.
        const bool valid = fields && pin.code.size() == 2 && std::islower(static_cast<unsigned char>(pin.code[0])) &&
                           std::islower(static_cast<unsigned char>(pin.code[1])) &&
                           std::abs(pin.position.latitude) <= 90 && std::abs(pin.position.longitude) <= 180;
        if (fields >> mark) pin.fixed = mark == "fixed";
        // A fourth word other than "fixed" is an error, so a misspelt mark cannot silently let a
        // pin move.
        if (!valid || (!mark.empty() && !pin.fixed)) {
            throw std::runtime_error(file.string() + ":" + std::to_string(number) + ": not a position: " + line);
        }
        // A failed emplace leaves the first entry alone, so it->second is the earlier line.
        if (const auto [it, added] = lines.emplace(pin.code, number); !added) {
            throw std::runtime_error(file.string() + ":" + std::to_string(number) + ": " + pin.code +
                                     " already given on line " + std::to_string(it->second));
        }
        pins.push_back(pin);
    }
    return pins;
}

// An ISO 6709 angle of zone.tab: sign, degrees (2 or 3 digits), minutes, optional seconds.
std::optional<double> parseAngle(const std::string& text, std::size_t degreeDigits) {
    // With 2 degree digits the text is 5 or 7 characters long, with 3 it is 6 or 8. The length and
    // digit tests together mean that stoi below gets digits only.
    if (text.size() != 1 + degreeDigits + 2 && text.size() != 1 + degreeDigits + 4) return std::nullopt;
    if (text[0] != '+' && text[0] != '-') return std::nullopt;
    if (!std::all_of(text.begin() + 1, text.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    const double degrees = std::stoi(text.substr(1, degreeDigits));
    const double minutes = std::stoi(text.substr(1 + degreeDigits, 2));
    const double seconds = text.size() > 1 + degreeDigits + 2 ? std::stoi(text.substr(3 + degreeDigits, 2)) : 0;
    // For example, +404251 is 40 + 42/60 + 51/3600, about 40.7142. The sign is applied to the sum,
    // so minutes and seconds move a southern or western angle further from zero.
    const double value = degrees + minutes / 60.0 + seconds / 3600.0;
    return text[0] == '-' ? -value : value;
}

// zone.tab's locations by lower-case country code.
std::map<std::string, std::vector<Position>> readZoneLocations(const fs::path& file) {
    std::ifstream in(file);
    if (!in) throw std::runtime_error("cannot read " + file.string());
    std::map<std::string, std::vector<Position>> locations;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string code, coordinates;
        std::getline(fields, code, '\t');
        std::getline(fields, coordinates, '\t');
        // Starts at 1 to step over the latitude's own sign: +404251-0740023 splits at 7. Lines
        // that do not fit are skipped here, unlike in readPositions, which throws.
        const std::size_t split = coordinates.find_first_of("+-", 1);
        if (code.size() != 2 || split == std::string::npos) continue;
        const auto latitude = parseAngle(coordinates.substr(0, split), 2);
        const auto longitude = parseAngle(coordinates.substr(split), 3);
        if (!latitude || !longitude) continue;
        std::transform(code.begin(), code.end(), code.begin(), [](unsigned char c) { return std::tolower(c); });
        locations[code].push_back({*latitude, *longitude});
    }
    return locations;
}

// The haversine formula, giving radians on a unit sphere, enough for comparing. It holds across
// the date line: longitudes 179 and -179 on the equator come out 2 degrees apart. The min keeps
// rounding from pushing the root over 1, where asin gives NaN.
double centralAngle(Position a, Position b) {
    constexpr double radians = zelk::app::mercatorPi / 180.0;
    const double dLatitude = (b.latitude - a.latitude) * radians;
    const double dLongitude = (b.longitude - a.longitude) * radians;
    const double h = std::pow(std::sin(dLatitude / 2), 2) + std::cos(a.latitude * radians) *
                                                                std::cos(b.latitude * radians) *
                                                                std::pow(std::sin(dLongitude / 2), 2);
    return 2 * std::asin(std::min(1.0, std::sqrt(h)));
}

// How many pixels (in square rings around it) a mask pixel is from the nearest land: 0 on
// land, -1 past 64.
int distanceToLand(const QImage& mask, int x, int y) {
    for (int ring = 0; ring <= 64; ++ring) {
        for (int dy = -ring; dy <= ring; ++dy) {
            const int row = std::clamp(y + dy, 0, mask.height() - 1);
            // Ring 2 tests 5 pixels in its top and bottom rows and 2 in each of the three rows
            // between, 16 in all. Ring 0 must take the first branch, since a step of 2 * 0 would
            // never end the loop.
            const int step = std::abs(dy) == ring ? 1 : 2 * ring;  // the ring's rows, then its two sides
            for (int dx = -ring; dx <= ring; dx += step) {
                // Columns wrap, as east meets west, while rows are clamped at the poles. Adding
                // the width keeps the left side of the modulo from going negative near column 0.
                if (mask.constScanLine(row)[(x + dx + mask.width()) % mask.width()] != 0) return ring;
            }
        }
    }
    return -1;
}

// Seventeen significant digits bring back the same double when the generated source is compiled.
std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

int placePins(const fs::path& polygons, const fs::path& zoneTab, const fs::path& positions, const fs::path& source,
              const fs::path& offLandList) {
    const std::vector<PinInput> inputs = readPositions(positions);
    const auto zones = readZoneLocations(zoneTab);
    std::vector<std::pair<std::string, Position>> pins;
    for (const PinInput& input : inputs) {
        Position placed = input.position;
        const auto zone = zones.find(input.code);
        if (!input.fixed && zone != zones.end()) {
            // The pin moves to the listed location nearest its given position, the first one on a
            // tie. The list cannot be empty, because a code enters the map only together with a
            // location. Fixed pins and codes without a location stay as given.
            placed = *std::min_element(zone->second.begin(), zone->second.end(), [&](Position a, Position b) {
                return centralAngle(input.position, a) < centralAngle(input.position, b);
            });
        }
        pins.emplace_back(input.code, placed);
    }

    std::string code =
        "// Made by zelkvpn-maptiles from display-positions.txt and tzdata's zone.tab.\n"
        "#include \"ZelkVPN/mainwindow/map/CountryCoordinates.h\"\n\n"
        "namespace zelk::app {\n\n"
        "const std::unordered_map<std::string, std::array<double, 2>>& countryCoordinates() {\n"
        "    static const std::unordered_map<std::string, std::array<double, 2>> table{\n";
    for (const auto& [country, position] : pins) {
        code +=
            "        {\"" + country + "\", {" + number(position.latitude) + ", " + number(position.longitude) + "}},\n";
    }
    code += "    };\n    return table;\n}\n\n}  // namespace zelk::app\n";
    // Written before the land check, which only reports: pins off land do not fail the run.
    writeFile(source, code);

    const QImage mask = landMask(readWorld(polygons), pinCheckLevel);
    std::string offLand = "# Country pins off land at level " + std::to_string(pinCheckLevel) +
                          ": code, latitude, longitude, pixels to the nearest land (-1: none within 64)\n";
    std::string names;
    int offLandCount = 0;
    for (const auto& [country, position] : pins) {
        const double scale = unitsPerPixel(pinCheckLevel);
        // The modulo takes an x equal to the width back to column 0, while y is held inside the
        // mask.
        const int x = static_cast<int>(std::floor(zelk::app::pixelX(position.longitude) / scale)) % mask.width();
        const int y = std::clamp(static_cast<int>(std::floor(zelk::app::pixelY(position.latitude) / scale)), 0,
                                 mask.height() - 1);
        // A pin is on land when land lies within a pixel of it: a coastal city's own pixel may be water.
        const int distance = distanceToLand(mask, x, y);
        // A result of -1 is listed too, so a pin far out at sea is not missed.
        if (distance == 0 || distance == 1) continue;
        offLand += country + " " + number(position.latitude) + " " + number(position.longitude) + " " +
                   std::to_string(distance) + "\n";
        names += (names.empty() ? "" : " ") + country;
        ++offLandCount;
    }
    writeFile(offLandList, offLand);
    std::cout << "maptiles: " << offLandCount << " of " << pins.size() << " country pins fall off land at level "
              << pinCheckLevel << (names.empty() ? "" : ": ") << names << "\n";
    return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
    const std::string mode = argc > 1 ? argv[1] : "";
    try {
        // The counts include the program's name and the mode. A known mode with the wrong number
        // of arguments falls through to the usage text and exit code 2, while a failed job gives
        // 1.
        if (mode == "tiles" && argc == 5) return drawTiles(argv[2], argv[3], argv[4]);
        if (mode == "coordinates" && argc == 7) return placePins(argv[2], argv[3], argv[4], argv[5], argv[6]);
    } catch (const std::exception& error) {
        std::cerr << argv[0] << ": " << error.what() << "\n";
        return 1;
    }
    std::cerr << "usage: " << argv[0] << " tiles POLYGONS OUTPUT_DIR STAMP\n"
              << "       " << argv[0] << " coordinates POLYGONS ZONE_TAB POSITIONS OUTPUT.cpp OFF_LAND.txt\n";
    return 2;
}
