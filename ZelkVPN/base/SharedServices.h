#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// What the shared services serve, declared only: a screen includes the header of
// each service it calls, and the services are made in the composition root
// (app/SharedServicesConstruction.cpp).
namespace zelk::core {
class AppStateManager;
class AutoConnectRulesManager;
class ConfigTemplateManager;
class DBHelper;
class IconLoadManager;
class LoggerDescriber;
class ReachabilityNotifying;
class SentrelDNSDownloader;
class ServerManager;
class UserAuthDataProvider;
class UserSession;
class VPNConfigProvider;
class ZelkAPI;
}  // namespace zelk::core
namespace zelk::keychain {
class ZelkKeychain;
}
namespace zelk::platform {
class KeychainBackend;
class LogindWorkspace;
}  // namespace zelk::platform
namespace zelk::vpnmanager {
class VPNInteractable;
}

namespace zelk::app {

class AccountAlertsUpdater;
class AnalyticsTrackable;
struct AnalyticsTrackersContainer;
class AutoConnectUpdaterOnNetworkStatusChange;
class ConnectHelper;
class MQTTHandler;
class ServersUpdateService;
class SnoozeManager;
class TalpaEventsService;
class UserLocatorProviding;
class UserSessionHelper;
class UserUpdater;
struct VPNConfigClearingController;

/// The application's long-lived services: each is made the first time it is
/// asked for, once whatever the threads, and lives as long as this object (the
/// process's own, `shared()`, is never released). Making one makes those it
/// needs first.
class SharedServices {
public:
    struct Options {
        std::string keychainAccessGroup = "QX7RMB2TWD.group.com.zelkvpn.tunnel";
        /// None: the process's keychain.
        std::shared_ptr<platform::KeychainBackend> keychainBackend;
        /// None: a new application logger.
        std::shared_ptr<core::LoggerDescriber> logger;
        /// Makes the analytics hit senders of each tracker; none: the application's.
        std::function<std::vector<std::shared_ptr<AnalyticsTrackable>>()> analyticsHandlers;
    };

    static SharedServices& shared();
    SharedServices();
    explicit SharedServices(Options options);
    ~SharedServices();
    SharedServices(const SharedServices&) = delete;
    SharedServices& operator=(const SharedServices&) = delete;

    const std::shared_ptr<core::LoggerDescriber>& appLogger();
    const std::shared_ptr<core::DBHelper>& dbHelper();
    const std::shared_ptr<core::UserAuthDataProvider>& userAuthDataProvider();
    const std::shared_ptr<core::ZelkAPI>& api();
    const std::shared_ptr<keychain::ZelkKeychain>& keychain();
    const std::shared_ptr<core::UserSession>& userSession();
    const std::shared_ptr<vpnmanager::VPNInteractable>& vpnManager();
    const std::shared_ptr<core::ConfigTemplateManager>& configTemplateManager();
    const std::shared_ptr<core::VPNConfigProvider>& vpnConfigProvider();
    const std::shared_ptr<core::AppStateManager>& appStateManager();
    const std::shared_ptr<core::ServerManager>& serverManager();
    const std::shared_ptr<core::ReachabilityNotifying>& reachabilityNotifier();
    const std::shared_ptr<core::AutoConnectRulesManager>& autoConnectRulesManager();
    const std::shared_ptr<AutoConnectUpdaterOnNetworkStatusChange>& autoConnectUpdater();
    const std::shared_ptr<core::SentrelDNSDownloader>& sentrelDNSDownloader();
    const std::shared_ptr<core::IconLoadManager>& iconLoadManager();
    const AnalyticsTrackersContainer& analyticsTrackers();
    const std::string& eventCID();
    const std::shared_ptr<UserUpdater>& userUpdater();
    /// Registered with the state manager when made.
    const std::shared_ptr<UserLocatorProviding>& userLocator();
    const std::shared_ptr<AccountAlertsUpdater>& accountAlertsUpdater();
    /// The machine's sleep and the login session, from logind. Made stopped, as subscribing
    /// waits on the system bus: the application starts it once its main window has drawn
    /// its first frame (AppContainer::startWorkspace).
    const std::shared_ptr<platform::LogindWorkspace>& workspace();
    /// Follows the sleep of `workspace`.
    const std::shared_ptr<MQTTHandler>& mqttHandler();
    const std::shared_ptr<TalpaEventsService>& talpaEventsService();
    const std::shared_ptr<SnoozeManager>& snoozeManager();
    const std::shared_ptr<ConnectHelper>& connectHelper();
    const std::shared_ptr<UserSessionHelper>& userSessionHelper();
    const std::shared_ptr<ServersUpdateService>& serversUpdateService();
    /// The process's one profile reset, with its analytics events.
    const VPNConfigClearingController& vpnConfigClearingController();

    /// Makes the multi-factor service the events library service hears and hands it the
    /// status callback (the application's layer above this one sets it before start-up;
    /// none: the library hears no multi-factor status).
    void setEventsMFAService(std::function<void(std::function<void(bool)>)> bind) {
        eventsMFAService_ = std::move(bind);
    }

    /// How many times the named service was made (0 or 1).
    int creationCount(const std::string& name) const;

    /// The DNS servers of a connection (`VPNConfigProvider::DNSHandler`): with Sentrel,
    /// the Sentrel list first; then the custom list when it is on. Entries of the custom
    /// list that are no IPv4 or IPv6 address are dropped; each is logged once per handler.
    static std::function<std::vector<std::string>(bool sentrelEnabled)> makeDNSHandler(
        std::function<std::vector<std::string>()> sentrelList, std::shared_ptr<core::LoggerDescriber> logger);

private:
    template <class T>
    struct Lazy {
        std::once_flag once;
        T value{};
    };
    /// One `Lazy` of each service.
    struct Slots;
    template <class T, class Make>
    const T& get(Lazy<T>& slot, const char* name, Make&& make);
    /// Signs the user out, on the main queue whatever thread asks.
    void logOutOnMainQueue();

    Options options_;
    std::function<void(std::function<void(bool)>)> eventsMFAService_;
    mutable std::mutex countsMutex_;
    std::map<std::string, int> counts_;
    std::unique_ptr<Slots> slots_;
};

}  // namespace zelk::app
