/*
 * Runs RemoteConfigHelper and RemoteConfigClient against a fake HTTP service and checks what a
 * fetch changes. A test picks the answer with serve() or a route, starts the fetch, and then looks
 * at three outcomes: the values the helper returns, the lines in the recording logger, and the
 * notifications posted about the stored vpnProtocol. A fetch finishes asynchronously, so the
 * fixture polls a condition and drains the run loop until it holds. The service is shared by the
 * tests, which is why SetUp empties its routes and request log first.
 */
#include <gtest/gtest.h>

#include "ZelkAppCore/database/tests/RecordingLogger.h"
#include "ZelkVPN/base/DefaultsKeys.h"
#include "ZelkVPN/base/RemoteConfigHelper.h"
#include "ZelkVPN/tests/ShellTestSupport.h"
#include "platform/notifications/NotificationCenter.h"
#include "tests/service/FakeService.h"
#include "tests/support/JSONBoundsCases.h"

namespace zelk::app::testing {
namespace {

class RemoteConfigService : public ShellFixture {
protected:
    // The request log has to start empty: one test expects exactly two requests for the path and
    // another expects none at all.
    void SetUp() override {
        ShellFixture::SetUp();
        service().exportEnvironment();
        service().clearRoutes();
        service().clearLog();
        client->configure(service().url("/remote-config"));
        observation = platform::NotificationCenter::defaultCenter()->addObserver(
            "VPNProtocolDidChangeNotification", nullptr, [this](const platform::Notification&) { ++protocolPosts; });
    }
    static tests::FakeService& service() { return tests::FakeService::shared(); }
    void serve(const nlohmann::json& values) {
        service().setRoutes({{.method = "GET", .path = "/remote-config", .json = values}});
    }
    /// One fetch; waits until it has been answered and `done` holds (main-queue work run meanwhile).
    void fetch(const RemoteConfigHelper::Ptr& helper, const std::function<bool()>& done) {
        // Taken before the fetch starts, so the wait is for one request more than the log already
        // holds; with one earlier request it waits for two.
        const auto requests = service().requests().size();
        helper->fetchRemoteConfig();
        ASSERT_TRUE(service().waitForRequests(requests + 1));
        ASSERT_TRUE(testsupport::eventually([&] {
            platform::RunLoop::drain();
            return done();
        }));
    }
    // The count is a running total since the test began and is compared with >=, so a caller that
    // wants one more line must pass a higher number each time.
    std::function<bool()> logLines(std::size_t count) {
        return [this, count] { return logger->lines().size() >= count; };
    }
    std::function<bool()> posts(int count) {
        return [this, count] { return protocolPosts >= count; };
    }

    std::shared_ptr<core::testing::RecordingLogger> logger = std::make_shared<core::testing::RecordingLogger>();
    RemoteConfigClient::Ptr client = std::make_shared<RemoteConfigClient>();
    platform::NotificationObservation observation;
    int protocolPosts = 0;
};

TEST_F(RemoteConfigService, ActivatedValuesReplaceTheDefaultsAndTheProtocolIsChecked) {
    defaults->set("openvpn_tcp", "vpnProtocol");
    auto helper = RemoteConfigHelper::make(client, logger);
    const auto shippedIssues = helper->stringValue(RemoteConfigHelper::RemoteParam::connectionIssues);
    ASSERT_TRUE(shippedIssues);
    // Must be false before the fetch, because the wait below takes the switch to true as the sign
    // that the served values are active.
    EXPECT_FALSE(helper->boolValue(RemoteConfigHelper::RemoteParam::referralsEnabled));
    serve({{"referrals_enabled", true}, {"new_account_app_id", "id-42"}, {"mqtt_topics", R"({"categories": []})"}});

    fetch(helper, [&] { return helper->boolValue(RemoteConfigHelper::RemoteParam::referralsEnabled); });
    EXPECT_EQ(helper->stringValue(RemoteConfigHelper::RemoteParam::newAccountAppId), "id-42");
    // A key the service does not send keeps its default.
    EXPECT_EQ(helper->stringValue(RemoteConfigHelper::RemoteParam::connectionIssues), shippedIssues);
    EXPECT_EQ(defaults->string("vpnProtocol"), "openvpn_tcp");
    // Gives a late post the chance to arrive before the count is checked against zero.
    platform::RunLoop::drain();
    EXPECT_EQ(protocolPosts, 0);  // the technology stays: nothing to tell
    EXPECT_TRUE(logger->lines().empty());
    EXPECT_EQ(service().requests().back().path, "/remote-config");
}

// ikev2 is a stored value that the check after activation clears, whereas the test above keeps
// openvpn_tcp. The flag is served as the string "true" and still has to read as a boolean.
TEST_F(RemoteConfigService, AProtocolNoLongerOfferedIsRemoved) {
    defaults->set("ikev2", "vpnProtocol");
    auto helper = RemoteConfigHelper::make(client, logger);
    serve({{"mfa_feature_enabled", "true"}});
    fetch(helper, posts(1));
    EXPECT_EQ(defaults->string("vpnProtocol"), std::nullopt);
    EXPECT_EQ(protocolPosts, 1);
    EXPECT_TRUE(helper->boolValue(RemoteConfigHelper::RemoteParam::mfaFeatureEnabled));
}

// The first fetch is awaited through its post and the second through its log line, since an
// activation that changes nothing posts nothing. The final counts are therefore two requests, one
// post and one line.
TEST_F(RemoteConfigService, ActivationWithoutChangeLogsNil) {
    auto helper = RemoteConfigHelper::make(client, logger);
    serve({{"referrals_enabled", false}});
    fetch(helper, posts(1));  // no stored technology: still told

    fetch(helper, logLines(1));  // the same values again: the cache never answers (expiration 0)
    EXPECT_EQ(service().requests("/remote-config").size(), 2u);
    EXPECT_EQ(protocolPosts, 1);
    ASSERT_EQ(logger->lines().size(), 1u);
    EXPECT_EQ(logger->lines()[0].level, "error");
    EXPECT_EQ(logger->lines()[0].message, "fetchRemoteConfig activate failed with error: nil");
}

TEST_F(RemoteConfigService, FailedFetchesKeepTheValuesAndLogTheError) {
    // An activation would remove this value, as the ikev2 test above shows, so finding it at the
    // end proves that no failed fetch got that far.
    defaults->set("ikev2", "vpnProtocol");
    auto helper = RemoteConfigHelper::make(client, logger);
    const auto shippedIssues = helper->stringValue(RemoteConfigHelper::RemoteParam::connectionIssues);
    ASSERT_TRUE(shippedIssues);
    struct Case {
        const char* name;
        tests::Route route;
    };
    // The failures come from different places: an error status with a valid JSON body, a body cut
    // off in the middle of a value, and valid JSON whose top level is an array.
    const std::vector<Case> cases{
        {"server error", {.method = "GET", .path = "/remote-config", .status = 500, .json = nlohmann::json::object()}},
        {"bad JSON", {.method = "GET", .path = "/remote-config", .body = "{\"referrals_enabled\": tru"}},
        {"not an object", {.method = "GET", .path = "/remote-config", .json = nlohmann::json::array({1, 2})}},
    };
    std::size_t lines = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service().setRoutes({c.route});
        fetch(helper, logLines(++lines));
        EXPECT_TRUE(logger->lines().back().message.starts_with("fetchRemoteConfig failed with error: "))
            << logger->lines().back().message;
        EXPECT_NE(logger->lines().back().message, "fetchRemoteConfig failed with error: nil");
    }
    EXPECT_EQ(helper->stringValue(RemoteConfigHelper::RemoteParam::connectionIssues), shippedIssues);
    EXPECT_EQ(defaults->string("vpnProtocol"), "ikev2");
    EXPECT_EQ(protocolPosts, 0);
}

TEST_F(RemoteConfigService, DefaultsFilesBeyondTheJSONBoundsAreRefused) {
    const auto file = directory / "defaults.json";
    for (const auto& c : testsupport::jsonBoundsCases(R"({"new_account_app_id": "id-defaults"})",
                                                      RemoteConfigClient::maxConfigurationBytes)) {
        SCOPED_TRACE(c.name);
        testsupport::writeFile(file, c.text);
        // The same client loads every case, so a refused file must also leave nothing behind from
        // a file accepted before it: the key then reads as nullopt.
        EXPECT_EQ(client->setDefaultsFromFile(file), c.accepted);
        EXPECT_EQ(client->stringValue("new_account_app_id"),
                  c.accepted ? std::optional<std::string>("id-defaults") : std::nullopt);
    }
}

TEST_F(RemoteConfigService, ConfigurationsBeyondTheJSONBoundsKeepTheValues) {
    auto helper = RemoteConfigHelper::make(client, logger);
    const auto newAccountAppId = [&] { return helper->stringValue(RemoteConfigHelper::RemoteParam::newAccountAppId); };
    const auto body = directory / "remote-config.json";
    const auto cases = testsupport::jsonBoundsCases(R"({"new_account_app_id": "id-bounds"})",
                                                    RemoteConfigClient::maxConfigurationBytes);
    // Only the branch taken in the conditional below raises its counter. Accepted, refused,
    // accepted would wait for one post, then one line, then two posts, and the size check
    // afterwards catches an accepted case that logs.
    std::size_t lines = 0;
    int activations = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::writeFile(body, c.text);
        service().setRoutes({{.method = "GET", .path = "/remote-config", .bodyFile = body}});
        // Accepted: the values differ from the active ones by the unknown key, so they are activated and told.
        fetch(helper, c.accepted ? posts(++activations) : logLines(++lines));
        ASSERT_EQ(logger->lines().size(), lines);
        if (c.accepted) {
            EXPECT_EQ(newAccountAppId(), "id-bounds");
        } else {
            EXPECT_TRUE(logger->lines().back().message.starts_with(
                "fetchRemoteConfig failed with error: JSON could not be serialized: "
                "[json.exception.parse_error.101] parse error: "))
                << logger->lines().back().message;
            // What the first accepted case activated, else the shipped default.
            EXPECT_EQ(newAccountAppId(), activations > 0 ? "id-bounds" : "com.zelkvpn.osx");
        }
    }

    // A value holding JSON text is read within the same bounds.
    serve({{"mqtt_topics", testsupport::nestedArrays(20'000)}});
    // The configuration itself is accepted, because the deep nesting sits inside a string value,
    // and so a post is awaited. The parse error appears when get() reads that string, which
    // accounts for the one extra line.
    fetch(helper, posts(++activations));
    EXPECT_EQ(helper->get<std::vector<int>>(RemoteConfigHelper::RemoteParam::mqttTopics), std::nullopt);
    ASSERT_EQ(logger->lines().size(), lines + 1);
    EXPECT_TRUE(logger->lines().back().message.starts_with("Remote config error: [json.exception.parse_error.101]"))
        << logger->lines().back().message;
}

TEST_F(RemoteConfigService, AnUnconfiguredClientNeverFetches) {
    client->configure(std::nullopt);
    auto helper = RemoteConfigHelper::make(client, logger);
    // Called directly, since fetch() would wait for a request that is not going to be sent.
    helper->fetchRemoteConfig();
    ASSERT_TRUE(testsupport::eventually([&] { return !logger->lines().empty(); }));
    EXPECT_TRUE(logger->lines()[0].message.starts_with("fetchRemoteConfig failed with error: "));
    EXPECT_TRUE(service().requests().empty());
}

TEST_F(RemoteConfigService, TheOptionsResourceConfiguresTheSharedClient) {
    std::filesystem::create_directories(directory / "res");
    testsupport::writeFile(directory / "res" / "RemoteConfigOptions.json",
                           nlohmann::json{{"fetchURL", service().url("/remote-config")}}.dump());
    useBundle(directory / "res", "2.2.2");
    configureRemoteConfigClient();
    EXPECT_TRUE(RemoteConfigClient::shared()->isConfigured());
    // A number where the URL belongs must undo the earlier set-up, not just fail to replace it:
    // the shared client was configured a few lines above.
    testsupport::writeFile(directory / "res" / "RemoteConfigOptions.json", "{\"fetchURL\": 5}");
    configureRemoteConfigClient();
    EXPECT_FALSE(RemoteConfigClient::shared()->isConfigured());
}

}  // namespace
}  // namespace zelk::app::testing
