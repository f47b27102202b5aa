/*
 * Drives the auto-connect code end to end: a test writes a rule, a network and a VPN state,
 * triggers an evaluation, and compares what reached the connection. The base fixture wires a real
 * store, app state manager, rules manager and connect helper to a recording handler, and the
 * derived fixtures add the network updater and the preferences model on top. Journal and
 * publication count are the shared evidence; outcome() drains the run loop, reads both and clears
 * them. A test therefore has to discard the noise of its own setup with outcome() before the step
 * it measures.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ZelkAppCore/account/UserSession.h"
#include "ZelkAppCore/database/tests/ServerEntries.h"
#include "ZelkAppCore/servers/ServerFactory.h"
#include "ZelkVPN/analytics/ConnectionEventTracker.h"
#include "ZelkVPN/base/DefaultsKeys.h"
#include "ZelkVPN/connection/AutoConnectAdjuster.h"
#include "ZelkVPN/connection/AutoConnectOperations.h"
#include "ZelkVPN/connection/ConnectHelper.h"
#include "ZelkVPN/connection/NetworkObservation.h"
#include "ZelkVPN/preferences/PreferencesAutoConnectViewModel.h"
#include "ZelkVPN/tests/AnalyticsTestSupport.h"
#include "ZelkVPN/tests/ConnectionControlSupport.h"
#include "platform/dispatch/DispatchQueue.h"

namespace zelk::app {
namespace {

using core::AutoConnectConfig;
using core::AutoConnectRule;
using core::ConnectionType;
using AppStateCase = core::AppStateManagerConstants::AppState::Case;
using Names = std::vector<std::string>;

/// Counts the state publications that reach the observers.
class StatePublications final : public core::AppStateChangeDelegate {
public:
    void appStateChange(const core::AppStateManagerConstants::AppState&, const std::optional<core::Server>&) override {
        ++count;
    }
    // Grows until outcome() sets it back to zero, so it covers the time since the last outcome()
    // call, not the whole test.
    int count = 0;
};

/// The real connect entry over a recording connection handler, the rules manager over
/// a settable network and Wi-Fi name, and a real store; the auto-connect operations find
/// these through their services.
class AutoConnectTest : public testing::ConnectionControlFixture {
protected:
    // Builds from the inside out, since each object takes the earlier ones: session, handler,
    // state manager, rules manager, then the connect helper over all of them.
    void SetUp() override {
        ConnectionControlFixture::SetUp();
        defaults->set(false, DefaultsKeys::shouldInformAboutKeychain().keyPath);
        session = core::UserSession::make(nullptr, nullptr, db, nullptr);
        // Takes the same journal that the sign-in route below writes to, so connects, disconnects
        // and sign-in requests end up in one list in the order they happened.
        handler = std::make_shared<testing::RecordingHandler>(vpn, provider, session, db, journal);
        manager = core::AppStateManager::make(handler);
        manager->registerAppStateDelegate(publications);
        rules = core::AutoConnectRulesManager::create(wifi, reachability, provider, db, log);
        ConnectHelper::Routes routes;
        // Answers straight away that connecting may go on, so the location check does not hold
        // back a connect that a rule asked for.
        routes.checkAppLocation = [] { return ConnectHelper::continueResponse; };
        routes.openSignIn = [this] { journal.push_back("sign in"); };
        helper = std::make_shared<ConnectHelper>(ConnectHelper::Dependencies{manager,
                                                                             session,
                                                                             rules,
                                                                             reachability,
                                                                             SnoozeManager::make(vpn, log),
                                                                             ConnectionEventTracker::make({}, vpn, log),
                                                                             {},
                                                                             log,
                                                                             routes});
        // The lambdas read the fixture's members at the time of the call, not now. They capture
        // the fixture itself, which is why TearDown() has to replace them before it releases the
        // members.
        AutoConnectServices::set({[this] { return db; }, [this] { return ConnectionControlling::Ptr(helper); },
                                  [this] { return helper; }, [this] { return manager; }, [this] { return session; },
                                  [this] { return core::LoggerDescriber::Ptr(log); }});
        // Throws away whatever the construction published, so a test's first outcome() reports
        // that test's own effects.
        outcome();
    }
    // Clears the services first, so no operation can look up an object that is being released,
    // then lets go of the objects in the reverse of their creation. The drain comes before the
    // base teardown so that work still queued runs while the fixture's store and log exist.
    void TearDown() override {
        AutoConnectServices::set({});
        helper.reset();
        rules.reset();
        manager.reset();
        handler.reset();
        session.reset();
        settle();
        ConnectionControlFixture::TearDown();
    }

    // Replaces the whole config, not just the rule. Leaving out the later arguments empties the
    // trusted list and clears the Ethernet flag, so a second call in one test wipes what the first
    // one set.
    void store(AutoConnectRule rule, Names trusted = {}, bool ethernetTrusted = false) {
        db->updateAutoConnectConfig(AutoConnectConfig{
            .connectRule = rule, .wifiExceptionSSIDs = std::move(trusted), .isEthernetTrusted = ethernetTrusted});
    }
    // Goes straight to the state manager, so the handler journals nothing, but the change itself
    // may be published. Tests that go on to check publications call outcome() after this to drop
    // it.
    void setState(AppStateCase state) {
        manager->setState(state, std::nullopt);
        settle();
    }
    void settle() { platform::RunLoop::drain(); }
    // Saves the server on first use and then builds the target from the stored copy, so that the
    // target refers to a server which later lookups by the code under test can find.
    core::ConnectionTarget germany() {
        if (!db->findServer(std::int64_t{7})) {
            db->saveServers({core::ServerFactory::create(
                core::testing::Entry{.id = 7, .name = "Germany #7", .station = "10.0.0.7"}.decodable())});
        }
        return core::ConnectionTarget::server(*db->findServer(std::int64_t{7}));
    }
    /// What reached the connection since the last call: the handler's journal, and
    /// "published" for each state publication that was not a change the handler made.
    Names outcome() {
        // The drain has to come first, because evaluation leaves work on the run loop and the
        // journal would still be empty without it.
        settle();
        Names seen = journal;
        // Publications are listed only when the journal is empty, as a connect or disconnect
        // brings state changes of its own that say nothing about the rule.
        if (journal.empty()) seen.insert(seen.end(), static_cast<std::size_t>(publications->count), "published");
        journal.clear();
        publications->count = 0;
        return seen;
    }

    Names journal;
    // Several tests set a Wi-Fi name but no network kind and still expect Wi-Fi behaviour, so they
    // depend on the kind this object starts with.
    std::shared_ptr<testing::SettableReachability> reachability = std::make_shared<testing::SettableReachability>();
    std::shared_ptr<testing::SettableWiFiName> wifi = std::make_shared<testing::SettableWiFiName>();
    core::VPNConfigProvider::Ptr provider =
        std::make_shared<core::VPNConfigProvider>(nullptr, nullptr, nullptr, core::VPNConfigProvider::DNSHandler{});
    core::UserSession::Ptr session;
    std::shared_ptr<testing::RecordingHandler> handler;
    core::AppStateManager::Ptr manager;
    std::shared_ptr<StatePublications> publications = std::make_shared<StatePublications>();
    core::AutoConnectRulesManager::Ptr rules;
    std::shared_ptr<ConnectHelper> helper;
};

// The table's short names.
constexpr auto off = AutoConnectRule::off;
// The short name on covers the rule for both Wi-Fi and Ethernet; the Wi-Fi rule has its own short
// name, and the two give different trusted-network answers in the table.
constexpr auto on = AutoConnectRule::onWiFiAndEthernet;
constexpr auto onWifi = AutoConnectRule::onWifi;
constexpr auto unknown = AutoConnectRule::unknown;
constexpr auto wifiNet = ConnectionType::wifi;
constexpr auto ethernet = ConnectionType::ethernet;
constexpr auto cellular = ConnectionType::cellular;
constexpr auto noNet = ConnectionType::none;
constexpr auto up = AppStateCase::connected;
constexpr auto down = AppStateCase::disconnected;

// The middle word is the kind of target and the last one what triggered the connect. A stored
// server target yields "connect server autoConnect" instead.
const Names connects{"connect quick autoConnect"};
const Names disconnects{"disconnect"};
// Stands for exactly one publication; two would make a list of two entries and fail the
// comparison.
const Names publishes{"published"};
const Names nothing{};

// ---------------------------------------------------------------- evaluation

TEST_F(AutoConnectTest, EvaluationConnectsDisconnectsOrRepublishesByRuleNetworkAndState) {
    // Needed for the connect and disconnect rows: signed out, a connect verdict opens sign-in and
    // a disconnect verdict does nothing.
    signIn();
    const struct {
        const char* name;
        AutoConnectRule rule;
        ConnectionType type;
        // An empty optional means the name could not be read. Such a Wi-Fi counts as untrusted, so
        // the row connects although the list holds a name. Names are compared exactly: "home" does
        // not match a trusted "Home".
        std::optional<std::string> wifiName;
        Names trusted;
        bool ethernetTrusted;
        AppStateCase state;
        Names expected;
        bool onTrustedNetwork;
    } cases[] = {
        {"off, untrusted Wi-Fi", off, wifiNet, "Cafe", {}, false, down, nothing, false},
        {"off, trusted Wi-Fi, connected", off, wifiNet, "Home", {"Home"}, false, up, nothing, false},
        {"off, no network, connected", off, noNet, {}, {}, false, up, nothing, false},
        {"trusted Wi-Fi, connected", on, wifiNet, "Home", {"Home"}, false, up, disconnects, true},
        {"trusted Wi-Fi, disconnected", on, wifiNet, "Home", {"Home"}, false, down, publishes, true},
        {"Wi-Fi name unreadable", on, wifiNet, {}, {"Home"}, false, down, connects, false},
        {"untrusted Wi-Fi", on, wifiNet, "Cafe", {"Home"}, false, down, connects, false},
        {"trusted name differs in case", on, wifiNet, "home", {"Home"}, false, down, connects, false},
        {"cellular", on, cellular, {}, {}, false, down, connects, false},
        {"trusted Ethernet, connected", on, ethernet, {}, {}, true, up, disconnects, true},
        {"untrusted Ethernet", on, ethernet, {}, {}, false, down, connects, false},
        {"no network, connected", on, noNet, {}, {}, false, up, disconnects, false},
        {"onWifi, trusted Wi-Fi, connected", onWifi, wifiNet, "Home", {"Home"}, false, up, disconnects, false},
        {"onWifi, untrusted Wi-Fi", onWifi, wifiNet, "Cafe", {"Home"}, false, down, connects, false},
        {"onWifi, trusted Ethernet", onWifi, ethernet, {}, {}, true, up, disconnects, false},
        {"unknown, untrusted Wi-Fi, connected", unknown, wifiNet, "Cafe", {}, false, up, disconnects, false},
        {"unknown, cellular, disconnected", unknown, cellular, {}, {}, false, down, publishes, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share one fixture, so each one sets rule, lists, network, name and state
        // afresh; an input left out here would leak in from the row before.
        store(c.rule, c.trusted, c.ethernetTrusted);
        reachability->type = c.type;
        wifi->name = c.wifiName;
        setState(c.state);
        // Drops the publication caused by setState(), which would otherwise be counted as the
        // evaluation's own.
        outcome();
        evaluateCurrentConnectionWithTarget(rules);
        EXPECT_EQ(outcome(), c.expected);
        // Being on a trusted network depends on the rule as well as the lists: Wi-Fi "Home" with
        // "Home" trusted is true under the rule on, but false under off and onWifi, even though
        // onWifi still disconnects there.
        EXPECT_EQ((OnTrustedNetworkManager{reachability, wifi}.isOnTrustedNetwork()), c.onTrustedNetwork);
    }
}

// Targets are stored per protocol. The entry written here belongs to openvpn_tcp while the current
// protocol is openvpn_udp, so the lookup finds no choice and falls back to the quick target.
TEST_F(AutoConnectTest, TheConnectBranchGoesToTheStoredTargetAndStopsWithTheManager) {
    signIn();
    // The trusted list is empty, so the current network counts as untrusted whatever its name and
    // the evaluation must connect.
    store(AutoConnectRule::onWiFiAndEthernet);
    // Another protocol's choice is not this one's: the quick target.
    defaults->set(platform::DefaultsDictionary{{"openvpn_tcp", germany().primaryKey()}},
                  DefaultsKeys::autoConnectOnLaunchConnectionTarget().keyPath);
    evaluateCurrentConnectionWithTarget(rules);
    EXPECT_EQ(outcome(), connects);
    EXPECT_TRUE(log->mentions("[AutoConnect] Rules evaluated to connect"));

    // The branch holds the rules manager weakly: once it is gone, nothing connects.
    auto shortLived = core::AutoConnectRulesManager::create(wifi, reachability, provider, db, log);
    evaluateCurrentConnectionWithTarget(shortLived);
    // Has to happen before outcome() drains the run loop: the connect is queued by the evaluation
    // and runs later, and this reset falls in the gap between the two.
    shortLived.reset();
    EXPECT_EQ(outcome(), nothing);
}

TEST_F(AutoConnectTest, SignedOutTheConnectBranchOpensSignInAndTheDisconnectBranchDoesNothing) {
    store(AutoConnectRule::onWiFiAndEthernet, {"Home"});
    wifi->name = "Cafe";
    evaluateCurrentConnectionWithTarget(rules);
    EXPECT_EQ(outcome(), Names{"sign in"});
    // The sign-in route replaces the connect rather than preceding it, so no configuration may
    // have reached the handler.
    EXPECT_TRUE(handler->configs.empty());

    // "Home" is in the trusted list, so the verdict turns from connect to disconnect. With a
    // signed-in user the same inputs would journal "disconnect".
    wifi->name = "Home";
    setState(AppStateCase::connected);
    outcome();
    evaluateCurrentConnectionWithTarget(rules);
    EXPECT_EQ(outcome(), nothing);
}

// All three conditions must hold together. Connecting does not count as active, snoozed does, and
// the onWifi rule gives false even while connected.
TEST_F(AutoConnectTest, RuleIsActiveOnlyForASignedInUserWithTheRuleOnWhileConnectedOrSnoozed) {
    const struct {
        bool signedIn;
        AutoConnectRule rule;
        AppStateCase state;
        bool active;
    } cases[] = {
        {false, AutoConnectRule::onWiFiAndEthernet, AppStateCase::connected, false},
        {true, AutoConnectRule::onWiFiAndEthernet, AppStateCase::connected, true},
        {true, AutoConnectRule::onWiFiAndEthernet, AppStateCase::snoozed, true},
        {true, AutoConnectRule::onWiFiAndEthernet, AppStateCase::connecting, false},
        {true, AutoConnectRule::onWiFiAndEthernet, AppStateCase::disconnected, false},
        {true, AutoConnectRule::onWifi, AppStateCase::connected, false},
        {true, AutoConnectRule::off, AppStateCase::connected, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.signedIn) + " " + std::to_string(rawValue(c.rule)) + " " +
                     core::AppStateManagerConstants::AppState(c.state).description());
        if (c.signedIn) signIn();
        store(c.rule);
        setState(c.state);
        EXPECT_EQ(isAutoConnectRuleActive(rules), c.active);
        // Takes the user out again so that the next row starts signed out and its own signedIn
        // flag alone decides.
        if (c.signedIn) db->removeUser();
    }
}

// ---------------------------------------------------------------- the updater

class AutoConnectUpdaterTest : public AutoConnectTest {
protected:
    // Sets up the one situation in which every evaluation ends in a connect: signed in, rule on,
    // untrusted Wi-Fi. That lets a test count evaluations by counting the handler's
    // configurations.
    void SetUp() override {
        AutoConnectTest::SetUp();
        signIn();
        store(AutoConnectRule::onWiFiAndEthernet);
        wifi->name = "Cafe";
        updater = std::make_shared<AutoConnectUpdaterOnNetworkStatusChange>(rules, reachability, manager, log);
    }
    void TearDown() override {
        // Goes before the base teardown, which releases the rules and state managers the updater
        // was built with.
        updater.reset();
        AutoConnectTest::TearDown();
    }
    // The count is a running total for the test. outcome() clears the journal but not the
    // configurations, so later expectations continue from the earlier number.
    std::size_t evaluations() {
        settle();
        return handler->configs.size();
    }

    std::shared_ptr<AutoConnectUpdaterOnNetworkStatusChange> updater;
};

// Traced as a running total: Wi-Fi gives 1, Wi-Fi again stays at 1, cellular gives 2, three
// reports of no network add none, and cellular gives 3.
TEST_F(AutoConnectUpdaterTest, ReachableReportsEvaluateOnlyOnTheFirstAfterAnOutageOrAChangeOfKind) {
    updater->startObserving();
    reachability->report(ConnectionType::wifi);
    EXPECT_EQ(evaluations(), 1U) << "the first report after start";
    reachability->report(ConnectionType::wifi);
    EXPECT_EQ(evaluations(), 1U) << "same kind, no outage";
    reachability->report(ConnectionType::cellular);
    EXPECT_EQ(evaluations(), 2U) << "a new kind";

    // An outage of three reports re-publishes the state once, and the next report evaluates.
    outcome();
    for (int i = 0; i < 3; ++i) reachability->report(ConnectionType::none);
    EXPECT_EQ(outcome(), publishes);
    // The same kind as before the outage, so it is the outage and not a change of kind that makes
    // this report evaluate.
    reachability->report(ConnectionType::cellular);
    EXPECT_EQ(evaluations(), 3U);
}

// A failed start costs one error entry and nothing more: the handlers are in place regardless, so
// a report that does arrive still leads to an evaluation.
TEST_F(AutoConnectUpdaterTest, AStartFailureIsLoggedAndTheHandlersStayRegistered) {
    reachability->startFails = true;
    updater->startObserving();
    EXPECT_EQ(log->count("error", "Failed to start reachability for auto connect state observing"), 1);
    reachability->report(ConnectionType::wifi);
    EXPECT_EQ(evaluations(), 1U);
}

TEST_F(AutoConnectUpdaterTest, AnUpdaterThatIsGoneHearsNothing) {
    updater->startObserving();
    // Shows that the updater was listening, which gives the silence after the reset its meaning.
    reachability->report(ConnectionType::none);
    EXPECT_EQ(outcome(), publishes);
    updater.reset();
    reachability->report(ConnectionType::none);
    // This is the report that tells. A repeated report of no network is silent even for a live
    // updater, but the first Wi-Fi after an outage would evaluate and connect.
    reachability->report(ConnectionType::wifi);
    EXPECT_EQ(evaluations(), 0U);
    EXPECT_EQ(outcome(), nothing);
}

// ---------------------------------------------------------------- the adjuster

TEST_F(AutoConnectTest, AdjusterStoresTheChangeThenEvaluatesWhereItMatters) {
    signIn();
    wifi->name = "Home";
    // Each step: "trust <name>", "untrust <name>" or "trust Ethernet".
    const struct {
        const char* name;
        AutoConnectRule rule;
        ConnectionType type;
        Names trusted;
        AppStateCase state;
        Names steps;
        Names storedNames;
        bool ethernetTrusted;
        Names expected;
    } cases[] = {
        {"trusting twice stores twice",
         off,
         wifiNet,
         {},
         up,
         {"trust Cafe", "trust Cafe"},
         {"Cafe", "Cafe"},
         false,
         nothing},
        {"untrusting removes every copy",
         off,
         wifiNet,
         {"Cafe", "Home", "Cafe"},
         up,
         {"untrust Cafe"},
         {"Home"},
         false,
         nothing},
        {"another network's name: list only",
         on,
         wifiNet,
         {"Home", "Cafe"},
         down,
         {"untrust Cafe"},
         {"Home"},
         false,
         nothing},
        {"the current network's name connects", on, wifiNet, {"Home"}, down, {"untrust Home"}, {}, false, connects},
        {"trusting the current Wi-Fi disconnects", on, wifiNet, {}, up, {"trust Home"}, {"Home"}, false, disconnects},
        {"trusting Ethernet disconnects", on, ethernet, {"Home"}, up, {"trust Ethernet"}, {"Home"}, true, disconnects},
        {"the Ethernet flag evaluates on Wi-Fi", on, wifiNet, {}, down, {"trust Ethernet"}, {}, true, connects},
        {"rule off: the flag only", off, ethernet, {}, up, {"trust Ethernet"}, {}, true, nothing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store(c.rule, c.trusted);
        reachability->type = c.type;
        setState(c.state);
        outcome();
        // Lives until the end of the row, so it still exists when outcome() runs the queued
        // evaluation.
        AutoConnectAdjuster adjuster(wifi, rules, reachability, db);
        for (const auto& step : c.steps) {
            // Takes everything after the first space: "trust Cafe" has it at index 5 and yields
            // "Cafe" from index 6, and "untrust Cafe" works the same way from index 8.
            const auto name = step.substr(step.find(' ') + 1);
            // Must be tested before the prefix, since "trust Ethernet" also begins with "trust "
            // and would be stored as a Wi-Fi name. "untrust" does not match that prefix and falls
            // through to the removal.
            if (step == "trust Ethernet") {
                adjuster.setEthernetTrusted(true);
            } else if (step.starts_with("trust ")) {
                adjuster.addTrustedWifiNetwork(name);
            } else {
                adjuster.removeTrustedWifiNetwork(name);
            }
        }
        // Read before the test drains the run loop, so the change has to be in the store when the
        // adjuster's call returns; the evaluation may follow later.
        const auto stored = db->autoConnectConfig();
        EXPECT_EQ(stored.wifiExceptionSSIDs, c.storedNames);
        EXPECT_EQ(stored.isEthernetTrusted, c.ethernetTrusted);
        EXPECT_EQ(stored.connectRule, c.rule);
        EXPECT_EQ(outcome(), c.expected);
    }
}

// ---------------------------------------------------------------- the preferences model

class PreferencesModelTest : public AutoConnectTest {
protected:
    // Signs in before building the model, so an evaluation started by one of its handlers can
    // reach the connection instead of the sign-in route.
    void SetUp() override {
        AutoConnectTest::SetUp();
        signIn();
        model = makeModel();
    }
    void TearDown() override {
        // The model was built over the store, provider and state manager, so it is released before
        // the base fixture takes those down.
        model.reset();
        AutoConnectTest::TearDown();
    }
    PreferencesAutoConnectViewModel::Ptr makeModel() {
        PreferencesAutoConnectViewModel::Options options;
        // Hands the model the recorder of analytics events, through which the tests see what each
        // switch reported.
        options.eventHandlers = [this] { return std::vector<AnalyticsTrackable::Ptr>{hits}; };
        options.logger = log;
        options.wifiNameProvider = wifi;
        return PreferencesAutoConnectViewModel::create(reachability, db, provider, manager, options);
    }
    // Returns the dictionary for all protocols, not just the current one's entry, so a test can
    // check that a write left the other entries in place.
    std::optional<platform::DefaultsDictionary> storedTargets() const {
        return defaults->dictionary(DefaultsKeys::autoConnectOnLaunchConnectionTarget().keyPath);
    }

    std::shared_ptr<testing::RecordingHits> hits = std::make_shared<testing::RecordingHits>();
    PreferencesAutoConnectViewModel::Ptr model;
};

TEST_F(PreferencesModelTest, TheSwitchStoresTheRuleEvaluatesWhenOnAndOnlyRepublishesWhenOff) {
    // Starts with trusted entries on purpose: they make switching on disconnect, and they must
    // survive both switches, which change the rule alone.
    store(AutoConnectRule::off, {"Home"}, true);
    wifi->name = "Home";
    setState(AppStateCase::connected);
    outcome();

    // On a trusted Wi-Fi while connected, with no target ever stored.
    model->autoConnectRuleChangeHandler()(true);
    EXPECT_EQ(db->autoConnectConfig().connectRule, AutoConnectRule::onWiFiAndEthernet);
    EXPECT_EQ(outcome(), disconnects);
    EXPECT_EQ(hits->hits, Names{"settings_auto_connect/recommended"});
    EXPECT_EQ(log->count("info", "[AutoConnect] settings_auto_connect turned on"), 1);

    // Puts the VPN back up after the disconnect, so that switching off is tested against a live
    // connection.
    setState(AppStateCase::connected);
    outcome();
    model->autoConnectRuleChangeHandler()(false);
    const auto stored = db->autoConnectConfig();
    EXPECT_EQ(stored.connectRule, AutoConnectRule::off);
    EXPECT_EQ(stored.wifiExceptionSSIDs, Names{"Home"});
    EXPECT_TRUE(stored.isEthernetTrusted);
    // A disconnect would stand in the journal and displace "published", so this comparison also
    // proves that none was requested.
    EXPECT_EQ(outcome(), publishes) << "switching off leaves the VPN up";
    EXPECT_EQ(hits->hits.back(), "settings_auto_connect/off");
    EXPECT_EQ(log->count("info", "[AutoConnect] settings_auto_connect turned off"), 1);
}

TEST_F(PreferencesModelTest, ATargetIsStoredForTheCurrentProtocolAndEvaluatedOnlyWhileOn) {
    defaults->set(platform::DefaultsDictionary{{"openvpn_tcp", core::ConnectionTarget::quick().primaryKey()}},
                  DefaultsKeys::autoConnectOnLaunchConnectionTarget().keyPath);
    const auto chosen = germany();
    // The handler is made once and used under both rules. It looks up the rule at each call, which
    // is why the second use evaluates and the first does not.
    const auto choose = model->autoConnectTargetChangeHandler();

    store(AutoConnectRule::off);
    choose(chosen);
    // The choice is merged in under the current protocol, openvpn_udp, and the openvpn_tcp entry
    // stays as it was.
    EXPECT_EQ(storedTargets(),
              (platform::DefaultsDictionary{{"openvpn_tcp", core::ConnectionTarget::quick().primaryKey()},
                                            {"openvpn_udp", chosen.primaryKey()}}));
    EXPECT_EQ(outcome(), nothing);
    EXPECT_FALSE(log->mentions("connection target changed"));
    // While the rule is off the model reports the quick target, even though a server has just been
    // stored for the current protocol.
    EXPECT_EQ(model->currentConnectionTarget(), core::ConnectionTarget::quick());

    store(AutoConnectRule::onWiFiAndEthernet);
    wifi->name = "Cafe";
    // The same target as before, already in the store: choosing it again still evaluates and
    // connects, as the handler does not skip an unchanged value.
    choose(chosen);
    EXPECT_EQ(outcome(), Names{"connect server autoConnect"});
    EXPECT_TRUE(log->mentions("[AutoConnect] connection target changed to " + chosen.primaryKey()));
    EXPECT_EQ(model->currentConnectionTarget(), chosen);

    // The switch's event now names the server.
    model->autoConnectRuleChangeHandler()(true);
    EXPECT_EQ(hits->hits.back(), "settings_auto_connect/country/server");
}

TEST_F(PreferencesModelTest, TrustingTheCurrentNetworkTogglesAndAnUnreadableNameDoesNothing) {
    store(AutoConnectRule::off, {"Cafe"});
    wifi->name = "Home";
    // One handler serves every kind of network and decides at the moment of the call. On Wi-Fi it
    // adds or removes the current name, on Ethernet it flips the flag, and otherwise it leaves the
    // config alone.
    const auto toggle = model->trustCurrentNetworkHandler();
    toggle();
    EXPECT_EQ(db->autoConnectConfig().wifiExceptionSSIDs, (Names{"Cafe", "Home"}));
    EXPECT_TRUE(model->isWifiTrusted("Home"));
    toggle();
    EXPECT_EQ(db->autoConnectConfig().wifiExceptionSSIDs, Names{"Cafe"});

    // The Wi-Fi name is still "Home" here, so the kind of network and not the presence of a name
    // selects what is toggled.
    reachability->type = ConnectionType::ethernet;
    toggle();
    EXPECT_TRUE(db->autoConnectConfig().isEthernetTrusted);
    toggle();
    EXPECT_FALSE(db->autoConnectConfig().isEthernetTrusted);

    reachability->type = ConnectionType::wifi;
    wifi->name = std::nullopt;
    toggle();
    EXPECT_EQ(db->autoConnectConfig().wifiExceptionSSIDs, Names{"Cafe"});
    reachability->type = ConnectionType::cellular;
    toggle();
    EXPECT_EQ(db->autoConnectConfig().wifiExceptionSSIDs, Names{"Cafe"});
    EXPECT_FALSE(db->autoConnectConfig().isEthernetTrusted);

    // Removal by name does not depend on the current network, which is cellular at this point.
    model->untrustWifiNetworkHandler()("Cafe");
    EXPECT_FALSE(model->isWifiTrusted("Cafe"));
}

// Five reports give four states: after Wi-Fi and Ethernet, the remaining three (cellular, no
// network, Wi-Fi without a readable name) produce two noConnection entries between them. Nothing
// drains the run loop before the comparison, so the states must arrive during report() itself.
TEST_F(PreferencesModelTest, TheNetworkReportFollowsTheKindOfNetwork) {
    std::vector<PreferencesAutoConnectViewState> reports;
    model->setNetworkStateChanged([&](const PreferencesAutoConnectViewState& state) { reports.push_back(state); });
    wifi->name = "Home";
    reachability->report(ConnectionType::wifi);
    reachability->report(ConnectionType::ethernet);
    reachability->report(ConnectionType::cellular);
    reachability->report(ConnectionType::none);
    wifi->name = std::nullopt;
    reachability->report(ConnectionType::wifi);
    EXPECT_EQ(reports,
              (std::vector<PreferencesAutoConnectViewState>{PreferencesAutoConnectViewState::wifiConnected("Home"),
                                                            PreferencesAutoConnectViewState::ethernetConnected(),
                                                            PreferencesAutoConnectViewState::noConnection(),
                                                            PreferencesAutoConnectViewState::noConnection()}));
}

// Each stored change calls all three callbacks, in the order Ethernet flag, rule, network,
// whichever part of the config was changed. Untrusting Ethernet thus announces the unchanged rule
// as well.
TEST_F(PreferencesModelTest, StoredChangesReachBothHalvesInOrder) {
    Names calls;
    model->setEthernetTrustedChanged([&](bool trusted) { calls.push_back(trusted ? "ethernet trusted" : "ethernet"); });
    model->setAutoConnectRuleChanged(
        [&](AutoConnectRule rule) { calls.push_back("rule " + std::to_string(rawValue(rule))); });
    model->setNetworkStateChanged([&](const PreferencesAutoConnectViewState&) { calls.push_back("network"); });
    reachability->type = ConnectionType::ethernet;
    // Lets notices left over from the setup arrive before the list is cleared, so that they cannot
    // appear in front of the expected ones.
    settle();
    calls.clear();

    model->untrustEthernetHandler()();
    // Delivers the first change's notices before the second change is stored, which keeps the two
    // groups of three apart.
    settle();
    store(AutoConnectRule::onWiFiAndEthernet, {}, true);
    settle();
    EXPECT_EQ(calls, (Names{"ethernet", "rule 0", "network", "ethernet trusted", "rule 3", "network"}));
}

// The handlers do not keep the model alive. Without it the rule and untrust handlers change
// nothing, while the target handler still writes the choice under the current protocol but neither
// evaluates nor reports an event, although the rule is on.
TEST_F(PreferencesModelTest, HandlersOfAModelThatIsGoneOnlyKeepTheChosenTarget) {
    store(AutoConnectRule::onWiFiAndEthernet, {"Home"});
    const auto ruleHandler = model->autoConnectRuleChangeHandler();
    const auto targetHandler = model->autoConnectTargetChangeHandler();
    const auto untrust = model->untrustWifiNetworkHandler();
    // The handlers were taken beforehand, as they would be by a screen that outlives the model;
    // this drops the fixture's reference.
    model.reset();
    settle();

    ruleHandler(false);
    untrust("Home");
    targetHandler(core::ConnectionTarget::quick());
    EXPECT_EQ(db->autoConnectConfig().connectRule, AutoConnectRule::onWiFiAndEthernet);
    EXPECT_EQ(db->autoConnectConfig().wifiExceptionSSIDs, Names{"Home"});
    EXPECT_EQ(storedTargets(),
              (platform::DefaultsDictionary{{"openvpn_udp", core::ConnectionTarget::quick().primaryKey()}}));
    EXPECT_TRUE(hits->hits.empty());
    EXPECT_EQ(outcome(), nothing);
}

}  // namespace
}  // namespace zelk::app
