// The connection core end to end: the application state manager and the
// connection handler over a real store, the picker against the fake service,
// the OpenVPN back end and the helper daemon in a network namespace, against
// a real OpenVPN server. The dispatch layer runs on the virtual clock, so the
// 30 s connection time-out fires only when a test advances it.
#include <gtest/gtest.h>

#include <QApplication>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ZelkAppCore/connection/LastConnectionIntent.h"
#include "ZelkAppCore/database/tests/RecordingLogger.h"
#include "ZelkVPN/analytics/ConnectionEventTracker.h"
#include "ZelkVPN/analytics/QuorvexHelper.h"
#include "ZelkVPN/base/DefaultsKeys.h"
#include "ZelkVPN/connection/AutoConnectAdjuster.h"
#include "ZelkVPN/connection/AutoConnectOperations.h"
#include "ZelkVPN/connection/ConnectHelper.h"
#include "ZelkVPN/connection/NetworkMonitorWrapper.h"
#include "ZelkVPN/connection/NetworkObservation.h"
#include "ZelkVPN/connection/ReconnectOnAwakeManager.h"
#include "ZelkVPN/presets/DefaultPresets.h"
#include "ZelkVPN/presets/PreferencesPresetsMainController.h"
#include "ZelkVPN/tests/ConnectionControlSupport.h"
#include "platform/dispatch/Clock.h"
#include "tests/fixtures/CoreConnectFixture.h"
#include "tests/fixtures/StateRecording.h"
#include "tests/fixtures/TunnelChecks.h"
#include "tests/service/FakeService.h"
#include "tests/support/MainQueue.h"
#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace zelk;
using zelk::testing::CoreConnectFixture;
using AppState = core::AppStateManagerConstants::AppState;
using Report = vpnmanager::VPNState::ConnectionState;

/// Upper bound of one wait; a tunnel comes up in about a second.
constexpr auto kWait = 60s;
/// The DNS server the core gives the connection (not the one the server pushes).
constexpr const char* kConnectionDns = "198.51.100.53";

// State is split by lifetime: the server and the suite directory are statics shared by the tests,
// while each test builds its own core with makeCore() and drives it with pump() and advance(). A
// test that leaves the server stopped or an interface in its namespace would affect the tests
// after it.
class CoreConnectE2ETest : public ::testing::Test {
protected:
    // Runs once before the first test. A reason to skip is only stored here, and SetUp() acts on
    // it for each test, so an early return leaves both static pointers null.
    static void SetUpTestSuite() {
        ::signal(SIGPIPE, SIG_IGN);
        if (!fs::exists(ZELK_E2E_SIGNED_OVPN)) {
            skipReason_ = "no signed OpenVPN copy (openvpn missing at build time)";
            return;
        }
        suiteDirectory_ = new testsupport::TemporaryDirectory("zelk-core-e2e");
        ::setenv("XDG_CACHE_HOME", (suiteDirectory_->path() / "cache").c_str(), 1);
        // The smart pointer gives up ownership to the static raw pointer, which
        // TearDownTestSuite() deletes. The fake service is pinned only when a server exists.
        server_ = zelk::testing::NetnsOpenVpnServer::startOrSkip(skipReason_).release();
        if (server_) CoreConnectFixture::pinFakeService(suiteDirectory_->path() / "resources");
    }
    static void TearDownTestSuite() {
        // Deleting a null pointer does nothing, so this also holds after SetUpTestSuite() returned
        // early.
        delete server_;
        server_ = nullptr;
        delete suiteDirectory_;
        suiteDirectory_ = nullptr;
    }

    void SetUp() override {
        // A recorded reason skips the test. A missing server without a reason is a failure
        // instead, so a broken set-up does not pass for an environment that lacks OpenVPN.
        if (!skipReason_.empty()) GTEST_SKIP() << skipReason_;
        ASSERT_TRUE(server_) << "no namespace server";
    }

    void TearDown() override {
        // Without a core there is nothing to take down. This return also makes a second call
        // harmless, which the table-driven test needs: it calls TearDown() after each case and the
        // framework calls it once more.
        if (!core_) return;
        // The installer and the namespace name are fetched while the core exists, because the
        // daemon log and the process list are checked after core_ has been reset.
        const auto installer = core_->installer();
        const std::string ns = server_->clientNamespace();
        backend_.reset();
        core_.reset();
        // The daemon is built with the sanitizers in test builds: it must stay quiet.
        EXPECT_EQ(installer->daemonLog().find("Sanitizer"), std::string::npos) << installer->daemonLog();
        // Processes end in real time after the core is gone, so the check polls. An OpenVPN left
        // running in the shared namespace would disturb the next test's process and address
        // checks.
        EXPECT_TRUE(testsupport::eventually([&] { return zelk::testing::openVpnPids(ns).empty(); }));
    }

    /// The core against the namespace server, with `password` in the keychain (the server's when none).
    void makeCore(std::optional<std::string> password = std::nullopt,
                  std::function<void(core::ServerPickerStrategy)> pickerStrategyChanged = {}) {
        // Replacing work_ destroys the previous directory at once, while core_ still holds the old
        // core. A second call within one test therefore needs TearDown() first.
        work_ = std::make_unique<testsupport::TemporaryDirectory>("zelk-core-e2e-test");
        core_ = std::make_unique<CoreConnectFixture>(CoreConnectFixture::Options{
            .server = server_,
            .root = work_->path(),
            .helperPath = ZELK_E2E_HELPER,
            .dnsToolPath = ZELK_E2E_DNSTOOL,
            .signedOpenVpnPath = ZELK_E2E_SIGNED_OVPN,
            .dnsServers = {kConnectionDns},
            .password = std::move(password),
            .pickerStrategyChanged = std::move(pickerStrategyChanged),
        });
        // The observer is registered before any connect, so its count covers the whole life of
        // this core. Tests take count() as a mark and then look only for reports that came after
        // it.
        backend_ = std::make_shared<zelk::testing::RecordingObserver>();
        core_->backend()->stateNotifier()->register_(backend_);
        // The initial delivery of the listener.
        ASSERT_TRUE(pump([&] { return !core_->recorder()->heard().empty(); }));
        // The listener's first delivery is checked and then cleared. That is why a test may expect
        // the first state it hears to be its own, for example connecting right after connect().
        EXPECT_EQ(core_->recorder()->descriptions(), std::vector<std::string>{"disconnected"});
        core_->recorder()->clear();
    }

    /// Runs the main queue, and what falls due at this virtual instant, until `done`; false after `bound`.
    bool pump(const std::function<bool()>& done, std::chrono::milliseconds bound = kWait) {
        // The bound is real time, while the virtual clock stands still. A pump may thus wait the
        // full 60 s for a tunnel without bringing the 30 s connection time-out any closer.
        return testsupport::runMainQueueUntil(
            [&] {
                // Advancing by zero runs the work already due without moving virtual time. Without
                // it, work queued on the virtual clock would never run while the main queue is
                // being pumped.
                clock_->advance(0s);
                return done();
            },
            bound);
    }

    // Moves virtual time, then pumps for 200 ms of real time so that work set off by the expired
    // timers can run. The condition is never true, so the whole 200 ms is spent and the false
    // result means nothing.
    void advance(std::chrono::seconds by) {
        clock_->advance(by);
        pump([] { return false; }, 200ms);
    }

    /// The application's connect helper over this core, its location and keychain checks passed.
    std::shared_ptr<app::ConnectHelper> makeConnectHelper(core::AutoConnectRulesManager::Ptr rules,
                                                          core::ReachabilityNotifying::Ptr network,
                                                          core::LoggerDescriber::Ptr log,
                                                          app::ConnectionEventTracker::Ptr tracker = nullptr) {
        app::ConnectHelper::Routes routes;
        routes.checkAppLocation = [] { return app::ConnectHelper::continueResponse; };
        // The close action is called at once, as if the user had closed the screen, so a connect
        // that asks for the keychain does not wait on a window.
        routes.openKeychainScreen = [](std::function<void()> closeAction) { closeAction(); };
        // The dependencies are given by position, so their order must match the struct. The
        // tracker is null unless a test passes one.
        return std::make_shared<app::ConnectHelper>(app::ConnectHelper::Dependencies{core_->manager(),
                                                                                     core_->handler()->userSession(),
                                                                                     std::move(rules),
                                                                                     std::move(network),
                                                                                     nullptr,
                                                                                     std::move(tracker),
                                                                                     {},
                                                                                     std::move(log),
                                                                                     std::move(routes)});
    }

    // The state at this moment, in contrast to heard(), which searches what the recorder has
    // collected since it was last cleared. After a reconnect or a disconnect the two answer
    // different questions.
    AppState state() const { return core_->manager()->appState(); }
    /// What the daemon printed and what the fake service was asked, for a failure message.
    std::string diagnostics() const {
        std::string text = "\nrequests:";
        // A request without a status got no answer and is printed as dropped. The function
        // dereferences backend_ and core_, so it may be called only between makeCore() and
        // TearDown().
        for (const auto& request : tests::FakeService::shared().requests()) {
            text += "\n  " + request.method + " " + request.host + request.path + " -> " +
                    (request.status ? std::to_string(*request.status) : std::string("dropped"));
        }
        return text + "\nbackend reports: " + std::to_string(backend_->count()) + "\ndaemon:\n" +
               core_->installer()->daemonLog();
    }
    bool heard(AppState::Case stateCase) const { return core_->recorder()->heardCase(stateCase); }
    std::string resolvConf() const { return testsupport::readFile(core_->installer()->resolvConfPath()); }
    std::string clientNamespace() const { return server_->clientNamespace(); }

    static inline std::string skipReason_;
    static inline zelk::testing::NetnsOpenVpnServer* server_ = nullptr;
    static inline testsupport::TemporaryDirectory* suiteDirectory_ = nullptr;

    // Members are destroyed in reverse order, so the virtual clock declared first outlives the
    // core, and the work directory outlives the core that has its root there.
    platform::ScopedVirtualClock clock_;
    std::unique_ptr<testsupport::TemporaryDirectory> work_;
    std::unique_ptr<CoreConnectFixture> core_;
    std::shared_ptr<zelk::testing::RecordingObserver> backend_;
};

// Runs the same full cycle for two targets. The country goes through the service's recommendation
// and records a server count of 1; the server target is used directly, so no count is expected.
TEST_F(CoreConnectE2ETest, ACountryAndAServerTargetConnectCheckAndDisconnect) {
    struct Case {
        const char* name;
        bool country;
        core::ServerPickerStrategy strategy;
        std::optional<std::int64_t> recommended;
    };
    const std::vector<Case> cases{
        {"country, recommended by the service", true, core::ServerPickerStrategy::recommended, 1},
        {"server, direct", false, core::ServerPickerStrategy::direct, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh core and work directory. The later check for exactly one recent
        // with count 1 would not hold if the second case inherited the first one's history.
        makeCore();
        // The resolver file as it was before connecting; after the disconnect it must equal this
        // text again.
        const std::string before = resolvConf();
        const auto target = c.country ? core_->countryTarget() : core_->serverTarget();
        core_->connect(target);
        // Waiting for error as well ends a failed attempt at once instead of after 60 s. The
        // checks below then report the error, since the last state heard must be connected.
        ASSERT_TRUE(pump([&] { return heard(AppState::Case::connected) || heard(AppState::Case::error); }))
            << ::testing::PrintToString(core_->recorder()->descriptions()) << diagnostics();

        const auto heardStates = core_->recorder()->heard();
        ASSERT_GE(heardStates.size(), 2U);
        EXPECT_EQ(heardStates.front().state, AppState(AppState::Case::connecting));
        EXPECT_EQ(heardStates.back().state, AppState(AppState::Case::connected))
            << ::testing::PrintToString(core_->recorder()->descriptions());
        EXPECT_EQ(heardStates.back().serverID, CoreConnectFixture::serverID);
        // Repeated connecting or connected entries are accepted, but an error or a disconnected
        // state in between fails the test even if the tunnel came up in the end.
        for (const auto& entry : heardStates) {
            const auto stateCase = entry.state.stateCase();
            EXPECT_TRUE(stateCase == AppState::Case::connecting || stateCase == AppState::Case::connected)
                << entry.state.description();
        }
        EXPECT_TRUE(core_->recorder()->allOnMainThread());

        // The tunnel: an address from the server's tunnel network, traffic, the connection's DNS.
        const std::string address = zelk::testing::tunnelAddress(clientNamespace());
        const std::string serverTunnel = server_->serverTunnelIp("udp");
        ASSERT_FALSE(address.empty());
        EXPECT_EQ(address.substr(0, address.rfind('.')), serverTunnel.substr(0, serverTunnel.rfind('.')));
        EXPECT_EQ(zelk::testing::echoReplies(clientNamespace(), serverTunnel, 3), 3);
        // The resolver file may change a little after the connected state is heard, so it is
        // polled rather than read once.
        EXPECT_TRUE(testsupport::eventually([&] {
            return resolvConf().find(std::string("nameserver ") + kConnectionDns) != std::string::npos;
        })) << resolvConf();

        // One recent with count 1, and the intent with its trigger and the picker's stats.
        const xpc::VPNProtocol udp("openvpn_udp");
        // The recent entry may be stored after the state is reported, so the test waits for it.
        // The limit of 10 leaves room for an unwanted duplicate to show up and fail the size
        // check.
        ASSERT_TRUE(pump([&] { return !core_->db()->getRecentHistory(udp, 10).empty(); }));
        const auto recents = core_->db()->getRecentHistory(udp, 10);
        ASSERT_EQ(recents.size(), 1U);
        EXPECT_EQ(recents[0].connectionCount(), 1);
        EXPECT_EQ(recents[0].target(), target);
        const auto intent = core::LastConnectionIntent::decodeIntent();
        ASSERT_TRUE(intent);
        EXPECT_EQ(intent->serverId, CoreConnectFixture::serverID);
        EXPECT_EQ(intent->domain, CoreConnectFixture::hostname);
        EXPECT_EQ(intent->trigger, core::ConnectTrigger(core::ConnectTrigger::user));
        ASSERT_TRUE(intent->serverPickerStats);
        EXPECT_EQ(intent->serverPickerStats->usedStrategy, c.strategy);
        // Both sides are optionals: the country case must hold 1, and the direct case must hold no
        // value, which is not the same as 0.
        EXPECT_EQ(intent->serverPickerStats->serverCountFromAPI, c.recommended);

        // Cleared so that the wait and the final loop see only what the disconnect causes, not the
        // states of the connect.
        core_->recorder()->clear();
        bool disconnected = false;
        core_->disconnect([&] { disconnected = true; });
        // The completion callback and the state change are separate signals, and both are required
        // in whichever order they arrive.
        ASSERT_TRUE(pump([&] { return disconnected && heard(AppState::Case::disconnected); }));
        EXPECT_EQ(state(), AppState(AppState::Case::disconnected));
        ASSERT_TRUE(testsupport::eventually([&] { return zelk::testing::tunnelAddress(clientNamespace()).empty(); }));
        EXPECT_TRUE(testsupport::eventually([&] { return resolvConf() == before; })) << resolvConf();
        pump([] { return false; }, 200ms);
        // After a further 200 ms, repeated disconnected entries are fine, but a connecting or
        // error entry means that something followed the disconnect.
        for (const auto& heardNow : core_->recorder()->descriptions()) EXPECT_EQ(heardNow, "disconnected");
        // Called by hand so that the next case starts without a core or a running OpenVPN. After
        // the last case the framework's own call finds core_ empty and returns.
        TearDown();
    }
}

TEST_F(CoreConnectE2ETest, AWrongPasswordNeverConnects) {
    makeCore("not-the-password");
    core_->connect(core_->serverTarget());
    ASSERT_TRUE(pump([&] { return heard(AppState::Case::connecting); }));
    // The server refuses the password: the back end ends the attempt, or the
    // attempt runs until the time-out.
    pump([&] {
        // The result of this wait is not checked, because the attempt may also hang in connecting
        // until the time-out. The next step handles that case.
        return heard(AppState::Case::error) || heard(AppState::Case::disconnected) ||
               backend_->seen(Report::disconnected, 1) || backend_->seen(Report::error);
    });
    // Only an attempt still in progress needs the jump: 30 s of virtual time brings its time-out
    // due. An attempt that has already ended is left as it is.
    if (state().stateCase() == AppState::Case::connecting) advance(30s);
    // The listeners hear how it ended.
    ASSERT_TRUE(pump([&] { return heard(AppState::Case::disconnected) || heard(AppState::Case::error); }))
        << ::testing::PrintToString(core_->recorder()->descriptions());
    // Either ending is accepted, since it depends on whether the refusal or the time-out comes
    // first. What must hold in both cases is that connected was never heard and that no address or
    // process remains.
    const auto now = state().stateCase();
    EXPECT_TRUE(now == AppState::Case::disconnected || now == AppState::Case::error) << state().description();
    EXPECT_FALSE(heard(AppState::Case::connected)) << ::testing::PrintToString(core_->recorder()->descriptions());
    EXPECT_TRUE(zelk::testing::tunnelAddress(clientNamespace()).empty());
    EXPECT_TRUE(testsupport::eventually([&] { return zelk::testing::openVpnPids(clientNamespace()).empty(); }));
}

TEST_F(CoreConnectE2ETest, AStoppedServerTimesOutAfterThirtySecondsAndLeavesNoOpenVpn) {
    // Stopped before the core exists, so no packet of the attempt can reach a listening server.
    server_->stopServer("udp");
    // The server is shared by the suite, so a guard restarts it. Its destructor also runs when a
    // failed ASSERT leaves the test early; a plain call at the end would be skipped.
    struct Restart {
        ~Restart() { server->startServer("udp"); }
        zelk::testing::NetnsOpenVpnServer* server;
    } restart{server_};

    makeCore();
    core_->connect(core_->serverTarget());
    // OpenVPN runs and keeps trying to reach the server.
    ASSERT_TRUE(pump([&] {
        // Time is moved only once the attempt is really under way. The clock stands still during
        // this wait, so the attempt has used none of its 30 s, however long OpenVPN took to start.
        return state() == AppState(AppState::Case::connecting) &&
               !zelk::testing::openVpnPids(clientNamespace()).empty();
    })) << ::testing::PrintToString(core_->recorder()->descriptions());
    // The two jumps bracket the limit: after 29 s the state must still be connecting, and 1 s more
    // makes exactly 30 s and the time-out.
    advance(29s);
    EXPECT_EQ(state(), AppState(AppState::Case::connecting));

    const auto timedOut = AppState::error(core::AppCoreError::timeout());
    // Marked before the last second, so that only a disconnected report caused by the time-out
    // satisfies the wait below, not an earlier one.
    const auto reportsBefore = backend_->count();
    advance(1s);
    ASSERT_TRUE(pump([&] { return state() == timedOut; }))
        << ::testing::PrintToString(core_->recorder()->descriptions());
    // The handler takes the tunnel down: the back end reports it, the error stays.
    ASSERT_TRUE(pump([&] { return backend_->seen(Report::disconnected, reportsBefore); }));
    EXPECT_TRUE(testsupport::eventually([&] { return zelk::testing::openVpnPids(clientNamespace()).empty(); }));
    pump([] { return false; }, 200ms);
    // The back end's disconnected report arrives after the error. It must not replace the error as
    // the current state or as the last one heard.
    EXPECT_EQ(state(), timedOut);
    EXPECT_EQ(core_->recorder()->descriptions().back(), timedOut.description());
    EXPECT_FALSE(heard(AppState::Case::connected));
}

/// Sleep and wake as the workspace posts them, the reconnection going to the core.
class WakeThroughCore final : public platform::Workspace, public app::ReconnectOnAwakeManager::Connecting {
public:
    // Keeps only a reference to the core, so the object must not outlive the fixture's core.
    explicit WakeThroughCore(CoreConnectFixture& core) : core_(core) {}
    const platform::NotificationCenter::Ptr& notificationCenter() const override { return center_; }
    // The test connects by server, so a reconnection that takes the preset route is an error and
    // shows itself by throwing.
    void connectPreset(const core::Preset&) override { throw std::runtime_error("no presets here"); }
    void connectTo(const core::ConnectionTarget& target) override {
        // Recorded before the connect is forwarded, so the test can compare the exact list of
        // requested targets, including how many there were.
        targets.push_back(target);
        core_.connect(target);
    }
    void post(const char* name) { center_->post(name, this); }
    std::vector<core::ConnectionTarget> targets;

private:
    CoreConnectFixture& core_;
    platform::NotificationCenter::Ptr center_ = std::make_shared<platform::NotificationCenter>();
};

TEST_F(CoreConnectE2ETest, ATunnelKilledDuringSleepIsReconnectedToItsServerAfterWake) {
    makeCore();
    auto wake = std::make_shared<WakeThroughCore>(*core_);
    auto log = std::make_shared<core::testing::RecordingLogger>();
    auto manager = app::ReconnectOnAwakeManager::make(core_->db(), core_->backend(), wake, wake, log);
    core_->connect(core_->serverTarget());
    ASSERT_TRUE(pump([&] { return heard(AppState::Case::connected) || heard(AppState::Case::error); }))
        << diagnostics();
    // The manager under test is given the back end itself, so the connection must have been
    // reported there as well as in the application state.
    ASSERT_TRUE(backend_->seen(Report::connected));

    wake->post(platform::NSWorkspaceWillSleepNotification);
    const auto reportsBefore = backend_->count();
    // SIGKILL cannot be caught, so OpenVPN gets no chance to close the tunnel in order, and the
    // back end has to notice the loss by itself.
    for (const pid_t pid : zelk::testing::openVpnPids(clientNamespace())) ::kill(pid, SIGKILL);
    // The wake is posted only after the loss has been reported. Waking earlier could find the
    // connection still looking alive.
    ASSERT_TRUE(pump([&] { return backend_->seen(Report::disconnected, reportsBefore); })) << diagnostics();
    // Without this, the wait after the wake would be met at once by the connected entry of the
    // first connection.
    core_->recorder()->clear();

    wake->post(platform::NSWorkspaceDidWakeNotification);
    // Checked without pumping, so the reconnection must be requested while the notification is
    // being posted. Comparing the whole list also rules out a second request.
    ASSERT_EQ(wake->targets, std::vector<core::ConnectionTarget>{core_->serverTarget()});
    EXPECT_TRUE(log->mentions("[Reconnect] Reconnecting after sleep to previous server."));
    ASSERT_TRUE(pump([&] { return heard(AppState::Case::connected) || heard(AppState::Case::error); }))
        << diagnostics();
    EXPECT_EQ(state(), AppState(AppState::Case::connected));
    EXPECT_FALSE(zelk::testing::tunnelAddress(clientNamespace()).empty());

    bool disconnected = false;
    core_->disconnect([&] { disconnected = true; });
    ASSERT_TRUE(pump([&] { return disconnected; }));
    manager.reset();
}

TEST_F(CoreConnectE2ETest, TheConnectHelperConnectsQuickAndAForcedDisconnectWithoutAUserCompletes) {
    makeCore();
    auto log = std::make_shared<core::testing::RecordingLogger>();
    auto network = std::make_shared<app::testing::SettableReachability>();
    auto wifiName = std::make_shared<app::testing::SettableWiFiName>();
    // No Wi-Fi name is set, so the rules have no network name to match.
    wifiName->name.reset();
    auto helper = makeConnectHelper(
        core::AutoConnectRulesManager::create(wifiName, network, core_->configProvider(), core_->db(), log), network,
        log);

    helper->connect(core::ConnectionTarget::quick(), app::ConnectSource::quickConnect);
    ASSERT_TRUE(pump([&] { return heard(AppState::Case::connected) || heard(AppState::Case::error); }))
        << diagnostics();
    ASSERT_EQ(state(), AppState(AppState::Case::connected)) << diagnostics();
    EXPECT_FALSE(zelk::testing::tunnelAddress(clientNamespace()).empty());
    EXPECT_TRUE(log->mentions("Performing connection intent: quickConnect"));

    // Signed out meanwhile (the account was deleted elsewhere): quitting must still take the tunnel down.
    core_->db()->removeUser();
    // Confirms that the session sees the removal; otherwise the disconnect below would still run
    // with a user and prove nothing.
    ASSERT_FALSE(core_->handler()->userSession()->user());
    bool completed = false;
    // The first argument forces the disconnect. Its completion must be called even though no user
    // is left, or a caller waiting for it before quitting would hang.
    helper->disconnect(true, {}, [&] { completed = true; });
    ASSERT_TRUE(pump([&] { return completed; })) << diagnostics();
    EXPECT_EQ(state(), AppState(AppState::Case::disconnected));
    EXPECT_TRUE(testsupport::eventually([&] { return zelk::testing::openVpnPids(clientNamespace()).empty(); }));
    EXPECT_TRUE(testsupport::eventually([&] { return zelk::testing::tunnelAddress(clientNamespace()).empty(); }));
}

// A default preset connected from the presets pane, as the user clicks its row: the tunnel
// comes up with the preset's protocol and the pane shows the preset connected.
TEST_F(CoreConnectE2ETest, PresetConnectFromThePaneBringsTheTunnelUpWithItsProtocol) {
    makeCore();
    // Must precede the QApplication, which chooses its platform plugin when it is constructed. The
    // offscreen plugin lets widgets work without a display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // QApplication keeps a reference to argc and uses argv for as long as it lives, so these are
    // locals declared before it and not temporaries.
    int argc = 1;
    char name[] = "core_connect_e2e_tests";
    char* argv[] = {name, nullptr};
    QApplication application(argc, argv);
    auto log = std::make_shared<core::testing::RecordingLogger>();
    auto network = std::make_shared<app::testing::SettableReachability>();
    auto wifiName = std::make_shared<app::testing::SettableWiFiName>();
    auto helper = makeConnectHelper(
        core::AutoConnectRulesManager::create(wifiName, network, core_->configProvider(), core_->db(), log), network,
        log);
    app::addDefaultPresetsIfNeeded(core_->db());
    const auto presets = core_->db()->presets(false);
    const auto speed = std::find_if(presets.begin(), presets.end(), [](const core::Preset& preset) {
        return preset.usedSuggestion == core::Preset::Suggestion::speed;
    });
    ASSERT_NE(speed, presets.end());

    app::PresetsServices services;
    // Captures helper by reference, so the services and the pane copying them must not be used
    // after helper is gone.
    services.connectPreset = [&helper](const core::Preset& preset, app::ConnectSource source) {
        helper->connect(preset, source);
    };
    // An error that the pane would show to the user becomes a test failure here, as no dialog can
    // be answered.
    services.showConnectError = [](QWidget*, const std::exception& error, const core::Preset&) {
        ADD_FAILURE() << error.what();
    };
    services.isAutoConnectRuleActive = [] { return false; };
    {
        // The inner block destroys the pane before the disconnect and before the QApplication
        // goes, as widgets must not outlive it.
        app::PreferencesPresetsMainController pane(core_->manager(), core_->db(), nullptr, nullptr, nullptr, nullptr,
                                                   services);
        // The pane starts with three unconnected presets. Once one is connected it moves to its
        // own view, so the list must be down to two.
        ASSERT_EQ(pane.dataSource()->notConnectedPresets().size(), 3u);
        pane.dataSource()->presetCellDidClickConnect(speed->uuid());
        ASSERT_TRUE(pump([&] { return heard(AppState::Case::connected) || heard(AppState::Case::error); }))
            << diagnostics();
        ASSERT_EQ(state(), AppState(AppState::Case::connected)) << diagnostics();
        EXPECT_FALSE(zelk::testing::tunnelAddress(clientNamespace()).empty());
        const auto intent = core::LastConnectionIntent::current();
        ASSERT_TRUE(intent);
        EXPECT_EQ(intent->presetUUID, speed->uuid());
        EXPECT_EQ(intent->vpnProtocol, speed->technology->rawValue());
        // The pane may follow the state with a delay, hence the wait. isHidden() looks at this
        // widget's own flag, while isVisible() would also need every parent to be shown.
        ASSERT_TRUE(pump([&] { return !pane.presetView->isHidden(); })) << "the pane never showed the preset connected";
        EXPECT_EQ(pane.presetView->nameLabel->text().toStdString(), speed->name);
        EXPECT_EQ(pane.dataSource()->notConnectedPresets().size(), 2u);
    }
    bool completed = false;
    helper->disconnect(true, {}, [&] { completed = true; });
    ASSERT_TRUE(pump([&] { return completed; })) << diagnostics();
}

// The connection funnel as the analytics endpoint (the fake service) receives it: a
// consenting hit sender behind the connection tracker, which follows the real core.
TEST_F(CoreConnectE2ETest, ConnectionFunnelReachesTheAnalyticsEndpointInOrder) {
    // Resolves a circular need: the core wants the callback when it is built, but the tracker is
    // built from that core's back end. The callback does nothing until the slot is filled, and the
    // weak pointer keeps it from prolonging the tracker's life.
    auto trackerSlot = std::make_shared<std::weak_ptr<app::ConnectionEventTracker>>();
    makeCore(std::nullopt, [trackerSlot](core::ServerPickerStrategy strategy) {
        if (auto tracker = trackerSlot->lock()) tracker->pickerStrategyChanged()(strategy);
    });
    auto& service = tests::FakeService::shared();
    service.addRoute({.method = "POST", .path = "/appevent", .body = std::string("ok")});
    // Consent is stored before the sender and the tracker are created and before the first hit.
    platform::UserDefaults::standard()->set(true, app::DefaultsKeys::helpUsImprove().keyPath);
    auto log = std::make_shared<core::testing::RecordingLogger>();
    auto performer = core::QuorvexURLSessionPerformer::make(std::make_shared<app::testing::SettableReachability>(),
                                                            {.endpoint = service.url("/appevent")});
    auto tracker = app::ConnectionEventTracker::make({std::make_shared<app::QuorvexHelper>("E2E-CID", performer)},
                                                     core_->backend(), log, core_->db());
    *trackerSlot = tracker;
    core_->manager()->registerAppStateDelegate(tracker);

    auto network = std::make_shared<app::testing::SettableReachability>();
    auto wifiName = std::make_shared<app::testing::SettableWiFiName>();
    auto helper = makeConnectHelper(
        core::AutoConnectRulesManager::create(wifiName, network, core_->configProvider(), core_->db(), log), network,
        log, tracker);
    // The hits' categories, once every hit so far has its answer.
    auto categories = [this, &service](std::size_t count) {
        std::vector<std::string> found;
        // Each pass reads all hits again and succeeds only when there are at least count of them
        // and each has a status. Extra hits are returned too, so a surplus one fails the exact
        // comparison in the caller.
        const bool answered = pump([&] {
            const auto hits = service.requests("/appevent");
            if (hits.size() < count) return false;
            found.clear();
            for (const auto& hit : hits) {
                if (!hit.status) return false;
                // Takes the text between "ec=" and the next "&". In "v=1&ec=connecting&ea=x" start
                // is 4 and the "&" is at 17, so 17 - 4 - 3 = 10 characters from position 7 give
                // "connecting". If no "&" follows, the length is huge and substr stops at the end
                // of the body.
                const auto start = hit.body.find("ec=");
                found.push_back(start == std::string::npos
                                    ? std::string()
                                    : hit.body.substr(start + 3, hit.body.find('&', start) - start - 3));
            }
            return true;
        });
        // On a time-out a single explanatory string is returned, so the failed comparison prints
        // the reason instead of an empty list.
        return answered ? found : std::vector<std::string>{"fewer than " + std::to_string(count) + " hits"};
    };

    helper->connect(core::ConnectionTarget::quick(), app::ConnectSource::quickConnect);
    ASSERT_TRUE(pump([&] { return heard(AppState::Case::connected) || heard(AppState::Case::error); }))
        << diagnostics();
    ASSERT_EQ(state(), AppState(AppState::Case::connected)) << diagnostics();
    // Gives a surplus hit time to arrive before the list is compared.
    pump([] { return false; }, 200ms);
    EXPECT_EQ(categories(3), (std::vector<std::string>{"connecting_intent", "connecting", "connecting_success"}))
        << diagnostics();

    bool completed = false;
    helper->disconnect(true, {}, [&] { completed = true; });
    ASSERT_TRUE(pump([&] { return completed && state() == AppState(AppState::Case::disconnected); })) << diagnostics();
    // The service keeps the earlier hits, so the list is cumulative: the same three, then the one
    // for the disconnect.
    EXPECT_EQ(categories(4),
              (std::vector<std::string>{"connecting_intent", "connecting", "connecting_success", "disconnect_intent"}))
        << diagnostics();
    EXPECT_NE(service.requests("/appevent").front().body.find("cid=E2E-CID"), std::string::npos);
}

TEST_F(CoreConnectE2ETest, AutoConnectFollowsAWiredNetworkAndTrustingItTakesTheTunnelDown) {
    makeCore();
    const std::string ns = clientNamespace();
    core_->db()->updateAutoConnectConfig({.connectRule = core::AutoConnectRule::onWiFiAndEthernet,
                                          .wifiExceptionSSIDs = {},
                                          .isEthernetTrusted = false});

    // A wired link of the test's own in the client namespace, without a default route yet;
    // the notifiers read its kind from a sysfs tree of the test.
    const std::string ipProgram = zelk::testing::findProgram({"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"});
    // Puts the program and the namespace option in front, so {"link", "set", "eth9", "up"} changes
    // eth9 in the client namespace and not on the host. True means exit status 0.
    const auto ip = [&](std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {ipProgram, "-n", ns});
        return zelk::testing::runProgram(arguments) == 0;
    };
    // Declared before the link is added, so any early exit removes it from the shared namespace.
    // Deleting one end of a veth pair removes the peer as well, and a link that was never created
    // only makes the ignored command fail.
    struct RemoveLink {
        ~RemoveLink() { zelk::testing::runProgram({ipProgram, "-n", ns, "link", "del", "eth9"}); }
        std::string ipProgram;
        std::string ns;
    } removeLink{ipProgram, ns};
    ASSERT_TRUE(ip({"link", "add", "eth9", "type", "veth", "peer", "name", "eth9peer"}));
    ASSERT_TRUE(ip({"addr", "add", "10.79.0.1/24", "dev", "eth9"}));
    // A veth end has a carrier only while its peer is up too, so both ends are raised.
    ASSERT_TRUE(ip({"link", "set", "eth9peer", "up"}));
    ASSERT_TRUE(ip({"link", "set", "eth9", "up"}));
    testsupport::TemporaryDirectory sysfs("zelk-autoconnect-sysfs");
    fs::create_directories(sysfs.path() / "eth9");
    // In Linux's sysfs, type 1 is the Ethernet hardware type.
    testsupport::writeFile(sysfs.path() / "eth9" / "type", "1\n");

    // One notifier following the client namespace for the updater, the rules and the connect
    // checks, as the application gives the updater the rules' notifier.
    app::NetworkMonitorWrapper::Ptr network;
    auto log = std::make_shared<core::testing::RecordingLogger>();
    auto wifiName = std::make_shared<app::testing::SettableWiFiName>();
    wifiName->name.reset();
    core::AutoConnectRulesManager::Ptr rules;
    std::shared_ptr<app::AutoConnectUpdaterOnNetworkStatusChange> updater;
    // A socket belongs to the network namespace in which it was opened, so the notifier is created
    // and observation started inside the client's namespace. Elsewhere they would follow the
    // host's network.
    zelk::testing::inNetworkNamespace(ns, [&] {
        network = app::NetworkMonitorWrapper::make(sysfs.path());
        rules = core::AutoConnectRulesManager::create(wifiName, network, core_->configProvider(), core_->db(), log);
        updater = std::make_shared<app::AutoConnectUpdaterOnNetworkStatusChange>(rules, network, core_->manager(), log);
        updater->startObserving();
    });
    auto helper = makeConnectHelper(rules, network, log);
    // These services are global, and their functions capture the test's locals by reference.
    app::AutoConnectServices::set({[&] { return core_->db(); }, [&] { return app::ConnectionControlling::Ptr(helper); },
                                   [&] { return helper; }, [&] { return core_->manager(); },
                                   [&] { return core_->handler()->userSession(); },
                                   [&] { return core::LoggerDescriber::Ptr(log); }});
    // Declared after those locals and therefore destroyed before them, so the global services
    // never refer to variables that are gone, even after a failed ASSERT.
    struct ResetServices {
        ~ResetServices() { app::AutoConnectServices::set({}); }
    } resetServices;

    const auto logText = [&] {
        std::string text = "\nnetwork: " + std::string(app::connectionTypeName(network->connectionType())) + "\nlog:";
        for (const auto& line : log->lines()) text += "\n  " + line.level + " " + line.message;
        return text;
    };

    // No network at first: nothing connects.
    pump([] { return false; }, 500ms);
    // The link is up and has an address, but without a default route it must not count as a
    // network that calls for a connection.
    EXPECT_EQ(state(), AppState(AppState::Case::disconnected));

    // A wired default route appears: the rule brings the tunnel up.
    ASSERT_TRUE(ip({"route", "add", "default", "via", "10.79.0.2", "dev", "eth9"}));
    ASSERT_TRUE(pump([&] { return heard(AppState::Case::connected) || heard(AppState::Case::error); }))
        << ::testing::PrintToString(core_->recorder()->descriptions()) << logText() << diagnostics();
    ASSERT_EQ(state(), AppState(AppState::Case::connected)) << diagnostics();
    EXPECT_FALSE(zelk::testing::tunnelAddress(ns).empty());
    EXPECT_TRUE(log->mentions("[AutoConnect] Rules evaluated to connect"));
    EXPECT_TRUE(log->mentions("Performing connection intent: autoConnect"));

    // Trusting Ethernet takes it down.
    core_->recorder()->clear();
    // The cleared recorder makes the coming disconnected entry the result of this change. The
    // adjuster shares the rules, the notifier and the store with the updater, so the new trust
    // reaches the rules already in use.
    app::AutoConnectAdjuster adjuster(wifiName, rules, network, core_->db());
    adjuster.setEthernetTrusted(true);
    ASSERT_TRUE(pump([&] { return heard(AppState::Case::disconnected); }))
        << ::testing::PrintToString(core_->recorder()->descriptions()) << diagnostics();
    EXPECT_TRUE(log->mentions("[AutoConnect] Rules evaluated to disconnect"));
    EXPECT_TRUE(testsupport::eventually([&] { return zelk::testing::tunnelAddress(ns).empty(); }));
    EXPECT_TRUE(testsupport::eventually([&] { return zelk::testing::openVpnPids(ns).empty(); }));
    pump([] { return false; }, 500ms);
    // The wired network is still there, so a rule that ignored the new trust would connect again
    // within this half second.
    EXPECT_EQ(state(), AppState(AppState::Case::disconnected)) << "the tunnel stays down on the trusted network";

    // The updater goes first so that nothing reacts to the network any more, then the helper, then
    // the notifier stops. The link is removed only when the test returns, so its disappearance
    // sets off no further evaluation.
    updater.reset();
    helper.reset();
    network->stopNotifier();
}

}  // namespace
