// Time from asking for a connection to hearing it connected, through the
// connection core (a `server` target given to the state manager's connection
// handler: candidate search, picker, configuration, the OpenVPN back end, the
// report back on the main queue to a listener) against the back end's own
// `connect` with the VPNConfig the core builds for that server (until the back
// end reports connected), in turns within one run, against the same local
// OpenVPN server through the same helper daemon. Each time runs until the
// moment the listener or the back-end observer is told. `core_ms` and
// `backend_ms` are the medians of each and `ratio` is their quotient. Also
// where the difference goes: `core_connecting_ms` is the core's time to
// `connecting` (search and pick, before the configuration and the back end),
// `core_report_ms` the time from the back end's `connected` report to the
// listener hearing it (the state manager on the main queue, the listeners
// before it).
//
// While the back end connects on its own, the state manager does not observe
// it, so the core keeps no history or state of those connections.
//
// Needs root (network namespaces, tunnel devices) and openvpn; without them
// it says why and reports nothing. Every wait is bounded, and a Ctrl-C ends
// the run through the same cleanup as a failure.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "BenchSupport.h"
#include "ConnectBenchSupport.h"
#include "ZelkAppCore/api/CoreLogger.h"
#include "ZelkAppCore/api/ReachabilityNotifying.h"
#include "ZelkVPN/analytics/ConnectionEventTracker.h"
#include "ZelkVPN/analytics/QuorvexHelper.h"
#include "ZelkVPN/base/DefaultsKeys.h"
#include "ZelkVPNManager/ZelkVPNManager.h"
#include "platform/bundle/Bundle.h"
#include "platform/dispatch/DispatchQueue.h"
#include "tests/fixtures/CoreConnectFixture.h"
#include "tests/fixtures/EndSignals.h"
#include "tests/fixtures/NetnsOpenVpnServer.h"
#include "tests/fixtures/StateRecording.h"
#include "tests/fixtures/TunnelChecks.h"
#include "tests/service/FakeService.h"
#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace zelk;
using testsupport::readFile;
using zelk::bench::Clock;
using zelk::bench::median;
using zelk::testing::CoreConnectFixture;
using AppState = CoreConnectFixture::AppState;
using ConnectionState = vpnmanager::VPN::State::ConnectionState;

/// The core fails a connection that is not up within 30 s itself.
constexpr auto kConnectTimeout = 45s;
constexpr auto kStepTimeout = 30s;

std::atomic<bool> interrupted{false};

/// A network that is always there, for the hit sender's performer.
class AlwaysReachable final : public core::ReachabilityNotifying {
public:
    core::ConnectionType connectionType() const override { return core::ConnectionType::ethernet; }
    void setWhenReachable(NetworkCallback) override {}
    void setWhenUnreachable(NetworkCallback) override {}
    void startNotifier() override {}
    void stopNotifier() override {}
};

struct Interrupted : std::runtime_error {
    Interrupted() : std::runtime_error("interrupted") {}
};

/// Runs the main queue (where the core works and tells its states) until
/// `done`, bounded; a Ctrl-C ends the wait with Interrupted.
bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const bool held = platform::RunLoop::runUntil([&] { return interrupted.load() || done(); }, timeout);
    if (interrupted.load()) throw Interrupted();
    return held;
}

/// The core against the namespace server with a listener and a back-end
/// observer that note when they hear `connected`, set up once for the whole run.
class CoreConnectSetup {
public:
    CoreConnectSetup() {
        try {
            setUp();
        } catch (...) {
            cleanup();
            throw;
        }
    }

    ~CoreConnectSetup() { cleanup(); }

    CoreConnectSetup(const CoreConnectSetup&) = delete;
    CoreConnectSetup& operator=(const CoreConnectSetup&) = delete;

    struct CoreTimes {
        /// To hearing `connecting`: the candidate search and the pick, before the configuration and the back end.
        double connecting;
        /// From the back end's `connected` report to the listener hearing it.
        double report;
        double connected;
    };

    /// Seconds from `connectAsync` to the listener hearing `connecting` and `connected`, and from the back
    /// end's report of `connected` to the listener hearing it.
    CoreTimes connectThroughCore() {
        const auto from = core_->recorder()->heard().size();
        {
            std::lock_guard lock(mutex_);
            backendConnectedAt_.reset();
        }
        coreConnectingAt_.reset();
        coreConnectedAt_.reset();
        coreConnectRequested_ = true;
        const auto start = Clock::now();
        core_->connect(*target_);
        const auto heardError = [&] {
            const auto heard = core_->recorder()->heard();
            for (std::size_t i = from; i < heard.size(); ++i) {
                if (heard[i].state.stateCase() == AppState::Case::error) return true;
            }
            return false;
        };
        runUntil([&] { return coreConnectedAt_ || heardError(); }, kConnectTimeout);
        if (!coreConnectedAt_ || !coreConnectingAt_) {
            throw std::runtime_error("the core did not connect; states: " + heardStates(from));
        }
        std::lock_guard lock(mutex_);
        if (!backendConnectedAt_) throw std::runtime_error("the core connected, but the back end reported nothing");
        return {std::chrono::duration<double>(*coreConnectingAt_ - start).count(),
                std::chrono::duration<double>(*coreConnectedAt_ - *backendConnectedAt_).count(),
                std::chrono::duration<double>(*coreConnectedAt_ - start).count()};
    }

    /// `connectThroughCore` with the application's connection tracker following the
    /// core and the back end, told of the request as the connect helper tells it.
    CoreTimes connectWithAnalytics() {
        tracker_ = app::ConnectionEventTracker::make({hitSender_}, core_->backend(), nullptr, core_->db());
        core_->manager()->registerAppStateDelegate(tracker_);
        const app::ConnectingIntentEvent intent{CoreConnectFixture::userConnection(*target_),
                                                std::nullopt,
                                                app::ConnectSource::sidebarServer,
                                                app::ConnectionInitiation::manual,
                                                std::chrono::system_clock::now(),
                                                false};
        tracker_->setConnectionIntentEvent(intent);
        tracker_->track(intent);
        return connectThroughCore();
    }

    /// `disconnectThroughCore` after the disconnect intent; the tracker then goes.
    void disconnectWithAnalytics() {
        tracker_->trackDisconnectIntent(core_->handler()->connectionStartDate());
        disconnectThroughCore();
        tracker_.reset();
        platform::RunLoop::drain();
    }

    /// Hits posted to the analytics endpoint so far.
    static std::size_t hitsPosted() { return tests::FakeService::shared().requests("/appevent").size(); }

    void disconnectThroughCore() {
        const auto from = core_->recorder()->heard().size();
        const auto done = std::make_shared<std::atomic<bool>>(false);
        core_->disconnect([done] { *done = true; });
        const bool heard = runUntil(
            [&] {
                return done->load() && heardSince(from, AppState::Case::disconnected) &&
                       core_->manager()->appState() == AppState(AppState::Case::disconnected);
            },
            kStepTimeout);
        if (!heard) throw std::runtime_error("the core did not disconnect; states: " + heardStates(from));
        coreConnectRequested_ = false;
        waitForTunnelDown();
    }

    /// Seconds from the back end's `connect` to its `connected` report.
    double connectThroughBackend() {
        // The state manager is not told of these connections.
        core_->backend()->stateNotifier()->deregister(core_->manager());
        managerObserving_ = false;
        {
            std::lock_guard lock(mutex_);
            backendConnectedAt_.reset();
            backendError_.reset();
        }
        backendConnectRequested_ = true;
        const auto start = Clock::now();
        core_->backend()->connect(*config_, [this](const vpnmanager::VPNError& error) {
            std::lock_guard lock(mutex_);
            backendError_ = error.localizedDescription;
        });
        runUntil(
            [&] {
                std::lock_guard lock(mutex_);
                return backendConnectedAt_ || backendError_;
            },
            kConnectTimeout);
        std::lock_guard lock(mutex_);
        if (!backendConnectedAt_) {
            throw std::runtime_error("the back end did not connect" + (backendError_ ? ": " + *backendError_ : "") +
                                     "\n" + core_->installer()->daemonLog());
        }
        return std::chrono::duration<double>(*backendConnectedAt_ - start).count();
    }

    void disconnectThroughBackend() {
        const auto from = backendStates_->count();
        const auto done = std::make_shared<std::atomic<bool>>(false);
        core_->backend()->disconnect({}, [done] { *done = true; });
        if (!runUntil([&] { return done->load() && backendStates_->seen(ConnectionState::disconnected, from); },
                      kStepTimeout)) {
            throw std::runtime_error("the back end did not disconnect");
        }
        backendConnectRequested_ = false;
        waitForTunnelDown();
        core_->backend()->stateNotifier()->register_(core_->manager());
        managerObserving_ = true;
        // The state manager hears the present state on registering.
        platform::RunLoop::drain();
    }

private:
    void setUp() {
        work_ = bench::makeConnectEnvironment("zelk-bench-core-connect");
        const fs::path work = work_->path();
        CoreConnectFixture::pinFakeService(work / "resources");

        server_ = testing::NetnsOpenVpnServer::start();
        core_ = std::make_unique<CoreConnectFixture>(CoreConnectFixture::Options{
            .server = server_.get(),
            .root = work / "core",
            .helperPath = ZELK_BENCH_HELPER,
            .dnsToolPath = ZELK_BENCH_DNSTOOL,
            .signedOpenVpnPath = ZELK_BENCH_SIGNED_OVPN,
            .helperTimeout = kStepTimeout,
            .pickerStrategyChanged =
                [this](core::ServerPickerStrategy strategy) {
                    if (tracker_) tracker_->pickerStrategyChanged()(strategy);
                },
        });
        target_ = core_->serverTarget();
        // The application's connection tracker behind a consenting hit sender that posts to the fake service.
        auto& service = tests::FakeService::shared();
        service.addRoute({.method = "POST", .path = "/appevent", .body = std::string("ok")});
        platform::UserDefaults::standard()->set(true, app::DefaultsKeys::helpUsImprove().keyPath);
        hitSender_ = std::make_shared<app::QuorvexHelper>(
            "BENCH-CID", core::QuorvexURLSessionPerformer::make(std::make_shared<AlwaysReachable>(),
                                                                {.endpoint = service.url("/appevent")}));

        // The listener is told on the main queue, the back-end observer on the daemon's connection thread.
        core_->recorder()->onChange = [this](const AppState& state, const std::optional<core::Server>&) {
            if (state.stateCase() == AppState::Case::connecting && !coreConnectingAt_) coreConnectingAt_ = Clock::now();
            if (state.stateCase() == AppState::Case::connected && !coreConnectedAt_) coreConnectedAt_ = Clock::now();
        };
        backendStates_ = std::make_shared<testing::RecordingObserver>();
        backendStates_->onChange = [this](const vpnmanager::VPN::State& state) {
            if (state.connectionState() != ConnectionState::connected) return;
            std::lock_guard lock(mutex_);
            if (!backendConnectedAt_) backendConnectedAt_ = Clock::now();
        };
        core_->backend()->stateNotifier()->register_(backendStates_);
        if (!runUntil([&] { return !core_->recorder()->heard().empty(); }, kStepTimeout)) {
            throw std::runtime_error("the state manager reported no state");
        }

        // Not measured: the first connect starts the daemon and downloads the
        // template. The back end then gets the configuration the core builds
        // for the same server now, with what the core's connects hold.
        connectThroughCore();
        disconnectThroughCore();
        config_ = buildConfig();
        connectThroughBackend();
        disconnectThroughBackend();
    }

    /// Takes down whatever is up: a connection, the daemon, the store, the namespaces.
    void cleanup() {
        if (core_) {
            core_->recorder()->onChange = nullptr;
            tracker_.reset();
            if (backendStates_) {
                backendStates_->onChange = nullptr;
                core_->backend()->stateNotifier()->deregister(backendStates_);
            }
            if (coreConnectRequested_ || backendConnectRequested_) {
                // Taken back so that nothing reconnects; the daemon stops below either way.
                const auto done = std::make_shared<std::atomic<bool>>(false);
                if (coreConnectRequested_) {
                    core_->disconnect([done] { *done = true; });
                } else {
                    core_->backend()->disconnect({}, [done] { *done = true; });
                }
                platform::RunLoop::runUntil([&] { return done->load(); }, 10s);
            }
            if (!managerObserving_) core_->backend()->stateNotifier()->register_(core_->manager());
            // Stops the daemon (and with it OpenVPN) and closes the store.
            core_.reset();
        }
        // Stops the servers, kills what is left in the namespaces and deletes them.
        server_.reset();
        bench::noteConnectBenchFinished();
        core::coreLogger()->info("Benchmark finished", {.async = false});
    }

    /// The configuration the core builds for its server target, as its handler does.
    xpc::VPNConfig buildConfig() {
        const auto server = core_->db()->findServer(CoreConnectFixture::serverID);
        if (!server) throw std::runtime_error("the catalogue has no server");
        std::optional<core::VPNConfigProvider::Result> result;
        core_->configProvider()->createConfig(core_->db()->getUser(), *server,
                                              CoreConnectFixture::userConnection(*target_),
                                              [&result](core::VPNConfigProvider::Result made) { result = made; });
        if (!runUntil([&] { return result.has_value(); }, kStepTimeout)) {
            throw std::runtime_error("the core built no configuration");
        }
        if (const auto* error = std::get_if<core::VPNConfigProvider::CreationError>(&*result)) {
            throw std::runtime_error(std::string("the core could not build the configuration: ") + error->what());
        }
        return std::get<xpc::VPNConfig>(*result);
    }

    /// No tunnel, no OpenVPN and the DNS restored: every connect starts from the same place.
    void waitForTunnelDown() {
        const std::string ns = server_->clientNamespace();
        const auto resolvConf = core_->installer()->resolvConfPath();
        if (!runUntil(
                [&] {
                    return testing::tunnelAddress(ns).empty() && testing::openVpnPids(ns).empty() &&
                           readFile(resolvConf) == testing::DirectHelperInstaller::initialResolvConf;
                },
                kStepTimeout)) {
            throw std::runtime_error("after the disconnect a tunnel or OpenVPN is left, or the DNS is not restored");
        }
    }

    bool heardSince(std::size_t from, AppState::Case stateCase) const {
        const auto heard = core_->recorder()->heard();
        for (std::size_t i = from; i < heard.size(); ++i) {
            if (heard[i].state.stateCase() == stateCase) return true;
        }
        return false;
    }

    std::string heardStates(std::size_t from) const {
        const auto descriptions = core_->recorder()->descriptions();
        std::string text;
        for (std::size_t i = from; i < descriptions.size(); ++i) text += (text.empty() ? "" : ", ") + descriptions[i];
        return text.empty() ? "none" : text;
    }

    std::unique_ptr<testing::TemporaryDirectory> work_;
    std::unique_ptr<testing::NetnsOpenVpnServer> server_;
    std::unique_ptr<CoreConnectFixture> core_;
    std::optional<core::ConnectionTarget> target_;
    std::optional<xpc::VPNConfig> config_;
    std::shared_ptr<testing::RecordingObserver> backendStates_;
    std::shared_ptr<app::QuorvexHelper> hitSender_;
    /// Present during a connect with analytics. Main thread.
    app::ConnectionEventTracker::Ptr tracker_;
    /// Written and read on the main thread.
    std::optional<Clock::time_point> coreConnectingAt_;
    std::optional<Clock::time_point> coreConnectedAt_;
    bool coreConnectRequested_ = false;
    bool backendConnectRequested_ = false;
    bool managerObserving_ = true;
    std::mutex mutex_;
    std::optional<Clock::time_point> backendConnectedAt_;
    std::optional<std::string> backendError_;
};

// Made on the first run of the benchmark (so a filter that leaves it out
// costs nothing), torn down in main.
std::unique_ptr<CoreConnectSetup> setup;
std::optional<std::string> setupFailure;

void BM_ConnectThroughCoreVersusBackend(benchmark::State& state) {
    if (!zelk::bench::setUpOnce(state, setup, setupFailure)) return;
    std::vector<double> cores, connectings, reports, backends;
    bool backendFirst = false;
    for (auto _ : state) {
        try {
            const auto [core, backend] = bench::inTurns(
                backendFirst,
                [&] {
                    const auto times = setup->connectThroughCore();
                    setup->disconnectThroughCore();
                    return times;
                },
                [&] {
                    const double seconds = setup->connectThroughBackend();
                    setup->disconnectThroughBackend();
                    return seconds;
                });
            cores.push_back(core.connected);
            connectings.push_back(core.connecting);
            reports.push_back(core.report);
            backends.push_back(backend);
            state.SetIterationTime(core.connected);
        } catch (const std::exception& error) {
            state.SkipWithError(error.what());
            break;
        }
    }
    if (backends.empty()) return;
    // Medians: a connection that another process held up says nothing about either.
    state.counters["backend_ms"] = median(backends) * 1000;
    state.counters["core_connecting_ms"] = median(connectings) * 1000;
    state.counters["core_report_ms"] = median(reports) * 1000;
    state.counters["core_ms"] = median(cores) * 1000;
    state.counters["ratio"] = median(cores) / median(backends);
}

// The same connect through the core with and without the application's connection
// tracker and a consenting hit sender posting to the fake service, in turns:
// `analytics_ms` and `plain_ms` are the medians, `ratio` their quotient, `hits` the hits posted.
void BM_ConnectWithAnalyticsVersusWithout(benchmark::State& state) {
    if (!zelk::bench::setUpOnce(state, setup, setupFailure)) return;
    std::vector<double> withAnalytics, without;
    bool plainFirst = false;
    const auto hitsBefore = CoreConnectSetup::hitsPosted();
    for (auto _ : state) {
        try {
            const auto [analytics, plain] = bench::inTurns(
                plainFirst,
                [&] {
                    const auto times = setup->connectWithAnalytics();
                    setup->disconnectWithAnalytics();
                    return times.connected;
                },
                [&] {
                    const auto times = setup->connectThroughCore();
                    setup->disconnectThroughCore();
                    return times.connected;
                });
            withAnalytics.push_back(analytics);
            without.push_back(plain);
            state.SetIterationTime(analytics);
        } catch (const std::exception& error) {
            state.SkipWithError(error.what());
            break;
        }
    }
    if (without.empty()) return;
    state.counters["analytics_ms"] = median(withAnalytics) * 1000;
    state.counters["plain_ms"] = median(without) * 1000;
    state.counters["ratio"] = median(withAnalytics) / median(without);
    state.counters["hits"] = static_cast<double>(CoreConnectSetup::hitsPosted() - hitsBefore);
}

}  // namespace

int main(int argc, char** argv) {
    // The set-up is torn down also after a failure or a Ctrl-C: the connection, the daemon and the namespaces go.
    if (const int status =
            zelk::bench::runConnectBench(argc, argv, "bench_core_connect", "BM_ConnectThroughCoreVersusBackend",
                                         BM_ConnectThroughCoreVersusBackend, setup,
                                         [] {
                                             zelk::testing::catchEndSignals(interrupted);
                                             benchmark::RegisterBenchmark("BM_ConnectWithAnalyticsVersusWithout",
                                                                          BM_ConnectWithAnalyticsVersusWithout)
                                                 ->Iterations(25)
                                                 ->UseManualTime()
                                                 ->Unit(benchmark::kMillisecond);
                                         });
        status != 0) {
        return status;
    }
    if (interrupted.load()) {
        std::cerr << "bench_core_connect: interrupted" << std::endl;
        return 130;
    }
    return 0;
}
