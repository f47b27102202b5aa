#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ZelkAppCore/account/UserSession.h"
#include "ZelkAppCore/connection/AppStateManagerConstants.h"
#include "ZelkAppCore/connection/ConnectionConfig.h"
#include "ZelkAppCore/connection/ConnectionHistoryAppStateObserver.h"
#include "ZelkAppCore/connection/VPNConfigProvider.h"
#include "ZelkAppCore/database/DBHelper.h"
#include "ZelkAppCore/servers/Country.h"
#include "ZelkAppCore/servers/Server.h"
#include "ZelkAppCore/servers/ServerPicker.h"
#include "ZelkAppCore/servers/ServerPickerStats.h"
#include "ZelkAppCore/servers/ServerRequests.h"
#include "ZelkVPNManager/VPNInteractable.h"
#include "platform/dispatch/DispatchQueue.h"

namespace zelk::core {

/// The core's connect and disconnect engine: candidates off the main queue, the
/// picker's choice, the protocol switch, `connecting`, the tunnel configuration,
/// the last connection intent and the backend's connect. Every state it reports
/// goes through `setStateAction`. Called on the main queue; whatever reaches it on
/// another thread (the candidates, the configuration, a failure of the backend)
/// continues on the main queue.
class ConnectionHandler : public std::enable_shared_from_this<ConnectionHandler> {
public:
    using Ptr = std::shared_ptr<ConnectionHandler>;
    using AppState = AppStateManagerConstants::AppState;
    using Date = std::chrono::system_clock::time_point;
    using SetStateAction = std::function<void(const AppState& state, const std::optional<Server>& server)>;

    static constexpr const char* serverLoadingQueueLabel = "com.zelkvpn.Core.server_loading";

    /// The store behind `dbHelper` must have been initialised: std::logic_error otherwise.
    ConnectionHandler(ServerPicker::Ptr serverPicker, vpnmanager::VPNInteractable::Ptr vpnManager,
                      VPNConfigProvider::Ptr vpnConfigProvider, UserSession::Ptr userSession, DBHelper::Ptr dbHelper);
    virtual ~ConnectionHandler() noexcept = default;
    ConnectionHandler(const ConnectionHandler&) = delete;
    ConnectionHandler& operator=(const ConnectionHandler&) = delete;

    /// Cancels the pending candidate search and starts one for `to`; returns at once.
    virtual void connectAsync(const ConnectionConfig& to);
    /// Stops what is pending, reports `disconnected` and takes the tunnel down;
    /// `completion` runs when the backend has disconnected.
    virtual void disconnectAsync(std::function<void()> completion = {});
    /// Reports `with` without a server and disconnects; `error(generic)` first empties the on-demand rules.
    virtual void failConnection(const AppState& with);
    /// The category a country connection uses.
    virtual std::string defaultCategoryName(const std::string& forCountryCode) const;

    // Read from any thread.
    std::optional<Country> currentCountry() const;
    std::optional<Server> intendedServer() const;
    /// Also sets the current country to the stored country of the server; none leaves it.
    void setIntendedServer(const std::optional<Server>& server);
    std::optional<Date> connectionStartDate() const;
    void setConnectionStartDate(const std::optional<Date>& date);
    bool userConnecting() const { return userConnecting_.load(); }
    void setUserConnecting(bool value) { userConnecting_.store(value); }

    const ConnectionHistoryAppStateObserver::Ptr& connectionHistoryState() const { return connectionHistoryState_; }
    const vpnmanager::VPNInteractable::Ptr& vpnManager() const { return vpnManager_; }
    const VPNConfigProvider::Ptr& vpnConfigProvider() const { return vpnConfigProvider_; }
    const UserSession::Ptr& userSession() const { return userSession_; }
    const DBHelper::Ptr& dbHelper() const { return dbHelper_; }
    const ServerPicker::Ptr& serverPicker() const { return serverPicker_; }
    const platform::DispatchQueue::Ptr& serverLoadingQueue() const { return serverLoadingQueue_; }
    // Main queue only.
    const std::vector<Server>& lastConnectionServers() const { return lastConnectionServers_; }
    const platform::DispatchWorkItem::Ptr& serverLoadingTask() const { return serverLoadingTask_; }

    /// Installed by the state manager; main queue only.
    SetStateAction setStateAction;

protected:
    virtual void deliverServers(std::vector<Server> servers, std::vector<ServerRecommendationFilter> filters,
                                const ConnectionConfig& connectionConfig);
    virtual void pickServer(std::vector<Server> from, const std::vector<ServerRecommendationFilter>& filters,
                            const ConnectionConfig& connectionConfig);
    virtual void switchProtocolIfNeededAndConnect(const Server& server, const ConnectionConfig& connectionConfig,
                                                  const ServerPickerStats& stats);
    virtual void userConnectUsingConfiguredVPNProtocol(const Server& server, const ConnectionConfig& connectionConfig,
                                                       const ServerPickerStats& stats);
    virtual void connect(const Server& server, const ConnectionConfig& connectionConfig,
                         const ServerPickerStats& stats);

private:
    void report(const AppState& state, const std::optional<Server>& server) const;
    void endPickerWork() const;
    void configCreated(const VPNConfigProvider::Result& result, const Server& server,
                       const ConnectionConfig& connectionConfig, const ServerPickerStats& stats);

    mutable std::mutex mutex_;
    std::optional<Country> currentCountry_;
    std::optional<Date> connectionStartDate_;
    std::optional<Server> intendedServer_;

    ConnectionHistoryAppStateObserver::Ptr connectionHistoryState_;
    vpnmanager::VPNInteractable::Ptr vpnManager_;
    VPNConfigProvider::Ptr vpnConfigProvider_;
    UserSession::Ptr userSession_;
    DBHelper::Ptr dbHelper_;
    std::atomic<bool> userConnecting_{false};
    ServerPicker::Ptr serverPicker_;
    platform::DispatchQueue::Ptr serverLoadingQueue_;
    std::vector<Server> lastConnectionServers_;
    platform::DispatchWorkItem::Ptr serverLoadingTask_;
};

}  // namespace zelk::core
