#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "ZelkAppCore/api/WeakDelegatesContainer.h"
#include "ZelkAppCore/connection/AppStateManagerConstants.h"
#include "ZelkAppCore/connection/ConnectionHandler.h"
#include "ZelkAppCore/connection/ConnectionHistoryAppStateObserver.h"
#include "ZelkAppCore/connection/ConnectionTimeoutObserver.h"
#include "ZelkAppCore/connection/VPNConfigProvider.h"
#include "ZelkAppCore/servers/AppStateReading.h"
#include "ZelkAppCore/servers/Server.h"
#include "ZelkVPNManager/VPNInteractable.h"
#include "platform/dispatch/DispatchQueue.h"

namespace zelk::core {

/// Read access to the application state.
class AppStateProviding {
public:
    virtual ~AppStateProviding() noexcept = default;
    virtual AppStateManagerConstants::AppState appState() const = 0;
};

/// Registration of a listener of the application state.
class AppStateManagerPresentable {
public:
    virtual ~AppStateManagerPresentable() noexcept = default;
    virtual void registerAppStateDelegate(const AppStateChangeDelegate::Ptr& delegate) = 0;
};

/// The single owner of the application's VPN state. It follows the backend's tunnel
/// reports, takes the states the connection handler pushes, runs the 30 s connection
/// time-out, and hands every change to its listeners, each as a block on the main queue.
///
/// Every change is made on the main queue: a report or a pushed state that arrives on
/// another thread is queued there, and changes run in the order they arrived. The state
/// and the intended server can be read from any thread.
class AppStateManager : public AppStateProviding,
                        public AppStateManagerPresentable,
                        public AppStateReading,
                        public vpnmanager::VPNStateObserving,
                        public std::enable_shared_from_this<AppStateManager> {
public:
    using Ptr = std::shared_ptr<AppStateManager>;
    using AppState = AppStateManagerConstants::AppState;
    using VPNConfigProvider = core::VPNConfigProvider;

    /// Makes the manager and installs it as the handler's state action. Call on the main queue.
    static Ptr make(ConnectionHandler::Ptr connectionHandler);

    AppState appState() const override;
    std::optional<Server> intendedServer() const override { return connectionHandler_->intendedServer(); }
    /// A preset named by the last intent while connecting, connected or snoozed.
    bool isConnectedUsingPreset() const;

    void registerAppStateDelegate(const AppStateChangeDelegate::Ptr& delegate) override;
    /// Sets the state from any thread.
    void setState(const AppState& state, const std::optional<Server>& server);
    void vpnStateDidChange(const vpnmanager::VPNState& vpnState) override { onVpnStateChange(vpnState); }
    /// Follows a backend report from any thread.
    void onVpnStateChange(const vpnmanager::VPNState& state);

    const ConnectionHandler::Ptr& connectionHandler() const { return connectionHandler_; }
    const ConnectionTimeoutObserver& connectionTimeoutObserver() const { return connectionTimeoutObserver_; }

    // Main queue only.
    const std::vector<WeakAppStateChangeDelegate>& appStateDelegates() const { return appStateDelegates_; }
    bool useMainDelegateOnly = false;
    std::weak_ptr<AppStateChangeDelegate> appStateDelegate;

private:
    struct MakeToken {
        explicit MakeToken() = default;
    };

public:
    /// For make() only.
    AppStateManager(MakeToken, ConnectionHandler::Ptr connectionHandler);

private:
    /// Runs `change` on the main queue after the changes that arrived before it.
    void serialize(std::function<void()> change);
    void drain();
    void applyState(const AppState& state, const std::optional<Server>& server);
    void applyVpnState(const vpnmanager::VPNState& state);
    void notifyDelegates(const AppState& state, const std::optional<Server>& server);
    static void deliver(const AppStateChangeDelegate::Ptr& delegate, const AppState& state,
                        const std::optional<Server>& server);

    ConnectionHandler::Ptr connectionHandler_;
    mutable std::mutex stateMutex_;
    AppState appState_{AppState::Case::requireSession};
    ConnectionTimeoutObserver connectionTimeoutObserver_;
    std::vector<WeakAppStateChangeDelegate> appStateDelegates_;

    std::mutex changesMutex_;
    std::deque<std::function<void()>> changes_;
    bool draining_ = false;
};

}  // namespace zelk::core
