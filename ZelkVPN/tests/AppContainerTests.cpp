#include <gtest/gtest.h>

#include <QDBusConnection>

#include <thread>

#include "ZelkAppCore/api/UserAuthData.h"
#include "ZelkAppCore/database/ApplicationSupport.h"
#include "ZelkAppCore/database/tests/RecordingLogger.h"
#include "ZelkKeychain/tests/ZelkKeychainTestSupport.h"
#include "ZelkVPN/shell/AppContainer.h"
#include "ZelkVPN/shell/DefaultsKeys.h"
#include "ZelkVPN/tests/ShellTestSupport.h"
#include "platform/workspace/LogindWorkspace.h"
#include "tests/fixtures/CoreConnectFixture.h"
#include "tests/fixtures/CoreTestParts.h"
#include "tests/service/AccountRoutes.h"
#include "tests/service/FakeService.h"

namespace zelk::app::testing {
namespace {

namespace routes = tests::account;
using core::testing::RecordingLogger;

const auto* const qtEnvironment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

/// Start-up against the fake service, with a real SQLCipher store, a file keychain and
/// defaults of the test's own; services made fresh for each test.
class AppContainerTest : public ShellFixture {
protected:
    void SetUp() override {
        ShellFixture::SetUp();
        zelk::testing::CoreConnectFixture::pinFakeService(resources());
        core::setApplicationSupportDirectoryOverride(directory.path() / "data");
        serve({});
        service().clearLog();
        backend =
            platform::testing::makeTestBackend(platform::KeychainBackendKind::file, directory.path() / "keychain");
        services = makeServices();
    }
    void TearDown() override {
        platform::RunLoop::drain();
        core::setApplicationSupportDirectoryOverride(std::nullopt);
        ShellFixture::TearDown();
    }
    static tests::FakeService& service() { return tests::FakeService::shared(); }
    /// The routes, with the Sentrel list every start downloads.
    static void serve(std::vector<tests::Route> routes) {
        routes.push_back(routes::get("/configs/dns/sentrel.json", {{"servers", {"192.0.2.53"}}}));
        service().setRoutes(std::move(routes));
    }
    /// The answers of the stored user's update.
    static void serveSignedInUser() {
        serve({routes::get("/v1/users/current", routes::currentUser(42, "ann")),
               routes::get("/v1/users/services/credentials",
                           routes::serviceCredentials("vpn-ann", "vpn-secret", "private-key"))});
    }
    /// Waits for the requests a start leaves running, so that none is cut off when the test ends.
    void settle() {
        ASSERT_TRUE(platform::RunLoop::runUntil(
            [&] {
                return !services->sentrelDNSDownloader()->isUpdating() &&
                       !services->accountAlertsUpdater()->isRequesting() && !services->userUpdater()->isUpdating;
            },
            std::chrono::seconds(30)));
    }
    static const std::filesystem::path& resources() {
        static const testsupport::TemporaryDirectory folder{"zelkvpn-appcontainer-resources"};
        return folder.path();
    }

    /// Like the application's own, the services are never released (they hold one another).
    SharedServices* makeServices() {
        static auto* const kept = new std::vector<std::unique_ptr<SharedServices>>;
        kept->push_back(
            std::make_unique<SharedServices>(SharedServices::Options{.keychainBackend = backend, .logger = log}));
        return kept->back().get();
    }
    std::unique_ptr<AppContainer> start() {
        auto container = std::make_unique<AppContainer>(AppContainer::Options{
            .services = services,
            // A bus that is never connected: no session events.
            .workspace = platform::LogindWorkspace::make(QDBusConnection(QStringLiteral("zelkvpn-no-bus")))});
        return container;
    }
    void storeSignedInUser() {
        auto& db = *services->dbHelper();
        ASSERT_TRUE(db.initiliazeRealm());
        zelk::testing::storeSignedInUser(db, *services->keychain(), 42, "ann", "vpn-ann", "vpn-secret");
        db.setUserAuthData(core::UserAuthData{.token = "access", .renewToken = "renew"});
    }
    void addLegacyItem(const std::string& account, const std::string& password) {
        ASSERT_EQ(backend->add(keychain::testing::legacyItem(account, keychain::testing::bytes(password)), nullptr),
                  platform::errSecSuccess);
    }
    std::vector<std::string> messages() const {
        std::vector<std::string> result;
        for (const auto& line : log->lines()) result.push_back(line.message);
        return result;
    }
    void runUntilLogged(const std::string& message) {
        ASSERT_TRUE(platform::RunLoop::runUntil([&] { return log->mentions(message); }, std::chrono::seconds(30)))
            << message;
    }
    std::size_t tokenRequests() const {
        std::size_t count = 0;
        for (const auto& request : service().requests()) count += request.path == "/v1/users/tokens";
        return count;
    }

    std::shared_ptr<RecordingLogger> log = std::make_shared<RecordingLogger>();
    platform::KeychainBackend::Ptr backend;
    SharedServices* services = nullptr;
};

TEST_F(AppContainerTest, StepsAreLoggedInOrderAndAFreshInstallationTriesNoSignIn) {
    ASSERT_FALSE(defaults->value<bool>(DefaultsKeys::isMigrationToNewCredentialsAccomplished().keyPath));
    auto container = start();
    EXPECT_FALSE(container->storeError());

    std::vector<std::string> steps;
    for (const auto& message : messages()) {
        if (message.rfind("AppContainer init ", 0) == 0) steps.push_back(message.substr(18));
    }
    const std::vector<std::string> expected = {
        "Start",
        "dbHelper init",
        "Initialize store",
        "setUserDefaults",
        "RemoteConfig client configure",
        "RemoteConfig setup",
        "Init Workspace observing",
        "StartNetworkStateLogger",
        "Start autoConnect updater on network changes",
        "Start reachability notifying",
        "Update DNS",
        "Register appStateManager to VPNManager",
        "Register trackerContainer to AppStateDelegate",
        "Restore old credentials",
        "Setup updater",
        "Start Workspace observing",
        "Update account alerts",
        "Start periodic template updating",
        "Start update user",
        "Migrate Keychain",
    };
    EXPECT_EQ(steps, expected);
    EXPECT_EQ(log->count("error", "Failed to boot TalpaEvents: events library not available"), 1);

    EXPECT_EQ(defaults->value<bool>(DefaultsKeys::isMigrationToNewCredentialsAccomplished().keyPath), true);
    runUntilLogged("UserUpdater initial update finished.");
    EXPECT_FALSE(log->mentions("MQTT listener starting."));
    EXPECT_FALSE(services->mqttHandler()->listeningType());
    EXPECT_EQ(tokenRequests(), 0U);
    // The suggested presets are stored once.
    EXPECT_EQ(services->dbHelper()->presets(false).size(), 3U);
    EXPECT_TRUE(defaults->bool_(DefaultsKeys::isDefaultPresetsUsed().keyPath));
    settle();
}

TEST_F(AppContainerTest, ASignedInUserStartsThePushListenerAfterTheFirstUpdate) {
    storeSignedInUser();
    serveSignedInUser();
    auto container = start();
    runUntilLogged("MQTT listener starting.");
    EXPECT_TRUE(log->mentions("UserUpdater initial update finished."));
    EXPECT_EQ(services->mqttHandler()->listeningType(), MQTTHandler::ListeningType::afterLogin);
    settle();
}

TEST_F(AppContainerTest, LegacyCredentialsThatFailRemoveTheUserOnceAndAreNotRetried) {
    storeSignedInUser();
    addLegacyItem("ann", "wrong password");
    serve({routes::answer("POST", "/v1/users/tokens", {{"errors", {{"code", 1}}}}, 401)});
    auto container = start();
    ASSERT_TRUE(platform::RunLoop::runUntil(
        [&] {
            return !services->userSession()->isUserLoggedIn() &&
                   services->appStateManager()->appState().stateCase() ==
                       core::AppStateManagerConstants::AppState::Case::disconnected;
        },
        std::chrono::seconds(30)));
    EXPECT_EQ(tokenRequests(), 1U);
    EXPECT_EQ(defaults->value<bool>(DefaultsKeys::isMigrationToNewCredentialsAccomplished().keyPath), true);

    // The next launch reads the stored flag, with a legacy item there again: nothing is tried.
    addLegacyItem("ann", "wrong password");
    reopenDefaults();
    container->restoreOldCredentials();
    EXPECT_EQ(services->keychain()->getOldCredentials().password, "wrong password") << "the item was not read";
    EXPECT_EQ(tokenRequests(), 1U);
    settle();
}

TEST_F(AppContainerTest, ASessionLogoutFromAnotherThreadSignsOutOnTheMainQueue) {
    storeSignedInUser();
    serveSignedInUser();
    auto container = start();
    runUntilLogged("MQTT listener starting.");
    std::thread([&] {
        services->userSession()->logoutHandler(core::UserSession::LogoutReason::failedVPNCredentialParsing);
    }).join();
    EXPECT_TRUE(services->userSession()->isUserLoggedIn()) << "nothing is signed out off the main queue";
    ASSERT_TRUE(platform::RunLoop::runUntil([&] { return !services->userSession()->isUserLoggedIn(); },
                                            std::chrono::seconds(30)));
    settle();
}

TEST_F(AppContainerTest, AStoreThatCannotBeOpenedEndsInAnOrderlyWay) {
    // A file where the store's folder belongs: nothing can be created there.
    std::filesystem::create_directories(core::applicationSupportDirectory());
    testsupport::writeFile(core::applicationSupportDirectory() / applicationBundleIdentifier, "not a folder");
    auto container = start();
    ASSERT_TRUE(container->storeError());
    EXPECT_TRUE(log->mentions("running signed out"));
    EXPECT_FALSE(services->userSession()->isUserLoggedIn());
    runUntilLogged("UserUpdater initial update finished.");
    settle();
}

TEST_F(AppContainerTest, SharedServicesRacedFromEightThreadsAreMadeOnce) {
    ASSERT_TRUE(services->dbHelper()->initiliazeRealm());  // as start-up does before anything connects
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            services->appStateManager();
            services->serverManager();
            services->autoConnectUpdater();
            services->iconLoadManager();
            services->analyticsTrackers();
            services->userUpdater();
            services->accountAlertsUpdater();
            services->mqttHandler();
            services->talpaEventsService();
            services->userSessionHelper();
            services->serversUpdateService();
            services->reachabilityNotifier();
        });
    }
    for (auto& thread : threads) thread.join();
    for (const char* name : {"appLogger",
                             "dbHelper",
                             "userAuthDataProvider",
                             "api",
                             "keychain",
                             "userSession",
                             "vpnManager",
                             "configTemplateManager",
                             "vpnConfigProvider",
                             "appStateManager",
                             "serverManager",
                             "reachabilityNotifier",
                             "autoConnectRulesManager",
                             "autoConnectUpdater",
                             "sentrelDNSDownloader",
                             "iconLoadManager",
                             "analyticsTrackers",
                             "eventCID",
                             "userUpdater",
                             "accountAlertsUpdater",
                             "mqttHandler",
                             "talpaEventsService",
                             "connectHelper",
                             "userSessionHelper",
                             "serversUpdateService"}) {
        EXPECT_EQ(services->creationCount(name), 1) << name;
    }
    // Every tracker's hits carry the one client identifier, which the next launch keeps.
    const auto& cid = services->eventCID();
    EXPECT_EQ(defaults->string(DefaultsKeys::eventCID().keyPath), cid);
    EXPECT_EQ(cid, QString::fromStdString(cid).toUpper().toStdString());
    const auto& trackers = services->analyticsTrackers();
    for (const auto& tracker : {EventsTracker::Ptr(trackers.connectionEventTracker), trackers.ratingsEventTracker,
                                trackers.presetEventsTracker, trackers.authenticationTracker}) {
        ASSERT_EQ(tracker->eventHandlers.size(), 1U);
        EXPECT_EQ(std::dynamic_pointer_cast<QuorvexHelper>(tracker->eventHandlers.front())->cid, cid);
    }
    SharedServices next(SharedServices::Options{.keychainBackend = backend, .logger = log});
    EXPECT_EQ(next.eventCID(), cid);
}

TEST_F(AppContainerTest, DNSHandlerTable) {
    const std::vector<std::string> sentrel = {"10.0.0.53", "10.0.0.54"};
    auto handler = SharedServices::makeDNSHandler([&] { return sentrel; }, log);
    struct Case {
        std::int64_t customOn;
        std::vector<std::string> stored;
        bool sentrelOn;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {1, {"1.1.1.1"}, false, {"1.1.1.1"}},
        {1, {"1.1.1.1"}, true, {"10.0.0.53", "10.0.0.54", "1.1.1.1"}},
        {0, {"1.1.1.1"}, false, {}},
        {0, {"1.1.1.1"}, true, {"10.0.0.53", "10.0.0.54"}},
        {1,
         {"2606:4700::1111", "8.8.8.8; rm -rf /", "", "999.1.1.1", "9.9.9.9"},
         false,
         {"2606:4700::1111", "9.9.9.9"}},
    };
    for (const auto& c : cases) {
        defaults->set(c.customOn, DefaultsKeys::enableCustomDNS().keyPath);
        defaults->set(platform::DefaultsList(c.stored.begin(), c.stored.end()), DefaultsKeys::customDNS().keyPath);
        EXPECT_EQ(handler(c.sentrelOn), c.expected) << c.customOn << " " << c.sentrelOn;
    }
    handler(false);  // the same bad entries again: each was logged once
    EXPECT_EQ(log->count("error", "Custom DNS entry is not an IP address"), 3);
}

}  // namespace
}  // namespace zelk::app::testing
