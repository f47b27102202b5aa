// The application's start-up sequence against the floor under it, in turns
// within one run: the composition root over a store of 6,000 servers (its
// shared services made fresh each time) against opening that store alone.
// `ratio` is start-up / floor; `goal` is the most it may be.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDBusConnection>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "ApplicationStoreKey.h"
#include "BenchSupport.h"
#include "StoredCatalogue.h"
#include "ZelkAppCore/database/ApplicationSupport.h"
#include "ZelkAppCore/database/DBHelper.h"
#include "ZelkVPN/app/AppContainer.h"
#include "ZelkVPN/base/AppBundle.h"
#include "ZelkVPN/base/DefaultsKeys.h"
#include "ZelkVPN/base/RemoteConfigHelper.h"
#include "ZelkVPN/base/SystemInformation.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/keychain/FileKeychainBackend.h"
#include "platform/workspace/LogindWorkspace.h"
#include "tests/support/TestSupport.h"

using namespace zelk::bench;
using zelk::core::DBHelper;

namespace {

// The seeding check and the count after the loop both compare the store against this number, so a
// short catalogue ends the run with an error instead of timing a smaller store.
constexpr std::size_t kServers = 6000;

// Seeding, floor and final count all open the store with this one list, taken from the
// application's own protocols.
std::vector<std::string> supportedProtocols() {
    std::vector<std::string> protocols;
    for (const auto& protocol : zelk::app::supportedVPNProtocols()) protocols.push_back(protocol.rawValue());
    return protocols;
}

// One opening of the seeded store, in seconds. The clock is read before `db` is destroyed, so
// closing the store is not counted.
double floorOnce(const zelk::core::DatabaseKey& key) {
    const auto start = Clock::now();
    DBHelper db(supportedProtocols(), key);
    benchmark::DoNotOptimize(db.initiliazeRealm());
    return secondsSince(start);
}

void BM_StartupVersusOpeningTheStore(benchmark::State& state) {
    const zelk::testsupport::TemporaryDirectory folder("zelk-bench-startup");
    std::filesystem::create_directories(folder / "keychain");
    ::setenv("XDG_CACHE_HOME", (folder / "cache").c_str(), 1);
    // No service to reach: its requests fail at once and are never waited on.
    ::setenv("ZELK_API_DOMAIN", "ERROR:4", 1);
    zelk::core::setApplicationSupportDirectoryOverride(folder / "data");
    zelk::platform::Bundle::setMain(zelk::app::makeApplicationBundle());
    zelk::platform::UserDefaults::setStandard(
        std::make_shared<zelk::platform::UserDefaults>("com.zelkvpn.bench.startup", folder / "config"));
    // The same backend yields the store key here and goes to the shared services below, so both
    // sides work from one keychain.
    const auto backend = zelk::platform::FileKeychainBackend::make(
        {.storeFile = folder / "keychain" / "items.zkc", .keyFile = folder / "keychain" / "key"});
    const auto key = zelk::bench::applicationStoreKey(backend);
    {
        // The block ends this handle's life before any timing, so each timed opening uses a handle
        // of its own.
        DBHelper db(supportedProtocols(), key);
        db.initiliazeRealm();
        storeGeneratedCatalogue(db, kServers);
        if (db.servers(std::nullopt, {}, "").size() != kServers) {
            state.SkipWithError("the catalogue was not stored");
            return;
        }
    }
    // Started before with this version: the shipped list does not replace the stored one.
    if (const auto version = zelk::app::shortVersionString(*zelk::platform::Bundle::main())) {
        zelk::app::DefaultsKeys::userDefaults()->set(
            *version, zelk::app::DefaultsKeys::prebundledServersLatestUsedVersion().keyPath);
    }
    double startup = 0, floor = 0;
    for (auto _ : state) {
        // Made before the clock starts: a turn times the container's construction, not that of the
        // services it is given.
        zelk::app::SharedServices services({.keychainBackend = backend});
        const auto start = Clock::now();
        {
            // The named bus connection was never opened, so Qt hands back a disconnected one and
            // no system bus is needed.
            zelk::app::AppContainer container({.services = &services,
                                               .workspace = zelk::platform::LogindWorkspace::make(
                                                   QDBusConnection(QStringLiteral("zelkvpn-bench-no-bus")))});
            // Read inside the block, so tearing the container down stays out of the time.
            const double one = secondsSince(start);
            startup += one;
            state.SetIterationTime(one);
        }
        floor += floorOnce(key);
        // Work still queued is run after both measurements, while `services` is alive.
        zelk::platform::RunLoop::drain();
    }
    const bool kept = DBHelper(supportedProtocols(), key).servers(std::nullopt, {}, "").size() == kServers;
    // The process-wide settings and bundle are cleared while `folder`, declared first and so
    // destroyed last, still exists.
    zelk::platform::UserDefaults::setStandard(nullptr);
    zelk::platform::Bundle::setMain(nullptr);
    if (!kept) {
        state.SkipWithError("the start-up replaced the stored catalogue");
        return;
    }
    if (floor <= 0) return;
    // kAvgIterations divides the sum by the iterations: 1.5 s over 30 turns reports 50 ms.
    state.counters["startup_ms"] = benchmark::Counter(startup * 1000, benchmark::Counter::kAvgIterations);
    state.counters["floor_ms"] = benchmark::Counter(floor * 1000, benchmark::Counter::kAvgIterations);
    // Both sums cover the same turns, so their quotient equals the ratio of the means.
    state.counters["ratio"] = startup / floor;
    state.counters["goal"] = 10;
}

// With manual time the reported figure is the container's alone; the floor shows only in the
// counters.
BENCHMARK(BM_StartupVersusOpeningTheStore)->Iterations(30)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    ::setenv("ZELK_RESOURCE_DIR", ZELK_BENCH_APP_RESOURCES, 1);
    // Qt picks its platform plugin while constructing this, so the environment has to be set
    // before it.
    QApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
