/*
 * Checks how connect and disconnect requests turn into calls on a recording connection handler,
 * and how the connect-on-launch target is chosen. In the first fixture, the helper's UI routes and
 * the handler write to one shared journal, so a test can compare the exact order of prompts,
 * checks and connections. Requests may leave work on the run loop, so most tests drain it before
 * they look at the recorded configurations. Tests steer the outcome through stored defaults, the
 * database, the network type and the canned prompt answers. The second fixture needs no helper: it
 * runs the target resolver directly against the database and the defaults.
 */
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "ZelkAppCore/account/UserSession.h"
#include "ZelkAppCore/connection/ConnectionHandler.h"
#include "ZelkAppCore/database/tests/ServerEntries.h"
#include "ZelkAppCore/servers/ServerFactory.h"
#include "ZelkVPN/analytics/ConnectionEventTracker.h"
#include "ZelkVPN/base/DefaultsKeys.h"
#include "ZelkVPN/base/LocalizedStrings.h"
#include "ZelkVPN/connection/ConnectHelper.h"
#include "ZelkVPN/connection/ConnectionTargetItemResolver.h"
#include "ZelkVPN/tests/ConnectionControlSupport.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DispatchQueue.h"

namespace zelk::app {
namespace {

using testing::ConnectionControlFixture;
using AppStateCase = core::AppStateManagerConstants::AppState::Case;
using Journal = std::vector<std::string>;
using testing::RecordingHandler;

// Flattens each analytics call into one string, so a test can compare the whole sequence of hits
// with a plain vector. The numeric value and the dimensions are dropped and can't be checked
// through it.
class RecordingAnalytics final : public AnalyticsTrackable {
public:
    void sendEvent(const std::string& category, const std::string& action, const std::optional<std::string>& label,
                   std::optional<std::int64_t>, const Dimensions&) override {
        // The label adds its own leading space only when present: "connecting_intent", "fastest"
        // and "retry" give "connecting_intent fastest retry", and without a label nothing trails.
        // Tests compare whole strings, so a stray space would fail them.
        hits.push_back(category + " " + action + (label ? " " + *label : ""));
    }
    void trackScreen(AnalyticsScreen screen) override { hits.push_back("screen " + rawValue(screen)); }
    // Passes itself as the receiver, so what the event maps to lands in the same list as direct
    // calls.
    void track(const TrackingEvent& event) override { sendMapped(*this, event); }
    std::vector<std::string> hits;
};

// Wires a real helper, state manager, rules manager and event tracker around a recording handler.
// Everything is rebuilt for each test, so sign-in, journal and answers don't carry over between
// tests, though they do between the cases of a loop inside one test.
class ConnectHelperTest : public ConnectionControlFixture {
protected:
    void SetUp() override {
        ConnectionControlFixture::SetUp();
        // Turns the keychain screen off by default; otherwise the first connection of each test
        // would stop there and wait for its close action.
        defaults->set(false, DefaultsKeys::shouldInformAboutKeychain().keyPath);
        // Server 7 is the only server saved here. serverKey() looks it up, and the deleted-server
        // cases rely on no other id being present.
        db->saveServers({core::ServerFactory::create(
            core::testing::Entry{.id = 7, .name = "Germany #7", .station = "10.0.0.7"}.decodable())});
        session = core::UserSession::make(nullptr, nullptr, db, nullptr);
        // The handler gets the session, so the session is made first; the state manager then takes
        // the handler. The journal it receives is the one the routes below write to, which is what
        // makes the order between prompts and connections visible.
        handler = std::make_shared<RecordingHandler>(vpn, provider, session, db, journal);
        manager = core::AppStateManager::make(handler);
        rules = core::AutoConnectRulesManager::create(std::make_shared<testing::SettableWiFiName>(), reachability,
                                                      provider, db, log);
        tracker = ConnectionEventTracker::make({analytics}, vpn, log);

        ConnectHelper::Routes routes;
        // The lambda reads locationResponse when it is called, not when the helper is built, so a
        // test can change the answer between requests.
        routes.checkAppLocation = [this] {
            journal.push_back("location");
            return locationResponse;
        };
        routes.openSignIn = [this] { journal.push_back("sign in"); };
        // Stores the close action instead of running it, so the request stays pending until the
        // test calls keychainClose.
        routes.openKeychainScreen = [this](std::function<void()> closeAction) {
            journal.push_back("keychain");
            keychainClose = std::move(closeAction);
        };
        // Keeps the texts in the order message, information, first button, second button; tests
        // index into this layout. The alert style is ignored, and the canned answer is returned at
        // once, as if the user had clicked.
        routes.runModalAlert = [this](const std::string& message, const std::string& information,
                                      const std::string& first, const std::string& second, AlertStyle) {
            journal.push_back("question");
            questions.push_back({message, information, first, second});
            return answer;
        };
        // Built last because it takes all the objects made above, with the finished routes as its
        // final dependency. Routes set after this point would change only the local variable.
        helper = std::make_shared<ConnectHelper>(ConnectHelper::Dependencies{
            manager, session, rules, reachability, SnoozeManager::make(vpn, log), tracker, {analytics}, log, routes});
        // Runs whatever the construction queued, so a test starts with an idle run loop.
        platform::RunLoop::drain();
    }
    void TearDown() override {
        // Released in reverse order of creation, users before the objects they were given. The
        // drain that follows lets queued work finish while the base fixture's objects still exist,
        // since the base is torn down last.
        helper.reset();
        rules.reset();
        manager.reset();
        handler.reset();
        session.reset();
        platform::RunLoop::drain();
        ConnectionControlFixture::TearDown();
    }

    // Drains after the change, so work queued by the new state has run before the test goes on.
    void setAppState(AppStateCase state) {
        manager->setState(state, std::nullopt);
        platform::RunLoop::drain();
    }
    // Derives the key from the stored server rather than spelling it out, so tests don't depend on
    // the key format. Server 7 must be in the database, as the lookup result is dereferenced
    // unchecked.
    std::string serverKey() const {
        return core::ConnectionTarget::server(*db->findServer(std::int64_t{7})).primaryKey();
    }

    // Declared first in this class, so it is constructed before the members below and destroyed
    // after them.
    platform::ScopedVirtualClock clock;
    // Must outlive the handler that writes to it; being declared earlier, it is destroyed later.
    Journal journal;
    // The rules manager and the helper hold this same object, so setting its type changes the
    // network for both at once.
    std::shared_ptr<testing::SettableReachability> reachability = std::make_shared<testing::SettableReachability>();
    // Shared by the handler and the rules manager; tests read the on-demand rules back through it.
    core::VPNConfigProvider::Ptr provider =
        std::make_shared<core::VPNConfigProvider>(nullptr, nullptr, nullptr, core::VPNConfigProvider::DNSHandler{});
    core::UserSession::Ptr session;
    std::shared_ptr<RecordingHandler> handler;
    core::AppStateManager::Ptr manager;
    core::AutoConnectRulesManager::Ptr rules;
    // Given to both the tracker and the helper, so hits from either end up in one list.
    std::shared_ptr<RecordingAnalytics> analytics = std::make_shared<RecordingAnalytics>();
    ConnectionEventTracker::Ptr tracker;
    std::shared_ptr<ConnectHelper> helper;

    // With this and the first-button answer below, a test that sets neither passes the location
    // check and accepts the question.
    int locationResponse = ConnectHelper::continueResponse;
    int answer = alertFirstButtonReturn;
    std::vector<std::vector<std::string>> questions;
    std::function<void()> keychainClose;
};

TEST_F(ConnectHelperTest, SourceGivesTriggerInitiationAndRetry) {
    signIn();
    struct Case {
        ConnectSource source;
        core::ConnectTrigger trigger;
        ConnectionInitiation initiation;
        bool retry;
    };
    const std::vector<Case> cases = {
        {ConnectSource::autoConnect, core::ConnectTrigger::autoConnect, ConnectionInitiation::auto_, false},
        {ConnectSource::tryAgain, core::ConnectTrigger::tryAgain, ConnectionInitiation::manual, true},
        {ConnectSource::startUp, core::ConnectTrigger::onStartup, ConnectionInitiation::auto_, false},
        {ConnectSource::quickConnect, core::ConnectTrigger::user, ConnectionInitiation::manual, false},
        {ConnectSource::countryPin, core::ConnectTrigger::user, ConnectionInitiation::manual, false},
        {ConnectSource::dockIconRecents, core::ConnectTrigger::user, ConnectionInitiation::manual, false},
    };
    // Configurations pile up over the loop, so back() is the current request's. The final count
    // must equal the number of cases: one configuration for each request, none dropped or doubled.
    for (const auto& c : cases) {
        SCOPED_TRACE(rawValue(c.source));
        // The comparison below is for the entire list, so hits of the previous case have to go
        // first. It also proves that one request reports exactly one hit.
        analytics->hits.clear();
        helper->connect(core::ConnectionTarget::quick(), c.source);
        platform::RunLoop::drain();
        ASSERT_FALSE(handler->configs.empty());
        EXPECT_EQ(handler->configs.back().trigger(), c.trigger);
        const auto event = tracker->connectionIntentEvent();
        ASSERT_TRUE(event);
        EXPECT_EQ(event->source, c.source);
        EXPECT_EQ(event->connectionInitiation, c.initiation);
        EXPECT_EQ(event->retry, c.retry);
        EXPECT_EQ(analytics->hits,
                  std::vector<std::string>{std::string("connecting_intent fastest") + (c.retry ? " retry" : "")});
        EXPECT_TRUE(log->mentions("Performing connection intent: " + rawValue(c.source)));
    }
    EXPECT_EQ(handler->configs.size(), cases.size());
}

TEST_F(ConnectHelperTest, ProtocolAndKillSwitchFlagComeFromTheDefaults) {
    signIn();
    defaults->set(true, DefaultsKeys::superKillSwitchEnabled().keyPath);
    struct Case {
        std::optional<std::string> stored;
        std::string protocol;
        bool includeAllNetworks;
    };
    // With the kill switch on throughout, the last flag depends on the protocol alone: true for
    // both OpenVPN variants, false for IKE. The first case removes the stored value and expects
    // openvpn_udp as the fallback.
    for (const auto& c :
         std::vector<Case>{{std::nullopt, "openvpn_udp", true},
                           {"openvpn_tcp", "openvpn_tcp", true},
                           {xpc::VPNProtocol::ike.rawValue(), xpc::VPNProtocol::ike.rawValue(), false}}) {
        SCOPED_TRACE(c.protocol);
        if (c.stored) {
            defaults->set(*c.stored, DefaultsKeys::vpnProtocol().keyPath);
        } else {
            // Removes the key rather than storing an empty string, because the case is about a
            // protocol that was never chosen.
            defaults->removeObject(DefaultsKeys::vpnProtocol().keyPath);
        }
        helper->connect(core::ConnectionTarget::quick(), ConnectSource::quickConnect);
        platform::RunLoop::drain();
        ASSERT_FALSE(handler->configs.empty());
        EXPECT_EQ(handler->configs.back().vpnProtocol().rawValue(), c.protocol);
        EXPECT_EQ(handler->configs.back().includeAllNetworksIfSupported(), c.includeAllNetworks);
    }
}

TEST_F(ConnectHelperTest, ChecksRunInOrderAndTheFirstFailureEndsTheRequest) {
    struct Case {
        const char* name;
        int location;
        bool signedIn;
        core::ConnectionType network;
        core::AutoConnectRule rule;
        int answer;
        Journal journal;
    };
    const auto wifi = core::ConnectionType::wifi;
    // The order matters: signIn() is not undone between cases, so those with nobody signed in must
    // come first. Each case gets one check further than an earlier one or takes another branch.
    // The first two also have no network, which shows that the location and sign-in checks come
    // before the network check.
    const std::vector<Case> cases = {
        {"move prompt not continued",
         -1001,
         false,
         core::ConnectionType::none,
         core::AutoConnectRule::onWifi,
         1000,
         {"location"}},
        {"nobody signed in",
         ConnectHelper::continueResponse,
         false,
         core::ConnectionType::none,
         core::AutoConnectRule::onWifi,
         1000,
         {"location", "sign in"}},
        {"no network: the rules are not asked",
         ConnectHelper::continueResponse,
         true,
         core::ConnectionType::none,
         core::AutoConnectRule::onWifi,
         1000,
         {"location"}},
        {"trusted network, declined",
         ConnectHelper::continueResponse,
         true,
         wifi,
         core::AutoConnectRule::onWifi,
         1001,
         {"location", "question"}},
        {"trusted network, accepted",
         ConnectHelper::continueResponse,
         true,
         wifi,
         core::AutoConnectRule::onWifi,
         1000,
         {"location", "question", "connect quick user"}},
        {"untrusted network",
         ConnectHelper::continueResponse,
         true,
         wifi,
         core::AutoConnectRule::off,
         1000,
         {"location", "connect quick user"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        journal.clear();
        // The last two cases both connect. Without this reset, the final one would find the event
        // left by the case before it and pass even if it recorded nothing.
        tracker->setConnectionIntentEvent(std::nullopt);
        locationResponse = c.location;
        answer = c.answer;
        reachability->type = c.network;
        if (c.signedIn) signIn();
        // Stored anew for each case, because accepting the question empties the list of exempt
        // networks.
        storeRule(c.rule, {"Home"});

        helper->connect(core::ConnectionTarget::quick(), ConnectSource::quickConnect);
        platform::RunLoop::drain();
        EXPECT_EQ(journal, c.journal);
        // Derived from the expected journal: {"location", "question", "connect quick user"} ends
        // in a connection, {"location", "sign in"} does not. An intent may be recorded only for a
        // request that reaches the handler, not for one a check stopped.
        const bool connected = !c.journal.empty() && c.journal.back().starts_with("connect");
        EXPECT_EQ(tracker->connectionIntentEvent().has_value(), connected);
        // True for the accepted case alone. The size test comes first because some expected
        // journals have a single entry, and index 1 would be out of range.
        if (c.answer == 1000 && c.journal.size() > 1 && c.journal[1] == "question") {
            EXPECT_TRUE(db->autoConnectConfig().wifiExceptionSSIDs.empty());  // no longer trusted
        }
        if (c.network == core::ConnectionType::none && c.signedIn) {
            EXPECT_TRUE(log->mentions("No internet connection."));
        }
    }
}

TEST_F(ConnectHelperTest, TheTrustedNetworkQuestionNamesEthernetOnEthernet) {
    signIn();
    answer = alertSecondButtonReturn;
    storeRule(core::AutoConnectRule::onWiFiAndEthernet, {"Home"}, true);
    // The second button declines, so each pass ends at the question and no configuration may
    // appear. The questions are counted without a drain, so the alert has to run inside connect
    // itself.
    for (const auto type : {core::ConnectionType::wifi, core::ConnectionType::ethernet}) {
        reachability->type = type;
        helper->connect(core::ConnectionTarget::quick(), ConnectSource::quickConnect);
    }
    ASSERT_EQ(questions.size(), 2U);
    EXPECT_EQ(questions[0],
              (std::vector<std::string>{localizedString("trustedNetworkTitle"), localizedString("trustedNetworkText"),
                                        "trustedNetworkButtonText", "cancel"}));
    // Index 1 is the information text; only this entry is compared for ethernet.
    EXPECT_EQ(questions[1][1], localizedString("trustedEthernetNetworkText"));
    EXPECT_TRUE(handler->configs.empty());
}

TEST_F(ConnectHelperTest, PresetErrorsComeBeforeAnyCheck) {
    std::string deletedServer = serverKey();
    // Replaces what follows the last colon with 99, giving a well-formed key for a server that was
    // never saved. This differs from the "gone" case below, whose key can't be decoded at all.
    deletedServer = deletedServer.substr(0, deletedServer.rfind(':')) + ":99";
    struct Case {
        const char* name;
        std::optional<xpc::VPNProtocol> technology;
        std::string key;
        ConnectHelper::ConnectError error;
    };
    // The second case breaks both rules at once and expects the protocol error, which pins the
    // protocol check before the target lookup.
    const std::vector<Case> cases = {
        {"IKEv2", xpc::VPNProtocol::ike, "quick", ConnectHelper::ConnectError::vpnProtocolUnavailable},
        {"not offered, with a lost target too", xpc::VPNProtocol::wireguard, deletedServer,
         ConnectHelper::ConnectError::vpnProtocolUnavailable},
        {"deleted server", std::nullopt, deletedServer, ConnectHelper::ConnectError::connectionTargetUnavailable},
        {"undecodable key", xpc::VPNProtocol::ovpn(xpc::VPNProtocol::CommunicationProtocol::tcp), "gone",
         ConnectHelper::ConnectError::connectionTargetUnavailable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const core::Preset preset("P", core::Preset::Suggestion::speed, c.technology, c.key, false, std::nullopt);
        try {
            helper->connect(preset, ConnectSource::sidebarPreset);
            // Reached only if connect returns normally. The failure is not fatal, so the remaining
            // cases still run.
            ADD_FAILURE() << "no error";
        } catch (const ConnectHelper::ConnectErrorException& error) {
            EXPECT_EQ(error.error(), c.error);
            EXPECT_EQ(std::string(error.what()), localizedString(ConnectHelper::descriptionKey(c.error)));
        }
    }
    // Nobody is signed in and a passing request would first journal "location", so an empty
    // journal shows that the errors are raised before even the first check.
    EXPECT_TRUE(journal.empty());
}

TEST_F(ConnectHelperTest, PresetsConnectWithTheirTargetAndTheRecommendedProtocol) {
    signIn();
    const core::Preset quick("Q", core::Preset::Suggestion::browsing, std::nullopt,
                             core::ConnectionTarget::quick().primaryKey(), true, std::nullopt);
    const core::Preset server("S", core::Preset::Suggestion::speed,
                              xpc::VPNProtocol::ovpn(xpc::VPNProtocol::CommunicationProtocol::tcp), serverKey(), false,
                              std::nullopt);
    // Both requests are made before the one drain, so this also checks that they arrive in the
    // order they were made.
    helper->connect(quick, ConnectSource::sidebarPreset);
    helper->connect(server, ConnectSource::startUp);
    platform::RunLoop::drain();
    ASSERT_EQ(handler->configs.size(), 2U);
    // The first preset names no protocol and none is set in the test, so the default openvpn_udp
    // is expected; the second one's own choice gives openvpn_tcp.
    EXPECT_EQ(handler->configs[0].vpnProtocol().rawValue(), "openvpn_udp");
    EXPECT_EQ(handler->configs[0].presetUUID(), quick.uuid());
    EXPECT_TRUE(handler->configs[0].sentrelEnabled());
    EXPECT_EQ(handler->configs[1].connectionTarget().primaryKey(), serverKey());
    EXPECT_EQ(handler->configs[1].vpnProtocol().rawValue(), "openvpn_tcp");
    EXPECT_EQ(handler->configs[1].trigger(), core::ConnectTrigger::onStartup);
    // The tracker holds one intent, that of the latest request, so the suggestion is the second
    // preset's.
    EXPECT_EQ(tracker->connectionIntentEvent()->presetSuggestion, core::Preset::Suggestion::speed);
}

TEST_F(ConnectHelperTest, TheKeychainScreenShowsOnceAndTheFirstConnectionWaitsForItsClose) {
    signIn();
    // Undoes the setting from SetUp, so the screen is due for the first connection.
    defaults->set(true, DefaultsKeys::shouldInformAboutKeychain().keyPath);
    helper->connect(core::ConnectionTarget::quick(), ConnectSource::quickConnect);
    platform::RunLoop::drain();
    EXPECT_EQ(journal, (Journal{"location", "keychain"}));
    // Cleared when the screen is shown, not when it is closed; this is what keeps the second
    // request from showing it again.
    EXPECT_FALSE(defaults->bool_(DefaultsKeys::shouldInformAboutKeychain().keyPath));
    EXPECT_EQ(analytics->hits.back(), "screen " + rawValue(AnalyticsScreen::keychainPermissionPopup));
    // Fatal on purpose: calling an empty std::function would throw.
    ASSERT_TRUE(keychainClose);
    // The journal is read right after this call without a drain, so the close action has to
    // continue the connection synchronously.
    keychainClose();
    EXPECT_EQ(journal.back(), "connect quick user");

    helper->connect(core::ConnectionTarget::quick(), ConnectSource::quickConnect);
    platform::RunLoop::drain();
    EXPECT_EQ(journal, (Journal{"location", "keychain", "connect quick user", "location", "connect quick user"}));
}

TEST_F(ConnectHelperTest, SnoozedTunnelsResumeSilently) {
    signIn();
    setAppState(AppStateCase::snoozed);
    helper->connect(core::ConnectionTarget::quick(), ConnectSource::quickConnect);
    platform::RunLoop::drain();
    EXPECT_EQ(vpn->messages, std::vector<std::string>{"resume-silent"});
    // Resuming doesn't replace the request: the tunnel is told to resume and the handler still
    // gets its configuration.
    EXPECT_EQ(handler->configs.size(), 1U);

    // A disconnect that the rules then refuse still ends the pause.
    vpn->messages.clear();
    storeRule(core::AutoConnectRule::onWifi, {});
    // Set again so that this half doesn't depend on the state the connection above left behind.
    setAppState(AppStateCase::snoozed);
    journal.clear();
    // The prompt callback is empty, so the refusal has to cope with having nobody to tell. Neither
    // "disconnect" nor "completed" may appear in the journal.
    helper->disconnect(false, {}, [this] { journal.push_back("completed"); });
    EXPECT_EQ(vpn->messages, std::vector<std::string>{"resume-silent"});
    EXPECT_TRUE(journal.empty());
}

TEST_F(ConnectHelperTest, DisconnectWithAndWithoutAUser) {
    storeRule(core::AutoConnectRule::onWifi, {"Home"});
    // Gives the provider an on-demand rule beforehand; otherwise the check after the forced
    // disconnect could pass on a list that had been empty all along.
    rules->addAlwaysConnectRule();
    bool completed = false;

    // Nobody signed in: only a forced disconnect acts, and it completes.
    helper->disconnect(false, {}, [&] { completed = true; });
    EXPECT_TRUE(journal.empty());
    EXPECT_FALSE(completed);
    helper->disconnect(true, {}, [&] { completed = true; });
    EXPECT_EQ(journal, Journal{"disconnect"});
    EXPECT_TRUE(completed);
    // A forced disconnect must leave no on-demand rule behind, as one could bring the tunnel back
    // up. The signed-in disconnect further down expects the opposite, a filled list.
    EXPECT_TRUE(provider->onDemandRules().empty());

    // Signed in on the trusted network: the rules allow it and are derived again.
    signIn();
    journal.clear();
    completed = false;
    helper->disconnect(false, {}, [&] { completed = true; });
    EXPECT_EQ(journal, Journal{"disconnect"});
    EXPECT_TRUE(completed);
    EXPECT_FALSE(provider->onDemandRules().empty());

    // Untrusted network with auto-connect on: the prompt goes to the caller, nothing stops.
    storeRule(core::AutoConnectRule::onWifi, {});
    journal.clear();
    std::optional<core::ConnectionStateAdjustResult> prompted;
    // The result is moved into the optional, so its presence tells that the callback ran; it is
    // asserted before being dereferenced.
    helper->disconnect(false, [&](core::ConnectionStateAdjustResult result) { prompted = std::move(result); }, {});
    ASSERT_TRUE(prompted);
    EXPECT_EQ(prompted->resultCase(), core::ConnectionStateAdjustResult::Case::prompt);
    EXPECT_TRUE(journal.empty());
}

TEST_F(ConnectHelperTest, AutoConnectGoesToTheResolvedTarget) {
    signIn();
    // Targets are stored by protocol. No protocol is set here, so the openvpn_udp entry is the one
    // that applies.
    defaults->set(platform::DefaultsDictionary{{"openvpn_udp", serverKey()}},
                  DefaultsKeys::autoConnectOnLaunchConnectionTarget().keyPath);
    // The local keeps the object alive through the drain below, in which the queued connection
    // runs.
    auto holder = std::make_shared<int>(0);
    helper->connectToResolvedTargetOnMainQueue(holder);
    platform::RunLoop::drain();
    ASSERT_EQ(handler->configs.size(), 1U);
    EXPECT_EQ(handler->configs[0].connectionTarget().primaryKey(), serverKey());
    EXPECT_EQ(handler->configs[0].trigger(), core::ConnectTrigger::autoConnect);
}

// ---- the connect-on-launch target

class ConnectOnLaunchTargetTest : public ConnectionControlFixture {
protected:
    void SetUp() override {
        ConnectionControlFixture::SetUp();
        // The same entry is stored as a server and as a location, since the tests look it up both
        // as server 7 and as the country "de".
        db->saveServers({core::ServerFactory::create(core::testing::Entry{
            .id = 7, .name = "Germany #7", .groups = {{11, "Standard VPN servers"}}, .station = "10.0.0.7"}
                                                         .decodable())});
        db->replaceLocations({core::testing::Entry{
            .id = 7, .name = "Germany #7", .groups = {{11, "Standard VPN servers"}}, .station = "10.0.0.7"}
                                  .decodable()});
    }
    // Empty when nothing is stored, which differs from a stored but empty dictionary.
    std::optional<platform::DefaultsDictionary> targets() const {
        return defaults->dictionary(DefaultsKeys::autoConnectOnLaunchConnectionTarget().keyPath);
    }
    // Throws if the protocol is missing or its value is not a string, for example a nested
    // dictionary left unconverted, so a bad result ends the test instead of comparing as empty.
    std::string keyOf(const platform::DefaultsDictionary& dictionary, const std::string& protocol) const {
        return std::get<std::string>(dictionary.at(protocol));
    }
    // Makes a new resolver for each call, so no state kept in one can hide a change to the
    // defaults.
    ConnectionTargetItemResolver resolver() const { return ConnectionTargetItemResolver(db, log); }
};

TEST_F(ConnectOnLaunchTargetTest, ResolvesTheCurrentProtocolsChoiceElseQuick) {
    const auto server = core::ConnectionTarget::server(*db->findServer(std::int64_t{7})).primaryKey();
    EXPECT_EQ(resolver().resolveConnectionTarget()->primaryKey(), core::ConnectionTarget::quick().primaryKey());
    defaults->set(platform::DefaultsDictionary{{"openvpn_tcp", server}},
                  DefaultsKeys::autoConnectOnLaunchConnectionTarget().keyPath);
    // The only stored choice is for openvpn_tcp while the protocol is still unset, so it must not
    // be used. Selecting openvpn_tcp next makes the same entry count.
    EXPECT_EQ(resolver().resolveConnectionTarget()->primaryKey(), core::ConnectionTarget::quick().primaryKey());
    defaults->set(std::string("openvpn_tcp"), DefaultsKeys::vpnProtocol().keyPath);
    EXPECT_EQ(resolver().resolveConnectionTarget()->primaryKey(), server);
    EXPECT_TRUE(log->mentions("Connection target resolved to " + server));
}

TEST_F(ConnectOnLaunchTargetTest, ConvertsTheOlderDescriptionOnce) {
    const auto& targetsKey = DefaultsKeys::autoConnectOnLaunchConnectionTarget().keyPath;
    const auto& oldKey = DefaultsKeys::connectOnLaunch().keyPath;
    const auto quick = core::ConnectionTarget::quick().primaryKey();
    const auto country = *db->country("de");

    // Nothing to convert: quick for both offered protocols.
    defaults->set(platform::DefaultsDictionary{}, targetsKey);
    // An empty dictionary counts as not yet converted, so the conversion runs; the filled one in
    // the last step makes it stop.
    resolver().migrateConnectOnLaunchTargets();
    ASSERT_TRUE(targets());
    EXPECT_EQ(keyOf(*targets(), "openvpn_udp"), quick);
    EXPECT_EQ(keyOf(*targets(), "openvpn_tcp"), quick);
    EXPECT_FALSE(defaults->object(oldKey));

    // A server that no longer exists falls back to its country; a missing country to quick.
    defaults->set(platform::DefaultsDictionary{}, targetsKey);
    defaults->set(
        platform::DefaultsDictionary{
            {"openvpn_udp",
             platform::DefaultsDictionary{{"type", "server"}, {"firstItem", country.name}, {"secondItem", "Gone #1"}}},
            {"openvpn_tcp", platform::DefaultsDictionary{{"type", "country"}, {"firstItem", "Atlantis"}}}},
        oldKey);
    // Germany exists but has no server "Gone #1", so the udp entry becomes the country key.
    // "Atlantis" matches no country, so the tcp entry becomes quick. Each protocol falls back on
    // its own.
    resolver().migrateConnectOnLaunchTargets();
    EXPECT_EQ(keyOf(*targets(), "openvpn_udp"), core::ConnectionTarget::country(country).primaryKey());
    EXPECT_EQ(keyOf(*targets(), "openvpn_tcp"), quick);
    // The old value is removed once it has been converted.
    EXPECT_FALSE(defaults->object(oldKey));

    // Already converted: nothing changes, the older value stays.
    defaults->set(platform::DefaultsDictionary{{"openvpn_udp", "kept"}}, targetsKey);
    defaults->set(platform::DefaultsDictionary{{"openvpn_udp", platform::DefaultsDictionary{{"type", "country"}}}},
                  oldKey);
    resolver().migrateConnectOnLaunchTargets();
    // A conversion writes an entry for both protocols, so a size of 1 shows that none took place.
    EXPECT_EQ(targets()->size(), 1U);
    EXPECT_TRUE(defaults->object(oldKey));
}

}  // namespace
}  // namespace zelk::app
