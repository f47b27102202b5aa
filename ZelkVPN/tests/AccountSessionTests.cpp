// The multi-factor service and the account pane's sign-out over the fake service, a real
// session, a real store and a real keychain (the file store, or the Secret Service).
#include <QApplication>
#include <QMessageBox>

#include <sys/stat.h>

#include <algorithm>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ZelkAppCore/account/tests/SessionTestSupport.h"
#include "ZelkAppCore/connection/AppStateManager.h"
#include "ZelkAppCore/connection/AutoConnectRulesManager.h"
#include "ZelkAppCore/connection/ConnectionHandler.h"
#include "ZelkReachability/Reachability.h"
#include "ZelkVPN/account/RequireSessionCell.h"
#include "ZelkVPN/account/UserLocator.h"
#include "ZelkVPN/app/Router.h"
#include "ZelkVPN/connection/ConnectHelper.h"
#include "ZelkVPN/preferences/MFAService.h"
#include "ZelkVPN/preferences/PreferencesAccountController.h"
#include "ZelkVPN/tests/AnalyticsTestSupport.h"
#include "ZelkVPN/tests/ConnectionControlSupport.h"
#include "ZelkVPN/tests/SignInTestSupport.h"
#include "ZelkVPN/uikit/Cells.h"
#include "platform/desktop/DesktopServices.h"
#include "tests/fixtures/CoreTestParts.h"
#include "tests/support/QtTestEnvironment.h"
#include "tests/support/ScreenInk.h"

namespace zelk::app::testing {
namespace {

using Status = core::MFAStatus::StatusType;
namespace routes = zelk::tests::account;

// GoogleTest takes ownership of both environments, and the pointers exist only so that the
// registration runs during static initialisation. Environments are set up in the order they are
// registered and torn down in reverse, so the pinned service is in place before Qt starts and
// outlives it.
[[maybe_unused]] const auto* const pinnedService =
    ::testing::AddGlobalTestEnvironment(new core::testing::PinnedServiceEnvironment);
[[maybe_unused]] const auto* const qtEnvironment =
    ::testing::AddGlobalTestEnvironment(new testsupport::QtTestEnvironment);

// SetUp writes this host into the setting file, and the tests expect it back in the security
// page's address, so both sides follow a change made here.
constexpr const char* accountHost = "account.zelk.test";
constexpr const char* statusPath = "/v1/users/oauth/mfa/status";
constexpr const char* passPath = "/v1/users/oauth/tokens/trusted";
constexpr const char* passToken = "PASS-token-91";

// Runs each test against one keychain back end, chosen by the suite's parameter. The multi-factor
// status and its listener are shared by the whole process: a status set through one
// MFAStatusService object is read through another. SetUp and TearDown therefore both reset them,
// or one test's answer would look like a known status to the next.
class AccountSessionTest : public core::testing::SessionTest {
protected:
    static std::filesystem::path hostSetting() {
        return core::bundle()->resourceDirectory() /
               (std::string(core::UserSession::accountWebsiteHostSetting) + ".txt");
    }
    void SetUp() override {
        SessionTest::SetUp();
        // A skip inside the base SetUp only returns from the base function, so this override has
        // to stop by itself. GoogleTest still calls TearDown after a skipped SetUp, which is why
        // the same check stands there.
        if (IsSkipped()) return;
        // The file ends with a newline while the expected addresses hold the bare host, so the
        // reader of the setting has to drop it.
        testsupport::writeFile(hostSetting(), std::string(accountHost) + "\n");
        platform::Bundle::setMain(platform::Bundle::make(
            {.identifier = "com.zelkvpn.osx", .resourceDirectory = std::filesystem::path(ZELK_TEST_APP_RESOURCES)}));
        moreSecrets.push_back(passToken);
        MFAStatusService::observable().listener = nullptr;
        MFAStatusService().setStatus(std::nullopt);
    }
    void TearDown() override {
        if (IsSkipped()) return;
        // The listener goes before the status. A test may leave a listener that refers to its own
        // local variables, which are gone by now, and resetting a known status counts as a change
        // that would call it.
        MFAStatusService::observable().listener = nullptr;
        MFAStatusService().setStatus(std::nullopt);
        std::filesystem::remove(hostSetting());
        SessionTest::TearDown();
    }

    // The flag is given as text, as the defaults take strings. Each call builds its own client, so
    // two services in one test can hold opposite flags.
    RemoteConfigHelper::Ptr remoteConfig(bool mfaEnabled) {
        auto helper = RemoteConfigHelper::make(std::make_shared<RemoteConfigClient>(), logger);
        helper->remoteConfig->setDefaults({{"mfa_feature_enabled", mfaEnabled ? "true" : "false"}});
        return helper;
    }
    // Making a service sends a status request at once, so the routes must be set before the call.
    // All services made here share the fixture's session, so a sign-in shows in each of them.
    MFAService::Ptr makeService(bool mfaEnabled = true) {
        return MFAService::make(std::make_shared<UserSessionHelper>(session, nullptr, nullptr),
                                remoteConfig(mfaEnabled));
    }
    std::size_t statusRequests() const { return service().requests(statusPath).size(); }
    // A request is counted when it reaches the service, which may be before its answer has been
    // handled here. A test that needs the resulting status must wait for that as well.
    void waitForStatusRequests(std::size_t count) {
        waitFor([&] { return statusRequests() >= count; });
        platform::RunLoop::drain();
    }
    std::optional<std::string> securityPage(MFAService& mfa, bool fromSettings) {
        // Two layers of optional keep two questions apart: the outer one tells whether the
        // completion has run, the inner one whether it brought an address. With a single layer, a
        // refusal would look the same as an answer still on its way.
        std::optional<std::optional<platform::URL>> answer;
        mfa.makeMFAURL(*MFAService::accountSecurityPageAddress(), fromSettings,
                       [&](std::optional<platform::URL> url) { answer.emplace(std::move(url)); });
        waitFor([&] { return answer.has_value(); });
        if (!*answer) return std::nullopt;
        return (*answer)->absoluteString();
    }
};

TEST_P(AccountSessionTest, EachRefreshKeepsTheAnswerAndTellsOnlyChanges) {
    service().setRoutes({routes::get(statusPath, {{"status", "enabled"}})});
    std::vector<MFAStatusType> heard;
    MFAStatusService::observable().listener = [&](const MFAStatusType& status) { heard.push_back(status); };
    // Made: one request, none later for a change of the user.
    const auto mfa = makeService();
    std::vector<bool> observed;
    mfa->mfaStatusAnalyticsObservation = [&](bool enabled) { observed.push_back(enabled); };
    waitForStatusRequests(1);
    waitFor([&] { return MFAStatusService().status().has_value(); });
    EXPECT_EQ(heard, (std::vector<MFAStatusType>{Status::enabled}));
    service().setRoutes(signInRoutes());
    ASSERT_TRUE(signIn()->isSuccess());
    session->removeUser();
    platform::RunLoop::drain();
    // Both a sign-in and a removal of the user have happened by now, and the count still stands at
    // the one request sent when the service was made.
    EXPECT_EQ(statusRequests(), 1u) << "the service follows no session change";

    // The field changes is relative to the status left by the step before, and for the first step
    // to the "enabled" answer received above. Inserting or reordering steps means working it out
    // again for the neighbours.
    struct Step {
        const char* name;
        nlohmann::json body;
        int httpStatus;
        MFAStatusType expected;
        bool changes;
    };
    // The status runs enabled, none, disabled, unavailable, none, none, enabled, so five of the
    // seven steps tell a change. The failing step carries a well-formed "disabled" body, which
    // shows that the HTTP status decides before the text does. "Enabled" with a capital reads as
    // none, so the match is by exact case.
    const Step steps[] = {
        {"the same answer", {{"status", "enabled"}}, 200, Status::enabled, false},
        {"a failure replaces a known status", {{"status", "disabled"}}, 500, std::nullopt, true},
        {"disabled", {{"status", "disabled"}}, 200, Status::disabled, true},
        {"unavailable", {{"status", "unavailable"}}, 200, Status::unavailable, true},
        {"an unknown text reads as none", {{"status", "sometimes"}}, 200, std::nullopt, true},
        {"none again", {{"status", "Enabled"}}, 200, std::nullopt, false},
        {"enabled", {{"status", "enabled"}}, 200, Status::enabled, true},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        service().setRoutes({routes::get(statusPath, step.body, step.httpStatus)});
        heard.clear();
        observed.clear();
        int completions = 0;
        mfa->refreshStatus([&] { ++completions; });
        // Waits for the completion and not for the expected status: in a step without a change
        // that status already holds before the request is answered, and the wait would prove
        // nothing.
        waitFor([&] { return completions > 0; });
        EXPECT_EQ(completions, 1);
        EXPECT_EQ(MFAStatusService().status(), step.expected);
        EXPECT_EQ(heard, step.changes ? std::vector<MFAStatusType>{step.expected} : std::vector<MFAStatusType>{});
        // The observation gets a plain yes or no, and anything but enabled is a no. It still fires
        // for each change of status: going from disabled to unavailable reports false a second
        // time.
        EXPECT_EQ(observed, step.changes ? std::vector<bool>{step.expected == Status::enabled} : std::vector<bool>{});
    }
}

TEST_P(AccountSessionTest, MFAIsOfferedOnlyWithTheFlagAndASignedInUser) {
    service().setRoutes({routes::get(statusPath, {{"status", "disabled"}})});
    const auto on = makeService(true);
    const auto off = makeService(false);
    // Each asks once when made; both answers are in before the routes change.
    waitForStatusRequests(2);
    EXPECT_FALSE(on->isMFAAvailable()) << "nobody signed in";
    EXPECT_FALSE(off->isMFAAvailable());
    service().setRoutes(signInRoutes());
    ASSERT_TRUE(signIn()->isSuccess());
    // The two services share one session and differ only in the flag. The status here is
    // "disabled", so a user who has not turned the feature on is still offered it.
    EXPECT_TRUE(on->isMFAAvailable());
    EXPECT_FALSE(off->isMFAAvailable()) << "the flag is off";
}

TEST_P(AccountSessionTest, TheSecurityPageCarriesThePassThenTheFourItemsInOrder) {
    service().setRoutes({routes::get(statusPath, {{"status", "disabled"}}),
                         routes::answer("POST", passPath, {{"owner_id", "own 7"}, {"token", passToken}})});
    const auto mfa = makeService();
    const std::string page = std::string("https://") + accountHost + "/account-settings/account-security/";
    EXPECT_EQ(MFAService::accountSecurityPageAddress(), page);
    // The owner id "own 7" contains a space on purpose: it must arrive percent-encoded as own%207.
    const std::string pass = std::string("?trusted_pass_token=") + passToken + "&owner_id=own%207";
    const std::string tail = "&utm_medium=app&utm_source=zelkvpn_mac&utm_campaign=zelkvpn_mac_MFA_";
    // The flag passed to makeMFAURL changes nothing but the end of the campaign name: true gives
    // "settings", false gives "onboarding". The redirect address keeps its colon and slashes
    // unescaped.
    EXPECT_EQ(securityPage(*mfa, true), page + pass + tail + "settings&redirect_uri=zelkvpn-sl://mfa_finished");
    EXPECT_EQ(securityPage(*mfa, false), page + pass + tail + "onboarding&redirect_uri=zelkvpn-sl://mfa_finished");

    // Refused, or an answer that is no pass: no address.
    for (const auto& [body, status] : std::vector<std::pair<nlohmann::json, int>>{
             {{{"owner_id", "own 7"}, {"token", passToken}}, 403}, {nlohmann::json("not a pass"), 200}}) {
        // The first case sends a valid pass with a 403, so a good body must not rescue a refused
        // request. The second sends a 200 whose body is a JSON string instead of an object.
        service().setRoutes({routes::answer("POST", passPath, body, status)});
        EXPECT_EQ(securityPage(*mfa, true), std::nullopt) << status;
    }

    // A service gone before the pass arrives completes with none.
    auto heldPass = routes::answer("POST", passPath, {{"owner_id", "own 7"}, {"token", passToken}});
    // The service keeps this answer back until release("pass") is called, which leaves time to
    // destroy the MFAService while its request is still open.
    heldPass.hold = "pass";
    service().setRoutes({routes::get(statusPath, {{"status", "disabled"}}), heldPass});
    std::optional<std::optional<platform::URL>> answer;
    auto shortLived = makeService();
    shortLived->makeMFAURL(page, true, [&](std::optional<platform::URL> url) { answer.emplace(std::move(url)); });
    const std::weak_ptr<MFAService> gone = shortLived;
    // Drops the test's own reference. The pass must not be released before the weak pointer has
    // expired, or a living service could still turn it into an address and the case would test
    // nothing.
    shortLived.reset();
    waitFor([&] { return gone.expired(); });  // once its status refresh has answered
    service().release("pass");
    waitFor([&] { return answer.has_value(); });
    EXPECT_EQ(*answer, std::nullopt);
}

/// Holds a question of the connection control (there should be none).
struct Questions {
    std::vector<std::string> asked;
};

// Follows one sign-out from the click in the pane through the session, the database, the keychain
// and the tunnel. The pane's services and the connection control share one session, state manager
// and hit recorder, so the effects of the click can be read from the outside.
TEST_P(AccountSessionTest, SigningOutFromThePaneTakesTheTunnelDownAndForgetsTheUser) {
    service().setRoutes(signInRoutes());
    ASSERT_TRUE(signIn()->isSuccess());
    // Both logins must be in the keychain first, otherwise finding them absent after the sign-out
    // would mean nothing.
    ASSERT_TRUE(item(core::KeychainServiceName::appLogin));
    ASSERT_TRUE(item(core::KeychainServiceName::tesselLogin));
    // The service answers the sign-out's token deletion, so that no request is still repeating when the test ends.
    service().setRoutes({routes::get(statusPath, {{"status", "enabled"}}),
                         routes::answer("DELETE", "/v1/users/tokens", nlohmann::json::object())});

    // The real state manager and connection control over the recording back end, connected.
    auto vpn = std::make_shared<RecordingVPN>();
    auto configProvider =
        std::make_shared<core::VPNConfigProvider>(nullptr, nullptr, nullptr, core::VPNConfigProvider::DNSHandler{});
    auto connections = std::make_shared<core::ConnectionHandler>(zelk::testing::makeServerPicker(db, api), vpn,
                                                                 configProvider, session, db);
    auto manager = core::AppStateManager::make(connections);
    auto reachability = std::make_shared<SettableReachability>();
    auto rules = core::AutoConnectRulesManager::create(std::make_shared<SettableWiFiName>(), reachability,
                                                       configProvider, db, logger);
    Questions questions;
    ConnectHelper::Routes connectRoutes;
    // Records the message instead of opening a modal alert, which would block the test. The list
    // must stay empty: signing out while connected asks the user nothing.
    connectRoutes.runModalAlert = [&](const std::string& message, const std::string&, const std::string&,
                                      const std::string&, AlertStyle) {
        questions.asked.push_back(message);
        return 1000;
    };
    auto hits = std::make_shared<RecordingHits>();
    auto control = std::make_shared<ConnectHelper>(ConnectHelper::Dependencies{
        manager, session, rules, reachability, nullptr, nullptr, {hits}, logger, connectRoutes});
    manager->setState(core::AppStateManagerConstants::AppState::Case::connected, std::nullopt);
    platform::RunLoop::drain();

    int pinReloads = 0;
    PreferencesAccountServices services;
    // Unlike the helper inside makeService, this one is given the rules and the connection
    // control, so that the sign-out can reach the tunnel.
    services.userSessionHelper = std::make_shared<UserSessionHelper>(session, rules, control);
    services.mfaEventsTracker = std::make_shared<MFAEventsTracker>(std::vector<AnalyticsTrackable::Ptr>{hits});
    services.appStateManager = manager;
    services.zelkAuthService = ZelkAuthService::make({.api = std::make_shared<testing::HeldAPI>()});
    services.mfaService = makeService();
    services.mfaStatusService = std::make_shared<MFAStatusService>();
    services.eventHandlers = {hits};
    services.reloadMapPins = [&] { ++pinReloads; };
    services.logger = [this] { return logger; };
    auto* pane = PreferencesAccountController::make(std::make_shared<PreferencesCoordinator>(), nullptr, services);
    pane->resize(560, 400);
    pane->show();
    // Showing the pane starts work on the multi-factor status, and the rows are read only once
    // that has finished. A signed-in user has five rows; after the sign-out three are left.
    waitFor([&] { return !pane->viewModel->isProcessingMFA; });
    ASSERT_EQ(pane->tableView->numberOfRows(), 5);
    auto* account = dynamic_cast<InfoCell*>(pane->tableView->viewAtRow(0));
    ASSERT_NE(account, nullptr);
    EXPECT_TRUE(account->subtitleLabel->attributedText().string() == "ann");

    // Two clicks before the rows are rebuilt sign out once.
    const auto signOut = account->button->clickAction;
    signOut();
    signOut();
    waitFor([&] { return !pane->viewModel->isProcessing; });
    platform::RunLoop::drain();

    EXPECT_EQ(session->user(), std::nullopt);
    EXPECT_EQ(db->getUser(), std::nullopt);
    EXPECT_EQ(item(core::KeychainServiceName::appLogin), std::nullopt);
    EXPECT_EQ(item(core::KeychainServiceName::tesselLogin), std::nullopt);
    EXPECT_FALSE(provider->userAuthData().has_value()) << "tokens dropped";
    // One disconnect for two clicks. The pin reload and the sign-out hit below are counted for the
    // same reason: a second pass through the sign-out would show in each of them.
    EXPECT_EQ(vpn->disconnects, 1);
    EXPECT_EQ(manager->appState().stateCase(), core::AppStateManagerConstants::AppState::Case::disconnected);
    EXPECT_TRUE(questions.asked.empty());
    EXPECT_EQ(pinReloads, 1);
    EXPECT_EQ(std::count(hits->hits.begin(), hits->hits.end(), "user/signOut"), 1);
    ASSERT_EQ(pane->tableView->numberOfRows(), 3);
    EXPECT_NE(dynamic_cast<RequireSessionCell*>(pane->tableView->viewAtRow(0)), nullptr);
    EXPECT_NE(dynamic_cast<SeparatorCell*>(pane->tableView->viewAtRow(1)), nullptr);
    EXPECT_NE(dynamic_cast<LinkCell*>(pane->tableView->viewAtRow(2)), nullptr);
    // The test owns the pane and deletes it while the services it was built with are still alive.
    // Draining the run loop afterwards lets work already queued finish before the locals go.
    delete pane;
    platform::RunLoop::drain();
    waitFor([&] { return !service().requests("/v1/users/tokens").empty(); });
    platform::RunLoop::drain();
}

TEST_P(AccountSessionTest, AWindowOpenedOnTheAccountTabShowsItsAlertsAndOpensThePage) {
    service().setRoutes(signInRoutes());
    ASSERT_TRUE(signIn()->isSuccess());
    service().setRoutes({routes::get(statusPath, {{"status", "disabled"}}),
                         routes::answer("POST", passPath, {{"owner_id", "own 7"}, {"token", passToken}})});
    auto network = std::make_shared<SettableReachabilityFlags>();
    network->flags = 0;  // offline
    reachability::Reachability::setFlagSource(network);
    testsupport::TemporaryDirectory bin("zelk-account-opener");
    // Copied into a string, because the pointer returned by getenv may become invalid once setenv
    // changes the variable.
    const std::string savedPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin.path().string() + ":" + savedPath).c_str(), 1);
    // Stands in for the desktop's opener and stores its first argument. The text goes to a
    // temporary name and is then renamed, so the wait for "opened" cannot find a half-written
    // file. printf adds no newline, which lets the content be compared exactly.
    const auto opener = bin.write("xdg-open",
                                  "#!/bin/sh\nprintf '%s' \"$1\" >\"$(dirname \"$0\")/opened.tmp\"\n"
                                  "mv \"$(dirname \"$0\")/opened.tmp\" \"$(dirname \"$0\")/opened\"\n");
    ::chmod(opener.c_str(), 0755);
    // The router builds the pane without being handed any services, so they are supplied through
    // this process-wide factory. It captures the fixture and has to be cleared before the test
    // ends.
    PreferencesAccountServices::setStandard([this] {
        PreferencesAccountServices services;
        services.userSessionHelper = std::make_shared<UserSessionHelper>(session, nullptr, nullptr);
        services.mfaService = makeService(true);
        services.mfaStatusService = std::make_shared<MFAStatusService>();
        services.openURL = [](const std::string& url) { platform::DesktopServices::openURL(url); };
        services.logger = [this] { return logger; };
        return services;
    });
    auto registry = std::make_shared<ChildWindowRegistry>();
    ChildWindowRegistry::setCurrent(registry);
    // Another window is open first: the alerts must not go there.
    auto other = ChildWindow::make<SentrelWindow>(new QWidget);
    other->present();
    // As a link opens it: the pane is built before its window is presented.
    auto window = ChildWindow::make<PreferencesWindow>(
        Router::makePreferencesController(PreferencesToolbarItem{PreferencesToolbarItem::Tab::account}));
    window->present();
    const auto panes = testsupport::widgetsOfType<PreferencesAccountController>(window.get());
    auto* pane = panes.empty() ? nullptr : panes.front();
    ASSERT_NE(pane, nullptr);
    waitFor([&] { return !pane->viewModel->isProcessingMFA && pane->tableView->numberOfRows() == 5; });
    // Row 2 is the multi-factor row only for a signed-in user. In the signed-out pane that place
    // holds a link, and the cast would give null.
    auto* mfaRow = dynamic_cast<InfoCell*>(pane->tableView->viewAtRow(2));
    ASSERT_NE(mfaRow, nullptr);

    mfaRow->button->clickAction();
    QApplication::processEvents();
    // Searches all descendants of the window, since an alert may hang from an inner widget. Only
    // visible ones count, because a closed box can remain a child for a while.
    auto alerts = [](QWidget* on) {
        std::vector<QMessageBox*> shown;
        for (auto* alert : on->findChildren<QMessageBox*>()) {
            if (alert->isVisible()) shown.push_back(alert);
        }
        return shown;
    };
    ASSERT_EQ(alerts(window.get()).size(), 1u) << "the no-network alert on the preferences window";
    EXPECT_TRUE(alerts(other.get()).empty());
    for (auto* alert : alerts(window.get())) alert->close();

    // The flag source is a shared object, so changing its field is enough to go online. The row is
    // looked up again below, as the table may have rebuilt its cells since the first click.
    network->flags = platform::ReachabilityFlag::reachable;
    mfaRow = dynamic_cast<InfoCell*>(pane->tableView->viewAtRow(2));
    mfaRow->button->clickAction();
    waitFor([&] { return std::filesystem::exists(bin.path() / "opened"); });
    const std::string page = std::string("https://") + accountHost + "/account-settings/account-security/";
    EXPECT_EQ(testsupport::readFile(bin.path() / "opened"),
              page + "?trusted_pass_token=" + passToken +
                  "&owner_id=own%207&utm_medium=app&utm_source=zelkvpn_mac&utm_campaign=zelkvpn_mac_MFA_settings"
                  "&redirect_uri=zelkvpn-sl://mfa_finished");
    EXPECT_FALSE(pane->viewModel->isProcessing);

    // The windows are closed and destroyed, and their pending events handled, while the registry
    // and the standard services are still set. Only then are the process-wide settings put back
    // for the next test.
    window->close();
    other->close();
    window.reset();
    other.reset();
    QApplication::processEvents();
    ChildWindowRegistry::setCurrent(nullptr);
    PreferencesAccountServices::setStandard(nullptr);
    reachability::Reachability::setFlagSource(nullptr);
    ::setenv("PATH", savedPath.c_str(), 1);
    platform::RunLoop::drain();
}

/// A Wi-Fi whose country the test sets.
struct SettableWiFiCountry final : platform::WiFiCountrySource {
    std::optional<std::string> country;
    std::optional<std::string> countryCode() const override { return country; }
};

// Keeps one entry for each update told, repeats included, so the length of the list counts the
// successful answers.
struct HeardLocations final : UserLocatorChangeDelegate {
    std::vector<std::string> countries;
    void userLocatorDidUpdate(const core::ISPDetails& details) override { countries.push_back(details.countryCode); }
};

TEST_P(AccountSessionTest, TheUserLocatorAsksOnlyWhileDisconnectedOrWaitingForASession) {
    // Comes before the locator, so that the locator's timer runs on this clock and the hours below
    // pass at once through advance.
    platform::ScopedVirtualClock clock;
    constexpr const char* insightsPath = "/v1/helpers/ips/insights";
    service().setRoutes(signInRoutes());
    ASSERT_TRUE(signIn()->isSuccess());
    service().setRoutes({routes::get(insightsPath, routes::insights(48.2, 16.37, "AT"))});
    auto vpn = std::make_shared<RecordingVPN>();
    auto configProvider =
        std::make_shared<core::VPNConfigProvider>(nullptr, nullptr, nullptr, core::VPNConfigProvider::DNSHandler{});
    auto manager = core::AppStateManager::make(std::make_shared<core::ConnectionHandler>(
        zelk::testing::makeServerPicker(db, api), vpn, configProvider, session, db));
    const auto locator = UserLocator::make(manager, session, api, std::make_shared<SettableWiFiCountry>());
    const auto heard = std::make_shared<HeardLocations>();
    locator->changeDelegates().add(heard);
    const auto asked = [&] { return service().requests(insightsPath).size(); };
    // Waits for the expected number of updates, then drains the run loop so that a surplus one
    // also gets the chance to arrive and be noticed.
    const auto waitHeard = [&](std::size_t count) {
        waitFor([&] { return heard->countries.size() >= count; });
        platform::RunLoop::drain();
    };
    const auto hour = std::chrono::seconds(3600);
    using Case = core::AppStateManagerConstants::AppState::Case;

    // Registered, it is told the state of the moment (disconnected, with a user) and asks at once.
    EXPECT_EQ(locator->ispDetails(), std::nullopt);
    waitHeard(1);
    EXPECT_EQ(asked(), 1u);
    ASSERT_TRUE(locator->ispDetails());
    EXPECT_EQ(locator->ispDetails()->countryCode, "AT");
    EXPECT_EQ(session->location(), (platform::Position{48.2, 16.37})) << "handed to the session";
    manager->setState(Case::requireSession, std::nullopt);
    waitHeard(2);
    EXPECT_EQ(asked(), 2u) << "a second state change asks again at once";
    // If the timer from the first state had survived the restart, this hour would bring two ticks
    // and four requests in all instead of three.
    clock->advance(hour);
    waitHeard(3);
    EXPECT_EQ(asked(), 3u) << "one timer: the restarted one";

    manager->setState(Case::connecting, std::nullopt);
    manager->setState(Case::connected, std::nullopt);
    platform::RunLoop::drain();
    // Three hours of ticks while connected must send nothing. This is checked later: the count
    // goes from 3 only to 4, and that one request belongs to the disconnect.
    clock->advance(hour * 3);
    platform::RunLoop::drain();
    ASSERT_TRUE(locator->timer());
    EXPECT_TRUE(locator->timer()->isValid()) << "the timer keeps running while connected";

    // A failed answer keeps nothing, tells no listener and leaves the session's location.
    service().setRoutes({routes::get(insightsPath, nlohmann::json())});
    manager->setState(Case::disconnected, std::nullopt);
    // A failed answer tells no listener, so there is no update to wait for. The sign that it has
    // been handled is that the earlier details are gone.
    waitFor([&] { return !locator->ispDetails(); });
    EXPECT_EQ(asked(), 4u) << "the connected ticks asked nothing";
    EXPECT_EQ(heard->countries, (std::vector<std::string>{"AT", "AT", "AT"}));
    EXPECT_EQ(session->location(), (platform::Position{48.2, 16.37}));

    service().setRoutes({routes::get(insightsPath, routes::insights(52.37, 4.9, "NL"))});
    // The failure did not stop the timer, so the next hour asks again. The fifth request gives
    // only the fourth update, as the failed one was never told.
    clock->advance(hour);
    waitHeard(4);
    EXPECT_EQ(asked(), 5u) << "disconnected again: the ticks ask";
    EXPECT_EQ(heard->countries.back(), "NL");
}

TEST_P(AccountSessionTest, TheUserCountryIsTheStoredTwoLetterCodeElseTheWiFiCountry) {
    service().setRoutes(signInRoutes());
    ASSERT_TRUE(signIn()->isSuccess());
    auto vpn = std::make_shared<RecordingVPN>();
    auto manager = core::AppStateManager::make(std::make_shared<core::ConnectionHandler>(
        zelk::testing::makeServerPicker(db, api), vpn,
        std::make_shared<core::VPNConfigProvider>(nullptr, nullptr, nullptr, core::VPNConfigProvider::DNSHandler{}),
        session, db));
    // Connected: the locator asks the service nothing here.
    manager->setState(core::AppStateManagerConstants::AppState::Case::connected, std::nullopt);
    const auto wifi = std::make_shared<SettableWiFiCountry>();
    const auto locator = UserLocator::make(manager, session, api, wifi);
    platform::RunLoop::drain();
    struct Case_ {
        std::optional<std::string> stored;
        std::optional<std::string> wifi;
        std::optional<std::string> expected;
    };
    // The length rule holds for both sources: "AUT" gives way to the Wi-Fi's "DE", but a Wi-Fi
    // country of "DEU" is refused too and leaves no country at all.
    const Case_ cases[] = {
        {"AT", "DE", "AT"},
        {"AUT", "DE", "DE"},
        {"A", "DE", "DE"},
        {"", "DE", "DE"},
        {"AUT", std::nullopt, std::nullopt},
        {"AUT", "DEU", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored.value_or("none") + " / " + c.wifi.value_or("none"));
        // The stored code is dereferenced, so each row must have one. The check that follows makes
        // sure the change reached the session's user before the locator is asked.
        db->realmHelper()->updateUserCountryCode(*c.stored);
        ASSERT_EQ(session->user()->countryCode, c.stored);
        // Set after the locator was made, so the country has to be worked out on each call and not
        // remembered from the start.
        wifi->country = c.wifi;
        EXPECT_EQ(locator->userCountryCode(), c.expected);
    }
    EXPECT_TRUE(service().requests("/v1/helpers/ips/insights").empty());
}

// Repeats the whole suite for each keychain kind that testedBackendKinds() lists, with the kind as
// part of the test's name.
INSTANTIATE_TEST_SUITE_P(Keychain, AccountSessionTest,
                         ::testing::ValuesIn(zelk::platform::testing::testedBackendKinds()),
                         zelk::platform::testing::backendParamName);

}  // namespace
}  // namespace zelk::app::testing
