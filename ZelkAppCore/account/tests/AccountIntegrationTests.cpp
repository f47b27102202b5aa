/*
 * Runs sign-in, token renewal and the breach monitor end to end against a fake HTTP service and a
 * real store. Each test sets the routes the service will answer, sends through the API that the
 * fixture builds on its own token provider and database, and pumps the run loop until the callback
 * has come or gone. It then checks the result, the requests the service received and, where tokens
 * or the user are saved, the reopened store. The service is shared between tests, so its state is
 * reset before each one.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "ZelkAppCore/account/DarkWebMonitorService.h"
#include "ZelkAppCore/account/ZelkUser.h"
#include "ZelkAppCore/api/CoreBundle.h"
#include "ZelkAppCore/api/DomainRotation.h"
#include "ZelkAppCore/api/PembleApple.h"
#include "ZelkAppCore/api/URLRequestHandler.h"
#include "ZelkAppCore/api/ZelkAPI.h"
#include "ZelkAppCore/api/tests/PinnedServiceEnvironment.h"
#include "ZelkAppCore/database/tests/StoreFixture.h"
#include "tests/service/AccountRoutes.h"
#include "tests/service/FakeService.h"
#include "tests/support/TestSupport.h"

using namespace zelk::core;
using namespace zelk::platform;
using zelk::core::testing::processDirectory;
using zelk::core::testing::StoreFixture;
using zelk::tests::FakeService;
using zelk::tests::Route;
namespace routes = zelk::tests::account;
namespace fs = std::filesystem;
using BreachData = DarkWebMonitorService::BreachData;

namespace {

// Secrets the service hands out in these tests; none may reach a log line or a log file.
const char* const kSecrets[] = {"old-ACCESS-0001", "old-RENEW-0001",        "new-ACCESS-0002",   "new-RENEW-0002",
                                "svc-PASSWORD-77", "TESSEL-PRIVATE-KEY-77", "account-PASSWORD-9"};

// Registration happens while globals are initialised, before the tests run; the variable exists
// only to make that call. GoogleTest takes ownership of the environment, so it must not be deleted
// here.
[[maybe_unused]] auto* const environment =
    ::testing::AddGlobalTestEnvironment(new zelk::core::testing::PinnedServiceEnvironment);

// For 3000 this gives {"errors": {"code": 3000, "message": "refused"}}. A braced list made only of
// pairs that start with a string becomes a JSON object, not an array.
nlohmann::json errorBody(std::int64_t code) { return {{"errors", {{"code", code}, {"message", "refused"}}}}; }

class AccountIntegration : public StoreFixture {
protected:
    void SetUp() override {
        // The base has to run first, because the provider below is built on the store in `db`.
        StoreFixture::SetUp();
        zelk::core::testing::resetServiceAndDomains();
        provider = std::make_shared<UserAuthDataProvider>(db);
        // Every test starts signed in with the "old" pair and no expiry. The "new" pair comes only
        // from the service, so the tests can tell which one was used or saved.
        provider->setUserAuthData(UserAuthData{kSecrets[0], kSecrets[1], std::nullopt});
        handler = URLRequestHandler::make(provider);
        handler->setRetryDelay(0.02);
        api = ZelkAPI::make(handler);
    }

    void TearDown() override {
        // Releasing the API and draining the loop first lets work that is already queued run, so
        // anything it logs is still covered by the checks below.
        api.reset();
        RunLoop::drain();
        for (const char* secret : kSecrets) EXPECT_FALSE(logged(secret)) << secret;
        // The cache directory exists only if something was written to it. Its files are searched
        // as raw text, at any depth, for each secret.
        const fs::path cache = processDirectory() / "cache";
        if (fs::exists(cache)) {
            for (const auto& entry : fs::recursive_directory_iterator(cache)) {
                if (!entry.is_regular_file()) continue;
                const std::string text = zelk::testsupport::readFile(entry.path());
                for (const char* secret : kSecrets) {
                    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << entry.path();
                }
            }
        }
        StoreFixture::TearDown();
    }

    static FakeService& service() { return FakeService::shared(); }

    // Turns the callback interface into a blocking call by pumping the run loop for up to 30
    // seconds. If no answer comes, the expectation fails and `unreachable` is returned, so the
    // caller still has a result to look at.
    template <class T>
    APIResult<T> send(std::shared_ptr<APIRequestConvertible> request) {
        std::optional<APIResult<T>> result;
        api->request<T>(std::move(request), nullptr, [&](APIResult<T> r) { result.emplace(std::move(r)); });
        EXPECT_TRUE(RunLoop::runUntil([&] { return result.has_value(); }, std::chrono::seconds(30)));
        return result ? std::move(*result) : APIResult<T>(ResponseError(ResponseError::Case::unreachable));
    }

    /// Runs a monitor call to its end: the callback's result, or none when no callback came.
    std::optional<APIResult<BreachData>> run(
        const std::function<void(DarkWebMonitorService&, DarkWebMonitorService::BreachDataCallback)>& call) {
        // The monitor is held in a local until the wait is over, because a released monitor calls
        // nothing back.
        auto monitor = DarkWebMonitorService::make(api);
        std::optional<APIResult<BreachData>> result;
        // A token that marks the callback's lifetime. Waiting for the callback to be destroyed,
        // not for it to be called, also ends the wait when it is dropped without a call; the
        // result is then none.
        auto alive = std::make_shared<int>(0);
        std::weak_ptr<int> weakAlive = alive;
        // The token is moved into the lambda, so the callback and its copies hold the only strong
        // references. A reference left in this function would keep `weakAlive` from ever expiring.
        call(*monitor, [&result, alive = std::move(alive)](APIResult<BreachData> r) { result.emplace(std::move(r)); });
        // The chain has ended once nothing holds the callback any more.
        EXPECT_TRUE(RunLoop::runUntil([&] { return weakAlive.expired(); }, std::chrono::seconds(30)));
        return result;
    }

    /// "METHOD path" of every request the service received.
    static std::vector<std::string> requestLines() {
        std::vector<std::string> lines;
        for (const auto& request : service().requests()) lines.push_back(request.method + " " + request.path);
        return lines;
    }

    UserAuthDataProvider::Ptr provider;
    URLRequestHandler::Ptr handler;
    ZelkAPI::Ptr api;
};

TEST_F(AccountIntegration, SignInAnswersBecomeTheStoredUserAndTokens) {
    service().setRoutes({
        routes::answer("POST", "/v1/users/tokens", routes::tokenPair(kSecrets[2], kSecrets[3])),
        routes::get("/v1/users/current", routes::currentUser(42, "ann")),
        routes::get("/v1/users/services/credentials", routes::serviceCredentials("svc-ann", kSecrets[4], kSecrets[5])),
        routes::get("/v1/users/services",
                    nlohmann::json::array({{{"id", 9},
                                            {"expires_at", "2031-01-01 00:00:00"},
                                            {"service", {{"id", 90}, {"name", "VPN"}, {"identifier", "vpn"}}}}})),
    });
    auto pair = send<UserAuthData>(std::make_shared<CreateTokenRequest>("ann", kSecrets[6]));
    ASSERT_TRUE(pair.isSuccess()) << pair.error().what();
    // The new pair has to be set before the next requests, as they take their authorization from
    // the provider. The header check on /v1/users/current below depends on this.
    provider->setUserAuthData(pair.value());
    auto current = send<CurrentUser>(std::make_shared<UserDetailsRequest>());
    auto services = send<std::vector<UserService>>(std::make_shared<UserServicesRequest>());
    auto credentials = send<ServiceCredentials>(std::make_shared<ServiceCredentialsRequest>());
    ASSERT_TRUE(current.isSuccess() && services.isSuccess() && credentials.isSuccess());
    // The record is made from the account and the credentials alone. The services come from a
    // separate answer, so they are added afterwards and need a second save.
    auto user = db->createUser(current.value(), credentials.value());
    user.services = services.value();
    db->saveUser(user);

    const auto tokenRequest = service().requests("/v1/users/tokens");
    ASSERT_EQ(tokenRequest.size(), 1u);
    // `rfind` with position 0 is a starts-with test, so a suffix such as a charset after the type
    // is accepted.
    EXPECT_EQ(tokenRequest[0].header("content-type").value_or("").rfind("application/x-www-form-urlencoded", 0), 0u);
    EXPECT_NE(tokenRequest[0].body.find("username=ann"), std::string::npos);
    EXPECT_EQ(service().requests("/v1/users/current")[0].header("authorization"),
              authorizationHeaderField(kSecrets[2]).value);

    // Reopening makes the checks below read what was really saved, not what is still held in
    // memory.
    reopen();
    // The expiry is the one `tokenPair` puts in its answer when no third argument is given; the
    // renewal test passes nullptr there and gets none.
    EXPECT_EQ(db->userAuthData(), (UserAuthData{kSecrets[2], kSecrets[3],
                                                *DateFormatter::dateTimeFormatter().date("2030-01-02 03:04:05")}));
    const auto stored = db->getUser();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->usernameHash, "svc-ann");
    EXPECT_EQ(stored->passwordHash, kSecrets[4]);
    ASSERT_EQ(stored->services.size(), 1u);
    EXPECT_EQ(stored->services[0].info.id, 90);
}

TEST_F(AccountIntegration, ARenewalAfterA401LandsTheNewPairInTheEncryptedFile) {
    auto refused = routes::get("/v1/users/current", errorBody(3000), 401);
    // The refusal is used up after one answer, then the second route for the same path takes over.
    // The sequence is GET with 401, POST to renew, and GET again, which succeeds with "ann".
    refused.times = 1;
    service().setRoutes({
        refused,
        routes::get("/v1/users/current", routes::currentUser(42, "ann")),
        routes::answer("POST", "/v1/users/tokens/renew", routes::tokenPair(kSecrets[2], kSecrets[3], nullptr)),
    });
    const auto result = send<CurrentUser>(std::make_shared<UserDetailsRequest>());
    ASSERT_TRUE(result.isSuccess()) << result.error().what();
    EXPECT_EQ(result.value().username, "ann");
    ASSERT_EQ(service().requests("/v1/users/tokens/renew").size(), 1u);

    reopen();
    EXPECT_EQ(db->userAuthData(), (UserAuthData{kSecrets[2], kSecrets[3], std::nullopt}));
    // One row means the renewed pair replaced the old one and was not stored beside it.
    EXPECT_EQ(count(AuthData::className), 1u);
    // The store is released before its file is read as raw bytes. The old and the new pair both
    // passed through it, and neither may be readable there.
    db.reset();
    const std::string bytes = zelk::platform::testing::storeBytes(storeFile());
    for (const char* secret : kSecrets) EXPECT_EQ(bytes.find(secret), std::string::npos) << secret;
}

TEST_F(AccountIntegration, MonitorRequestSequencesFollowTheSubscriptionsTheServiceHolds) {
    using routes::breach;
    using routes::subscription;
    const auto subscriptions = [](nlohmann::json list) {
        return routes::get(routes::subscriptionsPath, std::move(list));
    };
    const auto breaches = [](nlohmann::json list) { return routes::get(routes::breachesPath, std::move(list)); };
    const auto load = [](DarkWebMonitorService& m, auto callback) { m.loadBreachData(std::move(callback)); };
    // `enable` is captured by value because the returned function is called long after this one
    // has ended.
    const auto switchTo = [](bool enable) {
        return [enable](DarkWebMonitorService& m, auto callback) { m.updateStatus(enable, std::move(callback)); };
    };
    const auto on = [](std::vector<Breach> list) { return std::optional<BreachData>(BreachData::on(std::move(list))); };
    const std::optional<BreachData> off = BreachData::off();
    const Breach first(1, 7, "Breach 1", "Found in a dump", {"email", "password"});

    // One monitor call with the answers the service gives, the outcome, and the exact requests
    // expected in order. `body` stays null in rows that send no create or update request, which
    // skips the body check.
    struct Case {
        const char* name;
        std::vector<Route> routes;
        std::function<void(DarkWebMonitorService&, DarkWebMonitorService::BreachDataCallback)> call;
        std::optional<BreachData> expected;  // none: the error in `error`
        std::optional<ResponseError> error;
        std::vector<std::string> requests;
        nlohmann::json body = nullptr;  // of the create or update request
    };
    // The first subscription alone decides. With 3 disabled and 4 enabled, loading gives off and
    // asks for no breaches, and switching on patches 3 and leaves 4 alone. After a create or
    // update the answered state counts, not the wanted one: a PATCH to enable that is answered
    // disabled gives off. In the last row the renewal is refused as well, so the call ends with
    // the 401 and no subscription is created.
    const std::vector<Case> cases = {
        {"load, no subscription",
         {subscriptions(nlohmann::json::array())},
         load,
         off,
         {},
         {"GET /v1/breach-scanner/subscriptions"}},
        {"load, first disabled, second enabled",
         {subscriptions({subscription(3, false), subscription(4, true)})},
         load,
         off,
         {},
         {"GET /v1/breach-scanner/subscriptions"}},
        {"load, enabled",
         {subscriptions({subscription(7, true)}), breaches({breach(1, 7)})},
         load,
         on({first}),
         {},
         {"GET /v1/breach-scanner/subscriptions", "GET /v1/breach-scanner/breaches"}},
        {"load, enabled, no breaches",
         {subscriptions({subscription(7, true)}), breaches(nlohmann::json::array())},
         load,
         on({}),
         {},
         {"GET /v1/breach-scanner/subscriptions", "GET /v1/breach-scanner/breaches"}},
        {"load, a breach without acknowledged",
         {subscriptions({subscription(7, true)}), breaches({breach(1, 7),
                                                            [] {
                                                                // Only one member is taken from an otherwise valid
                                                                // breach. The whole load then fails, although breach
                                                                // 1 in the same list is well formed.
                                                                auto b = routes::breach(2, 7);
                                                                b.erase("acknowledged");
                                                                return b;
                                                            }()})},
         load,
         std::nullopt,
         ResponseError(ResponseError::Case::cantDecodeJSON),
         {"GET /v1/breach-scanner/subscriptions", "GET /v1/breach-scanner/breaches"}},
        {"switch on, no subscription",
         {subscriptions(nlohmann::json::array()),
          routes::answer("POST", routes::subscriptionsPath, subscription(8, true)), breaches({breach(1, 7)})},
         switchTo(true),
         on({first}),
         {},
         {"GET /v1/breach-scanner/subscriptions", "POST /v1/breach-scanner/subscriptions",
          "GET /v1/breach-scanner/breaches"},
         {{"enabled", true}}},
        {"switch on, updates the first only, answered disabled",
         {subscriptions({subscription(3, false), subscription(4, true)}),
          routes::answer("PATCH", "/v1/breach-scanner/subscriptions/3", subscription(3, false))},
         switchTo(true),
         off,
         {},
         {"GET /v1/breach-scanner/subscriptions", "PATCH /v1/breach-scanner/subscriptions/3"},
         {{"enabled", true}}},
        {"switch off subscription 7",
         {subscriptions({subscription(7, true)}),
          routes::answer("PATCH", "/v1/breach-scanner/subscriptions/7", subscription(7, false))},
         switchTo(false),
         off,
         {},
         {"GET /v1/breach-scanner/subscriptions", "PATCH /v1/breach-scanner/subscriptions/7"},
         {{"enabled", false}}},
        {"switch, subscriptions refused with 401",
         {routes::get(routes::subscriptionsPath, errorBody(3000), 401),
          routes::answer("POST", "/v1/users/tokens/renew", errorBody(3000), 422)},
         switchTo(true),
         std::nullopt,
         ResponseError(ResponseError::Case::unauthorized, 401),
         {"GET /v1/breach-scanner/subscriptions", "POST /v1/users/tokens/renew"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service().setRoutes(c.routes);
        // The log is emptied for each case, so both the list of requests and the index used below
        // refer to this case only.
        service().clearLog();
        const auto result = run(c.call);
        // An empty result means the callback was dropped without being called, which is a failure
        // in every row.
        ASSERT_TRUE(result);
        if (c.expected) {
            ASSERT_TRUE(result->isSuccess()) << result->error().what();
            EXPECT_EQ(result->value(), *c.expected);
        } else {
            ASSERT_FALSE(result->isSuccess());
            EXPECT_EQ(result->error(), *c.error);
        }
        EXPECT_EQ(requestLines(), c.requests);
        if (!c.body.is_null()) {
            // Index 1 is the create or update request, since each switch first asks for the
            // subscriptions.
            const auto sent = service().requests()[1];
            EXPECT_EQ(sent.jsonBody(), c.body);
            EXPECT_EQ(sent.header("content-type"), "application/json");
        }
        // Puts the starting pair back, so a case does not depend on what a refused renewal before
        // it did to the session.
        provider->setUserAuthData(UserAuthData{kSecrets[0], kSecrets[1], std::nullopt});
    }
}

TEST_F(AccountIntegration, ClearingSendsAnAcknowledgementWithoutABodyAndAny2xxIsSuccess) {
    const Breach breach(42, 7, "Shop", "Leak", {"email"});
    // Two successes and one failure: 204 with no body, 200 with a body that is not JSON, and 404.
    // The second shows that the body of a successful answer is not decoded.
    for (const auto& route :
         {Route{.method = "POST", .path = "/v1/breach-scanner/sources/42/acknowledgements", .status = 204},
          Route{.method = "POST",
          .path = "/v1/breach-scanner/sources/42/acknowledgements",
          .status = 200,
          .body = "not json"},
          Route{.method = "POST",
          .path = "/v1/breach-scanner/sources/42/acknowledgements",
          .status = 404,
          .json = errorBody(1)}}) {
        service().setRoutes({route});
        service().clearLog();
        auto monitor = DarkWebMonitorService::make(api);
        // The outer optional tells whether the callback came, the inner one holds the error. A set
        // outer with an empty inner is success, which a single optional could not tell from no
        // callback.
        std::optional<std::optional<ResponseError>> outcome;
        monitor->clear(breach, [&](std::optional<ResponseError> error) { outcome.emplace(error); });
        ASSERT_TRUE(RunLoop::runUntil([&] { return outcome.has_value(); }, std::chrono::seconds(30)));
        // Integer division picks the status class: 204 / 100 is 2, 404 / 100 is 4.
        if (route.status / 100 == 2) {
            EXPECT_FALSE(*outcome) << route.status;
        } else {
            EXPECT_EQ(*outcome, ResponseError(ResponseError::Case::resourceNotFound, 404));
        }
        const auto sent = service().requests();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].method, "POST");
        EXPECT_TRUE(sent[0].body.empty());
    }
    // The caller's own breach still reads as not cleared, even after the two successful answers.
    EXPECT_FALSE(breach.isCleared);
}

TEST_F(AccountIntegration, AReleasedMonitorCallsNothingBackAndSendsNothingMore) {
    // The delay keeps the first answer back long enough to release the monitor while its request
    // is still open. The subscription is enabled and a breaches route is ready, so a living
    // monitor would go on to a second request.
    service().setRoutes({Route{.method = "GET",
                               .path = routes::subscriptionsPath,
                               .delay = 0.5,
                               .json = nlohmann::json::array({routes::subscription(7, true)})},
                         routes::get(routes::breachesPath, nlohmann::json::array())});
    auto monitor = DarkWebMonitorService::make(api);
    bool called = false;
    auto alive = std::make_shared<int>(0);
    std::weak_ptr<int> weakAlive = alive;
    monitor->loadBreachData([&called, alive = std::move(alive)](APIResult<BreachData>) { called = true; });
    // The request must have reached the service before the release; otherwise the test could pass
    // because nothing was ever sent.
    ASSERT_TRUE(service().waitForRequests(1));
    monitor.reset();
    // `called` is final only once the callback has been destroyed, so it is not checked before
    // that.
    ASSERT_TRUE(RunLoop::runUntil([&] { return weakAlive.expired(); }, std::chrono::seconds(30)));
    EXPECT_FALSE(called);
    EXPECT_EQ(requestLines(), std::vector<std::string>{"GET /v1/breach-scanner/subscriptions"});
}

}  // namespace
