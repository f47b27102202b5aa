/*
 * Runs the application's start-up, launch and quit paths against a fake HTTP service, a file
 * keychain and folders of the test's own. Three fixtures build on one another: the first prepares
 * services and canned answers, the second adds a delegate whose quits, alerts and disconnects are
 * recorded, and the third records analytics hits and redirects the configuration home. A test
 * usually stores its state first, then starts a container or delegate, and runs the loop until a
 * log line or a state appears. The fake service is shared between tests, so its routes and request
 * log are reset before each one. Tests that start the application end with `settle()`, so that its
 * requests do not run into the next test.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QDBusConnection>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QThread>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "ZelkAppCore/api/UserAuthData.h"
#include "ZelkAppCore/connection/SentrelDNSDownloader.h"
#include "ZelkAppCore/database/ApplicationSupport.h"
#include "ZelkAppCore/database/DatabaseKeyProvider.h"
#include "ZelkAppCore/database/tests/RecordingLogger.h"
#include "ZelkKeychain/tests/ZelkKeychainTestSupport.h"
#include "ZelkVPN/account/AccountServices.h"
#include "ZelkVPN/account/UserLocator.h"
#include "ZelkVPN/analytics/AnalyticsTrackersContainer.h"
#include "ZelkVPN/analytics/DeviceKeyProvider.h"
#include "ZelkVPN/analytics/TalpaEventApple.h"
#include "ZelkVPN/app/AppContainer.h"
#include "ZelkVPN/app/AppDelegate.h"
#include "ZelkVPN/base/DefaultsKeys.h"
#include "ZelkVPN/connection/ServersUpdateService.h"
#include "ZelkVPN/notifications/PushServices.h"
#include "ZelkVPN/tests/AnalyticsTestSupport.h"
#include "ZelkVPN/tests/LaunchSettling.h"
#include "ZelkVPN/tests/ShellTestSupport.h"
#include "platform/bundle/Bundle.h"
#include "platform/workspace/LogindWorkspace.h"
#include "tests/fixtures/CoreConnectFixture.h"
#include "tests/fixtures/CoreTestParts.h"
#include "tests/fixtures/dbus/PrivateBuses.h"
#include "tests/service/AccountRoutes.h"
#include "tests/service/FakeService.h"
#include "tests/support/PrivateMounts.h"

namespace zelk::app::testing {
namespace {

namespace routes = tests::account;
using core::testing::RecordingLogger;

// Initialized at namespace scope so that the environment is registered before the tests run.
// GoogleTest takes ownership of it, so nothing here deletes it.
const auto* const qtEnvironment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

/// Start-up against the fake service, with a real SQLCipher store, a file keychain and
/// defaults of the test's own; services made fresh for each test.
class AppContainerTest : public ShellFixture {
protected:
    // The order matters: the support folder is redirected and the routes are in place before the
    // services are made, so that they cannot reach a real folder or an unprepared service.
    void SetUp() override {
        ShellFixture::SetUp();
        zelk::testing::CoreConnectFixture::pinFakeService(resources());
        core::setApplicationSupportDirectoryOverride(directory.path() / "data");
        serve({});
        // Forgets the requests of earlier tests; `tokenRequests()` counts over this log and would
        // otherwise include them.
        service().clearLog();
        // Kept in the fixture and not only inside the services, so that a second set of services
        // made over it finds the same items, as the next launch would.
        backend =
            platform::testing::makeTestBackend(platform::KeychainBackendKind::file, directory.path() / "keychain");
        services = makeServices();
    }
    void TearDown() override {
        // Work still queued on the main loop runs while the redirected support folder is in force;
        // after the next line it would see the default one.
        platform::RunLoop::drain();
        core::setApplicationSupportDirectoryOverride(std::nullopt);
        ShellFixture::TearDown();
    }
    static tests::FakeService& service() { return tests::FakeService::shared(); }
    /// The routes, with the Sentrel list every start downloads and the user's location it asks.
    static void serve(std::vector<tests::Route> routes) {
        // These three answers are added to whatever a test passes, so a test lists only the routes
        // that matter to it, and `serve({})` still covers an ordinary start.
        routes.push_back(routes::get("/configs/dns/sentrel.json", {{"servers", {"192.0.2.53"}}}));
        routes.push_back(routes::get("/v1/helpers/ips/insights", routes::insights(48.2, 16.37, "AT")));
        routes.push_back({.method = "POST", .path = "/v1/talpa/events", .json = nlohmann::json::object()});
        service().setRoutes(std::move(routes));
    }
    /// The answers of the stored user's update.
    static void serveSignedInUser() {
        // The id 42, the name and the VPN credentials are the ones `storeSignedInUser()` stores,
        // so the update confirms the stored user instead of describing another.
        serve({routes::get("/v1/users/current", routes::currentUser(42, "ann")),
               routes::get("/v1/users/services/credentials",
                           routes::serviceCredentials("vpn-ann", "vpn-secret", "private-key"))});
    }
    /// Waits for the requests a start leaves running, so that none is cut off when the test ends.
    void settle() {
        // A fatal assertion in a helper ends only the helper: after a timeout the test is marked
        // as failed but goes on with its next statement. The same holds for the other helpers here
        // that assert.
        ASSERT_TRUE(platform::RunLoop::runUntil([&] { return testing::launchRequestsAnswered(*services); },
                                                std::chrono::seconds(30)));
    }
    // Made at the first call and the same for every test of the process, unlike `directory`, which
    // belongs to one test.
    static const std::filesystem::path& resources() {
        static const testsupport::TemporaryDirectory folder{"zelkvpn-appcontainer-resources"};
        return folder.path();
    }

    /// Like the application's own, the services are never released (they hold one another).
    SharedServices* makeServices() { return makeServices({.keychainBackend = backend, .logger = log}); }
    static SharedServices* makeServices(SharedServices::Options options) {
        // The vector is allocated and never deleted, so no destructor of the services runs at
        // exit. Each set sits behind its own pointer, so growing the vector does not move it and
        // the raw pointers handed out stay valid.
        static auto* const kept = new std::vector<std::unique_ptr<SharedServices>>;
        kept->push_back(std::make_unique<SharedServices>(std::move(options)));
        return kept->back().get();
    }
    // Returns while the first user update may still be running, which is why tests go on with
    // `runUntilLogged()` or `settle()`. The caller must hold the result for as long as the start
    // is to be observed.
    std::unique_ptr<AppContainer> start() {
        auto container = std::make_unique<AppContainer>(AppContainer::Options{
            .services = services,
            // A bus that is never connected: no session events.
            .workspace = platform::LogindWorkspace::make(QDBusConnection(QStringLiteral("zelkvpn-no-bus")))});
        // As the delegate does once the main window has drawn its first frame.
        container->startEvents();
        return container;
    }
    // Writes through the current `services`, so it has to run before a test replaces them. The
    // store is opened first because the user and the tokens are written into it; the helper is
    // given the keychain as well.
    void storeSignedInUser() {
        auto& db = *services->dbHelper();
        ASSERT_TRUE(db.initiliazeRealm());
        zelk::testing::storeSignedInUser(db, *services->keychain(), 42, "ann", "vpn-ann", "vpn-secret");
        db.setUserAuthData(core::UserAuthData{.token = "access", .renewToken = "renew"});
    }
    // Adds the item directly to the backend, below the keychain class, to reproduce an entry in
    // the older form that the class is expected to find.
    void addLegacyItem(const std::string& account, const std::string& password) {
        ASSERT_EQ(backend->add(keychain::testing::legacyItem(account, keychain::testing::bytes(password)), nullptr),
                  platform::errSecSuccess);
    }
    std::vector<std::string> messages() const {
        std::vector<std::string> result;
        for (const auto& line : log->lines()) result.push_back(line.message);
        return result;
    }
    // Looks at the whole log of the test, so a message that was already logged satisfies it at
    // once. It cannot be used to wait for a second occurrence.
    void runUntilLogged(const std::string& message) {
        ASSERT_TRUE(platform::RunLoop::runUntil([&] { return log->mentions(message); }, std::chrono::seconds(30)))
            << message;
    }
    std::size_t tokenRequests() const {
        std::size_t count = 0;
        // The comparison adds 1 for a matching path and 0 otherwise.
        for (const auto& request : service().requests()) count += request.path == "/v1/users/tokens";
        return count;
    }

    // GoogleTest makes a new fixture object per test, so the log starts empty. Services made later
    // in the same test write to the same one, which lets counts span two starts.
    std::shared_ptr<RecordingLogger> log = std::make_shared<RecordingLogger>();
    platform::KeychainBackend::Ptr backend;
    // Not owned: the list in `makeServices()` keeps the object, so pointing this at new services
    // leaves the former ones alive.
    SharedServices* services = nullptr;
};

// Pins the complete order of the start-up steps and then what a start without any user leaves
// behind: no token request, no push listener, and the migration marked as done.
TEST_F(AppContainerTest, StepsAreLoggedInOrderAndAFreshInstallationTriesNoSignIn) {
    // The flag must be unset beforehand, or finding it true after the start would prove nothing.
    ASSERT_FALSE(defaults->value<bool>(DefaultsKeys::isMigrationToNewCredentialsAccomplished().keyPath));
    auto container = start();
    EXPECT_FALSE(container->storeError());

    std::vector<std::string> steps;
    for (const auto& message : messages()) {
        // The prefix has 18 characters including its final space, so "AppContainer init Start"
        // becomes "Start". `rfind` with position 0 matches only at the beginning of the message.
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
        "TalpaEvents",
    };
    // The lists are compared whole, so a step that is added, dropped or moved fails; a deliberate
    // change of the order has to be made in `expected` too.
    EXPECT_EQ(steps, expected);
    EXPECT_FALSE(log->mentions("Failed to boot TalpaEvents"));
    EXPECT_TRUE(std::filesystem::exists(directory.path() / "data" / platform::Bundle::main()->bundleIdentifier() /
                                        "talpa_events.sqlite"));

    // The flag is set even though there were no old credentials to migrate.
    EXPECT_EQ(defaults->value<bool>(DefaultsKeys::isMigrationToNewCredentialsAccomplished().keyPath), true);
    // The absence checks below mean something only after the first update has finished, since that
    // is when a signed-in user's listener would start.
    runUntilLogged("UserUpdater initial update finished.");
    EXPECT_FALSE(log->mentions("MQTT listener starting."));
    EXPECT_TRUE(services->mqttHandler()->listeningTypes().empty());
    EXPECT_EQ(tokenRequests(), 0U);
    // The suggested presets are stored once the shipped list has been saved (here: none shipped).
    EXPECT_TRUE(services->dbHelper()->presets(false).empty());
    services->serversUpdateService()->startAddPreloadedServers();
    // The presets appear some time after the call, so the loop has to run until all three are
    // there; checking right away could see none or only some.
    EXPECT_TRUE(platform::RunLoop::runUntil([&] { return services->dbHelper()->presets(false).size() == 3U; },
                                            std::chrono::seconds(30)));
    EXPECT_TRUE(defaults->bool_(DefaultsKeys::isDefaultPresetsUsed().keyPath));
    settle();
}

// Uses the workspace that the container takes when none is passed, against a fake logind on a
// private bus. The buses are declared before the container and so outlive it.
TEST_F(AppContainerTest, TheSharedLogindWorkspaceFollowsLogindOnceStarted) {
    testsupport::PrivateBuses buses;
    ASSERT_TRUE(buses.startFakes());
    // The shared services' workspace is on the system bus the environment names.
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", buses.systemAddress().c_str(), 1);
    // Asks the fake how often an inhibitor was requested. `value(0)` on a reply without arguments
    // gives an empty QVariant, which reads as 0.
    const auto inhibitCalls = [&] {
        return buses.control(QStringLiteral("InhibitCalls")).arguments().value(0).toInt();
    };
    // Built directly and not by `start()`, because `start()` passes a workspace that is never
    // connected. The bus address has to be in the environment by now.
    auto container = std::make_unique<AppContainer>(AppContainer::Options{.services = services});
    // Made, it asks logind for nothing (the delegate starts it after the first frame).
    EXPECT_FALSE(testsupport::runEventsUntil([&] { return inhibitCalls() > 0; }, std::chrono::milliseconds(300)));
    container->startWorkspace();
    // The second call is the point of the test: the count must stay at 1 after it.
    container->startWorkspace();
    ASSERT_TRUE(testsupport::runEventsUntil([&] { return inhibitCalls() > 0; }));
    // Started once: one sleep inhibitor, held.
    EXPECT_FALSE(testsupport::runEventsUntil([&] { return inhibitCalls() > 1; }, std::chrono::milliseconds(300)));
    // The number of calls alone would not show that the inhibitor is still in force, so the fake
    // is also asked how many are held at this moment.
    EXPECT_EQ(buses.control(QStringLiteral("HeldInhibitors")).arguments().value(0).toInt(), 1);
    // `start()` would have done this; here the container was made by hand, so the events are
    // started before waiting for the launch requests.
    container->startEvents();
    settle();
}

// The counterpart of the fresh installation: with a stored user and a successful update, the
// listener starts and takes the `afterLogin` type, where the other test finds no types at all.
TEST_F(AppContainerTest, ASignedInUserStartsThePushListenerAfterTheFirstUpdate) {
    storeSignedInUser();
    serveSignedInUser();
    auto container = start();
    runUntilLogged("MQTT listener starting.");
    EXPECT_TRUE(log->mentions("UserUpdater initial update finished."));
    EXPECT_EQ(services->mqttHandler()->listeningTypes().count(MQTTHandler::ListeningType::afterLogin), 1U);
    settle();
}

// Covers a sign-in with old credentials that the service refuses: one token request, then the user
// is removed, and a later launch does not ask again.
TEST_F(AppContainerTest, LegacyCredentialsThatFailRemoveTheUserOnceAndAreNotRetried) {
    storeSignedInUser();
    addLegacyItem("ann", "wrong password");
    // Replaces the routes set in SetUp. Only the token request gets a special answer, a 401 with
    // an error code, so the sign-in with the old password fails.
    serve({routes::answer("POST", "/v1/users/tokens", {{"errors", {{"code", 1}}}}, 401)});
    auto container = start();
    // Waits for both conditions, as the user's removal and the connection state reaching
    // disconnected need not happen in the same turn of the loop.
    ASSERT_TRUE(platform::RunLoop::runUntil(
        [&] {
            return !services->userSession()->isUserLoggedIn() &&
                   services->appStateManager()->appState().stateCase() ==
                       core::AppStateManagerConstants::AppState::Case::disconnected;
        },
        std::chrono::seconds(30)));
    EXPECT_EQ(tokenRequests(), 1U);
    // A refused attempt counts as accomplished as well; otherwise each launch would send the same
    // wrong password again.
    EXPECT_EQ(defaults->value<bool>(DefaultsKeys::isMigrationToNewCredentialsAccomplished().keyPath), true);

    // The next launch reads the stored flag, with a legacy item there again: nothing is tried.
    addLegacyItem("ann", "wrong password");
    reopenDefaults();
    // Calls just this step and not a whole start, so an additional token request could come only
    // from here.
    container->restoreOldCredentials();
    // The old item still being there with its password is taken as the sign that the step stopped
    // at the flag, before it got to the item.
    EXPECT_EQ(services->keychain()->getOldCredentials().password, "wrong password") << "the item was not read";
    EXPECT_EQ(tokenRequests(), 1U);
    settle();
}

TEST_F(AppContainerTest, ASessionLogoutFromAnotherThreadSignsOutOnTheMainQueue) {
    storeSignedInUser();
    serveSignedInUser();
    auto container = start();
    runUntilLogged("MQTT listener starting.");
    // The thread is joined at once, so the handler has returned before the next check. The main
    // loop has not run in between, so anything the handler posted there is still waiting and the
    // check does not depend on timing.
    std::thread([&] {
        services->userSession()->logoutHandler(core::UserSession::LogoutReason::failedVPNCredentialParsing);
    }).join();
    EXPECT_TRUE(services->userSession()->isUserLoggedIn()) << "nothing is signed out off the main queue";
    // Only now does the main loop run, and the posted sign-out takes place.
    ASSERT_TRUE(platform::RunLoop::runUntil([&] { return !services->userSession()->isUserLoggedIn(); },
                                            std::chrono::seconds(30)));
    settle();
}

// A store that fails to open must not end the start: the error is kept in `storeError()`, nobody
// is signed in, and the first update still finishes.
TEST_F(AppContainerTest, AStoreThatCannotBeOpenedEndsInAnOrderlyWay) {
    // A file where the store's folder belongs: nothing can be created there.
    std::filesystem::create_directories(core::applicationSupportDirectory());
    // A regular file under the identifier's name keeps a folder of that name from being created,
    // which makes opening fail on any run without relying on permissions.
    testsupport::writeFile(core::applicationSupportDirectory() / applicationBundleIdentifier, "not a folder");
    auto container = start();
    ASSERT_TRUE(container->storeError());
    EXPECT_TRUE(log->mentions("running signed out"));
    EXPECT_FALSE(services->userSession()->isUserLoggedIn());
    runUntilLogged("UserUpdater initial update finished.");
    settle();
}

/// Whether the store file opens with the key text.
bool storeOpensWith(const std::filesystem::path& file, const std::string& key) {
    // Reading the schema version needs the right key, so success shows that the key fits. Every
    // store error counts as false, a missing file included, so a false result should be paired
    // with a true one for the same file, as the test below does.
    try {
        platform::ObjectStore::schemaVersionAtPath(file, std::vector<std::uint8_t>(key.begin(), key.end()));
        return true;
    } catch (const platform::ObjectStoreError&) {
        return false;
    }
}

// Follows one store through a change of key: written with the device's key, re-encrypted at the
// first start with the one from the keychain, and left alone at the second.
TEST_F(AppContainerTest, AStoreOfTheDeviceKeyTakesTheKeychainsKeyAtTheFirstStartAndKeepsTheSignIn) {
    // As an earlier version left it: encrypted with the key derived from the device.
    const std::string deviceKey = DeviceKeyProvider().databaseKey();
    {
        // Lives in its own block so that it is gone before the start opens the same file.
        core::DBHelper earlier({}, deviceKey, log);
        ASSERT_TRUE(earlier.initiliazeRealm());
        zelk::testing::storeSignedInUser(earlier, *services->keychain(), 42, "ann", "vpn-ann", "vpn-secret");
        earlier.setUserAuthData(core::UserAuthData{.token = "access", .renewToken = "renew"});
    }
    serveSignedInUser();
    auto container = start();
    EXPECT_FALSE(container->storeError());
    EXPECT_TRUE(services->userSession()->isUserLoggedIn());
    runUntilLogged("MQTT listener starting.");

    // The key is looked up in the keychain under the provider's own names, so the test also shows
    // where it is stored. The optional is tested before it is read.
    const auto key = services->keychain()->getPassword(
        keychain::KeychainType::password, core::DatabaseKeyProvider::userName, core::DatabaseKeyProvider::service);
    ASSERT_TRUE(key && core::DatabaseKeyProvider::isWellFormed(*key));
    const auto file = services->dbHelper()->realmHelper()->realmConfig.path;
    // Both directions are needed: the new key opens the file, and the former one no longer does.
    EXPECT_TRUE(storeOpensWith(file, *key));
    EXPECT_FALSE(storeOpensWith(file, deviceKey));
    // Neither key may appear in the log, not even as part of a longer message.
    EXPECT_FALSE(log->mentions(*key));
    EXPECT_FALSE(log->mentions(deviceKey));
    settle();

    // The next start opens it with the same key and changes nothing.
    SharedServices* next = makeServices();
    ASSERT_TRUE(next->dbHelper()->initiliazeRealm());
    EXPECT_EQ(next->dbHelper()->userAuthData()->renewToken, "renew");
    int reencryptions = 0;
    // Counts over both starts, since they share one log. A second re-encryption at the later start
    // would make it 2.
    for (const auto& message : messages())
        reencryptions += message == "The store was re-encrypted with the current key";
    EXPECT_EQ(reencryptions, 1);
}

// An unreachable keychain must not be mistaken for a missing key: creating a new key or a new
// store here would lose the sign-in. The file is compared byte by byte before and after.
TEST_F(AppContainerTest, AStartWithoutTheKeychainLeavesTheStoreAsItIsForALaterStart) {
    storeSignedInUser();  // the keychain's key is made, and the store encrypted with it
    const auto file = services->dbHelper()->realmHelper()->realmConfig.path;
    // Lets queued work finish first, so that the copy taken next is the final content and a late
    // write is not blamed on the start.
    platform::RunLoop::drain();
    const auto before = testsupport::readFile(file);
    ASSERT_FALSE(before.empty());

    // The wrapper answers with `errSecNotAvailable`, while the items stay untouched in `backend`.
    // The later `makeServices()` uses that backend directly, which is how the keychain comes back.
    services = makeServices({.keychainBackend = std::make_shared<platform::testing::FailingBackend>(
                                 backend, platform::errSecNotAvailable, platform::errSecNotAvailable),
                             .logger = log});
    auto container = start();
    ASSERT_TRUE(container->storeError());
    EXPECT_TRUE(log->mentions("running signed out"));
    EXPECT_FALSE(log->mentions("Will delete"));
    // Compares the entire content, so even a rewrite that kept the data would be noticed.
    EXPECT_EQ(testsupport::readFile(file), before);
    runUntilLogged("UserUpdater initial update finished.");
    settle();

    // With the keychain back, the store opens with the sign-in it had.
    SharedServices* next = makeServices();
    ASSERT_TRUE(next->dbHelper()->initiliazeRealm());
    EXPECT_EQ(next->dbHelper()->userAuthData()->token, "access");
}

// Eight threads ask for the same services in the same order, which makes them meet in the creation
// of each one and of those it depends on.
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
            services->userLocator();
            services->accountAlertsUpdater();
            services->mqttHandler();
            services->talpaEventsService();
            services->userSessionHelper();
            services->serversUpdateService();
            services->reachabilityNotifier();
        });
    }
    // All threads must be done before counting, or a creation still under way could be missed.
    for (auto& thread : threads) thread.join();
    // The list is longer than the calls above because it also names services that are made only as
    // parts of others, such as "api" and "vpnManager".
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
                             "userLocator",
                             "accountAlertsUpdater",
                             "mqttHandler",
                             "talpaEventsService",
                             "connectHelper",
                             "userSessionHelper",
                             "serversUpdateService"}) {
        // Exactly 1 also rules out 0, so a service that was never made, or whose name here is
        // misspelt, fails too.
        EXPECT_EQ(services->creationCount(name), 1) << name;
    }
    // Every tracker's hits carry the one client identifier, which the next launch keeps.
    const auto& cid = services->eventCID();
    EXPECT_EQ(defaults->string(DefaultsKeys::eventCID().keyPath), cid);
    // The identifier must be equal to its own upper-case form, so lower-case letters in it would
    // fail.
    EXPECT_EQ(cid, QString::fromStdString(cid).toUpper().toStdString());
    const auto& trackers = services->analyticsTrackers();
    for (const auto* handlers :
         {&trackers.connectionEventTracker->eventHandlers, &trackers.ratingsEventTracker->eventHandlers,
          &trackers.presetEventsTracker->eventHandlers, &trackers.referralsEventsTracker->eventHandlers,
          &trackers.eventHandlers}) {
        // Checked fatally before `front()`, which must not be called on an empty list.
        ASSERT_EQ(handlers->size(), 1U);
        EXPECT_EQ(std::dynamic_pointer_cast<QuorvexHelper>(handlers->front())->cid, cid);
    }
    // Made over the same defaults, these services find the stored identifier and do not make a new
    // one.
    SharedServices next(SharedServices::Options{.keychainBackend = backend, .logger = log});
    EXPECT_EQ(next.eventCID(), cid);
}

// The Sentrel servers come first and the user's own after them; with both settings off, the list
// is empty.
TEST_F(AppContainerTest, DNSHandlerTable) {
    const std::vector<std::string> sentrel = {"10.0.0.53", "10.0.0.54"};
    // Created once and used for all rows, so it has to read the settings at each call and not when
    // it is made. The servers arrive through a callback.
    auto handler = SharedServices::makeDNSHandler([&] { return sentrel; }, log);
    struct Case {
        std::int64_t customOn;
        std::vector<std::string> stored;
        bool sentrelOn;
        std::vector<std::string> expected;
    };
    // In the last row three of the five entries are not addresses: the one with trailing text, the
    // empty one and the one with 999 in it. They are left out, and the other two, an IPv6 and an
    // IPv4 address, keep their order.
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
        // Written before each call, because the handler takes the switch and the list from the
        // defaults.
        defaults->set(c.customOn, DefaultsKeys::enableCustomDNS().keyPath);
        defaults->set(platform::DefaultsList(c.stored.begin(), c.stored.end()), DefaultsKeys::customDNS().keyPath);
        EXPECT_EQ(handler(c.sentrelOn), c.expected) << c.customOn << " " << c.sentrelOn;
    }
    // The defaults still hold the last row. Two calls with three bad entries each would log 6
    // errors if none were remembered; 3 shows that each is reported once.
    handler(false);  // the same bad entries again: each was logged once
    EXPECT_EQ(log->count("error", "Custom DNS entry is not an IP address"), 3);
}

}  // namespace
}  // namespace zelk::app::testing

namespace zelk::app::testing {
namespace {

using AppState = core::AppStateManagerConstants::AppState;
using AppIcon = DefaultsKeys::AppIconButton;
using Decision = AppDelegate::QuitDecision;

// Tries the pure decision without a delegate: the connection state comes first, then the stored
// suppression and the place of the icon.
TEST(AppDelegateQuitTest, DecisionFollowsStateSuppressionAndAppIcon) {
    // With no connection to end, even menu bar mode and suppression give `terminateNow`. With one,
    // suppression 0 and a Dock icon ask the user, while 1 or 7 do not, so any non-zero value in
    // the table counts as suppressed. Menu bar only never asks, even at 0.
    const struct {
        AppState state;
        std::int64_t suppression;
        AppIcon appIcon;
        Decision decision;
    } cases[] = {
        {AppState::Case::disconnected, 0, AppIcon::dock, Decision::terminateNow},
        {AppState::Case::disconnecting, 0, AppIcon::dock, Decision::terminateNow},
        {AppState::Case::requireSession, 0, AppIcon::both, Decision::terminateNow},
        {AppState::error(core::AppCoreError::timeout()), 0, AppIcon::dock, Decision::terminateNow},
        {AppState::Case::disconnected, 1, AppIcon::menuBar, Decision::terminateNow},
        {AppState::Case::connected, 0, AppIcon::dock, Decision::askUser},
        {AppState::Case::connecting, 0, AppIcon::both, Decision::askUser},
        {AppState::Case::snoozed, 0, AppIcon::dock, Decision::askUser},
        {AppState::Case::connected, 1, AppIcon::dock, Decision::disconnectThenTerminate},
        {AppState::Case::snoozed, 7, AppIcon::both, Decision::disconnectThenTerminate},
        {AppState::Case::connected, 0, AppIcon::menuBar, Decision::disconnectThenTerminate},
        {AppState::Case::connecting, 0, AppIcon::menuBar, Decision::disconnectThenTerminate},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AppDelegate::quitDecision(c.state, c.suppression, c.appIcon), c.decision)
            << c.state.description() << " suppression " << c.suppression << " appIcon " << static_cast<int>(c.appIcon);
    }
}

/// Disconnects at once, answering from another thread as the connection handler does.
class AnsweringControl final : public ConnectionControlling {
public:
    void quickConnect() override {}
    // The completion moves into a detached thread and is called there, so a delegate that must
    // quit on the main loop has to get back to it by itself. An empty completion is accepted.
    void disconnect(bool force, Prompt, Completion completion) override {
        // Recorded before the thread starts, so `calls` is written on the caller's thread and
        // needs no lock.
        calls.push_back(force ? "disconnect force" : "disconnect");
        std::thread([completion = std::move(completion)] {
            if (completion) completion();
        }).detach();
    }
    void resumeVPN(xpc::AppTunnelMessage::ResumeType) override {}
    void connectToResolvedTargetOnMainQueue(std::weak_ptr<const void>) override {}
    void disconnectAfterRuleEvaluation() override {}
    std::vector<std::string> calls;
};

// Adds a delegate whose effects outside the test are replaced: quitting and the alert only count,
// and disconnecting goes to `AnsweringControl`.
class AppDelegateTest : public AppContainerTest {
protected:
    // `answer` is what the user replies to the quit alert. Without one, a default answer is
    // returned and the alert is still counted, so an alert nobody expected shows up in `alerts`.
    // The callbacks refer to the fixture, so the delegate must not outlive the test.
    std::unique_ptr<AppDelegate> makeDelegate(std::optional<AppDelegate::QuitAlertAnswer> answer = std::nullopt) {
        AppDelegate::Options options;
        options.services = services;
        options.connectionControl = control;
        options.quit = [this] { ++quits; };
        options.quitAlert = [this, answer] {
            ++alerts;
            return answer.value_or(AppDelegate::QuitAlertAnswer{});
        };
        options.checkAppLocation = [] {};
        // Never calls back, so the launch goes on without an answer from this service.
        options.eventsMFAService = [](std::function<void(bool)>) {};
        options.container.workspace =
            platform::LogindWorkspace::make(QDBusConnection(QStringLiteral("zelkvpn-no-bus")));
        return std::make_unique<AppDelegate>(std::move(options));
    }
    // Ends as soon as no termination is pending, which is immediately when the quit was refused or
    // needed no disconnect.
    void runUntilSettled(const AppDelegate& delegate) {
        ASSERT_TRUE(
            platform::RunLoop::runUntil([&] { return !delegate.isTerminatePending(); }, std::chrono::seconds(10)));
    }

    std::shared_ptr<AnsweringControl> control = std::make_shared<AnsweringControl>();
    int quits = 0;
    int alerts = 0;
};

// Takes each kind of quit through the whole delegate and checks the alert, the disconnect, the
// quit and what is stored afterwards.
TEST_F(AppDelegateTest, QuitDisconnectsAsksOrEndsAtOnce) {
    const struct {
        const char* name;
        AppState state;
        bool signedIn;
        std::int64_t suppression;
        AppIcon appIcon;
        // The first flag is the decision to quit and the second the wish not to be asked again.
        // "answered no" sets the second one as well, yet 0 stays stored, so the wish is kept only
        // along with a yes; "yes, ask no more" stores 1.
        std::optional<AppDelegate::QuitAlertAnswer> answer;
        int alerts;
        std::vector<std::string> calls;
        int quits;
        std::int64_t storedSuppression;
    } cases[] = {
        // A tunnel left by a signed-out user is brought down too. (First: the others sign in.)
        {"no user", AppState::Case::connected, false, 1, AppIcon::dock, {}, 0, {"disconnect force"}, 1, 1},
        {"disconnected", AppState::Case::disconnected, true, 0, AppIcon::dock, {}, 0, {}, 1, 0},
        {"answered no", AppState::Case::connected, true, 0, AppIcon::dock, {{false, true}}, 1, {}, 0, 0},
        {"answered yes",
         AppState::Case::connecting,
         true,
         0,
         AppIcon::both,
         {{true, false}},
         1,
         {"disconnect force"},
         1,
         0},
        {"yes, ask no more",
         AppState::Case::snoozed,
         true,
         0,
         AppIcon::dock,
         {{true, true}},
         1,
         {"disconnect force"},
         1,
         1},
        {"suppressed", AppState::Case::connected, true, 1, AppIcon::dock, {}, 0, {"disconnect force"}, 1, 1},
        {"menu bar only", AppState::Case::connected, true, 0, AppIcon::menuBar, {}, 0, {"disconnect force"}, 1, 0},
    };
    // Opened here because the first row runs without a user and so does not pass through
    // `storeSignedInUser()`.
    ASSERT_TRUE(services->dbHelper()->initiliazeRealm());
    bool stored = false;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The user is stored once and remains for the rows that follow, so rows without a user
        // must come before all others.
        if (c.signedIn && !stored) {
            storeSignedInUser();
            stored = true;
        }
        // Settings, connection state and counters are set anew for each row, since the services
        // and the control are the same throughout.
        defaults->set(c.suppression, DefaultsKeys::quitAlertSuppressionState().keyPath);
        defaults->set(static_cast<std::int64_t>(c.appIcon), DefaultsKeys::appIcon().keyPath);
        services->appStateManager()->setState(c.state, std::nullopt);
        control->calls.clear();
        quits = alerts = 0;

        const auto delegate = makeDelegate(c.answer);
        delegate->terminate();
        runUntilSettled(*delegate);
        // Runs whatever the end of the termination left queued, so that the quit is counted before
        // the checks.
        platform::RunLoop::drain();
        EXPECT_EQ(alerts, c.alerts);
        EXPECT_EQ(control->calls, c.calls);
        EXPECT_EQ(quits, c.quits);
        EXPECT_EQ(defaults->integer(DefaultsKeys::quitAlertSuppressionState().keyPath), c.storedSuppression);
        // A refused quit leaves the application able to ask again.
        EXPECT_EQ(delegate->willTerminate(), c.quits == 1);
    }
}

}  // namespace
}  // namespace zelk::app::testing

namespace zelk::app::testing {
namespace {

// Adds what a full launch touches beyond the delegate: a recorder for analytics hits and a
// configuration home inside the test's folder.
class AppLaunchTest : public AppDelegateTest {
protected:
    void SetUp() override {
        // The base goes first, because the folder, the keychain backend and the log used below are
        // prepared there.
        AppDelegateTest::SetUp();
        // The login item check reads and writes the autostart folder of this home.
        if (const char* home = std::getenv("XDG_CONFIG_HOME")) savedConfigHome = home;
        ::setenv("XDG_CONFIG_HOME", (directory.path() / "config").c_str(), 1);
        // Replaces the services from the base, whose analytics have no recorder. This has to
        // happen before a delegate is made from them.
        services = makeServices(
            SharedServices::Options{.keychainBackend = backend, .logger = log, .analyticsHandlers = [this] {
                                        return std::vector<AnalyticsTrackable::Ptr>{hits};
                                    }});
    }
    void TearDown() override {
        // An unset variable and an empty one are different states, so the optional remembers which
        // it was and the variable is removed again if it did not exist.
        if (savedConfigHome) {
            ::setenv("XDG_CONFIG_HOME", savedConfigHome->c_str(), 1);
        } else {
            ::unsetenv("XDG_CONFIG_HOME");
        }
        AppDelegateTest::TearDown();
    }
    std::shared_ptr<RecordingHits> hits = std::make_shared<RecordingHits>();
    std::optional<std::string> savedConfigHome;
};

// Launches twice over the same services and defaults: the first time as a new installation, the
// second as a later start.
TEST_F(AppLaunchTest, TheFirstLaunchSendsFirstOpenBeforeAppStartAndLinksWaitForTheMainWindow) {
    std::vector<std::string> journal;
    AppDelegate::Options options;
    options.services = services;
    options.checkAppLocation = [] {};
    // No second status request the test could not wait for.
    options.eventsMFAService = [](std::function<void(bool)>) {};
    options.container.workspace = platform::LogindWorkspace::make(QDBusConnection(QStringLiteral("zelkvpn-no-bus")));
    // What is on screen when the link is handled.
    AppDelegate* launched = nullptr;
    // Runs when the link is carried out and notes whether the main window is visible then. The
    // pointer is filled only after the delegate exists; a call before that counts as too early.
    options.deepLinkActions.openPreferences = [&](const PreferencesToolbarItem&) {
        journal.push_back(launched && launched->appCoordinator().window().isVisible() ? "link after the main window"
                                                                                      : "link before the main window");
    };
    // The options are copied and not moved, because the second delegate below is built from them
    // too.
    AppDelegate delegate(options);
    launched = &delegate;
    // The link arrives before the launch has finished, so it has to be held back and carried out
    // later; the journal shows that this happens exactly once.
    delegate.applicationOpenURLs({"zelkvpn-sl://dnsSettings"});
    delegate.applicationDidFinishLaunching();
    // The main pane's view, then the first-run screens' own: the introduction's view, the consent question.
    EXPECT_EQ(hits->hits, (std::vector<std::string>{"appUsage/firstOpen", "appUsage/appStart", "screen Main Map View",
                                                    "screen Presets Introductory Screen", "user/dataConsent"}));
    EXPECT_EQ(journal, (std::vector<std::string>{"link after the main window"}));
    EXPECT_TRUE(defaults->bool_(DefaultsKeys::appPreviouslyOpened().keyPath));
    // The events library starts once the main window has drawn its first frame.
    EXPECT_FALSE(delegate.eventsStarted());
    QElapsedTimer waited;
    waited.start();
    // Qt's own events are processed here because the first frame comes from painting the window.
    // The 10 second limit turns a start that never happens into a failure and not an endless loop.
    while (!delegate.eventsStarted() && waited.elapsed() < 10000) {
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    ASSERT_TRUE(delegate.eventsStarted());
    settle();
    // The events library sent them too, in the same order.
    std::vector<std::string> events;
    // The events may be spread over several requests or share one, so the batches are joined in
    // order before comparing.
    for (const auto& request : service().requests("/v1/talpa/events")) {
        const auto body = request.jsonBody();
        for (const auto& event : body.at("events")) events.push_back(event.at("itemName"));
    }
    EXPECT_EQ(events, (std::vector<std::string>{"firstOpen", "appStart"}));

    // The next launch: no first open; the consent screen returns until it is answered.
    hits->hits.clear();
    // The stored flag from the first launch suppresses `firstOpen`, and the presets introduction
    // is not shown again, so three hits remain of the five.
    AppDelegate next(options);
    launched = &next;
    next.applicationDidFinishLaunching();
    EXPECT_EQ(hits->hits, (std::vector<std::string>{"appUsage/appStart", "screen Main Map View", "user/dataConsent"}));
    // Becoming active is a separate notification after the launch; it adds `sessionStart` as the
    // latest hit.
    next.applicationDidBecomeActive();
    EXPECT_EQ(hits->hits.back(), "appUsage/sessionStart");
    settle();
}

/// The message boxes on screen.
std::vector<QMessageBox*> shownAlerts() {
    // Collects the visible boxes only, so one that was closed but still exists is not taken for an
    // alert on screen.
    std::vector<QMessageBox*> shown;
    for (auto* window : QApplication::topLevelWidgets()) {
        if (auto* box = qobject_cast<QMessageBox*>(window); box && box->isVisible()) shown.push_back(box);
    }
    return shown;
}

// Each case prepares a store, makes new services as the next start would, and checks both what the
// user is told and what is logged.
TEST_F(AppLaunchTest, AStoreThatWasNotUsableIsToldOnceOverTheMainWindow) {
    const struct {
        const char* name;
        std::function<void()> prepare;
        /// The start of the alert's text; none: no alert.
        const char* alert;
        /// The start of the error line of the case.
        const char* logged;
    } cases[] = {
        {"opens", [] {}, nullptr, nullptr},
        {"damaged",
         [&] {
             // A valid store with a user is made first, and queued work is finished, so that no
             // later write replaces the damaged content.
             storeSignedInUser();
             platform::RunLoop::drain();
             // What a broken disk leaves: no store header, no readable page.
             testsupport::writeFile(services->dbHelper()->realmHelper()->realmConfig.path, std::string(8192, 'x'));
         },
         "The local database was damaged and has been replaced by an empty one. You are signed out",
         "The local database could not be opened and was deleted: the user's data and sign-in are gone"},
        {"cannot be opened",
         [] {
             // A file where the store's folder belongs.
             testsupport::writeFile(core::applicationSupportDirectory() / applicationBundleIdentifier, "not a folder");
         },
         "The local database could not be opened. You are signed out.",
         "The local database could not be opened: running signed out"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A folder per case, named after it, keeps the store of one from reaching the next. It is
        // set before the services are made.
        core::setApplicationSupportDirectoryOverride(directory.path() / c.name);
        std::filesystem::create_directories(core::applicationSupportDirectory());
        services = makeServices();
        c.prepare();
        // New services, so that the store is opened again and not used through a connection that
        // `prepare` left open.
        services = makeServices();  // the next start
        // The log is shared by all cases, so the case without an alert compares with the count
        // from before it.
        const auto errorsBefore = log->count("error", "The local database ");

        const auto delegate = makeDelegate();
        delegate->applicationDidFinishLaunching();
        // The launch only queues the alert: nothing may be visible before the loop runs, so that
        // the launch itself is not held up by a modal box.
        EXPECT_TRUE(shownAlerts().empty()) << "shown once the event loop runs";
        // Work on the run loop can post Qt events and the other way round, so both are run in
        // turn, three times over.
        for (int turn = 0; turn < 3; ++turn) {
            platform::RunLoop::drain();
            QApplication::processEvents();
        }
        const auto shown = shownAlerts();
        if (!c.alert) {
            EXPECT_TRUE(shown.empty());
            EXPECT_EQ(log->count("error", "The local database "), errorsBefore);
        } else {
            // Fatal, because `front()` needs a box; it also makes sure the user is told once and
            // not repeatedly.
            ASSERT_EQ(shown.size(), 1U);
            // Position 0 with `rfind` compares only the beginning, so the text may go on after the
            // part given in the table.
            EXPECT_EQ(shown.front()->text().toStdString().rfind(c.alert, 0), 0U) << shown.front()->text().toStdString();
            EXPECT_EQ(shown.front()->windowModality(), Qt::ApplicationModal);
            EXPECT_EQ(shown.front()->parentWidget(), &delegate->appCoordinator().window());
            EXPECT_TRUE(delegate->appCoordinator().window().isVisible());
            // Each failing case has its own log text, so the count over the whole test must be 1.
            EXPECT_EQ(log->count("error", c.logged), 1);
            EXPECT_FALSE(services->userSession()->isUserLoggedIn());
            EXPECT_EQ(services->dbHelper()->userAuthData(), std::nullopt);
            // Closed before the next case, whose search for visible boxes would otherwise find
            // this one too.
            shown.front()->close();
        }
        settle();
    }
}

// A full disk is a passing condition, unlike damage, so the store must survive it unchanged and be
// usable again once there is room.
TEST_F(AppLaunchTest, OnAFullDiskTheStoreIsKeptAndTheUserIsToldTheDiskIsFull) {
    const auto mounts = testsupport::privateMountNamespace();
    if (mounts.skipReason) GTEST_SKIP() << *mounts.skipReason;
    // Outside the private mount namespace the test ends here without checking anything; the small
    // disk is mounted only by a run that is inside.
    if (!mounts.inside) return;
    testsupport::SmallFilesystem disk(16 << 20);
    // Only the application's data moves to the small disk. The keychain stays in the test's own
    // folder and keeps working when the disk is full.
    core::setApplicationSupportDirectoryOverride(disk.path());
    services = makeServices();
    storeSignedInUser();
    platform::RunLoop::drain();
    services = makeServices();  // the next start, on a disk that has filled up meanwhile
    const auto storeFile = services->dbHelper()->realmHelper()->realmConfig.path;
    // Read before the disk is filled, as the reference for the later comparison; it must not be
    // empty, or an emptied store would pass as unchanged.
    const std::string stored = testsupport::readFile(storeFile);
    ASSERT_FALSE(stored.empty());
    disk.fill();

    const auto delegate = makeDelegate();
    delegate->applicationDidFinishLaunching();
    for (int turn = 0; turn < 3; ++turn) {
        platform::RunLoop::drain();
        QApplication::processEvents();
    }
    const auto shown = shownAlerts();
    ASSERT_EQ(shown.size(), 1U);
    EXPECT_EQ(shown.front()->text().toStdString(),
              "Your disk is full. ZelkVPN can't save its data until you free some space.");
    EXPECT_EQ(shown.front()->parentWidget(), &delegate->appCoordinator().window());
    EXPECT_EQ(log->count("error", "The local database could not be opened: the disk is full; it is kept"), 1);
    // The general failure path deletes the store, so its message must be absent here; the line
    // above expects the one that says the store is kept.
    EXPECT_EQ(log->count("error", "The local database could not be opened and was deleted"), 0);
    // Compared as a condition and not with `EXPECT_EQ`, so a failure does not print the two
    // encrypted files.
    EXPECT_TRUE(testsupport::readFile(storeFile) == stored) << "the store is kept as it was";
    EXPECT_FALSE(defaults->bool_(DefaultsKeys::isDefaultPresetsUsed().keyPath)) << "no preset could be stored";
    shown.front()->close();

    // Once there is room, the session finds the user's data again.
    disk.makeRoom();
    // The same services are asked, with no new start in between, so the session has to recover
    // within the running application.
    EXPECT_TRUE(services->userSession()->isUserLoggedIn());
    EXPECT_EQ(services->dbHelper()->userAuthData()->renewToken, "renew");
    settle();
}

}  // namespace
}  // namespace zelk::app::testing
