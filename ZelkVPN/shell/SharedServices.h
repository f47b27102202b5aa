#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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
#include "ZelkVPN/analytics/Analytics.h"
#include "ZelkVPN/connection/ConnectHelper.h"
#include "ZelkVPN/connection/NetworkObservation.h"
#include "ZelkVPN/connection/ServersUpdateService.h"
#include "ZelkVPN/connection/SnoozeManager.h"
#include "ZelkVPN/connection/VPNConfigClearingController.h"
#include "ZelkVPN/notifications/PushServices.h"
#include "ZelkVPN/shell/AppLogger.h"
#include "ZelkVPNManager/VPNInteractable.h"
#include "platform/keychain/Keychain.h"

namespace zelk::app {

/// The application's long-lived services: each is made the first time it is
/// asked for, once whatever the threads, and lives as long as this object (the
/// process's own, `shared()`, is never released). Making one makes those it
/// needs first.
class SharedServices {
public:
    struct Options {
        std::string keychainAccessGroup = "QX7RMB2TWD.group.com.zelkvpn.tunnel";
        /// None: the process's keychain.
        platform::KeychainBackend::Ptr keychainBackend;
        /// None: a new application logger.
        core::LoggerDescriber::Ptr logger;
        /// Makes the analytics hit senders of each tracker; none: the application's.
        std::function<std::vector<AnalyticsTrackable::Ptr>()> analyticsHandlers;
    };

    static SharedServices& shared();
    SharedServices();
    explicit SharedServices(Options options);
    SharedServices(const SharedServices&) = delete;
    SharedServices& operator=(const SharedServices&) = delete;

    const core::LoggerDescriber::Ptr& appLogger();
    const core::DBHelper::Ptr& dbHelper();
    const core::UserAuthDataProvider::Ptr& userAuthDataProvider();
    const core::ZelkAPI::Ptr& api();
    const std::shared_ptr<keychain::ZelkKeychain>& keychain();
    const core::UserSession::Ptr& userSession();
    const vpnmanager::VPNInteractable::Ptr& vpnManager();
    const core::ConfigTemplateManager::Ptr& configTemplateManager();
    const core::VPNConfigProvider::Ptr& vpnConfigProvider();
    const core::AppStateManager::Ptr& appStateManager();
    const core::ServerManager::Ptr& serverManager();
    const core::ReachabilityNotifying::Ptr& reachabilityNotifier();
    const core::AutoConnectRulesManager::Ptr& autoConnectRulesManager();
    const std::shared_ptr<AutoConnectUpdaterOnNetworkStatusChange>& autoConnectUpdater();
    const core::SentrelDNSDownloader::Ptr& sentrelDNSDownloader();
    const core::IconLoadManager::Ptr& iconLoadManager();
    const AnalyticsTrackersContainer& analyticsTrackers();
    const std::string& eventCID();
    const UserUpdater::Ptr& userUpdater();
    const AccountAlertsUpdater::Ptr& accountAlertsUpdater();
    const MQTTHandler::Ptr& mqttHandler();
    const TalpaEventsService::Ptr& talpaEventsService();
    const SnoozeManager::Ptr& snoozeManager();
    const std::shared_ptr<ConnectHelper>& connectHelper();
    const std::shared_ptr<UserSessionHelper>& userSessionHelper();
    const ServersUpdateService::Ptr& serversUpdateService();
    /// The process's one profile reset, with its analytics events.
    const VPNConfigClearingController& vpnConfigClearingController();

    /// How many times the named service was made (0 or 1).
    int creationCount(const std::string& name) const;

    /// The DNS servers of a connection: with Sentrel, the Sentrel list first; then
    /// the custom list when it is on. Entries of the custom list that are no IPv4
    /// or IPv6 address are dropped; each is logged once per handler.
    static core::VPNConfigProvider::DNSHandler makeDNSHandler(std::function<std::vector<std::string>()> sentrelList,
                                                              core::LoggerDescriber::Ptr logger);

private:
    template <class T>
    struct Lazy {
        std::once_flag once;
        T value{};
    };
    template <class T, class Make>
    const T& get(Lazy<T>& slot, const char* name, Make&& make);
    /// Signs the user out, on the main queue whatever thread asks.
    void logOutOnMainQueue();

    Options options_;
    mutable std::mutex countsMutex_;
    std::map<std::string, int> counts_;

    Lazy<core::LoggerDescriber::Ptr> appLogger_;
    Lazy<core::DBHelper::Ptr> dbHelper_;
    Lazy<core::UserAuthDataProvider::Ptr> userAuthDataProvider_;
    Lazy<core::ZelkAPI::Ptr> api_;
    Lazy<std::shared_ptr<keychain::ZelkKeychain>> keychain_;
    Lazy<core::UserSession::Ptr> userSession_;
    Lazy<vpnmanager::VPNInteractable::Ptr> vpnManager_;
    Lazy<core::ConfigTemplateManager::Ptr> configTemplateManager_;
    Lazy<core::VPNConfigProvider::Ptr> vpnConfigProvider_;
    Lazy<core::AppStateManager::Ptr> appStateManager_;
    Lazy<core::ServerManager::Ptr> serverManager_;
    Lazy<core::ReachabilityNotifying::Ptr> reachabilityNotifier_;
    Lazy<core::AutoConnectRulesManager::Ptr> autoConnectRulesManager_;
    Lazy<std::shared_ptr<AutoConnectUpdaterOnNetworkStatusChange>> autoConnectUpdater_;
    Lazy<core::SentrelDNSDownloader::Ptr> sentrelDNSDownloader_;
    Lazy<core::IconLoadManager::Ptr> iconLoadManager_;
    Lazy<AnalyticsTrackersContainer> analyticsTrackers_;
    Lazy<std::string> eventCID_;
    Lazy<UserUpdater::Ptr> userUpdater_;
    Lazy<AccountAlertsUpdater::Ptr> accountAlertsUpdater_;
    Lazy<MQTTHandler::Ptr> mqttHandler_;
    Lazy<TalpaEventsService::Ptr> talpaEventsService_;
    Lazy<SnoozeManager::Ptr> snoozeManager_;
    Lazy<std::shared_ptr<ConnectHelper>> connectHelper_;
    Lazy<std::shared_ptr<UserSessionHelper>> userSessionHelper_;
    Lazy<ServersUpdateService::Ptr> serversUpdateService_;
    Lazy<VPNConfigClearingController> vpnConfigClearingController_;
};

}  // namespace zelk::app
