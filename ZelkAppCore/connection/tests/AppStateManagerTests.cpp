/*
 * Drives the application state manager with backend reports, direct state changes and simulated
 * time, then checks the state it ends in, what listeners hear, and what the connection handler and
 * the history keep. A typical test signs in if it needs a user, builds the objects with
 * makeCore(), causes a change and reads the outcome after settle() or advance(), because notices
 * may still be queued before that. The recorder accumulates, so its counts cover everything since
 * the test began or last cleared it.
 */
#include <gtest/gtest.h>

#include <thread>

#include "ZelkAppCore/connection/IconLoadManager.h"
#include "ZelkAppCore/connection/LastConnectionIntent.h"
#include "ZelkAppCore/connection/tests/ConnectionCoreTestSupport.h"

using namespace zelk::core;
using namespace zelk::core::testing;
namespace xpc = zelk::xpc;
namespace keychain = zelk::keychain;
using namespace std::chrono_literals;
using AppState = AppStateManagerConstants::AppState;
using Report = zelk::vpnmanager::VPNState::ConnectionState;
using zelk::vpnmanager::VPNState;

namespace zelk::platform::testing {
std::vector<KeychainBackendKind> testedBackendKinds() { return {KeychainBackendKind::file}; }
}  // namespace zelk::platform::testing

namespace {

// The variable exists to make the call run during static initialisation, before the tests start.
// GoogleTest takes ownership of the environment, so it must not be deleted here.
[[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment(new PinnedServiceEnvironment);

AppState timeoutError() { return AppState::error(AppCoreError::timeout()); }

class AppStateManagerTest : public ConnectionCoreFixture {
protected:
    void SetUp() override {
        // The base set-up has to come first, as the lines after it use the fixture's database.
        // They leave one server stored, offering both IKEv2 and OpenVPN over UDP.
        ConnectionCoreFixture::SetUp();
        Entry frankfurt;
        frankfurt.technologies = {"ikev2", "openvpn_udp"};
        db->replaceServers(decodables({frankfurt}));
        db->replaceLocations(decodables({frankfurt}));
    }

    /// The report, sent from a thread of its own as the helper's IPC thread would.
    void reportFromOtherThread(Report report, std::optional<std::string> address = std::nullopt) {
        // The lambda captures the parameters by reference, which is sound because join() returns
        // before they go out of scope. Joining also means the report is handed over in full before
        // settle() waits for its effects.
        std::thread([&] { manager->vpnStateDidChange(VPNState(address, report, std::nullopt)); }).join();
        settle();
    }
};

TEST_F(AppStateManagerTest, StartsInRequireSessionAndIgnoresTheBackendWithoutAUser) {
    makeCore();
    EXPECT_EQ(state().description(), "requireSession");
    // No user is signed in, so these reports neither move the state to disconnected nor notify the
    // recorder. The state table below shows the same disconnected report taking effect once there
    // is a user.
    reportFromOtherThread(Report::disconnected);
    reportFromOtherThread(Report::invalid);
    EXPECT_EQ(state(), AppState(AppState::Case::requireSession));
    EXPECT_TRUE(recorder->heard().empty());
}

TEST_F(AppStateManagerTest, BackendReportsFollowTheStateTable) {
    signIn();
    makeCore();
    struct Case {
        const char* name;
        AppState before;
        bool userConnecting;
        Report report;
        AppState after;
        bool notified;
    };
    const AppState connected = AppState::Case::connected, disconnected = AppState::Case::disconnected,
                   connecting = AppState::Case::connecting, snoozed = AppState::Case::snoozed,
                   requireSession = AppState::Case::requireSession;
    // The order of the rows matters. Setting disconnected does not replace an error, so a row that
    // starts in disconnected must not directly follow one that ends in an error. As listed, the
    // connecting row clears the error left by the rows before it.
    const std::vector<Case> cases{
        {"disconnected report in connected", connected, false, Report::disconnected, disconnected, true},
        {"disconnected report while the user connects", connected, true, Report::disconnected, connected, false},
        {"invalid report in disconnected", disconnected, false, Report::invalid, disconnected, false},
        {"disconnected report in requireSession with a user", requireSession, false, Report::disconnected, disconnected,
         true},
        {"error report in disconnected notifies again", disconnected, false, Report::error, disconnected, true},
        {"error report keeps an error state", timeoutError(), false, Report::error, timeoutError(), false},
        {"disconnected report keeps an error state", timeoutError(), false, Report::disconnected, timeoutError(),
         false},
        {"connecting report replaces an error", timeoutError(), false, Report::connecting, connecting, true},
        {"connecting report twice", connecting, false, Report::connecting, connecting, false},
        {"reasserting in connected", connected, false, Report::reasserting, connecting, true},
        {"reasserting in connecting", connecting, false, Report::reasserting, connecting, false},
        {"disconnecting never changes", connected, false, Report::disconnecting, connected, false},
        {"snoozed", connected, false, Report::snoozed, snoozed, true},
        {"snoozed twice", snoozed, false, Report::snoozed, snoozed, false},
        {"connected twice", connected, true, Report::connected, connected, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The starting state is set directly, not by a report, and the recorder is cleared after
        // settle(), so notices caused by this preparation do not count towards the row.
        manager->setState(c.before, std::nullopt);
        handler->setUserConnecting(c.userConnecting);
        settle();
        recorder->clear();
        reportFromOtherThread(c.report);
        EXPECT_EQ(state(), c.after) << state().description();
        EXPECT_EQ(recorder->heard().size(), c.notified ? 1U : 0U);
        if (c.notified && !recorder->heard().empty()) {
            EXPECT_EQ(recorder->heard()[0].state, c.after);
        }
        // The row "connected twice" is the one that shows the flag being cleared, since it starts
        // with the flag set. The error rows start with it clear and show that it stays so.
        if (c.report == Report::connected || c.report == Report::error) {
            EXPECT_FALSE(handler->userConnecting());
        }
    }
}

TEST_F(AppStateManagerTest, ConnectedReportCarriesTheStoredServerAndTheStartDate) {
    signIn();
    makeCore();
    // The address is what links the report to a stored server: it resolves to the one with id 1,
    // and the handler takes both the intended server and the country "de" from it.
    reportFromOtherThread(Report::connected, "10.0.0.1");
    ASSERT_EQ(recorder->heard().size(), 1U);
    EXPECT_EQ(recorder->heard()[0].state, AppState(AppState::Case::connected));
    EXPECT_EQ(recorder->heard()[0].serverID, 1);
    ASSERT_TRUE(handler->intendedServer());
    EXPECT_EQ(handler->intendedServer()->id, 1);
    ASSERT_TRUE(handler->currentCountry());
    EXPECT_EQ(handler->currentCountry()->code, "de");
    EXPECT_EQ(handler->connectionStartDate(), vpn->startDate);

    // An address that names no stored server: no server; the country stays.
    reportFromOtherThread(Report::snoozed, "192.0.2.99");
    ASSERT_EQ(recorder->heard().size(), 2U);
    EXPECT_FALSE(recorder->heard()[1].serverID);
    EXPECT_FALSE(handler->intendedServer());
    EXPECT_EQ(handler->currentCountry()->code, "de");
}

TEST_F(AppStateManagerTest, AnEmptyAddressNamesNoServerNotEvenOneStoredWithoutAnAddress) {
    Entry frankfurt, blank;
    frankfurt.technologies = blank.technologies = {"ikev2", "openvpn_udp"};
    blank.id = 2;
    blank.name = "Server #2";
    // A plain comparison of addresses would match the empty report with this server and announce
    // id 2. The expectations below therefore require an empty address to be ruled out before any
    // lookup.
    blank.station = "";
    blank.hostname = "de2.zelkvpn.test";
    db->replaceServers(decodables({frankfurt, blank}));
    signIn();
    makeCore();
    reportFromOtherThread(Report::connected, "");
    ASSERT_EQ(recorder->heard().size(), 1U);
    EXPECT_EQ(recorder->heard()[0].state, AppState(AppState::Case::connected));
    EXPECT_FALSE(recorder->heard()[0].serverID);
    EXPECT_FALSE(handler->intendedServer());
}

TEST_F(AppStateManagerTest, ConnectingReportAddsOneConnectRuleOnlyWhenThereAreNone) {
    signIn();
    makeCore();
    reportFromOtherThread(Report::connecting);
    // With a user and an empty list, the report adds one default-constructed rule.
    ASSERT_EQ(configProvider->onDemandRules().size(), 1U);
    EXPECT_EQ(configProvider->onDemandRules()[0], xpc::OnDemandRule{});

    // This list holds no connect rule, yet it must survive the next report. What counts is whether
    // the list is empty, not whether it has a rule that connects.
    const xpc::OnDemandRule wifiOnly{
        xpc::OnDemandRule::Action::disconnect, xpc::OnDemandRule::InterfaceType::wiFi, {"home"}};
    configProvider->setOnDemandRules({wifiOnly});
    // Leaves connecting first, so that the second report is a change of state again and not a
    // repeat, which the state table shows to be ignored.
    manager->setState(AppState::Case::disconnected, std::nullopt);
    reportFromOtherThread(Report::connecting);
    EXPECT_EQ(configProvider->onDemandRules(), std::vector{wifiOnly});
}

TEST_F(AppStateManagerTest, AnErrorSurvivesDisconnectedAndNotifiesNobody) {
    signIn();
    makeCore();
    manager->setState(timeoutError(), std::nullopt);
    settle();
    recorder->clear();
    // Dropped because the current state is an error: the error stays and the recorder hears
    // nothing, so a disconnect that follows a failure does not hide its cause.
    manager->setState(AppState::Case::disconnected, std::nullopt);
    settle();
    EXPECT_EQ(state(), timeoutError());
    EXPECT_TRUE(recorder->heard().empty());
    // Any other state replaces it; the same state is delivered again.
    manager->setState(AppState::Case::snoozed, std::nullopt);
    manager->setState(AppState::Case::snoozed, std::nullopt);
    settle();
    EXPECT_EQ(recorder->descriptions(), (std::vector<std::string>{"snoozed", "snoozed"}));
}

TEST_F(AppStateManagerTest, TheTimeOutRestartsStopsAndFailsTheConnection) {
    signIn();
    makeCore();
    manager->setState(AppState::Case::connecting, std::nullopt);
    advance(20s);
    // Setting connecting again starts the count afresh. At the next check 40 seconds have passed
    // since the first call but 20 since this one, so nothing has expired; 10 more seconds make 30
    // and the connection fails.
    manager->setState(AppState::Case::connecting, std::nullopt);  // restarts
    advance(20s);
    EXPECT_EQ(state(), AppState(AppState::Case::connecting));
    EXPECT_TRUE(vpn->disconnects.empty());
    advance(10s);
    EXPECT_EQ(state(), timeoutError());
    EXPECT_EQ(vpn->disconnects.size(), 1U);
    EXPECT_EQ(recorder->descriptions().back(), timeoutError().description());

    manager->setState(AppState::Case::connecting, std::nullopt);
    // At 29 seconds the limit must not have been reached, or a second disconnect would be counted
    // below. Together with the expiry at 30 seconds above, this pins the limit down to the second.
    advance(29s);
    manager->setState(AppState::Case::connected, std::nullopt);
    advance(120s);
    EXPECT_EQ(state(), AppState(AppState::Case::connected));
    EXPECT_EQ(vpn->disconnects.size(), 1U);
    EXPECT_FALSE(manager->connectionTimeoutObserver().timer()->isValid());
}

TEST_F(AppStateManagerTest, ListenersGetOneEntryAnInitialDeliveryAndDeadOnesAreDropped) {
    signIn();
    makeCore();
    reportFromOtherThread(Report::connected, "10.0.0.1");
    // Taken as a baseline because makeCore() may have registered listeners of its own. The test
    // compares differences, not absolute counts.
    const auto before = manager->appStateDelegates().size();

    auto late = std::make_shared<AppStateRecorder>();
    manager->registerAppStateDelegate(late);
    // The repeated registration must add neither a second entry nor a second initial delivery,
    // which is why one notice and one more entry are expected.
    manager->registerAppStateDelegate(late);
    settle();
    ASSERT_EQ(late->heard().size(), 1U);
    EXPECT_EQ(late->heard()[0].state, AppState(AppState::Case::connected));
    EXPECT_EQ(late->heard()[0].serverID, 1);
    EXPECT_EQ(manager->appStateDelegates().size(), before + 1);

    // Releases the last owner, so the manager cannot be holding its listeners strongly. The dead
    // entry goes when the next state is delivered.
    late.reset();
    manager->setState(AppState::Case::snoozed, std::nullopt);
    settle();
    EXPECT_EQ(manager->appStateDelegates().size(), before);
    EXPECT_EQ(recorder->descriptions().back(), "snoozed");
}

TEST_F(AppStateManagerTest, OnlyTheMainDelegateHearsWhileItLivesAndTheFlagIsSet) {
    signIn();
    makeCore();
    auto mainDelegate = std::make_shared<AppStateRecorder>();
    manager->appStateDelegate = mainDelegate;
    // Nothing is settled before the flag changes on the next line, so this also requires the
    // audience to be fixed by the time setState() returns. Choosing it at a later delivery would
    // send "snoozed" to the main delegate.
    manager->setState(AppState::Case::snoozed, std::nullopt);  // flag off: the main delegate hears nothing
    manager->useMainDelegateOnly = true;
    manager->setState(AppState::Case::connected, std::nullopt);
    settle();
    EXPECT_EQ(mainDelegate->descriptions(), (std::vector<std::string>{"connected"}));
    EXPECT_EQ(recorder->descriptions(), (std::vector<std::string>{"snoozed"}));

    // The flag stays set. Once the main delegate is gone the registered listeners hear again, so a
    // stale flag cannot silence everyone.
    mainDelegate.reset();
    manager->setState(AppState::Case::disconnected, std::nullopt);
    settle();
    EXPECT_EQ(recorder->descriptions(), (std::vector<std::string>{"snoozed", "disconnected"}));
}

TEST_F(AppStateManagerTest, TheHistoryRecordsTheIntentOnlyOnConnected) {
    signIn();
    makeCore();
    // Asks for up to 10 entries although one is expected, so that an unwanted extra entry would
    // show in the count.
    const auto recents = [&] { return db->getRecentHistory(xpc::VPNProtocol::ike, 10); };
    auto& history = *handler->connectionHistoryState();
    const auto germany = db->country("de").value();

    history.connectionHistory.emplace(ConnectionTarget::country(germany));
    // These three states leave the pending entry in place and write nothing. The connected state
    // that follows stores it and empties the slot, so one attempt cannot be recorded twice.
    for (const auto kept : {AppState::Case::connecting, AppState::Case::snoozed, AppState::Case::disconnecting}) {
        manager->setState(kept, std::nullopt);
    }
    settle();
    EXPECT_TRUE(history.connectionHistory);
    EXPECT_TRUE(recents().empty());
    manager->setState(AppState::Case::connected, std::nullopt);
    settle();
    ASSERT_EQ(recents().size(), 1U);
    EXPECT_EQ(recents()[0].connectionCount(), 1);
    EXPECT_FALSE(history.connectionHistory);

    for (const auto& dropping : {AppState(AppState::Case::disconnected), AppState(AppState::Case::requireSession),
                                 AppState::error(AppCoreError::generic())}) {
        // A fresh entry is put in for each round because the state under test must discard it. If
        // it survived, the connected state after it would store it and the count would rise from 1
        // to 2.
        history.connectionHistory.emplace(ConnectionTarget::quick());
        manager->setState(dropping, std::nullopt);
        manager->setState(AppState::Case::connected, std::nullopt);
        settle();
        EXPECT_EQ(recents().size(), 1U) << dropping.description();
    }
}

TEST_F(AppStateManagerTest, ConnectedUsingPresetNeedsThePresetAndALiveState) {
    signIn();
    makeCore();
    LastConnectionIntent intent;
    intent.domain = "de1.zelkvpn.test";
    intent.name = "Server #1";
    intent.presetUUID = UUID();
    // The current intent is shared, not owned by the manager. With the preset set, the answer is
    // still false while disconnected, and becomes true in snoozed, which counts as a live state.
    LastConnectionIntent::setCurrent(intent);
    manager->setState(AppState::Case::disconnected, std::nullopt);
    settle();
    EXPECT_FALSE(manager->isConnectedUsingPreset());
    manager->setState(AppState::Case::snoozed, std::nullopt);
    settle();
    EXPECT_TRUE(manager->isConnectedUsingPreset());
    intent.presetUUID.reset();
    // No state change and no settle() follow, so the answer has to be worked out from the current
    // intent at each call and not remembered from the last state.
    LastConnectionIntent::setCurrent(intent);
    EXPECT_FALSE(manager->isConnectedUsingPreset());
}

TEST_F(AppStateManagerTest, AHandlerBeforeTheStoreIsInitialisedIsRefused) {
    auto unopened = std::make_shared<DBHelper>(std::vector<std::string>{"openvpn_udp"}, key, logger);
    // The session is rebuilt on the same unopened store that the handler gets, so both arguments
    // agree and the constructor's refusal concerns the store alone.
    session = UserSession::make(api, keychain, unopened, provider);
    EXPECT_THROW(std::make_shared<ConnectionHandler>(picker, vpn, configProvider, session, unopened), std::logic_error);
}

/// A client that counts how often the icon manager asks it for work, and has none.
class CountingIconClient final : public IconDataManaging {
public:
    std::optional<zelk::platform::URL> getNextIconLoadURL() override {
        // Counted before the answer, which is none, so no icon is ever loaded and the count
        // reflects requests for work alone.
        ++asked;
        return std::nullopt;
    }
    void didLoadIcon(const zelk::platform::URL&, const std::optional<Data>&) override {}
    int asked = 0;
};

TEST_F(AppStateManagerTest, TheIconLoadManagerFollowsTheStateOfTheManagerItListensTo) {
    signIn();
    makeCore();
    auto icons = IconLoadManager::make(manager);
    manager->registerAppStateDelegate(icons);
    auto client = std::make_shared<CountingIconClient>();
    icons->addWeakIconDataManager(client);
    settle();
    const zelk::platform::URLRequest request("https://example.com/");
    // Registration may deliver the current state at once. Outside connected that must neither ask
    // the client for work nor let a request pass.
    EXPECT_EQ(client->asked, 0);
    EXPECT_FALSE(icons->validate(request));

    reportFromOtherThread(Report::connected, "10.0.0.1");
    EXPECT_EQ(client->asked, 1);
    EXPECT_TRUE(icons->validate(request));

    reportFromOtherThread(Report::disconnected);
    // Permission is withdrawn on disconnect, and the count stays at 1 because work is requested on
    // becoming connected, not on every state change.
    EXPECT_FALSE(icons->validate(request));
    EXPECT_EQ(client->asked, 1);
}

}  // namespace
