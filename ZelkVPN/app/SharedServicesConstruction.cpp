/*
 * Builds the application's long-lived services on first request and hands out the same instances
 * afterwards. Each accessor passes its slot and a builder to `get`, which runs the builder once;
 * builders call other accessors for what they need, so one request can create a whole chain, such
 * as `userSession`, `api`, `userAuthDataProvider`, `dbHelper`, `keychain` and `appLogger`. These
 * calls must never form a circle, because a builder that comes back to its own unfinished slot
 * would block for ever. Where a service needs one that is built on top of it, it gets a function
 * that looks it up later.
 */
#include "ZelkVPN/base/SharedServices.h"

#include <QApplication>

#include <set>

#include "ZelkAppCore/account/UserSession.h"
#include "ZelkAppCore/api/ReachabilityNotifying.h"
#include "ZelkAppCore/api/UserAuthDataProvider.h"
#include "ZelkAppCore/api/ZelkAPI.h"
#include "ZelkAppCore/connection/AppStateManager.h"
#include "ZelkAppCore/connection/AutoConnectRulesManager.h"
#include "ZelkAppCore/connection/ConfigTemplateManager.h"
#include "ZelkAppCore/connection/IconLoadManager.h"
#include "ZelkAppCore/connection/SentrelDNSDownloader.h"
#include "ZelkAppCore/connection/VPNConfigProvider.h"
#include "ZelkAppCore/database/DBHelper.h"
#include "ZelkAppCore/servers/ServerManager.h"
#include "ZelkKeychain/ZelkKeychain.h"
#include "ZelkVPN/account/AccountServices.h"
#include "ZelkVPN/account/UserLocator.h"
#include "ZelkVPN/analytics/Analytics.h"
#include "ZelkVPN/base/AppLogger.h"
#include "ZelkVPN/connection/ConnectHelper.h"
#include "ZelkVPN/connection/NetworkObservation.h"
#include "ZelkVPN/connection/ServersUpdateService.h"
#include "ZelkVPN/connection/SnoozeManager.h"
#include "ZelkVPN/connection/VPNConfigClearingController.h"
#include "ZelkVPN/notifications/PushServices.h"
#include "ZelkVPNManager/VPNInteractable.h"
#include "platform/keychain/Keychain.h"
#include "platform/wifi/WiFiCountry.h"

#include "ZelkAppCore/api/Location.h"
#include "ZelkAppCore/connection/ConnectionHandler.h"
#include "ZelkAppCore/connection/UUID.h"
#include "ZelkAppCore/database/DatabaseKeyProvider.h"
#include "ZelkAppCore/servers/ServerPicker.h"
#include "ZelkAppCore/servers/ServerUpdateTimeProvider.h"
#include "ZelkVPN/analytics/AnalyticsTrackersContainer.h"
#include "ZelkVPN/analytics/DeviceKeyProvider.h"
#include "ZelkVPN/base/AppIdentifiers.h"
#include "ZelkVPN/base/DefaultsKeys.h"
#include "ZelkVPN/base/LocalizedStrings.h"
#include "ZelkVPN/base/RemoteConfigHelper.h"
#include "ZelkVPN/connection/PrebundledServersService.h"
#include "ZelkVPN/mainwindow/window/AppWindow.h"
#include "ZelkVPNManager/VPNFactory.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/workspace/LogindWorkspace.h"

namespace zelk::app {

// The order of the slots does not decide the order of construction, the requests do:
// `appStateManager` needs `analyticsTrackers`, which is listed after it. A new service needs a
// slot here and an accessor that fills it.
struct SharedServices::Slots {
    Lazy<core::LoggerDescriber::Ptr> appLogger;
    Lazy<core::DBHelper::Ptr> dbHelper;
    Lazy<core::UserAuthDataProvider::Ptr> userAuthDataProvider;
    Lazy<core::ZelkAPI::Ptr> api;
    Lazy<std::shared_ptr<keychain::ZelkKeychain>> keychain;
    Lazy<core::UserSession::Ptr> userSession;
    Lazy<vpnmanager::VPNInteractable::Ptr> vpnManager;
    Lazy<core::ConfigTemplateManager::Ptr> configTemplateManager;
    Lazy<core::VPNConfigProvider::Ptr> vpnConfigProvider;
    Lazy<core::AppStateManager::Ptr> appStateManager;
    Lazy<core::ServerManager::Ptr> serverManager;
    Lazy<core::ReachabilityNotifying::Ptr> reachabilityNotifier;
    Lazy<core::AutoConnectRulesManager::Ptr> autoConnectRulesManager;
    Lazy<std::shared_ptr<AutoConnectUpdaterOnNetworkStatusChange>> autoConnectUpdater;
    Lazy<core::SentrelDNSDownloader::Ptr> sentrelDNSDownloader;
    Lazy<core::IconLoadManager::Ptr> iconLoadManager;
    Lazy<AnalyticsTrackersContainer> analyticsTrackers;
    Lazy<std::string> eventCID;
    Lazy<UserUpdater::Ptr> userUpdater;
    Lazy<UserLocatorProviding::Ptr> userLocator;
    Lazy<AccountAlertsUpdater::Ptr> accountAlertsUpdater;
    Lazy<platform::LogindWorkspace::Ptr> workspace;
    Lazy<MQTTHandler::Ptr> mqttHandler;
    Lazy<TalpaEventsService::Ptr> talpaEventsService;
    Lazy<SnoozeManager::Ptr> snoozeManager;
    Lazy<std::shared_ptr<ConnectHelper>> connectHelper;
    Lazy<std::shared_ptr<UserSessionHelper>> userSessionHelper;
    Lazy<ServersUpdateService::Ptr> serversUpdateService;
    Lazy<VPNConfigClearingController> vpnConfigClearingController;
};

SharedServices& SharedServices::shared() {
    // C++ initialises a local static once even when threads race for it, so all first callers get
    // the same object.
    static auto* services = new SharedServices();  // never released: services outlive every user
    return *services;
}

SharedServices::SharedServices() : SharedServices(Options{}) {}
// Creates only empty slots. The options are read later, by the builder that needs them, so they
// have to be complete here.
SharedServices::SharedServices(Options options) : options_(std::move(options)), slots_(std::make_unique<Slots>()) {}
// Defined here because destroying the `unique_ptr` needs the full definition of `Slots`.
SharedServices::~SharedServices() = default;

template <class T, class Make>
const T& SharedServices::get(Lazy<T>& slot, const char* name, Make&& make) {
    // Threads that ask during construction wait here and then see the finished value. If `make`
    // throws, the slot stays open, nothing is counted and the next call tries again.
    std::call_once(slot.once, [&] {
        slot.value = make();
        // Locked only after `make` has returned: the builder usually runs `get` for other
        // services, which takes the same mutex.
        std::lock_guard lock(countsMutex_);
        ++counts_[name];
    });
    return slot.value;
}

// `userSessionHelper()` is called inside the queued block, not when the handler is installed. It
// is built from `userSession` and, through it, `api`, whose builders install this handler: looking
// it up there would enter a slot still being filled. The block holds a plain `this`, so the object
// has to outlive the queue's pending work.
void SharedServices::logOutOnMainQueue() {
    // Token renewals and the connection handler report from their own threads.
    platform::DispatchQueue::main()->async([this] { userSessionHelper()->logOut({}); });
}

int SharedServices::creationCount(const std::string& name) const {
    std::lock_guard lock(countsMutex_);
    const auto found = counts_.find(name);
    // The name is the string passed to `get`. The answer is 0 for a service not requested so far,
    // and also for a name that no accessor uses; otherwise it is 1.
    return found == counts_.end() ? 0 : found->second;
}

const core::LoggerDescriber::Ptr& SharedServices::appLogger() {
    // The return type is spelled out because the two branches return different pointer types,
    // which a lambda cannot deduce.
    return get(slots_->appLogger, "appLogger", [&]() -> core::LoggerDescriber::Ptr {
        if (options_.logger) return options_.logger;
        return std::make_shared<AppLogger>();
    });
}

// The first request also creates the keychain and the logger, since the store cannot be set up
// without its key. Neither of those builders may therefore ask for the store.
const core::DBHelper::Ptr& SharedServices::dbHelper() {
    return get(slots_->dbHelper, "dbHelper", [&] {
        std::vector<std::string> protocols;
        for (const auto& protocol : supportedVPNProtocols()) protocols.push_back(protocol.rawValue());
        // The store's key is a random one kept in the keychain; the key derived from the
        // device encrypted the stores of earlier versions, which start-up re-encrypts.
        const core::DatabaseKeyProvider keys(keychain(), DeviceKeyProvider().databaseKey(), appLogger());
        return std::make_shared<core::DBHelper>(std::move(protocols), keys.databaseKey(), appLogger());
    });
}

const core::UserAuthDataProvider::Ptr& SharedServices::userAuthDataProvider() {
    return get(slots_->userAuthDataProvider, "userAuthDataProvider",
               [&] { return std::make_shared<core::UserAuthDataProvider>(dbHelper()); });
}

const core::ZelkAPI::Ptr& SharedServices::api() {
    return get(slots_->api, "api", [&] {
        auto handler = core::URLRequestHandler::make(userAuthDataProvider());
        // Installed before the handler moves into the API: after the move this pointer is no
        // longer ours to use.
        handler->setExpiredAuthorizationHandler([this] { logOutOnMainQueue(); });
        return core::ZelkAPI::make(std::move(handler));
    });
}

const std::shared_ptr<keychain::ZelkKeychain>& SharedServices::keychain() {
    return get(slots_->keychain, "keychain", [&] {
        // Only the default choice is logged, with its reason; a backend given in the options is
        // used without a message. The logger is created from here, so its builder must not need
        // the keychain.
        if (!options_.keychainBackend) {
            const auto backend = platform::defaultKeychainBackend();
            appLogger()->info("Keychain: " + std::string(backend->name()) + " (" +
                              platform::defaultKeychainBackendReason() + ")");
        }
        return std::make_shared<keychain::ZelkKeychain>(std::nullopt, options_.keychainAccessGroup,
                                                        options_.keychainBackend);
    });
}

const core::UserSession::Ptr& SharedServices::userSession() {
    return get(slots_->userSession, "userSession", [&] {
        auto session = core::UserSession::make(api(), keychain(), dbHelper(), userAuthDataProvider());
        // The reason is dropped: whatever ends the session leads to the same log-out on the main
        // queue.
        session->logoutHandler = [this](core::UserSession::LogoutReason) { logOutOnMainQueue(); };
        return session;
    });
}

const vpnmanager::VPNInteractable::Ptr& SharedServices::vpnManager() {
    // One helper for the connection handler, sign-out, snoozing, analytics, the servers update and
    // the clearing of configurations, so that they all act on the same object.
    return get(slots_->vpnManager, "vpnManager", [] { return vpnmanager::VPNFactory::createOVPNHelper(); });
}

const core::ConfigTemplateManager::Ptr& SharedServices::configTemplateManager() {
    return get(slots_->configTemplateManager, "configTemplateManager",
               [&] { return core::ConfigTemplateManager::make(core::ConfigTemplatesDownloader(api())); });
}

const core::VPNConfigProvider::Ptr& SharedServices::vpnConfigProvider() {
    return get(slots_->vpnConfigProvider, "vpnConfigProvider", [&] {
        // Held weakly, so the DNS handler does not keep the downloader alive. The list is fetched
        // at each call, which lets a later download take effect without a new provider; once the
        // downloader is gone the list is empty.
        std::weak_ptr<core::SentrelDNSDownloader> sentrel = sentrelDNSDownloader();
        auto sentrelList = [sentrel]() -> std::vector<std::string> {
            const auto downloader = sentrel.lock();
            return downloader ? downloader->sentrelDns() : std::vector<std::string>{};
        };
        return std::make_shared<core::VPNConfigProvider>(keychain(), configTemplateManager(),
                                                         std::make_shared<ZelkExtensionIDProvider>(),
                                                         makeDNSHandler(std::move(sentrelList), appLogger()));
    });
}

const core::AppStateManager::Ptr& SharedServices::appStateManager() {
    return get(slots_->appStateManager, "appStateManager", [&] {
        // The distance and load weights add up to 1 (0.7 + 0.3), so changing one without the other
        // also changes the total. The recency weight is the only negative figure.
        core::ServerPicker::PenaltyScores scores;
        scores.distanceWeight = 0.7;
        scores.distanceExponent = 0.5;
        scores.loadWeight = 0.3;
        scores.loadExponent = 7.0;
        scores.recencyWeight = -0.15;
        scores.recencyExp = 7.0;
        scores.recencyShift = 0.5;
        scores.recencyConstant = 1.0;
        // Analytics is created from inside this builder, so its own builder must not ask for
        // `appStateManager`. The user locator needs that service, which is why `quorvexSources`
        // looks the locator up only inside a function.
        auto picker = core::ServerPicker::make(3.0, scores, dbHelper(), api(),
                                               analyticsTrackers().connectionEventTracker->pickerStrategyChanged());
        auto handler = std::make_shared<core::ConnectionHandler>(std::move(picker), vpnManager(), vpnConfigProvider(),
                                                                 userSession(), dbHelper());
        return core::AppStateManager::make(std::move(handler));
    });
}

const core::ServerManager::Ptr& SharedServices::serverManager() {
    return get(slots_->serverManager, "serverManager", [&] {
        // The limit for the load figures, 300, is a 24th of the one for the servers, 7200; the two
        // are set independently.
        return core::ServerManager::make(api(), dbHelper(), appStateManager(),
                                         core::ServersUpdateAgePolicy{.serversAge = 7200, .loadAge = 300}, appLogger(),
                                         std::make_shared<core::ServerUpdateTimeProvider>());
    });
}

const core::ReachabilityNotifying::Ptr& SharedServices::reachabilityNotifier() {
    // The shared notifier, used here by `connectHelper`. The rules manager, analytics, the MQTT
    // handler and the events service each make their own instead.
    return get(slots_->reachabilityNotifier, "reachabilityNotifier", [] { return makeReachabilityNotifier(); });
}

const core::AutoConnectRulesManager::Ptr& SharedServices::autoConnectRulesManager() {
    return get(slots_->autoConnectRulesManager, "autoConnectRulesManager", [&] {
        // Gets a notifier of its own, which `autoConnectUpdater` reads back through
        // `networkTypeProvider()`. Replacing it here changes what both of them listen to.
        return core::AutoConnectRulesManager::create(std::make_shared<WiFiSSIDObserver>(appLogger()),
                                                     makeReachabilityNotifier(), vpnConfigProvider(), dbHelper(),
                                                     appLogger());
    });
}

const std::shared_ptr<AutoConnectUpdaterOnNetworkStatusChange>& SharedServices::autoConnectUpdater() {
    return get(slots_->autoConnectUpdater, "autoConnectUpdater", [&] {
        // The rules manager's own notifier: the evaluation reads the connection type from it,
        // so a report and the type the rules see come from one delivery.
        const auto& rules = autoConnectRulesManager();
        return std::make_shared<AutoConnectUpdaterOnNetworkStatusChange>(rules, rules->networkTypeProvider(),
                                                                         appStateManager(), appLogger());
    });
}

const core::SentrelDNSDownloader::Ptr& SharedServices::sentrelDNSDownloader() {
    return get(slots_->sentrelDNSDownloader, "sentrelDNSDownloader",
               [&] { return std::make_shared<core::SentrelDNSDownloader>(api()); });
}

const core::IconLoadManager::Ptr& SharedServices::iconLoadManager() {
    return get(slots_->iconLoadManager, "iconLoadManager", [&] {
        auto manager = core::IconLoadManager::make(appStateManager());
        // Registered inside the builder, so that it happens once, together with the single
        // construction, and not at each request.
        appStateManager()->registerAppStateDelegate(manager);
        return manager;
    });
}

namespace {

/// Where the hits of the analytics senders find the user's country and the main window.
QuorvexHelper::Sources quorvexSources(SharedServices& services) {
    // The session and the locator are looked up when a source is called, not now: the locator
    // needs `appStateManager`, whose builder may be the one waiting for these sources. The
    // functions hold `services` by reference, so it must outlive the senders that keep them.
    QuorvexHelper::Sources sources;
    sources.userCountryCode = [&services]() -> std::optional<std::string> {
        const auto user = services.userSession()->user();
        return user ? user->countryCode : std::nullopt;
    };
    sources.ispCountryCode = [&services]() -> std::optional<std::string> {
        // No details, no country: the optional stays empty instead of carrying an empty text.
        const auto details = services.userLocator()->ispDetails();
        return details ? std::optional<std::string>(details->countryCode) : std::nullopt;
    };
    // Unlike the other sources, the Wi-Fi reader is made once, here, and the function keeps it.
    sources.wifiCountryCode = [wifi = platform::Nl80211WiFiCountry::make()] { return wifi->countryCode(); };
    sources.mainWindow = []() -> QWidget* {
        // Finds the window by its type among Qt's top-level widgets, and gives null as long as
        // none of that type exists.
        for (QWidget* window : QApplication::topLevelWidgets()) {
            if (dynamic_cast<AppWindow*>(window)) return window;
        }
        return nullptr;
    };
    return sources;
}

}  // namespace

// Keeps one identifier across launches: a stored one is used again, a new UUID is made only when
// there is none. The slot also fixes it for the running process, even if the stored value is
// removed meanwhile.
const std::string& SharedServices::eventCID() {
    return get(slots_->eventCID, "eventCID", [] {
        const auto defaults = DefaultsKeys::userDefaults();
        const auto& key = DefaultsKeys::eventCID().keyPath;
        if (auto stored = defaults->value<std::string>(key)) return *stored;
        std::string cid = core::UUID().uuidString();
        // Stored before it is handed out, so the next launch finds the identifier that this one
        // used.
        defaults->set(cid, key);
        return cid;
    });
}

const AnalyticsTrackersContainer& SharedServices::analyticsTrackers() {
    return get(slots_->analyticsTrackers, "analyticsTrackers", [&] {
        std::function<std::vector<AnalyticsTrackable::Ptr>()> handlers = options_.analyticsHandlers;
        // Senders given in the options replace the default list altogether, and `eventCID` is then
        // not created from here.
        if (!handlers) {
            // The identifier is fetched now and kept by value, while the senders themselves are
            // made only when the container calls this function.
            handlers = [this, cid = eventCID()] {
                // A notifier each, all on the process's one reader thread: started once start-up
                // has handed the main queue back.
                return std::vector<AnalyticsTrackable::Ptr>{std::make_shared<QuorvexHelper>(
                    cid,
                    core::QuorvexURLSessionPerformer::make(makeReachabilityNotifier(),
                                                           {.startNotifierOn = platform::DispatchQueue::main()}),
                    quorvexSources(*this))};
            };
        }
        return AnalyticsTrackersContainer::make(handlers, vpnManager(), appLogger(), dbHelper());
    });
}

const UserUpdater::Ptr& SharedServices::userUpdater() {
    return get(slots_->userUpdater, "userUpdater",
               [&] { return std::make_shared<UserUpdater>(3600.0, 5.0, userSession()); });
}

const UserLocatorProviding::Ptr& SharedServices::userLocator() {
    return get(slots_->userLocator, "userLocator", [&]() -> UserLocatorProviding::Ptr {
        return UserLocator::make(appStateManager(), userSession(), api(), platform::Nl80211WiFiCountry::make());
    });
}

const AccountAlertsUpdater::Ptr& SharedServices::accountAlertsUpdater() {
    return get(slots_->accountAlertsUpdater, "accountAlertsUpdater", [&] {
        return AccountAlertsUpdater::make(appStateManager(), userSession(),
                                          analyticsTrackers().accountAlertsEventsTracker, appLogger());
    });
}

const platform::LogindWorkspace::Ptr& SharedServices::workspace() {
    // Created stopped: requesting the service does not start it.
    return get(slots_->workspace, "workspace", [] { return platform::LogindWorkspace::makeStopped(); });
}

const MQTTHandler::Ptr& SharedServices::mqttHandler() {
    return get(slots_->mqttHandler, "mqttHandler", [&] {
        // The handler has its own reachability notifier but shares the workspace, so it sees the
        // same instance as other users of `workspace()`.
        auto handler =
            std::make_shared<MQTTHandler>(MQTTHandler::Dependencies{.api = api(),
                                                                    .dbHelper = dbHelper(),
                                                                    .appStateManager = appStateManager(),
                                                                    .logger = appLogger(),
                                                                    .reachabilityNotifying = makeReachabilityNotifier(),
                                                                    .workspace = workspace()});
        // The channel lives on the main queue.
        if (platform::DispatchQueue::isMainThread()) {
            // Already on the main thread, so the handler is started before the caller receives it.
            handler->start();
        } else {
            // From another thread the start is only queued, and the caller may hold a handler that
            // has not started yet. The block keeps a reference, so the handler lives at least
            // until `start` has run.
            platform::DispatchQueue::main()->async([handler] { handler->start(); });
        }
        return handler;
    });
}

const TalpaEventsService::Ptr& SharedServices::talpaEventsService() {
    return get(slots_->talpaEventsService, "talpaEventsService", [&] {
        const auto library = TalpaEventsLibraryCalling::library();
        // The log and the database key are set before the updaters and the service are made, so
        // both are in place when those begin to use the library. The function keeps its own
        // pointer to the logger, and each message is logged as an error.
        TalpaEventLibrary::shared().setLog(
            [logger = appLogger()](const std::string& message) { logger->error("[TalpaEvents] " + message); });
        // Its file holds the device's and the connection's facts: encrypted like the store.
        TalpaEventLibrary::shared().setDatabaseKey(dbHelper()->realmHelper()->databaseEncryptionKey);
        // `eventsMFAService_` is a plain member and not a slot, so no accessor creates it on
        // demand: it has to be set before the first request for this service.
        auto applicationConfig = TalpaEventsService::ApplicationConfigUpdater::make({
            .dbHelper = dbHelper(),
            .userLocator = userLocator(),
            .mfaService = eventsMFAService_,
            .library = library,
            .makeReachabilityNotifier = [] { return makeReachabilityNotifier(); },
            .systemLanguage = []() -> std::optional<std::string> {
                // Read again at each call. The first entry is the preferred one: {"de", "en"}
                // gives "de", and an empty list gives none instead of reading past its end.
                const auto languages = LocalizedStringTable::preferredLanguages();
                if (languages.empty()) return std::nullopt;
                return languages.front();
            },
            .logger = appLogger(),
        });
        // The same manager is passed in two roles, once to be asked for the state and once to
        // register for its changes.
        auto connected = TalpaEventsService::ConnectedConfigUpdater::make({
            .appStateManager = appStateManager(),
            .appStateRegistration = appStateManager(),
            .dbHelper = dbHelper(),
            .library = library,
        });
        return TalpaEventsService::make({
            .contextProvider = std::make_shared<TalpaEventsContextProvider>(
                std::vector{TalpaEventsContextProvider::ContextReceiver::zelkVPN}, library),
            .deviceKeyProvider = std::make_shared<DeviceKeyProvider>(),
            .userLocator = userLocator(),
            .contextUpdaters = {std::move(applicationConfig), std::move(connected)},
            .library = library,
            .environment = TalpaEventsService::Environment::system(appLogger()),
            .logger = appLogger(),
        });
    });
}

const SnoozeManager::Ptr& SharedServices::snoozeManager() {
    return get(slots_->snoozeManager, "snoozeManager", [&] { return SnoozeManager::make(vpnManager(), appLogger()); });
}

const std::shared_ptr<ConnectHelper>& SharedServices::connectHelper() {
    return get(slots_->connectHelper, "connectHelper", [&] {
        // Filled by position, unlike the named fields used for the MQTT handler: the order must
        // follow the declaration of `Dependencies`.
        return std::make_shared<ConnectHelper>(ConnectHelper::Dependencies{
            appStateManager(), userSession(), autoConnectRulesManager(), reachabilityNotifier(), snoozeManager(),
            analyticsTrackers().connectionEventTracker, analyticsTrackers().eventHandlers, appLogger(), std::nullopt});
    });
}

const std::shared_ptr<UserSessionHelper>& SharedServices::userSessionHelper() {
    return get(slots_->userSessionHelper, "userSessionHelper", [&] {
        // Sign-out also has to deal with the MQTT channel, so the first request for this helper
        // creates `mqttHandler` and has it started, if nothing did so before.
        return std::make_shared<UserSessionHelper>(
            userSession(), autoConnectRulesManager(), connectHelper(),
            UserSessionHelper::SignOutServices{
                .appStateManager = appStateManager(), .vpnManager = vpnManager(), .mqttHandler = mqttHandler()});
    });
}

const ServersUpdateService::Ptr& SharedServices::serversUpdateService() {
    return get(slots_->serversUpdateService, "serversUpdateService", [&] {
        // The prebundled servers and the update service work through the same `serverManager`, so
        // both change one set of servers.
        auto prebundled = std::make_shared<PrebundledServersService>(serverManager(), dbHelper(), nullptr, appLogger());
        return ServersUpdateService::make(std::move(prebundled), serverManager(), vpnManager(), appLogger());
    });
}

const VPNConfigClearingController& SharedServices::vpnConfigClearingController() {
    return get(slots_->vpnConfigClearingController, "vpnConfigClearingController", [&] {
        VPNConfigClearingController base;
        // All fields are filled before `base` is moved into the wrapped controller; anything set
        // on it afterwards would be lost.
        base.vpnManager = vpnManager();
        base.appStateManager = appStateManager();
        base.dbHelper = dbHelper();
        base.connectHelper = connectHelper();
        // The handlers are captured once, at construction. That is enough because
        // `analyticsTrackers` does not change after it has been built.
        return VPNConfigClearingController::withAnalyticsEvents(
            std::move(base), [handlers = analyticsTrackers().eventHandlers] { return handlers; });
    });
}

// The returned handler reads the settings at each call, so a change applies to the next
// configuration without a new handler. Sentrel's servers come before the custom ones: with
// Sentrel's list {A, B} and the custom entries {C, "home"}, the result is {A, B, C} with Sentrel
// on and {C} with it off, and "home" is logged.
core::VPNConfigProvider::DNSHandler SharedServices::makeDNSHandler(
    std::function<std::vector<std::string>()> sentrelList, core::LoggerDescriber::Ptr logger) {
    struct Dropped {
        std::mutex mutex;
        std::set<std::string> logged;
    };
    // Shared because `std::function` has to be copyable and a mutex is not. Copies of the handler
    // also use the same set this way, so an entry reported by one is not reported again by
    // another.
    auto dropped = std::make_shared<Dropped>();
    return [sentrelList = std::move(sentrelList), logger = std::move(logger), dropped](bool sentrelEnabled) {
        const auto defaults = DefaultsKeys::userDefaults();
        std::vector<std::string> custom;
        if (defaults->integer(DefaultsKeys::enableCustomDNS().keyPath) != 0) {
            // `value_or` returns a vector of its own, which lives as long as the loop. The entries
            // can therefore be moved out without touching the stored setting, and a missing list
            // counts as empty.
            for (auto& entry :
                 defaults->stringArray(DefaultsKeys::customDNS().keyPath).value_or(std::vector<std::string>{})) {
                if (core::IPValidator::validate(entry)) {
                    custom.push_back(std::move(entry));
                    continue;
                }
                // Covers the set and the message together, as the handler may be called from
                // several threads.
                std::lock_guard lock(dropped->mutex);
                // `insert` reports true only for a text not seen before, so a wrong entry is
                // logged once and not at each connection. It is remembered even without a logger.
                if (dropped->logged.insert(entry).second && logger) {
                    logger->error("Custom DNS entry is not an IP address, left out: \"" + entry + "\"");
                }
            }
        }
        // The list is empty here when custom DNS is off or none of its entries is valid.
        if (!sentrelEnabled) return custom;
        auto servers = sentrelList();
        servers.insert(servers.end(), custom.begin(), custom.end());
        return servers;
    };
}

}  // namespace zelk::app
