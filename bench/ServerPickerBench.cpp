// The local server pick against the floor under it, in turns within one run: a
// pick among 6,000 stored servers (scores of distance, creation date, load and
// country, then a random one of the ten best) against 6,000 distances from the
// same place and one sort of 6,000 doubles. The reported time is the pick's;
// `ratio` is pick / floor, at most `goal`; `user_read_ms` is one read of the stored
// user, which the picker keeps between picks until a commit changes the stored users.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "StoredCatalogue.h"
#include "ZelkAppCore/api/CoreLogger.h"
#include "ZelkAppCore/database/ApplicationSupport.h"
#include "ZelkAppCore/database/DBHelper.h"
#include "ZelkAppCore/servers/ServerPicker.h"
#include "platform/bundle/Bundle.h"
#include "platform/position/Position.h"
#include "tests/support/TestSupport.h"

using namespace zelk::bench;
using zelk::core::DBHelper;
using zelk::core::Server;
using zelk::core::ServerPicker;

namespace {

constexpr std::size_t kServers = 6000;

/// 6,000 servers stored and read back as the connection layer reads its candidates.
std::vector<Server> storedServers(DBHelper& db) {
    storeGeneratedCatalogue(db, kServers);
    return db.servers(std::nullopt, {}, "");
}

/// 6,000 distances from the place the pick measures from, then one sort of them.
double floorOnce(const std::vector<Server>& servers) {
    const auto start = Clock::now();
    const zelk::platform::Position user{ServerPicker::defaultLatitude, ServerPicker::defaultLongitude};
    std::vector<double> distances;
    distances.reserve(servers.size());
    for (const auto& server : servers) {
        distances.push_back(user.distance({server.location.lat, server.location.lng}));
    }
    std::sort(distances.begin(), distances.end());
    benchmark::DoNotOptimize(distances.data());
    return secondsSince(start);
}

void BM_LocalPickVersusFloor(benchmark::State& state) {
    const zelk::testsupport::TemporaryDirectory folder("zelk-bench-serverpicker");
    ::setenv("XDG_CACHE_HOME", (folder / "cache").c_str(), 1);
    zelk::core::setApplicationSupportDirectoryOverride(folder.path());
    zelk::platform::Bundle::setMain(zelk::platform::Bundle::make({.identifier = "com.zelkvpn.bench.serverpicker"}));
    double pick = 0, floor = 0, userRead = 0;
    {
        auto db = std::make_shared<DBHelper>(kCatalogueProtocols, kStoreKey);
        db->initiliazeRealm();
        const auto servers = storedServers(*db);
        if (servers.size() != kServers) {
            state.SkipWithError(("stored " + std::to_string(servers.size()) + " servers").c_str());
            return;
        }
        auto picker = ServerPicker::make(3.0, {0.7, 0.5, 0.3, 7.0, -0.15, 7.0, 0.5, 1.0}, db, nullptr, nullptr);
        for (auto _ : state) {
            // In turns, so that both see the same machine load.
            const auto start = Clock::now();
            benchmark::DoNotOptimize(picker->pickServer(servers));
            const double one = secondsSince(start);
            pick += one;
            floor += floorOnce(servers);
            const auto read = Clock::now();
            benchmark::DoNotOptimize(db->getUser());
            userRead += secondsSince(read);
            state.SetIterationTime(one);
        }
    }
    zelk::core::coreLogger()->proxy()->flush();
    zelk::platform::Bundle::setMain(nullptr);
    if (floor <= 0) return;
    state.counters["pick_ms"] = benchmark::Counter(pick * 1000, benchmark::Counter::kAvgIterations);
    state.counters["floor_ms"] = benchmark::Counter(floor * 1000, benchmark::Counter::kAvgIterations);
    state.counters["ratio"] = pick / floor;
    state.counters["goal"] = 2;
    state.counters["user_read_ms"] = benchmark::Counter(userRead * 1000, benchmark::Counter::kAvgIterations);
}

BENCHMARK(BM_LocalPickVersusFloor)->Iterations(200)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
