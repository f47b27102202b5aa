/*
 * Runs the browser sign-in from the first request to the signed-in user against a fake service. A
 * started flow asks for the login page and hands its address to the test window, which fetches it
 * in a child process and reads the exchange token from the redirect. The test then passes that
 * token back through the window's handler, the flow exchanges it, and the completion stores the
 * outcome in the fixture. Window and completion write to the same event list, which lets the tests
 * check their order. The fixture's window and session must be in place before a flow is made,
 * because the flow receives them at that moment.
 */
#include "ZelkAppCore/account/tests/SessionTestSupport.h"

#include <regex>

#include "ZelkAppCore/account/ZelkAuthFlow.h"
#include "ZelkAppCore/api/Digest.h"
#include "ZelkAppCore/api/tests/PinnedServiceEnvironment.h"
#include "platform/process/Process.h"

using namespace zelk::core;
using namespace zelk::core::testing;
using Case = ResponseError::Case;
using Stage = ZelkAuthFlow::FlowStage;
namespace routes = zelk::tests::account;

namespace {

/// Fetches a page over HTTPS without following redirects; prints the Location of a redirect.
constexpr const char* kBrowser = R"(
import ssl, sys, urllib.error, urllib.request
class Stay(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None
context = ssl.create_default_context(cafile=sys.argv[1])
try:
    urllib.request.build_opener(Stay, urllib.request.HTTPSHandler(context=context)).open(sys.argv[2], timeout=20)
except urllib.error.HTTPError as error:
    print(error.headers.get("Location", ""))
)";

/// The application's part: opens the page in a (test) browser, keeps the info in
/// the store, and takes the token from the link the browser is sent to.
class TestWindow final : public OAuthWindowPresentable {
public:
    explicit TestWindow(DBHelper::Ptr helper) : db(std::move(helper)) {}

    // Runs the child process to its end before returning, so the link and the token are already
    // settled when the flow gets control back.
    void present(const zelk::platform::URL& url, const ZelkAuthFlowInfo& flowInfo) override {
        events.push_back("present");
        info = flowInfo;
        // Stored before the browser opens, so that an attempt cut short by a quit can be picked up
        // from the store later.
        db->setZelkAuthFlowInfo(flowInfo);
        const auto result = zelk::platform::run(
            {.arguments = {"/usr/bin/python3", "-c", kBrowser,
                           zelk::tests::FakeService::shared().rootCertificate().string(), url.absoluteString()},
             .output = zelk::platform::Stream::pipe(),
             .error = zelk::platform::Stream::pipe()},
            std::chrono::seconds(30));
        // Keeps the first output line only. Without a redirect nothing is printed, find returns
        // npos, and the link stays empty.
        link = result.output.substr(0, result.output.find('\n'));
        std::smatch match;
        // The whole link has to match. For example, a link ending in exchange_token=ab_1 yields
        // "ab_1", while a different scheme or status leaves the token unset and startAndBrowse
        // then reports the link.
        if (std::regex_match(link, match,
                             std::regex(R"(zelkvpn-sl://login\?status=done&exchange_token=([A-Za-z0-9_-]+))"))) {
            exchangeToken = match[1];
        }
    }
    void dismiss() override { events.push_back("dismiss"); }

    /// The browser's return, as the second process hands it to the running instance.
    void returnFromBrowser(const std::optional<std::string>& token) {
        // A failed assertion leaves only this helper, not the calling test. It also means that a
        // handler must still be set each time a test simulates a return.
        ASSERT_TRUE(onAuthFinish);
        auto callback = onAuthFinish;  // the flow may replace it
        callback(token);
    }

    DBHelper::Ptr db;
    std::vector<std::string> events;
    // Empty until present is called, so the tests also use it to tell whether the window was ever
    // opened.
    std::optional<ZelkAuthFlowInfo> info;
    std::string link;
    std::optional<std::string> exchangeToken;
};

class BrowserSignInTest : public SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        // Needs the store that the base set-up creates, hence the order.
        window = std::make_shared<TestWindow>(db);
    }

    // Joins the browser routes with the ordinary sign-in routes, because the flow goes on to sign
    // the user in with the tokens it was given.
    void serveSignIn() {
        auto all = routes::browserSignIn(service().baseURL(), routes::tokenPair(accessToken, renewToken));
        for (auto& route : signInRoutes()) all.push_back(route);
        service().setRoutes(all);
    }

    // The completion refers to the fixture and looks up the window when it runs. After a test has
    // replaced the window, the event lands in the new window's list.
    ZelkAuthFlow::Ptr makeFlow(ZelkAuthFlowType type = ZelkAuthFlowType::login) {
        return ZelkAuthFlow::make(type, window, api, session, std::nullopt, std::nullopt, std::nullopt, "de", true,
                                  [this](ZelkAuthFlow::Result result) {
                                      window->events.push_back("completion");
                                      results.push_back(std::move(result));
                                  });
    }

    void startAndBrowse(const ZelkAuthFlow::Ptr& flow) {
        flow->start();
        // Also stops on a result, so a flow that fails before opening the window ends the wait at
        // once and the assertion below shows the problem.
        waitFor([&] { return window->info.has_value() || !results.empty(); });
        ASSERT_TRUE(window->exchangeToken) << "the browser was sent to: " << window->link;
        // Registers the token and the verifier as secrets, which the tear-down looks for in the
        // log files.
        moreSecrets.push_back(*window->exchangeToken);
        moreSecrets.push_back(window->info->challenge);
    }

    // Returns null if the result holds a user. The pointer leads into the given result, so it must
    // not be kept once the results vector changes.
    static const ZelkAuthFlow::AuthError* error(const ZelkAuthFlow::Result& result) {
        return std::get_if<ZelkAuthFlow::AuthError>(&result);
    }

    std::shared_ptr<TestWindow> window;
    std::vector<ZelkAuthFlow::Result> results;
};

TEST_P(BrowserSignInTest, SignsInThroughTheBrowser) {
    serveSignIn();
    auto flow = makeFlow();
    startAndBrowse(flow);
    ASSERT_TRUE(flow->startedAt());

    const auto login = service().requests("/v1/users/oauth/login");
    ASSERT_EQ(login.size(), 1u);
    // The flow is made without metadata, so the key must not appear in the body.
    EXPECT_EQ(login[0].body.find("metadata"), std::string::npos);
    EXPECT_NE(login[0].body.find("preferred_flow=login"), std::string::npos);
    EXPECT_NE(login[0].body.find("language=de"), std::string::npos);
    EXPECT_NE(login[0].body.find("dark_mode="), std::string::npos);
    // The field is named challenge but holds the verifier. The login request carries only its
    // SHA-256 digest, and the verifier itself goes out later with the token request, which lets
    // the service tie the two together.
    const std::string verifier = window->info->challenge;
    EXPECT_TRUE(std::regex_match(verifier, std::regex("[0-9a-f]{128}")));
    EXPECT_NE(login[0].body.find("challenge=" + sha256(verifier)), std::string::npos);
    EXPECT_EQ(db->zelkAuthFlowInfo(), window->info);

    window->returnFromBrowser(window->exchangeToken);
    waitFor([&] { return !results.empty(); });
    ASSERT_EQ(results.size(), 1u);
    ASSERT_TRUE(std::holds_alternative<ZelkUser>(results[0]));
    EXPECT_EQ(std::get<ZelkUser>(results[0]).usernameHash, vpnUser);
    // The window has to be closed before the completion runs, so the caller never gets its result
    // while the window is still up.
    EXPECT_EQ(window->events, (std::vector<std::string>{"present", "dismiss", "completion"}));
    EXPECT_TRUE(session->isUserLoggedIn());
    EXPECT_EQ(item(KeychainServiceName::appLogin), vpnPassword);
    const auto token = service().requests("/v1/users/oauth/token");
    ASSERT_EQ(token.size(), 1u);
    EXPECT_NE(token[0].query.find("verifier=" + verifier), std::string::npos);
    // The exchange is logged (the tear-down then finds neither secret in the log files).
    coreLogger()->proxy()->flush();
    bool exchangeLogged = false;
    // Searches for the path to prove that the exchange reached the logs. Without this, finding no
    // secret there would show nothing.
    for (const auto& file : logFiles())
        exchangeLogged |= file.second.find("/v1/users/oauth/token") != std::string::npos;
    EXPECT_TRUE(exchangeLogged);
}

TEST_P(BrowserSignInTest, ResumesAKeptAttemptFromAReopenedStore) {
    serveSignIn();
    {
        auto first = makeFlow(ZelkAuthFlowType::registration);
        startAndBrowse(first);
    }  // the application quits before the browser returns
    EXPECT_NE(service().requests("/v1/users/oauth/login")[0].body.find("preferred_flow=registration"),
              std::string::npos);
    // Copied now because the window that holds it is replaced below.
    const auto token = window->exchangeToken;
    // Takes the ended flow's handler off the old window before the store is reopened.
    window->onAuthFinish = nullptr;
    reopen();
    // Read after reopening, so the record must have been written out and not merely held in
    // memory.
    const auto kept = db->zelkAuthFlowInfo();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept, window->info);

    auto next = std::make_shared<TestWindow>(db);
    // Window and session are both replaced before makeFlow, which passes on whatever the fixture
    // holds at that point.
    window = next;
    session = UserSession::make(api, keychain, db, provider);
    auto flow = makeFlow();
    flow->resume(*kept);
    // Resuming keeps the original start time instead of beginning a new attempt.
    EXPECT_EQ(flow->startedAt(), kept->startedAt);
    next->returnFromBrowser(token);
    waitFor([&] { return !results.empty(); });
    // The message is evaluated only if the assertion fails, which is the case in which error
    // returns a usable pointer.
    ASSERT_TRUE(std::holds_alternative<ZelkUser>(results[0])) << error(results[0])->error.what();
    EXPECT_TRUE(session->isUserLoggedIn());
}

TEST_P(BrowserSignInTest, ReturnFailures) {
    serveSignIn();
    auto flow = makeFlow();
    startAndBrowse(flow);

    // No token: the attempt ends at the window, nothing is sent.
    window->returnFromBrowser(std::nullopt);
    // There is no wait here: without a token the completion must run before returnFromBrowser
    // comes back.
    ASSERT_EQ(results.size(), 1u);
    ASSERT_TRUE(error(results[0]));
    EXPECT_EQ(error(results[0])->stage, Stage::authWindow);
    EXPECT_EQ(error(results[0])->error, (ResponseError{Case::unexpected, 0}));
    EXPECT_EQ(window->events, (std::vector<std::string>{"present", "dismiss", "completion"}));
    EXPECT_TRUE(service().requests("/v1/users/oauth/token").empty());

    // A resumed attempt with another verifier is refused by the service.
    auto kept = *window->info;
    // Has the right length, but its digest is not the challenge sent at login. The exchange token
    // is still unused, so the refusal comes from the verifier.
    kept.challenge = std::string(128, 'a');
    auto other = makeFlow();
    // Resuming must come before the simulated return, since it gives the shared window the handler
    // of this second flow.
    other->resume(kept);
    window->returnFromBrowser(window->exchangeToken);
    waitFor([&] { return results.size() == 2; });
    ASSERT_TRUE(error(results[1]));
    EXPECT_EQ(error(results[1])->stage, Stage::getAuthData);
    EXPECT_EQ(error(results[1])->error.errorCase(), Case::badRequest);
    EXPECT_FALSE(session->isUserLoggedIn());
}

TEST_P(BrowserSignInTest, ASecondReturnIsIgnored) {
    serveSignIn();
    auto flow = makeFlow();
    startAndBrowse(flow);
    window->returnFromBrowser(window->exchangeToken);
    window->returnFromBrowser(window->exchangeToken);  // during the exchange
    waitFor([&] { return !results.empty(); });
    window->returnFromBrowser(window->exchangeToken);  // after the end
    // The condition is never true, so the loop runs for the full 300 ms and gives a wrongly sent
    // second exchange time to show up.
    zelk::platform::RunLoop::runUntil([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_EQ(results.size(), 1u);
    EXPECT_EQ(service().requests("/v1/users/oauth/token").size(), 1u);
    EXPECT_EQ(std::count(window->events.begin(), window->events.end(), "dismiss"), 1);
}

TEST_P(BrowserSignInTest, LoginPageFailures) {
    // In the second row the attempt is absent, so the answer cannot be decoded and no window may
    // open.
    const std::pair<nlohmann::json, ResponseError> cases[] = {
        {{{"redirect_uri", ""}, {"attempt", "a1"}}, {Case::unexpected, 0}},
        {{{"redirect_uri", "https://zelk.test/page"}}, {Case::cantDecodeJSON, 0}},
    };
    for (const auto& [body, expected] : cases) {
        // Only the results are cleared between rows. The window stays the same and its events add
        // up, which is why just the last event is checked below.
        results.clear();
        service().setRoutes({routes::answer("POST", "/v1/users/oauth/login", body)});
        auto flow = makeFlow();
        flow->start();
        waitFor([&] { return !results.empty(); });
        ASSERT_TRUE(error(results[0])) << body.dump();
        EXPECT_EQ(error(results[0])->stage, Stage::getUrl);
        EXPECT_EQ(error(results[0])->error, expected) << body.dump();
        EXPECT_TRUE(window->events.empty() || window->events.back() == "completion");
        EXPECT_FALSE(window->info);
    }
}

TEST_P(BrowserSignInTest, AReleasedFlowNeverCompletes) {
    serveSignIn();
    // Released before the page address arrives.
    makeFlow()->start();
    // The request still reaches the service, because the flow is released only after start has
    // sent it on its way. What must not happen is that the answer opens the window.
    waitFor([&] { return service().requests("/v1/users/oauth/login").size() == 1; });
    zelk::platform::RunLoop::runUntil([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_FALSE(window->info);

    // Released while the browser is open: its return does nothing.
    {
        auto flow = makeFlow();
        startAndBrowse(flow);
    }
    // The window still holds a handler although its flow is gone. Calling it must be harmless and
    // lead to no exchange, dismissal or completion.
    window->returnFromBrowser(window->exchangeToken);
    zelk::platform::RunLoop::runUntil([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_TRUE(results.empty());
    EXPECT_TRUE(service().requests("/v1/users/oauth/token").empty());
    EXPECT_EQ(std::count(window->events.begin(), window->events.end(), "dismiss"), 0);
}

TEST_P(BrowserSignInTest, KeptFlowInfoIsOneRecord) {
    const ZelkAuthFlowInfo first{std::nullopt, "a1", std::string(128, 'b')};
    const ZelkAuthFlowInfo second{std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)), "a2", "c"};
    db->setZelkAuthFlowInfo(first);
    db->setZelkAuthFlowInfo(second);
    // The second save replaces the first record instead of adding another.
    EXPECT_EQ(count(ZelkAuthFlowInfoItem::className), 1u);
    EXPECT_EQ(db->zelkAuthFlowInfo(), second);
    // Makes the following save fail. The failure is logged rather than thrown, and the earlier
    // record has to survive it.
    zelk::platform::ObjectStoreFaults::failCommit();
    db->setZelkAuthFlowInfo(first);
    EXPECT_TRUE(logger->mentions("Failed to save ZelkAuthFlowInfo"));
    EXPECT_EQ(db->zelkAuthFlowInfo(), second);
    db->setZelkAuthFlowInfo(std::nullopt);
    EXPECT_FALSE(db->zelkAuthFlowInfo());
}

TEST(ZelkAuthFlowRequests, Parameters) {
    OAuthRedirectRequest plain("c", ZelkAuthFlowType::registration, std::nullopt, std::nullopt, std::nullopt, "en",
                               false);
    // Optional parameters that were not given are left out of the request, not sent as null.
    EXPECT_EQ(plain.params(),
              (nlohmann::json{
                  {"challenge", "c"}, {"preferred_flow", "registration"}, {"language", "en"}, {"dark_mode", false}}));
    OAuthRedirectRequest full("c", ZelkAuthFlowType::login, nlohmann::json{{"k", 1}}, "https://s", "https://f", "en",
                              true);
    EXPECT_EQ(full.params()->at("metadata"), (nlohmann::json{{"k", 1}}));
    EXPECT_EQ(full.params()->at("success_redirect_uri"), "https://s");
    EXPECT_EQ(full.params()->at("failure_redirect_uri"), "https://f");
    EXPECT_EQ(OAuthTokenRequest("a", "v", "").params(),
              (nlohmann::json{{"attempt", "a"}, {"verifier", "v"}, {"exchange_token", ""}}));
    EXPECT_EQ(zelkAuthFlowType("login"), ZelkAuthFlowType::login);
    // The names are matched with their case.
    EXPECT_FALSE(zelkAuthFlowType("Login"));
}

// Runs each test once for every keychain backend that the test program returns from
// testedBackendKinds.
INSTANTIATE_TEST_SUITE_P(Keychain, BrowserSignInTest,
                         ::testing::ValuesIn(zelk::platform::testing::testedBackendKinds()),
                         zelk::platform::testing::backendParamName);

}  // namespace
