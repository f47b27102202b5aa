/*
 * Builds a complete session for each test and checks afterwards that no secret reached a log.
 * SetUp works from the bottom up: defaults, keychain backend and store, the fault-injecting
 * wrapper, token provider, request handler, API and finally the session with an observer attached.
 * The session writes through the wrapper, while the checks read the store beneath it, so an
 * injected failure never distorts what a test sees. Requests go to the shared fake service, and
 * completions arrive while waitFor runs the main queue.
 */
#pragma once

// A signed-out user session over the shared fake service, a real encrypted store
// and a real keychain of the test's backend kind.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ZelkAppCore/account/UserSession.h"
#include "ZelkAppCore/api/CoreLogger.h"
#include "ZelkAppCore/api/DomainRotation.h"
#include "ZelkAppCore/api/URLRequestHandler.h"
#include "ZelkAppCore/api/ZelkAPI.h"
#include "ZelkAppCore/api/tests/PinnedServiceEnvironment.h"
#include "ZelkAppCore/database/tests/StoreFixture.h"
#include "ZelkKeychain/ZelkKeychain.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/keychain/tests/KeychainTestSupport.h"
#include "tests/service/AccountRoutes.h"
#include "tests/service/FakeService.h"
#include "tests/support/MainQueue.h"
#include "tests/support/TestSupport.h"

namespace zelk::core::testing {

/// Keychain store that can be told to fail writes or deletions of one service name;
/// everything else goes to the real store.
class FaultyKeychain final : public keychain::KeychainPasswordManaging {
public:
    explicit FaultyKeychain(keychain::ZelkKeychain::Ptr wrapped) : store(std::move(wrapped)) {}

    void setPassword(const std::string& password, keychain::KeychainType type, const std::string& userName,
                     const std::string& service) override {
        // Thrown before the real store is touched, so this call leaves any earlier item of that
        // service unchanged.
        if (failingWrites.count(service)) throw platform::OSStatusError(-25308);  // interaction not allowed
        store->setPassword(password, type, userName, service);
    }
    std::optional<std::string> getPassword(keychain::KeychainType type, const std::string& userName,
                                           const std::string& service) override {
        return store->getPassword(type, userName, service);
    }
    std::optional<keychain::Bytes> getPasswordPersistentRef(keychain::KeychainType type, const std::string& userName,
                                                            const std::string& service) override {
        return store->getPasswordPersistentRef(type, userName, service);
    }
    void deletePassword(keychain::KeychainType type, const std::string& userName, const std::string& service) override {
        // Recorded before the fault check, so the list holds attempts in call order, including
        // those that then fail.
        deletions.push_back(service);
        if (failingDeletions.count(service)) throw platform::OSStatusError(-25308);
        store->deletePassword(type, userName, service);
    }
    // Neither recorded in the deletions nor subject to an injected failure.
    void deleteAllPasswords() override { store->deleteAllPasswords(); }
    void deleteConfigData(const std::string& username) override {
        // This call carries no service name, so a fixed word marks its place in the order of
        // deletions.
        deletions.push_back("config");
        store->deleteConfigData(username);
    }

    keychain::ZelkKeychain::Ptr store;
    std::set<std::string> failingWrites;
    std::set<std::string> failingDeletions;
    std::vector<std::string> deletions;
};

/// Counts the user and token notifications and keeps the last values.
struct Observer final : UserObserverDelegate, UserAuthDataObserverDelegate {
    void userDidChange(const std::optional<ZelkUser>& user) override {
        ++userCalls;
        lastUser = user;
    }
    void userAuthDataDidChange(const std::optional<UserAuthData>& data) override {
        ++tokenCalls;
        lastTokens = data;
        // Runs after the count and the last value are updated. A test can use it to arm a fault at
        // the exact point between the notification about the tokens and the next step of the
        // sign-in.
        if (onTokens) onTokens();
    }
    int userCalls = 0;
    int tokenCalls = 0;
    std::optional<ZelkUser> lastUser;
    std::optional<UserAuthData> lastTokens;
    // Empty unless a test sets it; calling an empty std::function would throw, hence the check
    // before the call.
    std::function<void()> onTokens;
};

// The parameter is the keychain backend, so each test body runs once for each backend kind the
// suite is instantiated with.
class SessionTest : public StoreFixture, public ::testing::WithParamInterface<platform::KeychainBackendKind> {
protected:
    // Secrets of these tests; none may reach a log line.
    static constexpr const char* accessToken = "sess-ACCESS-1";
    static constexpr const char* renewToken = "sess-RENEW-1";
    static constexpr const char* vpnPassword = "sess-VPN-PASSWORD";
    static constexpr const char* privateKey = "sess-TESSEL-KEY";
    static constexpr const char* vpnUser = "svc-ann";

    void SetUp() override {
        // GTEST_SKIP returns from SetUp at once, before any member is built. TearDown relies on
        // this and leaves early for a skipped test.
        if (GetParam() == platform::KeychainBackendKind::secretService) {
            if (auto reason = platform::testing::secretServiceSkipReason()) GTEST_SKIP() << *reason;
        }
        StoreFixture::SetUp();
        defaults = std::make_shared<platform::UserDefaults>("session-tests", root.path() / "config");
        platform::UserDefaults::setStandard(defaults);
        keychainDirectory.emplace();
        backend = platform::testing::makeTestBackend(GetParam(), keychainDirectory->path());
        store = std::make_shared<keychain::ZelkKeychain>(std::nullopt, "group.session.tests", backend);
        // The wrapper and the fixture share one store: the session sees the faults, item() does
        // not.
        keychain = std::make_shared<FaultyKeychain>(store);
        resetServiceAndDomains();
        provider = std::make_shared<UserAuthDataProvider>(db);
        handler = URLRequestHandler::make(provider);
        // Keeps retried requests quick, so that they do not use up the time waitFor allows.
        handler->setRetryDelay(0.02);
        api = ZelkAPI::make(handler);
        session = UserSession::make(api, keychain, db, provider);
        observer = std::make_shared<Observer>();
        session->userObserver().add(observer);
        // The provider's observer list does not keep its entries alive; the fixture's own pointer
        // does, and replacing that pointer ends the old observer's notifications.
        provider->userAuthDataObserver().add(observer);
    }

    void TearDown() override {
        if (IsSkipped()) return;
        // Session and API go first and the run loop is drained next, so that work still queued has
        // run, and logged what it logs, before the logs are searched.
        session.reset();
        api.reset();
        platform::RunLoop::drain();
        std::vector<std::string> secrets = {accessToken, renewToken, vpnPassword, privateKey};
        secrets.insert(secrets.end(), moreSecrets.begin(), moreSecrets.end());
        // Buffered lines must be on disk before logFiles reads the files.
        coreLogger()->proxy()->flush();
        for (const auto& secret : secrets) {
            EXPECT_FALSE(logged(secret)) << secret;
            for (const auto& file : logFiles())
                EXPECT_EQ(file.second.find(secret), std::string::npos) << secret << " in " << file.first;
        }
        // User and service names are the same in each test, so items left behind would show up in
        // the next one. The backend is null if SetUp stopped before creating it.
        if (backend) platform::testing::removeAllItems(*backend);
        platform::UserDefaults::setStandard(nullptr);
        StoreFixture::TearDown();
    }

    /// Every log file the process wrote, with its text.
    static std::map<std::string, std::string> logFiles() {
        std::map<std::string, std::string> files;
        const char* cache = std::getenv("XDG_CACHE_HOME");
        // With no cache directory the result is an empty map; iterating over a missing path would
        // throw instead.
        if (!cache || !std::filesystem::exists(cache)) return files;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(cache)) {
            if (!entry.is_regular_file()) continue;
            files[entry.path().string()] = testsupport::readFile(entry.path());
        }
        return files;
    }

    static zelk::tests::FakeService& service() { return zelk::tests::FakeService::shared(); }

    /// The routes of a complete sign-in.
    static std::vector<zelk::tests::Route> signInRoutes() {
        namespace routes = zelk::tests::account;
        return {
            routes::get("/v1/users/current", routes::currentUser(42, "ann")),
            routes::get("/v1/users/services/credentials", routes::serviceCredentials(vpnUser, vpnPassword, privateKey)),
            routes::get("/v1/users/services",
                        nlohmann::json::array({{{"id", 9},
                                                {"expires_at", "2031-01-01 00:00:00"},
                                                {"service", {{"id", 90}, {"name", "VPN"}, {"identifier", "vpn"}}}}})),
        };
    }

    /// Runs until `done` holds; fails the test after 30 s.
    static void waitFor(const std::function<bool()>& done) { ASSERT_TRUE(testsupport::runMainQueueUntil(done)); }

    // Signs in and waits for the completion. The assertion in waitFor returns only from waitFor,
    // so after a timeout this still returns, with an empty optional; callers that want a clean
    // failure check it before using it.
    std::optional<APIResult<ZelkUser>> signIn(const UserAuthData& tokens = {accessToken, renewToken, std::nullopt}) {
        std::optional<APIResult<ZelkUser>> result;
        session->handleUserLogin(tokens, [&](APIResult<ZelkUser> r) { result.emplace(std::move(r)); });
        waitFor([&] { return result.has_value(); });
        return result;
    }

    // Reads the real store under the VPN user name. A store error also becomes nullopt, so an
    // absent item and a failed read look the same here.
    std::optional<std::string> item(const char* serviceName) {
        try {
            return store->getPassword(keychain::KeychainType::password, vpnUser, serviceName);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }

    // Gives entries such as "GET /v1/users/current", in the order of the service's request log, so
    // that a test can compare the whole sequence at once.
    std::vector<std::string> requestLines() const {
        std::vector<std::string> lines;
        for (const auto& request : service().requests()) lines.push_back(request.method + " " + request.path);
        return lines;
    }

    /// Secrets a test met on the way (verifiers, exchange tokens) that no log may hold either.
    std::vector<std::string> moreSecrets;
    platform::UserDefaults::Ptr defaults;
    // Declared before the backend, so it is destroyed after the fixture's reference to the backend
    // is gone.
    std::optional<platform::testing::TemporaryDirectory> keychainDirectory;
    platform::KeychainBackend::Ptr backend;
    // Tests change items here directly when the change must not appear in the wrapper's deletions
    // or meet its faults.
    keychain::ZelkKeychain::Ptr store;
    std::shared_ptr<FaultyKeychain> keychain;
    UserAuthDataProvider::Ptr provider;
    URLRequestHandler::Ptr handler;
    ZelkAPI::Ptr api;
    UserSession::Ptr session;
    std::shared_ptr<Observer> observer;
};

}  // namespace zelk::core::testing
