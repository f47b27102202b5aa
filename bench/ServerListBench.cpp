// The server catalogue's write path against the floor under it: a generated list of
// 6,000 servers decoded and stored as the server-list update stores it (locations,
// then servers), and the same rows put into SQLCipher directly, in one transaction,
// with the same key. The run ends with the ratio of the two (real time).

#include <benchmark/benchmark.h>
#include <openssl/sha.h>
#define SQLITE_HAS_CODEC 1
#include <sqlcipher/sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "ZelkAppCore/database/ApplicationSupport.h"
#include "ZelkAppCore/database/RealmHelper.h"
#include "ZelkAppCore/servers/ServerDecodable.h"
#include "ZelkAppCore/servers/ServerFactory.h"
#include "platform/bundle/Bundle.h"
#include "tests/fixtures/ServerListGenerator.h"

using zelk::core::JSONCodable;
using zelk::core::RealmHelper;
using zelk::core::ServerDecodable;
using zelk::core::ServerFactory;

namespace {

const std::string kKey = "5b1f0c9e8d7a6b5c4d3e2f1a0b9c8d7e6f5a4b3c2d1e0f9a8b7c6d5e4f3a2b1c";
constexpr std::size_t kServers = 6000;

const std::string& listJSON() {
    static const std::string json = zelk::testing::serverListJSON(kServers);
    return json;
}

std::vector<ServerDecodable> decodeList() {
    // As the API client decodes an answer body.
    return JSONCodable::decodeData<std::vector<ServerDecodable>>(zelk::core::Data(listJSON().begin(), listJSON().end()),
                                                                 false);
}

std::filesystem::path benchRoot() {
    return std::filesystem::temp_directory_path() / ("zelk-bench-serverlist-" + std::to_string(::getpid()));
}

void freshFolder() {
    std::filesystem::remove_all(benchRoot());
    std::filesystem::create_directories(benchRoot());
}

void BM_DecodeAndStore(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        freshFolder();
        zelk::core::setApplicationSupportDirectoryOverride(benchRoot());
        zelk::platform::Bundle::setMain(zelk::platform::Bundle::make({.identifier = "com.zelkvpn.bench.serverlist"}));
        auto helper = std::make_shared<RealmHelper>(
            std::vector<std::string>{"openvpn_udp", "openvpn_tcp", "ikev2", "wireguard_udp"}, kKey);
        auto store = helper->realm();  // the file and its tables exist before the clock runs, as below
        state.ResumeTiming();

        const auto list = decodeList();
        helper->replaceLocations(list);
        helper->replaceServers(list);

        state.PauseTiming();
        if (store->objects(zelk::core::ServerItem::className).count() != kServers)
            state.SkipWithError("not all stored");
        store.reset();
        helper.reset();
        state.ResumeTiming();
    }
    std::filesystem::remove_all(benchRoot());
}

// ---------------------------------------------------------------- bare SQLCipher

/// The rows of the list, as the catalogue stores them, made before the clock runs.
struct Rows {
    struct Server {
        std::int64_t id, countryNumber, load;
        std::string name, domain, ipAddress, flag, country, cityName, version;
        double lat, lng;
        double creationDate;
        std::vector<std::pair<std::int64_t, std::string>> categories;
        struct Technology {
            std::int64_t id;
            std::string identifier, name, status;
            std::optional<std::string> publicKey;
        };
        std::vector<Technology> technologies;
    };
    std::vector<Server> servers;
    std::vector<std::tuple<std::int64_t, std::string, std::string, double, double>> countries;
    std::vector<std::tuple<std::int64_t, std::string, std::string, std::string, std::string, double, double>> cities;
};

Rows rowsOf(const std::vector<ServerDecodable>& list) {
    Rows rows;
    std::map<std::string, bool> countryNames, cityNames;
    for (const auto& entry : list) {
        const auto& location = entry.locations.front();
        std::string code = location.country.code;
        std::transform(code.begin(), code.end(), code.begin(), [](unsigned char c) { return std::tolower(c); });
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
            if (group.type.identifier == "legacy_group_category") server.categories.emplace_back(group.id, group.title);
        }
        for (const auto& technology : entry.technologies) {
            if (technology.status != ServerDecodable::Technology::Status::online) continue;
            server.technologies.push_back(
                {technology.id, technology.identifier, technology.name, "online", technology.publicKey});
        }
        rows.servers.push_back(std::move(server));
    }
    return rows;
}

void check(int rc, sqlite3* db) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) throw std::runtime_error(sqlite3_errmsg(db));
}

sqlite3* openBare(const std::filesystem::path& path) {
    sqlite3* db = nullptr;
    check(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr),
          db);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(kKey.data()), kKey.size(), digest);
    std::string rawKey = "x'";
    char hex[3];
    for (unsigned char byte : digest) {
        std::snprintf(hex, sizeof hex, "%02x", byte);
        rawKey += hex;
    }
    rawKey += "'";
    check(sqlite3_key_v2(db, "main", rawKey.data(), static_cast<int>(rawKey.size())), db);
    const char* schema = R"(
        PRAGMA journal_mode=WAL;
        CREATE TABLE LocationItem (_id INTEGER PRIMARY KEY AUTOINCREMENT, lat REAL, long REAL);
        CREATE TABLE ServerCategory (_id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT, id INTEGER UNIQUE, Description TEXT);
        CREATE TABLE ServerTechnology (_id INTEGER PRIMARY KEY AUTOINCREMENT, id INTEGER, identifier TEXT, name TEXT,
                                       status TEXT, publicKey TEXT);
        CREATE TABLE ServerItem (_id INTEGER PRIMARY KEY AUTOINCREMENT, id INTEGER UNIQUE, name TEXT, domain TEXT,
                                 ipAddress TEXT, flag TEXT, countryNumber INTEGER, country TEXT, cityName TEXT,
                                 location INTEGER, load INTEGER, favourite INTEGER, creationDate REAL, version TEXT);
        CREATE INDEX ServerItem_name ON ServerItem (name);
        CREATE INDEX ServerItem_flag ON ServerItem (flag);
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

struct Statement {
    Statement(sqlite3* database, const char* sql) : db(database) {
        check(sqlite3_prepare_v2(db, sql, -1, &s, nullptr), db);
    }
    ~Statement() { sqlite3_finalize(s); }
    Statement& bind(int i, std::int64_t v) {
        sqlite3_bind_int64(s, i, v);
        return *this;
    }
    Statement& bind(int i, double v) {
        sqlite3_bind_double(s, i, v);
        return *this;
    }
    Statement& bind(int i, const std::string& v) {
        sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
        return *this;
    }
    Statement& bind(int i, const std::optional<std::string>& v) {
        if (v) return bind(i, *v);
        sqlite3_bind_null(s, i);
        return *this;
    }
    std::int64_t run() {
        check(sqlite3_step(s), db);
        sqlite3_reset(s);
        return sqlite3_last_insert_rowid(db);
    }
    sqlite3* db;
    sqlite3_stmt* s = nullptr;
};

void insertAll(sqlite3* db, const Rows& rows) {
    Statement location(db, "INSERT INTO LocationItem (lat, long) VALUES (?, ?)");
    Statement category(db, "INSERT INTO ServerCategory (name, id, Description) VALUES (?, ?, '')");
    std::map<std::int64_t, std::int64_t> categoryRows;  // shared by id, as the store shares them
    Statement technology(
        db, "INSERT INTO ServerTechnology (id, identifier, name, status, publicKey) VALUES (?, ?, ?, ?, ?)");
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
        std::int64_t position = 0;
        for (const auto& [id, name] : row.categories) {
            auto known = categoryRows.find(id);
            if (known == categoryRows.end())
                known = categoryRows.emplace(id, category.bind(1, name).bind(2, id).run()).first;
            const std::int64_t categoryRow = known->second;
            categoryEntry.bind(1, serverRow).bind(2, position++).bind(3, categoryRow).run();
        }
        position = 0;
        for (const auto& t : row.technologies) {
            const std::int64_t technologyRow = technology.bind(1, t.id)
                                                   .bind(2, t.identifier)
                                                   .bind(3, t.name)
                                                   .bind(4, t.status)
                                                   .bind(5, t.publicKey)
                                                   .run();
            technologyEntry.bind(1, serverRow).bind(2, position++).bind(3, technologyRow).run();
        }
    }
    check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
}

void BM_BareSQLCipherInsert(benchmark::State& state) {
    const Rows rows = rowsOf(decodeList());
    for (auto _ : state) {
        state.PauseTiming();
        freshFolder();
        sqlite3* db = openBare(benchRoot() / "bare.db");
        state.ResumeTiming();

        insertAll(db, rows);

        state.PauseTiming();
        sqlite3_close(db);
        state.ResumeTiming();
    }
    std::filesystem::remove_all(benchRoot());
}

/// The decoding share of BM_DecodeAndStore.
void BM_Decode(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(decodeList());
}

BENCHMARK(BM_Decode)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DecodeAndStore)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BareSQLCipherInsert)->Unit(benchmark::kMillisecond)->Iterations(3);

/// The console report, keeping each run's real time per iteration for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) times[run.benchmark_name()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto catalogue = reporter.times.find("BM_DecodeAndStore/iterations:3");
    const auto bare = reporter.times.find("BM_BareSQLCipherInsert/iterations:3");
    if (catalogue != reporter.times.end() && bare != reporter.times.end() && bare->second > 0) {
        std::printf("decode and store / bare SQLCipher insert of %zu servers: %.2f (goal <= 2)\n", kServers,
                    catalogue->second / bare->second);
    }
    benchmark::Shutdown();
    return 0;
}
