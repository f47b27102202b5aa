/*
 * Builds the application's long-lived objects and runs its start-up in a fixed order. The
 * constructor opens the local store first, since later steps read it, then creates the observers,
 * starts network and state tracking, restores an old sign-in and begins the user updates.
 * `startEvents` and `startWorkspace` are left to the caller for later. Much of the work continues
 * in callbacks that reach the services through a raw pointer, so the services must outlive the
 * container and those callbacks.
 */
#include "ZelkVPN/app/AppContainer.h"

#include "ZelkAppCore/account/KeychainMigrator.h"
#include "ZelkAppCore/connection/IconLoadManager.h"
#include "ZelkAppCore/connection/SentrelDNSDownloader.h"
#include "ZelkVPN/account/AccountServices.h"
#include "ZelkVPN/analytics/Analytics.h"
#include "ZelkVPN/analytics/AnalyticsTrackersContainer.h"
#include "ZelkVPN/base/DefaultsKeys.h"
#include "ZelkVPN/base/SystemInformation.h"
#include "ZelkVPN/connection/AutoConnectOperations.h"
#include "ZelkVPN/connection/ConnectHelper.h"
#include "ZelkVPN/connection/ServersUpdateService.h"
#include "ZelkVPN/notifications/PushServices.h"
#include "ZelkVPN/presets/DefaultPresets.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/workspace/LogindWorkspace.h"

namespace zelk::app {

AppContainer::AppContainer() : AppContainer(Options{}) {}

// Given services are held by reference, not owned; without them the process-wide ones are used.
AppContainer::AppContainer(Options options)
    : services_(options.services ? *options.services : SharedServices::shared()) {
    auto& services = services_;
    if (options.services) {
        // The auto-connect evaluations reach the same services as the container.
        SharedServices* shared = options.services;
        // Passes getters instead of the services themselves, so each service is looked up when an
        // evaluation asks for it and not here.
        AutoConnectServices::set(
            {[shared] { return shared->dbHelper(); },
             [shared] { return ConnectionControlling::Ptr(shared->connectHelper()); },
             [shared] { return shared->connectHelper(); }, [shared] { return shared->appStateManager(); },
             [shared] { return shared->userSession(); }, [shared] { return shared->appLogger(); }});
    }
    const auto& logger = services.appLogger();
    networkStateLogger_ = std::make_shared<NetworkStateLogger>(makeReachabilityNotifier(), logger);
    logger->info(systemReport());

    logStep("Start");
    const auto& dbHelper = services.dbHelper();
    logStep("dbHelper init");
    bool storeRecreated = false;
    // The callback notes that the old store was deleted, while the return value says whether a
    // store is open now. `startUpStore_` receives the connection that `endStartUp` later lets go.
    const bool storeOpened = dbHelper->initiliazeRealm(
        [&] {
            storeRecreated = true;
            logger->error(
                "The local database could not be opened and was deleted: the user's data and sign-in are gone");
        },
        &startUpStore_);
    // The order of the branches decides the message: a full disk comes first, then any other
    // failure to open, and the replaced database is reported only if the new one did open.
    if (!storeOpened && dbHelper->realmHelper()->startUpFailure() == platform::ObjectStoreErrorCode::diskFull) {
        // Kept as it is: every later use of the store opens it again, once there is room.
        storeError_ = "Your disk is full. ZelkVPN can't save its data until you free some space.";
        logger->error("The local database could not be opened: the disk is full; it is kept");
    } else if (!storeOpened) {
        storeError_ = "The local database could not be opened. You are signed out.";
        logger->error("The local database could not be opened: running signed out");
    } else if (storeRecreated) {
        storeError_ =
            "The local database was damaged and has been replaced by an empty one. You are signed out, and your "
            "presets, favourites, recent connections and auto-connect settings are gone. Please sign in again.";
    }
    logStep("Initialize store");
    DefaultsKeys::registerDefaults();
    logStep("setUserDefaults");
    configureRemoteConfigClient();
    logStep("RemoteConfig client configure");
    remoteConfigHelper_ = RemoteConfigHelper::make(nullptr, logger);
    remoteConfigHelper_->fetchRemoteConfig();
    logStep("RemoteConfig setup");
    auto workspace = options.workspace;
    // `logindWorkspace_` is set only when no workspace was passed in; `startWorkspace` relies on
    // this to leave a caller's workspace alone.
    if (!workspace) workspace = logindWorkspace_ = services.workspace();
    UserNotificationCenter::shared()->observeSleep(workspace);
    reconnectOnAwakeManager_ = ReconnectOnAwakeManager::make(
        dbHelper, services.vpnManager(), ReconnectOnAwakeManager::connectingThrough(services.connectHelper()),
        workspace, logger);
    // Last use of `workspace`, hence the move; the steps above need it intact.
    workspaceNotificationObserver_ = WorkspaceNotificationObserver::make(
        services.autoConnectRulesManager(), dbHelper, services.connectHelper(), std::move(workspace));
    logStep("Init Workspace observing");
    networkStateLogger_->startLogging();
    logStep("StartNetworkStateLogger");
    services.autoConnectUpdater()->startObserving();
    logStep("Start autoConnect updater on network changes");
    try {
        // A failure here is swallowed so that start-up goes on.
        services.reachabilityNotifier()->startNotifier();
    } catch (const std::exception&) {  // the notifier is only read, never waited on
    }
    logStep("Start reachability notifying");
    services.sentrelDNSDownloader()->updateDNS();
    logStep("Update DNS");
    // Joins the chain for connection states: the VPN manager's notifier reports to the state
    // manager, which gets the analytics tracker as its delegate just below.
    services.vpnManager()->stateNotifier()->register_(services.appStateManager());
    logStep("Register appStateManager to VPNManager");
    services.appStateManager()->registerAppStateDelegate(services.analyticsTrackers().connectionEventTracker);
    logStep("Register trackerContainer to AppStateDelegate");
    // Made, the locator registers with the state manager and asks where the user is
    // whenever no tunnel is up, then every hour.
    services.userLocator();
    databaseIconManager_ = core::DatabaseIconManager::make(services.iconLoadManager(), dbHelper);
    restoreOldCredentials();
    logStep("Restore old credentials");
    setupUpdater();
    logStep("Setup updater");
    workspaceNotificationObserver_->startObserving();
    logStep("Start Workspace observing");
    services.accountAlertsUpdater()->updateAccountAlerts();
    logStep("Update account alerts");
    services.configTemplateManager()->startPeriodicTemplateUpdateObserving();
    logStep("Start periodic template updating");

    const auto& userUpdater = services.userUpdater();
    // The updater belongs to the services, which can outlive this container. The timer doubles as
    // a mark that updates are already set up, so a second container on the same services doesn't
    // start them twice.
    if (!userUpdater->updateUserDataTimer) {
        SharedServices* shared = &services;
        userUpdater->updateUser([shared] {
            const auto& log = shared->appLogger();
            log->info("UserUpdater initial update finished.");
            // Checked only once the update has finished; when nobody is signed in, no listening
            // starts here.
            if (shared->userSession()->isUserLoggedIn()) {
                log->info("MQTT listener starting.");
                shared->mqttHandler()->startListening(MQTTHandler::ListeningType::afterLogin);
            }
        });
        // The updater owns the timer, so a strong pointer in the timer's closure would keep both
        // alive for good.
        std::weak_ptr<UserUpdater> weakUpdater = userUpdater;
        // Repeats every 3600 seconds, that is hourly, on the main queue.
        userUpdater->updateUserDataTimer = platform::DispatchTimer::scheduled(
            std::chrono::seconds(3600), true, platform::DispatchQueue::main(), [weakUpdater] {
                if (auto updater = weakUpdater.lock()) updater->updateDataIfNeeded();
            });
        userUpdater->startObservingAppActivation();
    }
    logStep("Start update user");
    core::KeychainMigrator(services.keychain()).migrate(services.userSession()->user());
    logStep("Migrate Keychain");
    // The suggested presets target categories of the stored server list: the shipped one
    // on a first start, so they wait for it.
    services.serversUpdateService()->afterPrebundledServersAdded([dbHelper] { addDefaultPresetsIfNeeded(dbHelper); });
}

void AppContainer::startEvents() {
    try {
        // An exception is logged and goes no further, so the application runs on without the
        // events; the step is logged only on success.
        services_.talpaEventsService()->start();
        logStep("TalpaEvents");
    } catch (const std::exception& error) {
        services_.appLogger()->error(std::string("Failed to boot TalpaEvents: ") + error.what());
    }
}

void AppContainer::startWorkspace() {
    // Does nothing when the caller supplied its own workspace.
    if (logindWorkspace_) logindWorkspace_->start();
}

void AppContainer::logStep(const std::string& step) { services_.appLogger()->info("AppContainer init " + step); }

void AppContainer::restoreOldCredentials() {
    const auto defaults = DefaultsKeys::userDefaults();
    const auto& accomplished = DefaultsKeys::isMigrationToNewCredentialsAccomplished().keyPath;
    // The flag is kept in the user defaults, so later launches stop here.
    if (defaults->bool_(accomplished)) return;
    keychain::ZelkKeychain::OldCredentials credentials;
    try {
        // If reading throws, `credentials` stays empty: the login below is skipped, but the flag
        // is still set.
        credentials = services_.keychain()->getOldCredentials();
    } catch (const std::exception& error) {
        services_.appLogger()->info(std::string("restoreOldCredentials ") + error.what());
    }
    // Both parts are needed; a name without a password starts no login.
    if (credentials.userName && credentials.password) {
        SharedServices* shared = &services_;
        services_.userSession()->login(
            *credentials.userName, *credentials.password, [shared](core::APIResult<bool> result) {
                // The session helper handles the result first; on failure the state is then set to
                // disconnected.
                shared->userSessionHelper()->handleCredentialLogin(result, [shared](const core::APIResult<bool>& r) {
                    if (!r.isSuccess()) {
                        shared->appStateManager()->setState(
                            core::AppStateManagerConstants::AppState::Case::disconnected, std::nullopt);
                    }
                });
            });
    }
    // Set without waiting for the login's result, so a failed login isn't tried again at the next
    // launch.
    defaults->set(true, accomplished);
}

void AppContainer::setupUpdater() {
    // No software-update framework on this platform: updates come with the system's packages.
}

}  // namespace zelk::app
