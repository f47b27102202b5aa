/*
 * Tests the requests a signed-in or idle session makes on its own account: location and provider
 * details, links with a trusted pass, MFA status, alerts and password change. Each test sets the
 * fake service's answers, calls the session, and runs a wait until the callback has stored
 * something. The host allowed to receive a pass comes from a text file among the bundle's
 * resources, which the fixture writes before each test and deletes afterwards.
 */
#include "ZelkAppCore/account/tests/SessionTestSupport.h"

#include "ZelkAppCore/api/tests/PinnedServiceEnvironment.h"

using namespace zelk::core;
using namespace zelk::core::testing;
using zelk::platform::Position;
using Case = ResponseError::Case;
namespace routes = zelk::tests::account;

namespace {

class SessionRequestsTest : public SessionTest {
protected:
    static constexpr const char* accountHost = "account.zelk.test";

    /// The installation's setting, where an installed core keeps it: among the core bundle's resources.
    static std::filesystem::path hostSetting() {
        return bundle()->resourceDirectory() / (std::string(UserSession::accountWebsiteHostSetting) + ".txt");
    }
    void SetUp() override {
        SessionTest::SetUp();
        // A skip in the base set-up returns only from that function, so it has to be checked here
        // before the file is written.
        if (IsSkipped()) return;
        zelk::testsupport::writeFile(hostSetting(), std::string(accountHost) + "\n");
    }
    void TearDown() override {
        // Removing a file that does not exist is no error, so this also works after a skipped
        // set-up or a test that deleted the setting.
        std::filesystem::remove(hostSetting());
        SessionTest::TearDown();
    }

    std::optional<std::string> trustedURL(const std::string& address) {
        // The outer optional tells whether the callback has run, the inner one whether it brought
        // an address. A single optional could not tell a refusal from an answer still to come.
        std::optional<std::optional<zelk::platform::URL>> result;
        // The callback writes to a local variable, so the wait must finish before this function
        // returns.
        session->requestTrustedPassURL(address,
                                       [&](std::optional<zelk::platform::URL> url) { result.emplace(std::move(url)); });
        waitFor([&] { return result.has_value(); });
        if (!*result) return std::nullopt;
        return (*result)->absoluteString();
    }
};

TEST_P(SessionRequestsTest, InsightsStorePositionThenCountryCode) {
    service().setRoutes(signInRoutes());
    // The country code is stored on the user, so someone has to be signed in first.
    ASSERT_TRUE(signIn()->isSuccess());
    service().setRoutes({routes::get("/v1/helpers/ips/insights", routes::insights(48.2, 16.37, "AT"), 200)});
    session->updateUserLocation();
    waitFor([&] { return session->location().has_value(); });
    EXPECT_EQ(session->location(), (Position{48.2, 16.37}));
    EXPECT_EQ(session->user()->countryCode, "AT");

    // A null answer, or a failure, changes nothing.
    for (int status : {200, 500}) {
        // The failing answer carries a well-formed body with other values. If the status were
        // ignored, position (1, 2) and code "XX" would show up in the checks below.
        service().setRoutes({routes::get("/v1/helpers/ips/insights",
                                         status == 200 ? nlohmann::json() : routes::insights(1, 2, "XX"), status)});
        std::optional<std::optional<ISPDetails>> details;
        auto askDetails = [&] {
            details.reset();
            session->requestISPDetails([&](std::optional<ISPDetails> d) { details.emplace(std::move(d)); });
            waitFor([&] { return details.has_value(); });
        };
        service().clearLog();
        askDetails();
        EXPECT_FALSE(*details) << status;
        // updateUserLocation takes no callback, so its end cannot be awaited directly. The number
        // of requests one failed question causes is measured here and then used as the count to
        // wait for.
        const std::size_t attempts = service().requests().size();  // the frame's retries included

        service().clearLog();
        session->updateUserLocation();
        waitFor([&] { return service().requests().size() >= attempts; });
        // The last answer above is handled before this later request completes.
        askDetails();
        EXPECT_EQ(session->location(), (Position{48.2, 16.37})) << status;
        EXPECT_EQ(session->user()->countryCode, "AT") << status;
    }
}

TEST_P(SessionRequestsTest, TrustedPassGoesOnlyOntoTheAccountSite) {
    service().setRoutes(
        {routes::answer("POST", "/v1/users/oauth/tokens/trusted", {{"owner_id", "own 7"}, {"token", "t&k"}})});
    struct Case_ {
        std::string address;
        std::optional<std::string> expected;
    };
    const std::string site = std::string("https://") + accountHost;
    // A pass is added after an existing query with "&", or after "?" if there is none, and its
    // values are escaped: "t&k" becomes t%26k and "own 7" becomes own%207. The host is compared
    // without regard to case. Plain http, another host, a longer name that begins with the host,
    // and any address with a user part before "@" get nothing.
    const Case_ cases[] = {
        {site + "/billing?tab=1", site + "/billing?tab=1&trusted_pass_token=t%26k&owner_id=own%207"},
        {site + "/p?owner_id=x", site + "/p?owner_id=x&trusted_pass_token=t%26k&owner_id=own%207"},
        {site + "/p", site + "/p?trusted_pass_token=t%26k&owner_id=own%207"},
        {"https://ACCOUNT.zelk.test/p", "https://ACCOUNT.zelk.test/p?trusted_pass_token=t%26k&owner_id=own%207"},
        {std::string("http://") + accountHost + "/p", std::nullopt},
        {"https://elsewhere.test/p", std::nullopt},
        {"https://account.zelk.test.elsewhere.test/p", std::nullopt},
        {std::string("https://") + accountHost + "@elsewhere.test/p", std::nullopt},
        {"https://user@account.zelk.test/p", std::nullopt},
        {"not a url", std::nullopt},
        {"", std::nullopt},
    };
    std::size_t passes = 0;
    for (const auto& c : cases) {
        EXPECT_EQ(trustedURL(c.address), c.expected) << c.address;
        // Adds one for each row that expects an address, 4 in this table, so the refused rows must
        // not have caused a request.
        passes += c.expected.has_value();
    }
    EXPECT_EQ(service().requests("/v1/users/oauth/tokens/trusted").size(), passes) << "no pass for other addresses";
    for (const auto& request : service().requests()) EXPECT_TRUE(request.body.empty());

    // An installation without the setting, or with an empty one, grants no pass.
    for (const std::string setting : {"", "\n"}) {
        // The session stays the same while the file changes, so the setting has to take effect on
        // the next call and not be remembered from an earlier one.
        service().clearLog();
        std::filesystem::remove(hostSetting());
        if (!setting.empty()) zelk::testsupport::writeFile(hostSetting(), setting);
        EXPECT_EQ(trustedURL(site + "/p"), std::nullopt);
        EXPECT_TRUE(service().requests("/v1/users/oauth/tokens/trusted").empty());
    }
    // A setting written with a line end of another system still names the host.
    zelk::testsupport::writeFile(hostSetting(), std::string(accountHost) + "\r\n");
    EXPECT_EQ(trustedURL(site + "/p"), site + "/p?trusted_pass_token=t%26k&owner_id=own%207");

    // No pass (null, failure): none.
    for (int status : {200, 403}) {
        service().setRoutes({routes::answer("POST", "/v1/users/oauth/tokens/trusted", nlohmann::json(), status)});
        EXPECT_EQ(trustedURL(site + "/p"), std::nullopt) << status;
    }
}

TEST_P(SessionRequestsTest, MFAStatusAlertsAndPasswordChange) {
    const std::pair<nlohmann::json, std::optional<MFAStatus::StatusType>> statuses[] = {
        {{{"status", "enabled"}}, MFAStatus::StatusType::enabled},
        {{{"status", "unavailable"}}, MFAStatus::StatusType::unavailable},
        {nlohmann::json(), std::nullopt},
        {{{"status", "ENABLED"}}, std::nullopt},
    };
    // An answer that is null or holds an unknown word reaches the callback as an empty status, not
    // as an error.
    for (const auto& [body, expected] : statuses) {
        service().setRoutes({routes::get("/v1/users/oauth/mfa/status", body)});
        std::optional<std::optional<MFAStatus::StatusType>> status;
        session->requestMFAStatus([&](auto s) { status.emplace(s); });
        waitFor([&] { return status.has_value(); });
        EXPECT_EQ(*status, expected) << body.dump();
    }

    service().setRoutes({routes::get("/v1/alerts", nlohmann::json::array(
                                                       {{{"group", "billing"}, {"identifier", "recurring_disabled"}}})),
                         routes::answer("POST", "/v1/users/passwords/change-request", nlohmann::json(), 403)});
    std::optional<APIResult<AccountAlerts>> alerts;
    session->requestAccountAlerts([&](APIResult<AccountAlerts> r) { alerts.emplace(std::move(r)); });
    waitFor([&] { return alerts.has_value(); });
    ASSERT_TRUE(alerts->isSuccess());
    ASSERT_TRUE(alerts->value()[AccountAlerts::Group::billing]);

    std::optional<APIResult<std::optional<zelk::platform::Bytes>>> change;
    session->requestPasswordChange([&](auto r) { change.emplace(std::move(r)); });
    waitFor([&] { return change.has_value(); });
    ASSERT_FALSE(change->isSuccess());
    // The result keeps both the kind of failure and the HTTP status.
    EXPECT_EQ(change->error(), (ResponseError{Case::forbidden, 403}));
    const auto sent = service().requests("/v1/users/passwords/change-request");
    // The loop below would pass on an empty list, so at least one request is required first. The
    // exact number is left open.
    ASSERT_FALSE(sent.empty());
    for (const auto& request : sent) EXPECT_TRUE(request.body.empty());
}

// Repeats the tests for each keychain backend the test program offers.
INSTANTIATE_TEST_SUITE_P(Keychain, SessionRequestsTest,
                         ::testing::ValuesIn(zelk::platform::testing::testedBackendKinds()),
                         zelk::platform::testing::backendParamName);

}  // namespace
