// The server catalogue's write path against the floor under it, in turns within
// one run: a generated list of 6,000 servers decoded and stored as the server-list
// update stores it (locations, then servers), against a bare parse of the same
// bytes with the same JSON library and the same rows put into SQLCipher directly,
// in one transaction, with the same key. The reported time is the catalogue's;
// `ratio` is (decode + store) / (parse + insert), and `decode_ratio` and
// `store_ratio` are its two halves.

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "BareSQLCipher.h"
#include "BenchSupport.h"
#include "StoredCatalogue.h"
#include "ZelkAppCore/database/ApplicationSupport.h"
#include "ZelkAppCore/database/RealmHelper.h"
#include "ZelkAppCore/servers/ServerDecodable.h"
#include "ZelkAppCore/servers/ServerFactory.h"
#include "platform/bundle/Bundle.h"
#include "tests/fixtures/ServerListGenerator.h"
#include "tests/support/TestSupport.h"

using namespace zelk::bench;
using zelk::core::JSONCodable;
using zelk::core::RealmHelper;
using zelk::core::ServerDecodable;
using zelk::core::ServerFactory;

namespace {

// Sets both the size of the generated list and the row count decodeAndStore() demands afterwards,
// so the two can't drift apart.
constexpr std::size_t kServers = 6000;

/// The answer body, as the API client holds it. Made before any clock runs.
const zelk::core::Data& listBody() {
    // A function-local static is filled on the first call only. Later calls return the same
    // buffer, so the decoding and the bare parse read identical bytes and neither pays for
    // generating them.
    static const zelk::core::Data body = [] {
        const std::string json = zelk::testing::serverListJSON(kServers);
        return zelk::core::Data(json.begin(), json.end());
    }();
    return body;
}

std::vector<ServerDecodable> decodeList() {
    // As the API client decodes an answer body.
    return JSONCodable::decodeData<std::vector<ServerDecodable>>(listBody(), false);
}

// Seconds for each half. On the bare side `decode` holds the parse and `store` the insert; the
// same type also carries the running sums over the iterations.
struct Split {
    double decode = 0, store = 0;
};

/// One decode and store through the catalogue, each half timed.
Split decodeAndStore() {
    // Declared before the helper and the store, so it is destroyed after them. Each call makes its
    // own folder, so no iteration writes over the rows of an earlier one.
    const zelk::testsupport::TemporaryDirectory folder("zelk-bench-serverlist");
    zelk::core::setApplicationSupportDirectoryOverride(folder.path());
    zelk::platform::Bundle::setMain(zelk::platform::Bundle::make({.identifier = "com.zelkvpn.bench.serverlist"}));
    auto helper = std::make_shared<RealmHelper>(kCatalogueProtocols, kStoreKey);
    auto store = helper->realm();  // the file and its tables exist before the clock runs, as below

    Split split;
    auto start = Clock::now();
    // The list lives until the function returns, because both store calls read it. Freeing it
    // therefore falls in neither timed half.
    const auto list = decodeList();
    split.decode = secondsSince(start);
    start = Clock::now();
    helper->replaceLocations(list);
    helper->replaceServers(list);
    split.store = secondsSince(start);

    // Runs after the clock has been read. Without it, a store that dropped or merged rows would
    // show up as a fast one; the exception ends the benchmark with an error instead.
    if (store->objects(zelk::core::ServerItem::className).count() != kServers)
        throw std::runtime_error("not all stored");
    return split;
}

// ---------------------------------------------------------------- bare SQLCipher

/// The rows of the list, as the catalogue stores them, made before the clock runs.
struct Rows {
    struct Server {
        std::int64_t id, countryNumber, load;
        std::string name, domain, ipAddress, flag, country, cityName, version;
        double lat, lng;
        double creationDate;
        // Pairs of id and title. Their order here becomes the `position` column of the link table.
        std::vector<std::pair<std::int64_t, std::string>> categories;
        struct Technology {
            std::int64_t id;
            std::string identifier, name, status;
            // Stays empty when the list gives no key, which keeps that case distinct from an empty
            // string.
            std::optional<std::string> publicKey;
        };
        std::vector<Technology> technologies;
    };
    std::vector<Server> servers;
    // Id, name, lower-cased code, longitude, latitude. Longitude comes first here, while `cities`
    // below ends in latitude, longitude. All four are plain doubles, so a swap would compile
    // without complaint.
    std::vector<std::tuple<std::int64_t, std::string, std::string, double, double>> countries;
    std::vector<std::tuple<std::int64_t, std::string, std::string, std::string, std::string, double, double>> cities;
};

// Flattens the list in one pass, keeping its order. Countries and cities are collected the first
// time their name appears; a server row is made for each entry.
Rows rowsOf(const std::vector<ServerDecodable>& list) {
    Rows rows;
    std::map<std::string, bool> countryNames, cityNames;
    for (const auto& entry : list) {
        // Only the first location is used, and there has to be one: front() on an empty vector is
        // undefined.
        const auto& location = entry.locations.front();
        std::string code = location.country.code;
        // The lambda takes unsigned char because std::tolower is undefined for negative values
        // other than EOF, which a plain char can hold. "DE" becomes "de" for the country's code
        // and the server's flag, while the city row keeps the code as the list spells it.
        std::transform(code.begin(), code.end(), code.begin(), [](unsigned char c) { return std::tolower(c); });
        // operator[] adds a missing name with the value false, so the first server of a country
        // passes the test and later ones don't. The country row thus takes its coordinates from
        // the first server seen there.
        if (!countryNames[location.country.name]) {
            countryNames[location.country.name] = true;
            rows.countries.emplace_back(location.country.id, location.country.name, code, location.longitude,
                                        location.latitude);
        }
        const auto& city = location.country.city;
        if (!cityNames[city.name]) {
            cityNames[city.name] = true;
            rows.cities.emplace_back(city.id, city.name, city.dnsName, location.country.name, location.country.code,
                                     city.latitude, city.longitude);
        }
        // Aggregate initialisation follows the declaration order of Rows::Server. Seven strings
        // stand in a row there, so reordering the fields without reordering these values would
        // still compile and fill the wrong columns. A missing country number or load is stored as
        // 0.
        Rows::Server server{entry.id,
                            ServerFactory::countryNumber(entry.name).value_or(0),
                            entry.load.value_or(0),
                            entry.name,
                            entry.hostname,
                            entry.station,
                            code,
                            location.country.name,
                            city.name,
                            ServerFactory::version(entry),
                            location.latitude,
                            location.longitude,
                            std::chrono::duration<double>(entry.createdAt.time_since_epoch()).count(),
                            {},
                            {}};
        for (const auto& group : entry.categories) {
            // Groups of other types are left out, so a server may end up with no categories and
            // then adds no link rows.
            if (group.type.identifier == "legacy_group_category") server.categories.emplace_back(group.id, group.title);
        }
        for (const auto& technology : entry.technologies) {
            // Technologies in any other status are skipped, which is why the row below can carry
            // the literal "online".
            if (technology.status != ServerDecodable::Technology::Status::online) continue;
            server.technologies.push_back(
                {technology.id, technology.identifier, technology.name, "online", technology.publicKey});
        }
        rows.servers.push_back(std::move(server));
    }
    return rows;
}

sqlite3* openBare(const std::filesystem::path& path) {
    sqlite3* db = openKeyed(path, kStoreKey);
    // The indexes and UNIQUE constraints are kept up to date on each insert, so they are part of
    // the timed floor. Lists live in link tables of owner, position and value. The names with a
    // dot need their quotes, since SQLite would otherwise read the part before the dot as a
    // database name.
    const char* schema = R"(
        CREATE TABLE LocationItem (_id INTEGER PRIMARY KEY AUTOINCREMENT, lat REAL, long REAL);
        CREATE TABLE ServerCategory (_id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT, id INTEGER UNIQUE, Description TEXT);
        CREATE TABLE ServerTechnology (_id INTEGER PRIMARY KEY AUTOINCREMENT, id INTEGER, identifier TEXT, name TEXT,
                                       status TEXT, publicKey TEXT);
        CREATE TABLE ServerItem (_id INTEGER PRIMARY KEY AUTOINCREMENT, id INTEGER UNIQUE, name TEXT, domain TEXT,
                                 ipAddress TEXT, flag TEXT, countryNumber INTEGER, country TEXT, cityName TEXT,
                                 location INTEGER, load INTEGER, favourite INTEGER, creationDate REAL, version TEXT);
        CREATE INDEX ServerItem_name ON ServerItem (name);
        CREATE INDEX ServerItem_flag ON ServerItem (flag);
        CREATE INDEX ServerItem_location ON ServerItem (location);
        CREATE TABLE "ServerItem.categories" (owner INTEGER NOT NULL, position INTEGER NOT NULL, value INTEGER);
        CREATE INDEX "ServerItem.categories.owner" ON "ServerItem.categories" (owner, position);
        CREATE INDEX "ServerItem.categories.value" ON "ServerItem.categories" (value);
        CREATE TABLE "ServerItem.technologies" (owner INTEGER NOT NULL, position INTEGER NOT NULL, value INTEGER);
        CREATE INDEX "ServerItem.technologies.owner" ON "ServerItem.technologies" (owner, position);
        CREATE INDEX "ServerItem.technologies.value" ON "ServerItem.technologies" (value);
        CREATE TABLE CountryItem (_id INTEGER PRIMARY KEY AUTOINCREMENT, id INTEGER UNIQUE, name TEXT, code TEXT,
                                  longitude REAL, latitude REAL);
        CREATE INDEX CountryItem_code ON CountryItem (code);
        CREATE TABLE CityItem (_id INTEGER PRIMARY KEY AUTOINCREMENT, id INTEGER UNIQUE, name TEXT, dnsName TEXT,
                               countryName TEXT, countryCode TEXT, lat REAL, long REAL);
        CREATE INDEX CityItem_name ON CityItem (name);
    )";
    check(sqlite3_exec(db, schema, nullptr, nullptr, nullptr), db);
    return db;
}

// Preparing the statements falls inside the timed half, once per table. They are locals, so they
// are gone before the caller closes the database.
void insertAll(sqlite3* db, const Rows& rows) {
    Statement location(db, "INSERT INTO LocationItem (lat, long) VALUES (?, ?)");
    Statement category(db, "INSERT INTO ServerCategory (name, id, Description) VALUES (?, ?, '')");
    std::map<std::int64_t, std::int64_t> categoryRows;  // shared by id, as the store shares them
    Statement technology(
        db, "INSERT INTO ServerTechnology (id, identifier, name, status, publicKey) VALUES (?, ?, ?, ?, ?)");
    // Thirteen columns but twelve placeholders: `favourite` is the literal 0, so creationDate
    // binds at 11 and version at 12.
    Statement server(
        db,
        "INSERT INTO ServerItem (id, name, domain, ipAddress, flag, countryNumber, country, cityName, "
        "location, load, favourite, creationDate, version) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0, ?, ?)");
    Statement categoryEntry(db, "INSERT INTO \"ServerItem.categories\" (owner, position, value) VALUES (?, ?, ?)");
    Statement technologyEntry(db, "INSERT INTO \"ServerItem.technologies\" (owner, position, value) VALUES (?, ?, ?)");
    Statement country(db, "INSERT INTO CountryItem (id, name, code, longitude, latitude) VALUES (?, ?, ?, ?, ?)");
    Statement city(
        db,
        "INSERT INTO CityItem (id, name, dnsName, countryName, countryCode, lat, long) VALUES (?, ?, ?, ?, ?, ?, ?)");

    // One transaction around all the rows means one commit rather than one for each insert.
    // IMMEDIATE takes the write lock here instead of at the first insert.
    check(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), db);
    for (const auto& [id, name, code, longitude, latitude] : rows.countries) {
        country.bind(1, id).bind(2, name).bind(3, code).bind(4, longitude).bind(5, latitude).run();
    }
    for (const auto& [id, name, dnsName, countryName, countryCode, lat, lng] : rows.cities) {
        city.bind(1, id)
            .bind(2, name)
            .bind(3, dnsName)
            .bind(4, countryName)
            .bind(5, countryCode)
            .bind(6, lat)
            .bind(7, lng)
            .run();
    }
    for (const auto& row : rows.servers) {
        // The location goes in first because the server row stores the number run() returns for
        // it.
        const std::int64_t locationRow = location.bind(1, row.lat).bind(2, row.lng).run();
        const std::int64_t serverRow = server.bind(1, row.id)
                                           .bind(2, row.name)
                                           .bind(3, row.domain)
                                           .bind(4, row.ipAddress)
                                           .bind(5, row.flag)
                                           .bind(6, row.countryNumber)
                                           .bind(7, row.country)
                                           .bind(8, row.cityName)
                                           .bind(9, locationRow)
                                           .bind(10, row.load)
                                           .bind(11, row.creationDate)
                                           .bind(12, row.version)
                                           .run();
        // Positions count from 0 within each list and restart for the technologies: two categories
        // get 0 and 1, then the first technology gets 0 again.
        std::int64_t position = 0;
        for (const auto& [id, name] : row.categories) {
            auto known = categoryRows.find(id);
            // The first server with a given category id inserts the category and remembers its
            // row; later servers only link to that row. A second insert would break the UNIQUE
            // constraint on `id`.
            if (known == categoryRows.end())
                known = categoryRows.emplace(id, category.bind(1, name).bind(2, id).run()).first;
            const std::int64_t categoryRow = known->second;
            categoryEntry.bind(1, serverRow).bind(2, position++).bind(3, categoryRow).run();
        }
        position = 0;
        for (const auto& t : row.technologies) {
            // Unlike categories, technologies aren't shared: two servers with three each add six
            // rows here and six link rows.
            const std::int64_t technologyRow = technology.bind(1, t.id)
                                                   .bind(2, t.identifier)
                                                   .bind(3, t.name)
                                                   .bind(4, t.status)
                                                   .bind(5, t.publicKey)
                                                   .run();
            technologyEntry.bind(1, serverRow).bind(2, position++).bind(3, technologyRow).run();
        }
    }
    // The commit is still inside the timed half, so its writes count towards the floor.
    check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
}

/// One bare parse of the body and one bare insert of the rows, each timed.
Split bareParseAndInsert(const Rows& rows) {
    Split split;
    auto start = Clock::now();
    {
        const auto parsed = nlohmann::json::parse(listBody().begin(), listBody().end());
        // Uses the result so that the optimiser can't discard the parse.
        benchmark::DoNotOptimize(parsed.size());
    }  // the catalogue's decoding frees its parsed document too
    split.decode = secondsSince(start);

    const zelk::testsupport::TemporaryDirectory folder("zelk-bench-serverlist-bare");
    // Opening the file and creating the schema happen before the clock restarts, matching the
    // catalogue side, whose tables also exist beforehand.
    sqlite3* db = openBare(folder / "bare.db");
    start = Clock::now();
    try {
        insertAll(db, rows);
    } catch (...) {
        // Closes the handle before passing the error on to the benchmark loop; the open
        // transaction is rolled back with it.
        sqlite3_close(db);
        throw;
    }
    // Read before the close, so closing the database isn't counted.
    split.store = secondsSince(start);
    sqlite3_close(db);
    return split;
}

void BM_DecodeAndStoreVersusBare(benchmark::State& state) {
    // Made once, outside the loop, and reused by each iteration, so building the rows is never
    // timed.
    const Rows rows = rowsOf(decodeList());
    Split stack, bare;
    for (auto _ : state) {
        try {
            // In turns, so that both see the same machine load.
            const Split one = decodeAndStore();
            const Split floor = bareParseAndInsert(rows);
            // Sums grow only after both sides have finished, so a failure in either half leaves
            // them covering the same number of iterations.
            stack.decode += one.decode;
            stack.store += one.store;
            bare.decode += floor.decode;
            bare.store += floor.store;
            state.SetIterationTime(one.decode + one.store);
        } catch (const std::exception& error) {
            state.SkipWithError(error.what());
            break;
        }
    }
    // If the first iteration fails, the sums are still zero; returning here avoids dividing by
    // them.
    if (bare.decode <= 0 || bare.store <= 0) return;
    const auto perIteration = [](double seconds) {
        // The counter divides by the iteration count: 0.9 s summed over 3 iterations is passed as
        // 900 and reported as 300 ms.
        return benchmark::Counter(seconds * 1000, benchmark::Counter::kAvgIterations);
    };
    state.counters["decode_ms"] = perIteration(stack.decode);
    state.counters["parse_ms"] = perIteration(bare.decode);
    state.counters["store_ms"] = perIteration(stack.store);
    state.counters["insert_ms"] = perIteration(bare.store);
    state.counters["decode_ratio"] = stack.decode / bare.decode;
    state.counters["store_ratio"] = stack.store / bare.store;
    // A quotient of sums, not the mean of the two ratios. With 0.2 s against 0.1 s and 0.6 s
    // against 0.6 s, the halves give 2 and 1, but this gives 0.8 / 0.7, about 1.14.
    state.counters["ratio"] = (stack.decode + stack.store) / (bare.decode + bare.store);
    // Reported beside the ratio for comparison; nothing here fails when the ratio exceeds it.
    state.counters["goal"] = 2;
}

// Manual time makes the value given to SetIterationTime the reported one; otherwise the setup and
// the bare side would be counted too. The fixed count keeps the library from choosing its own.
BENCHMARK(BM_DecodeAndStoreVersusBare)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // Fills the static body before any benchmark starts; the returned reference isn't needed here.
    listBody();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
