/*
 * Drives the user session from sign-in to sign-out against the fake service and checks what ends
 * up in the database, the keychain and the defaults, and which notifications go out. A sign-in
 * stores the tokens first, then requests the account, the services and the credentials, then
 * writes the keychain items and last the user record. The failure tests stop this chain at
 * different points and check what remains. Each test sets its routes before it starts a request,
 * and counts of calls start from the fixture's fresh observer.
 */
#include "ZelkAppCore/account/tests/SessionTestSupport.h"

#include "ZelkAppCore/api/tests/PinnedServiceEnvironment.h"
#include "platform/objectstore/FaultInjection.h"

using namespace zelk::core;
using namespace zelk::core::testing;
using zelk::platform::KeychainBackendKind;
using zelk::platform::Position;
using Case = ResponseError::Case;
namespace routes = zelk::tests::account;

namespace {

// The registration has to happen before the tests run, so it sits in the initializer of a global.
// The variable itself is not read, and GoogleTest takes ownership of the environment.
[[maybe_unused]] auto* const environment =
    ::testing::AddGlobalTestEnvironment(new zelk::core::testing::PinnedServiceEnvironment);

// Gives these tests a suite name of their own, which the instantiation at the end refers to.
class UserSessionTest : public SessionTest {};

TEST_P(UserSessionTest, SignInStoresTokensKeychainItemsAndUserInOrder) {
    service().setRoutes(signInRoutes());
    // Empty tokens are logged and do not stop the sign-in.
    auto result = signIn({"", "", std::nullopt});
    ASSERT_TRUE(result && result->isSuccess()) << (result ? result->error().what() : "no completion");
    EXPECT_TRUE(logged("handleUserLogin token is empty"));
    EXPECT_TRUE(logged("handleUserLogin renewToken is empty"));

    // The order matters: the credentials are requested last, after the account and its services
    // are known.
    EXPECT_EQ(requestLines(), (std::vector<std::string>{"GET /v1/users/current", "GET /v1/users/services",
                                                        "GET /v1/users/services/credentials"}));
    EXPECT_EQ(item(KeychainServiceName::appLogin), vpnPassword);
    EXPECT_EQ(item(KeychainServiceName::tesselLogin), privateKey);

    const auto stored = session->user();
    ASSERT_TRUE(stored);
    EXPECT_TRUE(session->isUserLoggedIn());
    EXPECT_EQ(stored->id, 42);
    // The user name from the credentials answer becomes the stored hash, and it is also the
    // account name under which item() finds the keychain entries.
    EXPECT_EQ(stored->usernameHash, vpnUser);
    ASSERT_EQ(stored->services.size(), 1u);
    EXPECT_EQ(stored->services[0].info.identifier, "vpn");
    EXPECT_EQ(*stored, result->value());
    EXPECT_EQ(observer->userCalls, 1);
    EXPECT_EQ(observer->lastUser, stored);
    // The tokens are written once, even though both are empty, and the user is announced once,
    // when the record is complete.
    EXPECT_EQ(observer->tokenCalls, 1);
}

TEST_P(UserSessionTest, SignInWithRealTokensSendsThemAndKeepsThem) {
    service().setRoutes(signInRoutes());
    ASSERT_TRUE(signIn()->isSuccess());
    EXPECT_FALSE(logged("handleUserLogin token is empty"));
    for (const auto& request : service().requests()) EXPECT_TRUE(request.header("authorization")) << request.path;
    ASSERT_TRUE(provider->userAuthData());
    EXPECT_EQ(provider->userAuthData()->token, accessToken);
}

TEST_P(UserSessionTest, FailuresOfTheChain) {
    // The arrange step runs after the per-case reset, just before the sign-in. The request count
    // tells how far the chain got: a refused account stops it after 1, failing services after 2,
    // and a fault in the credentials or in later storage after all 3.
    struct Case_ {
        const char* name;
        std::vector<zelk::tests::Route> routes;
        std::function<void()> arrange;
        ResponseError expected;
        std::size_t requests;
    };
    const Case_ cases[] = {
        {"account refused", {routes::get("/v1/users/current", {{"error", 1}}, 403)}, {}, {Case::forbidden, 403}, 1},
        {"services fail",
         {routes::get("/v1/users/services", nlohmann::json::object(), 404)},
         {},
         {Case::resourceNotFound, 404},
         2},
        {"credentials undecodable",
         {routes::get("/v1/users/services/credentials", {{"id", "x"}})},
         {},
         {Case::cantDecodeJSON, 0},
         3},
        {"VPN password not stored",
         {},
         [this] { keychain->failingWrites.insert(KeychainServiceName::appLogin); },
         {Case::unexpected, 0},
         3},
        {"user record not written",
         {},
         [this] {
             // The next commit after the tokens' is the user's.
             observer->onTokens = [] { zelk::platform::ObjectStoreFaults::failCommit(); };
         },
         {Case::unexpected, 0},
         3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the database directly. Signing out through the session would also delete keychain
        // items, and the check after the loop needs the Tessel key to survive.
        db->removeUser();
        provider->clearAuthData();
        keychain->failingWrites.clear();
        // Replaced after the clearing above, so that the notification from clearing goes to the
        // old observer and the new counts start at zero. Any token hook of the old observer goes
        // with it.
        observer = std::make_shared<Observer>();
        session->userObserver().add(observer);
        provider->userAuthDataObserver().add(observer);
        service().clearLog();
        // The routes of the case come before the standard ones for the same path; the expected
        // errors depend on the earlier route being used.
        auto routesOfCase = c.routes;
        for (auto& route : signInRoutes()) routesOfCase.push_back(route);
        service().setRoutes(routesOfCase);
        if (c.arrange) c.arrange();

        auto result = signIn();
        ASSERT_TRUE(result);
        ASSERT_FALSE(result->isSuccess());
        EXPECT_EQ(result->error(), c.expected) << result->error().what();
        EXPECT_EQ(service().requests().size(), c.requests);
        EXPECT_FALSE(session->user());
        // Observers hear of a user only after the whole chain succeeds, so a failure at any of
        // these points stays silent.
        EXPECT_EQ(observer->userCalls, 0);
        // The tokens are stored before the first request, and a later failure does not roll them
        // back.
        ASSERT_TRUE(provider->userAuthData()) << "the tokens stay stored";
        EXPECT_EQ(observer->tokenCalls, 1);
        // Disarms a fault that may still be pending, so that it cannot hit a commit of a later
        // case or test.
        zelk::platform::ObjectStoreFaults::reset();
    }
    EXPECT_TRUE(logged("Failed to save credentials: "));
    // The Tessel key of the attempt whose password could not be stored stays.
    EXPECT_EQ(item(KeychainServiceName::tesselLogin), privateKey);
}

TEST_P(UserSessionTest, LoginMapsTokenFailures) {
    // A 400 and a 401 both come out as unauthorized with their status kept, while a 500 becomes
    // unexpected with status 0.
    const std::pair<int, ResponseError> cases[] = {
        {400, {Case::unauthorized, 400}},
        {401, {Case::unauthorized, 401}},
        {500, {Case::unexpected, 0}},
    };
    for (const auto& [status, expected] : cases) {
        service().setRoutes({routes::answer("POST", "/v1/users/tokens", {{"errors", {{"code", 1}}}}, status)});
        std::optional<APIResult<bool>> result;
        session->login("ann", "account-password", [&](APIResult<bool> r) { result.emplace(std::move(r)); });
        waitFor([&] { return result.has_value(); });
        ASSERT_FALSE(result->isSuccess()) << status;
        EXPECT_EQ(result->error(), expected) << status;
    }
    auto success = signInRoutes();
    // Login needs the token route on top of the sign-in routes, because a pair received here goes
    // through the same chain as a direct sign-in.
    success.insert(success.begin(),
                   routes::answer("POST", "/v1/users/tokens", routes::tokenPair(accessToken, renewToken)));
    service().setRoutes(success);
    std::optional<APIResult<bool>> result;
    session->login("ann", "account-password", [&](APIResult<bool> r) { result.emplace(std::move(r)); });
    waitFor([&] { return result.has_value(); });
    ASSERT_TRUE(result->isSuccess());
    EXPECT_TRUE(session->isUserLoggedIn());
    EXPECT_EQ(provider->userAuthData()->renewToken, renewToken);
}

TEST_P(UserSessionTest, SignOutRemovesEveryItemEvenWhenOneIsAlreadyGone) {
    service().setRoutes(signInRoutes());
    ASSERT_TRUE(signIn()->isSuccess());
    // Adds a configuration item, so that sign-out has one to remove besides the two login items.
    store->setOrUpdateConfig({1, 2, 3}, vpnUser);
    // Deleted through the store and not the wrapper; otherwise this deletion would appear in the
    // list compared below.
    store->deletePassword(zelk::keychain::KeychainType::password, vpnUser, KeychainServiceName::appLogin);

    session->removeUser();
    // The missing login item is still attempted, and its absence does not stop the two deletions
    // after it.
    EXPECT_EQ(keychain->deletions, (std::vector<std::string>{"appLogin", "tesselLogin", "config"}));
    EXPECT_FALSE(item(KeychainServiceName::tesselLogin));
    // Deleting an absent configuration item throws, which makes a second deletion the proof that
    // the first one worked.
    EXPECT_THROW(store->deleteConfigData(vpnUser), std::exception) << "the configuration item is gone";
    EXPECT_FALSE(logged("clearPassword")) << "a missing item counts as deleted";
    EXPECT_FALSE(session->user());
    EXPECT_FALSE(provider->userAuthData());
    // One call from the sign-in and one from the sign-out, the latter with no user.
    EXPECT_EQ(observer->userCalls, 2);
    EXPECT_FALSE(observer->lastUser);
    EXPECT_FALSE(observer->lastTokens);
}

TEST_P(UserSessionTest, SignOutLogsAFailedDeletionAndGoesOn) {
    service().setRoutes(signInRoutes());
    ASSERT_TRUE(signIn()->isSuccess());
    keychain->failingDeletions.insert(KeychainServiceName::appLogin);
    session->removeUser();
    // The item whose deletion failed stays in the keychain, but the remaining items and the user
    // record are still removed.
    EXPECT_TRUE(logged("clearPassword "));
    EXPECT_FALSE(item(KeychainServiceName::tesselLogin));
    EXPECT_EQ(item(KeychainServiceName::appLogin), vpnPassword);
    EXPECT_FALSE(session->user());
}

TEST_P(UserSessionTest, SignOutWithoutUserLeavesTheKeychainAlone) {
    provider->setUserAuthData(UserAuthData{accessToken, renewToken, std::nullopt});
    session->removeUser();
    // Keychain items are found by the stored user's name, so without a user there is nothing to
    // delete.
    EXPECT_TRUE(keychain->deletions.empty());
    EXPECT_FALSE(provider->userAuthData());
    // Sign-out notifies user observers even if nobody was signed in. The two token calls are the
    // write at the start of the test and the clearing.
    EXPECT_EQ(observer->userCalls, 1);
    EXPECT_EQ(observer->tokenCalls, 2);
}

TEST_P(UserSessionTest, DeleteTokenRequests) {
    service().setRoutes({routes::answer("DELETE", "/v1/users/tokens", nlohmann::json::object()),
                         routes::answer("POST", "/v1/users/oauth/logout", nlohmann::json::object())});
    session->deleteToken();  // the answer is dropped
    // This call has no completion to wait for, so the test watches the service log. It also waits
    // for the status, so that the first request is answered before the second one starts.
    waitFor([&] { return service().requests().size() == 1 && service().requests()[0].status; });
    std::optional<bool> done;
    session->deleteZelkAuthToken([&](auto result) { done = result.isSuccess(); });
    waitFor([&] { return done.has_value(); });
    EXPECT_TRUE(*done);
    EXPECT_EQ(requestLines(), (std::vector<std::string>{"DELETE /v1/users/tokens", "POST /v1/users/oauth/logout"}));
}

TEST_P(UserSessionTest, LocationLivesInTheDefaults) {
    EXPECT_FALSE(session->location());
    defaults->set(zelk::platform::DefaultsValue(12.5), UserSession::latitudeKey);
    // A location needs both keys, and both must hold numbers; the text "7.25" below is not
    // converted.
    EXPECT_FALSE(session->location()) << "latitude alone";
    defaults->set(zelk::platform::DefaultsValue("7.25"), UserSession::longitudeKey);
    EXPECT_FALSE(session->location()) << "a text is no number";
    session->setLocation(Position{48.2, 16.37});
    EXPECT_EQ(session->location(), (Position{48.2, 16.37}));
    // Every session, the stand-in included, reads the same keys.
    EXPECT_EQ(UserSession::current()->location(), (Position{48.2, 16.37}));
    // Setting no location removes both keys, so no half of a pair stays behind.
    session->setLocation(std::nullopt);
    EXPECT_FALSE(defaults->object(UserSession::latitudeKey));
    EXPECT_FALSE(defaults->object(UserSession::longitudeKey));
}

TEST_P(UserSessionTest, TheLatestSessionIsCurrent) {
    EXPECT_EQ(UserSession::current(), session);
    // Making a session is enough to become the current one; no separate call is needed, and the
    // older session still exists at this point.
    auto next = UserSession::make(api, keychain, db, provider);
    EXPECT_EQ(UserSession::current(), next);
}

// The backend kinds come from a function defined next to the program's main, so the same tests can
// be linked into programs that test different backends.
INSTANTIATE_TEST_SUITE_P(Keychain, UserSessionTest, ::testing::ValuesIn(zelk::platform::testing::testedBackendKinds()),
                         zelk::platform::testing::backendParamName);

}  // namespace
