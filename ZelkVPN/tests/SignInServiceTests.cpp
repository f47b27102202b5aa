// The browser sign-in service, the session helper's sign-out and the account alerts over
// the fake service, a real session, a real store and the file keychain; the user updater
// on the virtual clock.
#include <QGuiApplication>

#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "ZelkAppCore/account/tests/SessionTestSupport.h"
#include "ZelkAppCore/connection/AppStateManager.h"
#include "ZelkAppCore/connection/AutoConnectRulesManager.h"
#include "ZelkAppCore/connection/ConnectionHandler.h"
#include "ZelkVPN/account/AccountServices.h"
#include "ZelkVPN/account/ZelkAuthService.h"
#include "ZelkVPN/notifications/PushServices.h"
#include "ZelkVPN/tests/AnalyticsTestSupport.h"
#include "ZelkVPN/tests/ConnectionControlSupport.h"
#include "ZelkVPN/tests/SignInTestSupport.h"
#include "platform/bundle/Bundle.h"
#include "platform/dispatch/Clock.h"
#include "platform/http/URL.h"
#include "platform/process/Process.h"
#include "tests/support/QtTestEnvironment.h"

namespace zelk::app::testing {
namespace {

using RequestState = ZelkAuthRequest::State;
using StateCase = core::AppStateManagerConstants::AppState::Case;
namespace routes = zelk::tests::account;

/// The application's strings for every test of the binary: the table is read once.
class AppBundleEnvironment final : public ::testing::Environment {
public:
    // Makes the resource directory the main bundle before the first test runs. Checks on
    // user-visible text, such as the expiry descriptions, need the strings found there.
    void SetUp() override {
        platform::Bundle::setMain(platform::Bundle::make(
            {.identifier = "com.zelkvpn.osx", .resourceDirectory = std::filesystem::path(ZELK_TEST_APP_RESOURCES)}));
    }
};

// The three registrations run during static initialisation, in the order written, and googletest
// sets the environments up in that order and tears them down in reverse. It also owns the objects,
// so they must not be deleted here. The pointers exist just to make the calls happen.
[[maybe_unused]] const auto* const appBundle = ::testing::AddGlobalTestEnvironment(new AppBundleEnvironment);
[[maybe_unused]] const auto* const pinnedService =
    ::testing::AddGlobalTestEnvironment(new core::testing::PinnedServiceEnvironment);
[[maybe_unused]] const auto* const qtEnvironment =
    ::testing::AddGlobalTestEnvironment(new testsupport::QtTestEnvironment);

// Used both to serve the routes and to count the requests that reached them, so the two cannot
// drift apart.
constexpr const char* loginPath = "/v1/users/oauth/login";
constexpr const char* tokenPath = "/v1/users/oauth/token";

/// Everything the service's success and failure steps reach, in one journal.
using Journal = std::vector<std::string>;

// Puts info, warning and error messages into the journal and passes every message on. Verbose and
// debug skip the journal: the tests compare it as a whole, and a new debug line should not break
// them.
class JournalLogger final : public core::LoggerDescriber {
public:
    JournalLogger(Journal& journal, core::LoggerDescriber::Ptr next) : journal_(journal), next_(std::move(next)) {}
    void verbose(const std::string& message) override { next_->verbose(message); }
    void debug(const std::string& message) override { next_->debug(message); }
    void info(const std::string& message) override { add("info", message); }
    void warning(const std::string& message) override { add("warning", message); }
    void error(const std::string& message) override { add("error", message); }

private:
    void add(const std::string& level, const std::string& message) {
        // The level is not written down: info "ZelkAuth logged in." becomes "log ZelkAuth logged
        // in.". A check on the level has to ask the next logger, which receives the message at its
        // own level.
        journal_.push_back("log " + message);
        if (level == "info") next_->info(message);
        if (level == "warning") next_->warning(message);
        if (level == "error") next_->error(message);
    }
    // A reference, so the journal must outlive the logger. The same holds for the other journal
    // classes here.
    Journal& journal_;
    core::LoggerDescriber::Ptr next_;
};

// Replaces the evaluation of the auto-connect rules with a journal entry. A test can then see
// whether and when the service asked for it, without a connection being started.
class JournalRules final : public core::AutoConnectRulesManager {
public:
    JournalRules(Journal& journal, core::DBHelper::Ptr db)
        : AutoConnectRulesManager(std::make_shared<SettableWiFiName>(), std::make_shared<SettableReachability>(),
                                  std::make_shared<core::VPNConfigProvider>(nullptr, nullptr, nullptr, nullptr),
                                  std::move(db), nullptr),
          journal_(journal) {}
    void evaluateConnectionAfterConfigChange(const Action&, const Action&) override {
        journal_.push_back("rules evaluated");
    }

private:
    Journal& journal_;
};

// Sends ordinary events to the recorded hits and the success event to the journal. Success has a
// place in the order of steps that the journal checks, while the other events are compared as a
// list of their own. The two dates are dropped.
class JournalAuthTracker final : public AuthenticationEventsTracking {
public:
    JournalAuthTracker(Journal& journal, std::shared_ptr<RecordingHits> hits)
        : journal_(journal), hits_(std::move(hits)) {}
    void track(const TrackingEvent& event) override { hits_->track(event); }
    void trackAuthenticationSuccess(bool isSignUp, const std::optional<Date>&, const std::optional<Date>&) override {
        journal_.push_back(isSignUp ? "success sign-up" : "success log-in");
    }

private:
    Journal& journal_;
    std::shared_ptr<RecordingHits> hits_;
};

// Collects the progress notices in order. A successful browser sign-in gives true, false, true,
// false: fetching the address, waiting for the browser, processing the return, finished.
struct JournalDelegate final : ZelkAuthStateDelegate {
    void authStateDidChange(bool isInProgress) override { told.push_back(isInProgress); }
    std::vector<bool> told;
};

// Adds the sign-in service and its collaborators to the session fixture, which supplies the API,
// store, session, logger and fake service. As a parameterised fixture it runs every test once for
// each keychain backend under test.
class SignInTest : public core::testing::SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        // The base fixture may skip the test. Stopping here avoids building on members it may not
        // have set.
        if (IsSkipped()) return;
        journalLogger = std::make_shared<JournalLogger>(journal, logger);
        auto vpn = std::make_shared<RecordingVPN>();
        manager =
            core::AppStateManager::make(std::make_shared<core::ConnectionHandler>(nullptr, vpn, nullptr, session, db));
        rules = std::make_shared<JournalRules>(journal, db);
        mqtt = std::make_shared<MQTTHandler>(
            MQTTHandler::Dependencies{.api = api, .dbHelper = db, .logger = journalLogger});
        // Made last, since makeService hands over the pointers as they are at that moment; a
        // collaborator created afterwards would reach the service as null.
        auth = makeService();
        auth->stateDelegates().add(delegate);
    }
    void TearDown() override {
        if (IsSkipped()) return;
        // The service goes before the base fixture takes down what it works with. Its callbacks
        // also capture this fixture, so it must not live longer than the fixture.
        auth.reset();
        SessionTest::TearDown();
    }

    static std::string pageBase() { return zelk::tests::FakeService::domainURL(); }

    ZelkAuthService::Ptr makeService() {
        // Each call makes a new service over the same session and store, which is how a test
        // imitates a restart. Opening pages, windows and routes is recorded instead of done, and
        // appearance and language are fixed so that the machine's settings do not change the
        // requests.
        return ZelkAuthService::make({
            .api = api,
            .userSession = session,
            .autoConnectRulesManager = rules,
            .appStateManager = manager,
            .mqttHandler = mqtt,
            .dbHelper = db,
            .eventsTracker = std::make_shared<JournalAuthTracker>(journal, hits),
            .logger = journalLogger,
            .connectionControl = nullptr,
            .openURL = [this](const std::string& url) { opened.push_back(url); },
            .showMainWindow = [this] { journal.push_back("main window"); },
            .openRoute =
                [this](const Route& route) {
                    journal.push_back(route.kind == Route::Kind::passwordExpired ? "password expired" : "other route");
                },
            .isDarkAppearance = [] { return false; },
            .userLanguage = [] { return std::string("en"); },
        });
    }

    /// The browser: fetches the page with the test CA and answers the link the service
    /// redirects to, as the answer's Location field gives it.
    std::string browse(const std::string& page) {
        // curl is run without following redirects: the target has the application's own scheme,
        // and the link itself is what the test wants. The body is discarded and "-D -" writes the
        // header fields to the output that is parsed below.
        auto browser = platform::Process::spawn(
            {.arguments = {"/usr/bin/curl", "-sS", "--max-time", "20", "--cacert", service().rootCertificate().string(),
                           "--connect-to", service().connectTo(), "-o", "/dev/null", "-D", "-", page},
             .output = platform::Stream::pipe(),
             .error = platform::Stream::pipe()});
        // Longer than curl's own limit of 20 seconds, so a stalled request normally ends with
        // curl's error message in the result.
        const auto result = browser.communicate(std::chrono::seconds(30));
        EXPECT_TRUE(result.status.success()) << result.error;
        std::string link;
        std::istringstream head(result.output);
        for (std::string line; std::getline(head, line);) {
            // The field name with its colon has 9 characters, which is where the value starts; the
            // length test skips a field without a value. Leading spaces and the trailing carriage
            // return are removed, as the link is compared and handed on exactly. Without such a
            // field the answer is an empty string.
            if (line.size() > 9 && (line.rfind("Location:", 0) == 0 || line.rfind("location:", 0) == 0)) {
                link = line.substr(9);
                link.erase(0, link.find_first_not_of(' '));
                while (!link.empty() && (link.back() == '\r' || link.back() == ' ')) link.pop_back();
            }
        }
        // Notes the token among the fixture's secrets. "exchange_token=" is 15 characters long,
        // and everything after it is taken, so the token has to be the link's last parameter.
        if (const auto at = link.find("exchange_token="); at != std::string::npos)
            moreSecrets.push_back(link.substr(at + 15));
        return link;
    }

    /// Starts an attempt and waits until its page is open in the browser.
    void startAndWaitForPage(bool isRegistration = false) {
        // The number of pages opened so far is remembered because a test may start several
        // attempts: with two pages already there, the wait is for the third. Failures are kept as
        // stage numbers in the fixture.
        const auto before = opened.size();
        auth->startAuthFlow(isRegistration, [this](const core::ZelkAuthFlow::AuthError& error) {
            failures.push_back(static_cast<int>(error.stage));
        });
        waitFor([&] { return opened.size() > before; });
    }

    void waitUntilNoRequest() {
        // An attempt is cleared on failure as well as on success, so the end of this wait says
        // nothing about the outcome; callers check that themselves.
        waitFor([&] { return !auth->currentRequest().has_value(); });
    }

    // Declared ahead of the members that hold a reference to it. Members are destroyed in reverse
    // order, so the journal is still there when those go.
    Journal journal;
    std::shared_ptr<JournalLogger> journalLogger;
    std::shared_ptr<RecordingHits> hits = std::make_shared<RecordingHits>();
    core::AppStateManager::Ptr manager;
    std::shared_ptr<JournalRules> rules;
    MQTTHandler::Ptr mqtt;
    ZelkAuthService::Ptr auth;
    std::shared_ptr<JournalDelegate> delegate = std::make_shared<JournalDelegate>();
    std::vector<std::string> opened;
    std::vector<int> failures;
};

// Follows one log-in from the press to the signed-in state, then shows that later links have no
// effect. The journal is compared as a whole, so an extra step fails the test just as a missing or
// misplaced one does.
TEST_P(SignInTest, TheBrowserReturnSignsInAndRunsTheSuccessStepsInOrder) {
    service().setRoutes(routes::browserSignIn(pageBase(), routes::tokenPair(accessToken, renewToken)));
    for (const auto& route : signInRoutes()) service().addRoute(route);
    // With a rule switched on, the journal must contain "rules evaluated"; the next test switches
    // the rules off and expects the entry to be absent.
    db->updateAutoConnectConfig({core::AutoConnectRule::onWiFiAndEthernet, {}, false});

    startAndWaitForPage();
    EXPECT_EQ(auth->currentRequest()->state, RequestState::waitingForReturnFromBrowser);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].rfind(pageBase() + "/signin/page?attempt=", 0), 0u) << "the page as given";
    // The store keeps the attempt while the browser has the page. The record has to be gone after
    // the sign-in, or the next start would take up a finished attempt.
    ASSERT_TRUE(db->zelkAuthFlowInfo()) << "kept for a restart";
    // The form's values, decoded: the return addresses as given, the target not encoded twice.
    const auto form = platform::percentDecode(service().requests(loginPath).at(0).body);
    EXPECT_NE(form.find("success_redirect_uri=https://auth.zelk.test/product/zelkvpn/login/success?return=1&"
                        "redirect_upon_open=1&redirect_uri=zelkvpn-sl://login"),
              std::string::npos)
        << form;
    EXPECT_NE(form.find("failure_redirect_uri=https://auth.zelk.test/product/zelkvpn/login/error?return=1&"
                        "redirect_upon_open=1&redirect_uri=zelkvpn-sl://login"),
              std::string::npos)
        << form;

    const auto link = browse(opened[0]);
    ASSERT_EQ(link.rfind("zelkvpn-sl://login?status=done&exchange_token=", 0), 0u) << link;
    // Drops what was recorded up to here, so the comparison below covers the steps set off by the
    // return alone.
    journal.clear();
    auth->handleCallback(link);
    // The state has to change within the call itself, before the token request is answered:
    // nothing has run the event loop since handleCallback.
    EXPECT_EQ(auth->currentRequest()->state, RequestState::processingLogin);
    waitUntilNoRequest();
    // Runs what is still queued on the main loop after the attempt has been cleared, so the
    // journal is complete when it is compared.
    platform::RunLoop::drain();

    EXPECT_EQ(journal, (Journal{"main window", "rules evaluated", "log ZelkAuth logged in.", "success log-in",
                                "log [MQTT] Categories not yet fetched."}));
    EXPECT_EQ(manager->appState().stateCase(), StateCase::disconnected);
    EXPECT_TRUE(mqtt->listeningTypes().count(MQTTHandler::ListeningType::afterLogin));
    EXPECT_TRUE(session->isUserLoggedIn());
    EXPECT_FALSE(db->zelkAuthFlowInfo());
    EXPECT_EQ(service().requests(tokenPath).size(), 1u);
    EXPECT_EQ(delegate->told, (std::vector<bool>{true, false, true, false}));
    EXPECT_EQ(hits->hits,
              (std::vector<std::string>{"login/login_intent/zelkaccount", "login/login_redirect_success/zelkaccount"}));

    // A second return, forged, while signed in: ignored, the user stays.
    auth->handleCallback("zelkvpn-sl://login?status=done&exchange_token=forged");
    // No attempt is pending any more, so neither a forged success nor a failure may touch the
    // session. The count of token requests staying at 1 shows that the forged token was not even
    // tried.
    auth->handleCallback("zelkvpn-sl://login?status=failed");
    platform::RunLoop::drain();
    EXPECT_TRUE(session->isUserLoggedIn());
    EXPECT_EQ(service().requests(tokenPath).size(), 1u);
}

// The same path with the two conditions that change it: no rule is active, so the evaluation is
// missing, and the password has expired, so its window is opened as the last step, after the
// success has been logged and tracked.
TEST_P(SignInTest, RulesOffAndAnExpiredPasswordChangeTheSteps) {
    auto expired = routes::currentUser(42, "ann");
    expired["password_expires_at"] = "2001-01-01 00:00:00";
    service().setRoutes(routes::browserSignIn(pageBase(), routes::tokenPair(accessToken, renewToken), "registration"));
    // The expired user is put in ahead of the usual sign-in routes, and the test counts on it
    // being the answer for this path.
    service().addRoute(routes::get("/v1/users/current", expired));
    for (const auto& route : signInRoutes()) service().addRoute(route);
    db->updateAutoConnectConfig({core::AutoConnectRule::off, {}, false});

    startAndWaitForPage(true);
    journal.clear();
    auth->handleCallback(browse(opened.at(0)));
    waitUntilNoRequest();
    EXPECT_EQ(journal, (Journal{"main window", "log ZelkAuth logged in.", "success sign-up",
                                "log [MQTT] Categories not yet fetched.", "password expired"}));
}

// Takes the attempt through three kinds of press: the same kind while the address is being
// fetched, the other kind at that point, and the same kind while the browser is waited for. The
// first is ignored; the other two start over.
TEST_P(SignInTest, PressesReplaceOrKeepTheAttemptAsItsStateAllows) {
    // The page address is held: the attempt stays in "getting the address".
    service().setRoutes({zelk::tests::Route{.method = "POST", .path = loginPath, .hold = "page"}});
    auth->startAuthFlow(false, {});
    auth->startAuthFlow(false, {});
    ASSERT_TRUE(service().waitForRequests(1));
    EXPECT_EQ(auth->currentRequest()->state, RequestState::gettingLoginURL);
    EXPECT_EQ(delegate->told, std::vector<bool>{true}) << "the second press made nothing";
    // The intent is reported for every press, including the one that started nothing: two presses
    // give two events but one progress notice.
    EXPECT_EQ(hits->hits,
              (std::vector<std::string>{"login/login_intent/zelkaccount", "login/login_intent/zelkaccount"}));

    // Sign-up replaces it; the first attempt's page, when it comes, opens nothing.
    service().setRoutes(routes::browserSignIn(pageBase(), routes::tokenPair(accessToken, renewToken)));
    // The old request is still held while the sign-up fetches and opens its page. Releasing it
    // afterwards makes the outdated answer arrive last, the case in which it could wrongly open a
    // second page.
    auth->startAuthFlow(true, {});
    waitFor([&] { return opened.size() == 1; });
    service().release("page");
    ASSERT_TRUE(service().waitForRequests(2));
    platform::RunLoop::drain();
    EXPECT_EQ(opened.size(), 1u) << "a stale request's page is not opened";
    EXPECT_TRUE(auth->currentRequest()->isRegistration);
    EXPECT_EQ(auth->currentRequest()->state, RequestState::waitingForReturnFromBrowser);

    // While it waits for the browser a press of the same kind starts anew.
    service().setRoutes({zelk::tests::Route{.method = "POST", .path = loginPath, .hold = "again"}});
    auth->startAuthFlow(true, {});
    EXPECT_EQ(auth->currentRequest()->state, RequestState::gettingLoginURL);
    EXPECT_FALSE(db->zelkAuthFlowInfo()) << "the replaced attempt is forgotten";
    // Lets the held answer go and waits for the third login request in the log, after the first
    // press and the sign-up, so no held request is left over for the teardown.
    service().release("again");
    waitFor([&] { return service().requests(loginPath).size() == 3; });
    platform::RunLoop::drain();
}

// Sends a series of return links, each to an attempt of its own. A link must have the exact status
// "done" and a token with a value before the service is asked; otherwise the attempt fails at the
// browser stage.
TEST_P(SignInTest, ReturnLinksWithoutADoneStatusAndATokenFailTheAttempt) {
    // The last two links repeat the status field, and the first one decides: failed before done
    // ends the attempt at once, done before failed goes on to the service, which refuses the
    // forged token. "DONE" shows that case matters.
    const struct {
        const char* link;
        bool reachesTheService;
    } links[] = {
        {"zelkvpn-sl://login", false},
        {"zelkvpn-sl://login?status=DONE&exchange_token=abc", false},
        {"zelkvpn-sl://login?status=done", false},
        {"zelkvpn-sl://login?status=done&exchange_token", false},
        {"zelkvpn-sl://login?status=failed&status=done&exchange_token=abc", false},
        {"zelkvpn-sl://login?status=done&status=failed&exchange_token=forged", true},
    };
    service().setRoutes(routes::browserSignIn(pageBase(), routes::tokenPair(accessToken, renewToken)));
    for (const auto& each : links) {
        hits->hits.clear();
        failures.clear();
        startAndWaitForPage();
        // The request log grows across the loop, so the count before the return is subtracted: one
        // more request if the link gets through, none if not.
        const auto tokenRequests = service().requests(tokenPath).size();
        auth->handleCallback(each.link);
        waitUntilNoRequest();
        EXPECT_EQ(service().requests(tokenPath).size() - tokenRequests, each.reachesTheService ? 1u : 0u) << each.link;
        const int stage = static_cast<int>(each.reachesTheService ? core::ZelkAuthFlow::FlowStage::getAuthData
                                                                  : core::ZelkAuthFlow::FlowStage::authWindow);
        EXPECT_EQ(failures, std::vector<int>{stage}) << each.link;
        // The last event is checked because starting the attempt has already recorded others in
        // this round.
        EXPECT_EQ(hits->hits.back(),
                  each.reachesTheService ? "login/login_token_error/zelkaccount" : "login/login_error/zelkaccount")
            << each.link;
        EXPECT_FALSE(session->isUserLoggedIn());
    }
    // Six links, six failures: each is logged once. The line after makes sure that the token from
    // the link has not found its way into the log.
    EXPECT_EQ(logger->count("info", "ZelkAuth failed. Error: "), static_cast<int>(std::size(links)));
    EXPECT_FALSE(logged("forged"));
    // No attempt waits: a return is ignored.
    auth->handleCallback("zelkvpn-sl://login?status=done&exchange_token=late");
    EXPECT_FALSE(auth->currentRequest());
}

// Checks the event for a failure at each stage and for both kinds of attempt: a log-in reports
// under "login/" and a sign-up under "onboarding/". The final part covers a failure after the
// token exchange, which has no event.
TEST_P(SignInTest, EachFailingStageSendsItsEvent) {
    const struct {
        const char* name;
        std::vector<zelk::tests::Route> routes;
        bool isRegistration;
        // The loop dereferences this without a test, so a case added here must give a value.
        std::optional<std::string> hit;
    } cases[] = {
        {"no page address",
         {routes::answer("POST", loginPath, {{"error", "down"}}, 500)},
         false,
         "login/login_redirect_error/zelkaccount"},
        {"no page address, sign-up",
         {routes::answer("POST", loginPath, {{"error", "down"}}, 500)},
         true,
         "onboarding/sign_up_redirect_error/zelkaccount"},
        {"token refused, sign-up", routes::browserSignIn(pageBase(), routes::tokenPair(accessToken, renewToken)), true,
         "onboarding/sign_up_token_error/zelkaccount"},
    };
    for (const auto& c : cases) {
        hits->hits.clear();
        service().setRoutes(c.routes);
        auth->startAuthFlow(c.isRegistration, {});
        // Two ways out of the first stage: the attempt is gone because the address failed, or it
        // has moved on to waiting for the browser. In the second case alone is a return link sent,
        // with a token the service refuses.
        waitFor(
            [&] { return !auth->currentRequest() || auth->currentRequest()->state != RequestState::gettingLoginURL; });
        if (auth->currentRequest()) auth->handleCallback("zelkvpn-sl://login?status=done&exchange_token=wrong");
        waitUntilNoRequest();
        EXPECT_EQ(hits->hits.back(), *c.hit) << c.name;
    }
    // The local stage (the user cannot be loaded) sends nothing after the redirect.
    hits->hits.clear();
    service().setRoutes(routes::browserSignIn(pageBase(), routes::tokenPair(accessToken, renewToken)));
    // The token exchange works, so this needs the real link from browse; loading the user then
    // fails with a 500. The list of events must end with the redirect's success, and nobody is
    // signed in.
    service().addRoute(routes::answer("GET", "/v1/users/current", {{"error", "x"}}, 500));
    startAndWaitForPage();
    // The last page is taken and not the first, because the refused sign-up in the loop has
    // already opened one.
    auth->handleCallback(browse(opened.back()));
    waitUntilNoRequest();
    EXPECT_EQ(hits->hits,
              (std::vector<std::string>{"login/login_intent/zelkaccount", "login/login_redirect_success/zelkaccount"}));
    EXPECT_FALSE(session->isUserLoggedIn());
}

// The second service shares nothing with the first but the store and the fixture's other objects,
// so the pending attempt has to come from the stored record. The page opened before the restart
// must still lead to a sign-in.
TEST_P(SignInTest, AnAttemptWaitingForTheBrowserSurvivesARestart) {
    service().setRoutes(routes::browserSignIn(pageBase(), routes::tokenPair(accessToken, renewToken)));
    for (const auto& route : signInRoutes()) service().addRoute(route);
    startAndWaitForPage(true);
    const auto page = opened.at(0);
    auth.reset();  // the process ends

    auth = makeService();
    // The attempt is there as soon as the service is made, without a press. Whether it was a
    // sign-up does not come back: it started as one and continues as a log-in.
    EXPECT_EQ(auth->currentRequest()->state, RequestState::waitingForReturnFromBrowser);
    EXPECT_FALSE(auth->currentRequest()->isRegistration) << "resumed as a log-in";
    auth->handleCallback(browse(page));
    waitUntilNoRequest();
    EXPECT_TRUE(session->isUserLoggedIn());
    EXPECT_FALSE(db->zelkAuthFlowInfo());
}

// ---- the session helper

class RecordingControl final : public ConnectionControlling {
public:
    explicit RecordingControl(Journal& journal) : journal_(journal) {}
    void quickConnect() override {}
    // Notes whether the disconnect was forced and completes at once. The completion has to be
    // called, because a caller that waits for it would otherwise not get any further.
    void disconnect(bool force, Prompt, Completion completion) override {
        journal_.push_back(force ? "forced disconnect" : "disconnect");
        if (completion) completion();
    }
    void resumeVPN(xpc::AppTunnelMessage::ResumeType) override {}
    void connectToResolvedTargetOnMainQueue(std::weak_ptr<const void>) override {}
    void disconnectAfterRuleEvaluation() override {}

private:
    Journal& journal_;
};

// The days are whole days with the fraction cut off towards zero: 86399 seconds give 0 and 86400
// give 1, and likewise -86399 gives 0. The expired text therefore appears a full day after the
// end, at -86400.
TEST(UserSessionHelperTest, ExpiryTextsTurnAtWholeDays) {
    const struct {
        std::int64_t secondsLeft;
        const char* days;
    } cases[] = {{-86400, nullptr}, {-86399, "0"}, {86399, "0"}, {86400, "1"}};
    for (const auto& c : cases) {
        const auto text = UserSessionHelper::expiryDescription(c.secondsLeft);
        // A null day count marks the cases that expect the expired text. For the others just the
        // beginning is compared, up to the bracket; what follows it is not checked.
        if (!c.days) {
            EXPECT_EQ(text, "Your subscription has expired") << c.secondsLeft;
        } else {
            EXPECT_EQ(text.rfind(std::string("Expires in ") + c.days + " days (", 0), 0u) << text;
        }
    }
}

// Signs in through the session directly, then signs out with the helper and checks the requests,
// the disconnect, the resulting state and the dropped topics. The second half repeats the call
// without a user.
TEST_P(SignInTest, SigningOutGoesInOrderAndDropsTheTopics) {
    service().setRoutes(signInRoutes());
    ASSERT_TRUE(signIn()->isSuccess());
    service().setRoutes({routes::answer("DELETE", "/v1/users/tokens", nlohmann::json::object()),
                         routes::answer("POST", "/v1/users/oauth/logout", nlohmann::json::object())});
    // Forgets the sign-in's requests, so the list compared below has just the two of the sign-out,
    // in their order: the token is deleted before the logout is sent.
    service().clearLog();
    // Switched on by hand, because this sign-in did not go through the service that would have
    // done it. Without it the check that signing out ends the subscription would prove nothing.
    mqtt->startListening(MQTTHandler::ListeningType::afterLogin);
    auto vpn = std::make_shared<RecordingVPN>();
    int windowsClosed = 0;
    auto control = std::make_shared<RecordingControl>(journal);
    UserSessionHelper helper(
        session, nullptr, control,
        {.appStateManager = manager, .vpnManager = vpn, .mqttHandler = mqtt, .closeAccountWindows = [&] {
             ++windowsClosed;
         }});
    journal.clear();
    bool completed = false;
    helper.logOut([&] { completed = true; });
    // Checked before the loop has run: the windows must close within the call and not wait for the
    // service's answers.
    EXPECT_EQ(windowsClosed, 1) << "at once";
    waitFor([&] { return completed; });

    EXPECT_EQ(requestLines(), (std::vector<std::string>{"DELETE /v1/users/tokens", "POST /v1/users/oauth/logout"}));
    EXPECT_EQ(journal, Journal{"forced disconnect"});
    // Waited for on its own, since the completion being called does not promise that the state has
    // already changed.
    waitFor([&] { return manager->appState().stateCase() == StateCase::requireSession; });
    EXPECT_FALSE(session->isUserLoggedIn());
    EXPECT_FALSE(mqtt->listeningTypes().count(MQTTHandler::ListeningType::afterLogin));

    // Signed out: only the windows close, and the completion is not called.
    completed = false;
    journal.clear();
    helper.logOut([&] { completed = true; });
    platform::RunLoop::drain();
    EXPECT_EQ(windowsClosed, 2);
    EXPECT_TRUE(journal.empty());
    EXPECT_FALSE(completed);
}

// ---- the user updater

TEST_P(SignInTest, TheUpdaterRefreshesOnActivationAtMostEveryFiveSecondsAndOnlyWithAUser) {
    // Stands ahead of the updater, so the updater meets the virtual clock from the start. The
    // 5-second limit can then be tested by moving the clock instead of waiting.
    platform::ScopedVirtualClock clock;
    const auto updater = std::make_shared<UserUpdater>(3600.0, 5.0, session);
    bool sheet = false;
    int passwordExpiredWindows = 0;
    updater->mainWindowShowsSheet = [&] { return std::optional<bool>(sheet); };
    updater->openPasswordExpired = [&] { ++passwordExpiredWindows; };
    updater->startObservingAppActivation();
    // Emits Qt's signal directly, as a test process cannot count on being brought to the front.
    // The application object has to exist for this.
    const auto activate = [] { Q_EMIT qGuiApp->applicationStateChanged(Qt::ApplicationActive); };
    const auto refreshes = [&] { return service().requests("/v1/users/current").size(); };

    activate();
    EXPECT_FALSE(updater->isUpdating) << "no user, no refresh";

    service().setRoutes(signInRoutes());
    ASSERT_TRUE(signIn()->isSuccess());
    // Clears what the sign-in requested, so refreshes() counts what the activations bring about.
    service().clearLog();
    activate();
    activate();  // refused: one runs
    EXPECT_TRUE(updater->isUpdating);
    waitFor([&] { return !updater->isUpdating; });
    EXPECT_EQ(refreshes(), 1u);

    // At 4 seconds after the last refresh an activation is refused, and one second later, at
    // exactly 5, it is accepted: the limit itself counts as enough.
    clock->advance(std::chrono::seconds(4));
    activate();
    EXPECT_FALSE(updater->isUpdating) << "within 5 s of the last refresh";
    clock->advance(std::chrono::seconds(1));
    activate();
    waitFor([&] { return !updater->isUpdating; });
    EXPECT_EQ(refreshes(), 2u);
    EXPECT_EQ(passwordExpiredWindows, 0) << "the password has not expired";

    // An expired password: nothing opens over a sheet; the next refresh opens the window.
    auto expired = routes::currentUser(42, "ann");
    expired["password_expires_at"] = "2001-01-01 00:00:00";
    service().setRoutes(signInRoutes());
    service().setRoutes({routes::get("/v1/users/current", expired)});
    for (const auto& route : signInRoutes()) service().addRoute(route);
    sheet = true;
    // Without moving the clock on, the limit would refuse this refresh, and the check that no
    // window opens over the sheet would pass for the wrong reason.
    clock->advance(std::chrono::seconds(5));
    activate();
    waitFor([&] { return !updater->isUpdating; });
    EXPECT_EQ(passwordExpiredWindows, 0);
    sheet = false;
    clock->advance(std::chrono::seconds(5));
    activate();
    waitFor([&] { return !updater->isUpdating; });
    EXPECT_EQ(passwordExpiredWindows, 1);
}

// ---- the account alerts

TEST_P(SignInTest, AlertsLoadOnceAndReportEachNewBillingAlert) {
    const auto alerts = [](const char* identifier) { return routes::accountAlerts({{"billing", identifier}}); };
    auto tracker = std::make_shared<AccountAlertsEventsTracker>(std::vector<AnalyticsTrackable::Ptr>{hits});
    auto updater = AccountAlertsUpdater::make(manager, session, tracker, logger);
    platform::RunLoop::drain();  // the state the manager tells a new delegate
    int changes = 0;
    // Set after the loop has been drained, so notices from the start are not counted.
    updater->updateCallback = [&] { ++changes; };
    updater->updateAccountAlerts();
    EXPECT_FALSE(updater->isLoading()) << "no user, no request";

    service().setRoutes(signInRoutes());
    ASSERT_TRUE(signIn()->isSuccess());
    // One round of loading: serves the given answer, asks twice and waits for the end. The second
    // call must be refused while the first runs, which the single request counted after the first
    // round confirms.
    const auto step = [&](nlohmann::json body, int status = 200) {
        service().setRoutes({routes::get(routes::alertsPath, std::move(body), status)});
        updater->updateAccountAlerts();
        updater->updateAccountAlerts();  // refused while the first runs
        waitFor([&] { return !updater->isLoading(); });
    };
    service().clearLog();
    step(alerts("billing_information_expired"));
    EXPECT_EQ(service().requests(routes::alertsPath).size(), 1u);
    step(alerts("billing_information_expired"));
    step(alerts("recurring_disabled"));
    step(alerts("something_new"));  // unknown: kept, not reported
    // Four answers but two events: the repeated expiry is not reported again and the unknown alert
    // has no event. The callback still runs for all four.
    EXPECT_EQ(hits->hits,
              (std::vector<std::string>{"cc_user_status/CC_expired", "cc_user_status/auto_renewal_disabled"}));
    EXPECT_EQ(changes, 4);
    EXPECT_TRUE(updater->accountAlerts().has_value());

    // A failure, or an answer that does not decode, keeps the alerts and is logged once; a
    // state change does not ask again.
    step(nlohmann::json{{"not", "a list"}});
    EXPECT_EQ(logger->count("error", "requestAccountAlerts failed with error: "), 1);
    step(nlohmann::json::object(), 500);
    EXPECT_EQ(changes, 4);
    // Counted before the state change and compared afterwards, so the test sees whether the change
    // alone makes the updater ask again.
    const auto requests = service().requests(routes::alertsPath).size();
    manager->setState(StateCase::disconnected, std::nullopt);
    platform::RunLoop::drain();
    EXPECT_EQ(service().requests(routes::alertsPath).size(), requests);

    // Signing out forgets them and sends nothing.
    session->removeUser();
    // The user is removed first, so the updater finds no user when it hears of the state that
    // requires a session. The loaded mark is cleared along with the alerts, and the list of events
    // stays at two.
    manager->setState(StateCase::requireSession, std::nullopt);
    platform::RunLoop::drain();
    EXPECT_FALSE(updater->accountAlerts());
    EXPECT_EQ(changes, 5) << "told of the alerts going";
    EXPECT_FALSE(updater->loadedOnce());
    EXPECT_EQ(hits->hits.size(), 2u);
}

// Runs each TEST_P of the fixture once for every keychain backend kind under test, with the kind
// in the test's name. The expiry test is a plain TEST and runs once.
INSTANTIATE_TEST_SUITE_P(Keychain, SignInTest, ::testing::ValuesIn(zelk::platform::testing::testedBackendKinds()),
                         zelk::platform::testing::backendParamName);

}  // namespace
}  // namespace zelk::app::testing
