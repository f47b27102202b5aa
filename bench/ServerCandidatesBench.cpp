// The `quick` candidate search against the floor under it, in turns within one
// run: over a generated catalogue of 6,000 servers stored through the store,
// the search the connection handler runs for a quick connection over OpenVPN
// UDP (the standard category's id, then every server that offers the protocol,
// each as a `Server` with its location, categories and technologies), against
// bare SQLCipher reading the same rows from the same file with the same key,
// through one connection kept open. Both run on one serial queue, as the
// handler's search does. The reported time is the search's; `search_ms` and
// `query_ms` are medians and `ratio` is their quotient.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "BareSQLCipher.h"
#include "BenchSupport.h"
#include "StoredCatalogue.h"
#include "ZelkAppCore/api/CoreLogger.h"
#include "ZelkAppCore/connection/ServerCandidates.h"
#include "ZelkAppCore/database/ApplicationSupport.h"
#include "ZelkAppCore/database/DBHelper.h"
#include "ZelkAppCore/database/RealmHelper.h"
#include "platform/bundle/Bundle.h"
#include "platform/dispatch/DispatchQueue.h"
#include "tests/support/TestSupport.h"

using namespace zelk::bench;
using zelk::core::ConnectionTarget;
using zelk::core::DBHelper;
using zelk::core::ServerCandidates;
using zelk::xpc::VPNProtocol;

namespace {

constexpr std::size_t kServers = 6000;

const VPNProtocol kProtocol = VPNProtocol::ovpn(VPNProtocol::CommunicationProtocol::udp);

/// One candidate as bare SQLCipher reads it: the columns a `Server` is made of.
struct BareServer {
    std::int64_t id = 0, countryNumber = 0, load = 0;
    bool favourite = false;
    std::string name, domain, ipAddress, flag, country, cityName, version;
    std::int64_t creationDate = 0;
    double lat = 0, lng = 0;
    std::vector<std::pair<std::int64_t, std::string>> categories;
    struct Technology {
        std::int64_t id;
        std::string name, status, identifier;
        std::optional<std::string> publicKey;
    };
    std::vector<Technology> technologies;
};

/// The same search in plain SQL, over one open connection with its statements
/// prepared once.
class BareQuery {
public:
    explicit BareQuery(sqlite3* db)
        : technology_(kProtocol.rawValue()),
          obfuscated_(VPNProtocol::ovpn(kProtocol.communicationProtocol().obfuscated()).rawValue()),
          standard_(db, "SELECT id FROM ServerCategory WHERE name LIKE '%standard%'"),
          servers_(db,
                   "SELECT s._id, s.id, s.name, s.domain, s.ipAddress, s.flag, s.countryNumber, s.country, "
                   "s.cityName, s.load, s.favourite, s.creationDate, s.version, l.lat, l.long "
                   "FROM ServerItem s LEFT JOIN LocationItem l ON l._id = s.location "
                   "WHERE EXISTS (SELECT 1 FROM \"ServerItem.technologies\" e JOIN ServerTechnology t "
                   "ON t._id = e.value WHERE e.owner = s._id AND t.identifier IN (?1, ?2))"),
          categories_(db,
                      "SELECT e.owner, c.id, c.name FROM \"ServerItem.categories\" e "
                      "JOIN ServerCategory c ON c._id = e.value ORDER BY e.owner, e.position"),
          technologies_(db,
                        "SELECT e.owner, t.id, t.name, t.status, t.identifier, t.publicKey "
                        "FROM \"ServerItem.technologies\" e JOIN ServerTechnology t ON t._id = e.value "
                        "ORDER BY e.owner, e.position") {
        servers_.bind(1, technology_).bind(2, obfuscated_);
    }

    /// The standard category's id and the candidates; no id when no standard category is stored.
    std::pair<std::optional<std::int64_t>, std::vector<BareServer>> run() {
        std::optional<std::int64_t> standardId;
        if (standard_.next()) standardId = standard_.integer(0);
        standard_.reset();
        std::vector<BareServer> result;
        if (!standardId) return {standardId, std::move(result)};

        std::unordered_map<std::int64_t, std::size_t> byRow;
        while (servers_.next()) {
            byRow.emplace(servers_.integer(0), result.size());
            result.push_back(BareServer{.id = servers_.integer(1),
                                        .countryNumber = servers_.integer(6),
                                        .load = servers_.integer(9),
                                        .favourite = servers_.integer(10) != 0,
                                        .name = servers_.text(2),
                                        .domain = servers_.text(3),
                                        .ipAddress = servers_.text(4),
                                        .flag = servers_.text(5),
                                        .country = servers_.text(7),
                                        .cityName = servers_.text(8),
                                        .version = servers_.text(12),
                                        .creationDate = servers_.integer(11),
                                        .lat = servers_.real(13),
                                        .lng = servers_.real(14)});
        }
        servers_.reset();
        while (categories_.next()) {
            const auto found = byRow.find(categories_.integer(0));
            if (found == byRow.end()) continue;
            result[found->second].categories.emplace_back(categories_.integer(1), categories_.text(2));
        }
        categories_.reset();
        while (technologies_.next()) {
            const auto found = byRow.find(technologies_.integer(0));
            if (found == byRow.end()) continue;
            result[found->second].technologies.push_back({technologies_.integer(1), technologies_.text(2),
                                                          technologies_.text(3), technologies_.text(4),
                                                          technologies_.optionalText(5)});
        }
        technologies_.reset();
        return {standardId, std::move(result)};
    }

private:
    // The protocol's technology and its obfuscated counterpart, as the store's filter names them.
    const std::string technology_, obfuscated_;
    Statement standard_, servers_, categories_, technologies_;
};

void BM_QuickSearchVersusBare(benchmark::State& state) {
    const zelk::testsupport::TemporaryDirectory folder("zelk-bench-servercandidates");
    ::setenv("XDG_CACHE_HOME", (folder / "cache").c_str(), 1);
    zelk::core::setApplicationSupportDirectoryOverride(folder.path());
    zelk::platform::Bundle::setMain(zelk::platform::Bundle::make({.identifier = "com.zelkvpn.bench.servercandidates"}));
    // The handler searches on a serial queue of its own, never on the main thread.
    const auto queue = zelk::platform::DispatchQueue::serial("com.zelkvpn.bench.server_loading");
    std::vector<double> searches, queries;
    std::size_t candidates = 0;
    std::string error;
    {
        auto db = std::make_shared<DBHelper>(kCatalogueProtocols, kStoreKey);
        db->initiliazeRealm();
        storeGeneratedCatalogue(*db, kServers);
        const auto defaultCategoryName = [db](const std::string& code) {
            return ServerCandidates::defaultCategoryName(*db, code);
        };
        sqlite3* bareDb = openKeyed(db->realmHelper()->realmConfig.path, kStoreKey);
        {
            BareQuery bare(bareDb);
            queue->sync([&] {
                try {
                    // Once each before timing: both read a warm file.
                    ServerCandidates::search(ConnectionTarget::quick(), kProtocol, *db, defaultCategoryName);
                    bare.run();
                } catch (const std::exception& failure) {
                    error = failure.what();
                }
            });
            if (!error.empty()) state.SkipWithError(error.c_str());
            bool bareFirst = false;
            for (auto _ : state) {
                double search = 0, query = 0;
                queue->sync([&] {
                    try {
                        const auto [found, bareCount] = zelk::bench::inTurns(
                            bareFirst,
                            [&] {
                                const auto start = Clock::now();
                                auto result = ServerCandidates::search(ConnectionTarget::quick(), kProtocol, *db,
                                                                       defaultCategoryName);
                                search = secondsSince(start);
                                return result;
                            },
                            [&] {
                                const auto start = Clock::now();
                                const auto rows = bare.run();
                                query = secondsSince(start);
                                if (!rows.first) {
                                    throw std::runtime_error("the bare query found no standard category");
                                }
                                return rows.second.size();
                            });
                        if (found.kind != ServerCandidates::Kind::candidates || found.servers.size() != bareCount) {
                            throw std::runtime_error("the search found " + std::to_string(found.servers.size()) +
                                                     " candidates, the bare query " + std::to_string(bareCount));
                        }
                        candidates = bareCount;
                    } catch (const std::exception& failure) {
                        error = failure.what();
                    }
                });
                if (!error.empty()) {
                    state.SkipWithError(error.c_str());
                    break;
                }
                searches.push_back(search);
                queries.push_back(query);
                state.SetIterationTime(search);
            }
        }
        sqlite3_close_v2(bareDb);
    }
    zelk::core::coreLogger()->proxy()->flush();
    zelk::platform::Bundle::setMain(nullptr);
    if (!error.empty() || queries.empty()) return;
    state.counters["candidates"] = static_cast<double>(candidates);
    state.counters["search_ms"] = median(searches) * 1000;
    state.counters["query_ms"] = median(queries) * 1000;
    state.counters["ratio"] = median(searches) / median(queries);
}
BENCHMARK(BM_QuickSearchVersusBare)->Iterations(30)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
