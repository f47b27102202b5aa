// The encrypted store as the core uses it: opened anew for every call, and a
// server list of 6,000 records with their lists written in one transaction,
// against bare SQLCipher inserting the same rows with the same key into the
// same tables in one transaction, measured in turns within one run.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "BareSQLCipher.h"
#include "BenchSupport.h"
#include "ZelkAppCore/database/ApplicationSupport.h"
#include "ZelkAppCore/database/RealmHelper.h"
#include "platform/bundle/Bundle.h"
#include "platform/objectstore/ObjectStore.h"
#include "tests/support/TestSupport.h"

using namespace zelk::bench;
using namespace zelk::platform;
using zelk::core::RealmHelper;

namespace {

const ObjectSchemaRegistration benchTypes[] = {
    ObjectSchemaRegistration{{"BenchLocation", std::nullopt, {Property::real("lat"), Property::real("long")}}},
    ObjectSchemaRegistration{{"BenchCategory", "id", {Property::integer("id"), Property::string("name")}}},
    ObjectSchemaRegistration{{"BenchTechnology",
                              std::nullopt,
                              {Property::integer("id"), Property::string("identifier"), Property::string("name"),
                               Property::string("status"), Property::string("publicKey").makeOptional()}}},
    ObjectSchemaRegistration{
        {"BenchServer",
         "id",
         {Property::integer("id").makeIndexed(), Property::string("name").makeIndexed(), Property::string("domain"),
          Property::string("ipAddress"), Property::string("flag").makeIndexed(), Property::integer("countryNumber"),
          Property::string("country"), Property::string("cityName"), Property::link("location", "BenchLocation"),
          Property::integer("load"), Property::boolean("favourite"), Property::date("creationDate"),
          Property::string("version"), Property::list("categories", "BenchCategory"),
          Property::list("technologies", "BenchTechnology")}}},
};

constexpr int kServers = 6000;

/// The folder of the current RealmHelper's files.
std::optional<zelk::testsupport::TemporaryDirectory> storeFolder;

/// A RealmHelper whose files lie in a fresh folder of their own (the last one's goes).
std::shared_ptr<RealmHelper> freshHelper() {
    storeFolder.reset();
    storeFolder.emplace("zelk-bench-objectstore");
    zelk::core::setApplicationSupportDirectoryOverride(storeFolder->path());
    Bundle::setMain(Bundle::make({.identifier = "com.zelkvpn.bench.objectstore"}));
    return std::make_shared<RealmHelper>(std::vector<std::string>{"openvpn_udp"}, kStoreKey);
}

Object makeServer(int id) {
    static const char* categories[] = {
        "Standard VPN servers", "P2P",      "Double VPN", "Onion Over VPN", "Dedicated IP",
        "Obfuscated Servers",   "Anti DDoS"};
    static const char* technologies[] = {"openvpn_udp", "openvpn_tcp", "ikev2", "wireguard_udp"};
    Object server("BenchServer",
                  {{"id", std::int64_t{id}},
                   {"name", "Server #" + std::to_string(id)},
                   {"domain", "srv" + std::to_string(id) + ".example.net"},
                   {"ipAddress", "10." + std::to_string(id / 256 % 256) + "." + std::to_string(id % 256) + ".1"},
                   {"flag", std::string(id % 2 ? "de" : "us")},
                   {"countryNumber", std::int64_t{id}},
                   {"country", std::string(id % 2 ? "Germany" : "United States")},
                   {"cityName", std::string(id % 3 ? "Frankfurt" : "New York")},
                   {"load", std::int64_t{id % 100}},
                   {"creationDate", std::chrono::system_clock::now()},
                   {"version", std::string("2.1.0")}});
    server.setLink("location", Object("BenchLocation", {{"lat", 50.1}, {"long", 8.6}}));
    for (int c = 0; c < 2; ++c) {
        const int category = (id + c) % 7;
        server.list("categories")
            .append(Object("BenchCategory",
                           {{"id", std::int64_t{category + 1}}, {"name", std::string(categories[category])}}));
    }
    for (const char* identifier : technologies) {
        server.list("technologies")
            .append(Object("BenchTechnology", {{"identifier", std::string(identifier)},
                                               {"name", std::string(identifier)},
                                               {"status", std::string("online")}}));
    }
    return server;
}

std::vector<Object> makeServers() {
    std::vector<Object> servers;
    servers.reserve(kServers);
    for (int id = 1; id <= kServers; ++id) servers.push_back(makeServer(id));
    return servers;
}

void writeServers(const ObjectStore::Ptr& store, const std::vector<Object>& servers) {
    store->write([&] {
        for (const auto& server : servers) store->add(server, ObjectStore::UpdatePolicy::all);
    });
}

void writeServers(const ObjectStore::Ptr& store) { writeServers(store, makeServers()); }

/// Every DBHelper operation opens the store on its thread, reads, and releases it.
void BM_OpenStorePerCall(benchmark::State& state) {
    auto helper = freshHelper();
    helper->ensureAvailableRealm();
    if (state.range(0) > 0) writeServers(helper->realm());
    for (auto _ : state) {
        auto store = helper->realm();
        auto server = store->object("BenchServer", std::int64_t{42});
        benchmark::DoNotOptimize(server);
    }
    storeFolder.reset();
}
BENCHMARK(BM_OpenStorePerCall)->Arg(0)->Arg(kServers)->ArgName("servers")->Unit(benchmark::kMicrosecond);

void exec(sqlite3* db, const std::string& sql) {
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
        throw std::runtime_error(sql + ": " + sqlite3_errmsg(db));
}

std::string quotedName(const std::string& name) {
    std::string out = "\"";
    for (char c : name) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

/// The rows of a store file, table by table, with the statements that made
/// its tables and indexes: what the bare insert writes.
class StoreRows {
public:
    explicit StoreRows(const std::filesystem::path& store) {
        sqlite3* db = openKeyed(store, kStoreKey);
        sqlite3_stmt* schema = nullptr;
        sqlite3_prepare_v2(
            db,
            "SELECT type, name, sql FROM sqlite_master WHERE sql IS NOT NULL AND name NOT LIKE 'sqlite_%' "
            "ORDER BY type = 'index', rowid",
            -1, &schema, nullptr);
        while (sqlite3_step(schema) == SQLITE_ROW) {
            const std::string type = reinterpret_cast<const char*>(sqlite3_column_text(schema, 0));
            definitions_.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(schema, 2)));
            if (type == "table")
                tables_.push_back({reinterpret_cast<const char*>(sqlite3_column_text(schema, 1)), 0, {}});
        }
        sqlite3_finalize(schema);
        for (auto& table : tables_) {
            sqlite3_stmt* rows = nullptr;
            sqlite3_prepare_v2(db, ("SELECT * FROM " + quotedName(table.name)).c_str(), -1, &rows, nullptr);
            table.columns = sqlite3_column_count(rows);
            while (sqlite3_step(rows) == SQLITE_ROW) {
                for (int c = 0; c < table.columns; ++c)
                    table.values.push_back(sqlite3_value_dup(sqlite3_column_value(rows, c)));
            }
            sqlite3_finalize(rows);
        }
        sqlite3_close_v2(db);
    }
    ~StoreRows() {
        for (auto& table : tables_)
            for (sqlite3_value* value : table.values) sqlite3_value_free(value);
    }
    StoreRows(const StoreRows&) = delete;
    StoreRows& operator=(const StoreRows&) = delete;

    /// A new file with the store's tables and indexes and no rows.
    void createEmpty(const std::filesystem::path& path) const {
        std::filesystem::remove(path);
        sqlite3* db = openKeyed(path, kStoreKey);
        for (const auto& definition : definitions_) exec(db, definition);
        sqlite3_close_v2(db);
    }

    /// Seconds to insert every row into the file `createEmpty` made, one
    /// prepared statement a table, in one transaction.
    double insertInto(const std::filesystem::path& path) const {
        sqlite3* db = openKeyed(path, kStoreKey);
        const auto start = Clock::now();
        exec(db, "BEGIN");
        for (const auto& table : tables_) {
            std::string marks;
            for (int c = 0; c < table.columns; ++c) marks += c ? ", ?" : "?";
            sqlite3_stmt* insert = nullptr;
            sqlite3_prepare_v2(db, ("INSERT INTO " + quotedName(table.name) + " VALUES (" + marks + ")").c_str(), -1,
                               &insert, nullptr);
            for (std::size_t row = 0; row < table.values.size(); row += static_cast<std::size_t>(table.columns)) {
                for (int c = 0; c < table.columns; ++c)
                    sqlite3_bind_value(insert, c + 1, table.values[row + static_cast<std::size_t>(c)]);
                if (sqlite3_step(insert) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
                sqlite3_reset(insert);
            }
            sqlite3_finalize(insert);
        }
        exec(db, "COMMIT");
        const double seconds = secondsSince(start);
        sqlite3_close_v2(db);
        return seconds;
    }

    std::size_t rowCount() const {
        std::size_t count = 0;
        for (const auto& table : tables_)
            count += table.values.size() / static_cast<std::size_t>(std::max(table.columns, 1));
        return count;
    }

private:
    struct Table {
        std::string name;
        int columns = 0;
        std::vector<sqlite3_value*> values;  // row after row
    };
    std::vector<std::string> definitions_;
    std::vector<Table> tables_;
};

/// 6,000 servers, each with a location link, 2 shared categories and 4 technologies,
/// in one transaction: into an empty store (0) or over the same servers (1).
/// The reported time is the store's. Into an empty store, `floor_ms` is bare
/// SQLCipher inserting the rows the store holds afterwards into empty tables;
/// `store_ms` and `floor_ms` are medians and `ratio` is their quotient.
void BM_WriteServers(benchmark::State& state) {
    const bool replace = state.range(0) == 1;
    auto helper = freshHelper();
    helper->ensureAvailableRealm();
    if (replace) writeServers(helper->realm());
    const zelk::testsupport::TemporaryDirectory floorFolder("zelk-bench-objectstore-floor");
    const auto floorFile = floorFolder / "floor.sqlite";
    std::vector<double> stores, floors;
    std::size_t rows = 0;
    for (auto _ : state) {
        if (!replace) {
            helper = freshHelper();
            helper->ensureAvailableRealm();
        }
        auto store = helper->realm();
        // The records are made before the clock starts, as the floor's rows are.
        const auto servers = makeServers();
        const auto start = Clock::now();
        writeServers(store, servers);
        const double stack = secondsSince(start);
        store.reset();
        stores.push_back(stack);
        state.SetIterationTime(stack);
        if (replace) continue;  // the store holds the earlier rows as well

        const StoreRows written(helper->realmConfig.path);
        written.createEmpty(floorFile);
        floors.push_back(written.insertInto(floorFile));
        rows = written.rowCount();
    }
    storeFolder.reset();
    state.SetItemsProcessed(state.iterations() * kServers);
    if (floors.empty()) return;
    // Medians: a write that another process held up says nothing about either.
    state.counters["rows"] = static_cast<double>(rows);
    state.counters["store_ms"] = median(stores) * 1000;
    state.counters["floor_ms"] = median(floors) * 1000;
    state.counters["ratio"] = median(stores) / median(floors);
    state.counters["goal"] = 2;
}
BENCHMARK(BM_WriteServers)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("replace")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
