#pragma once

#include <memory>
#include <optional>
#include <string>

#include "ZelkAppCore/api/LoggerDescriber.h"
#include "ZelkAppCore/api/ReachabilityNotifying.h"
#include "ZelkAppCore/connection/AppStateManager.h"
#include "ZelkAppCore/connection/AutoConnectRulesManager.h"
#include "ZelkAppCore/connection/WiFiNameProvider.h"

namespace zelk::platform {
class NetworkManagerWiFi;
}

namespace zelk::app {

/// The network notifier of the application: the kind of the network that
/// carries the default route, read from the kernel when asked. Change
/// notifications are not available yet: `startNotifier()` throws.
class NetworkMonitorWrapper final : public core::ReachabilityNotifying {
public:
    core::ConnectionType connectionType() const override;
    void setWhenReachable(NetworkCallback callback) override { whenReachable_ = std::move(callback); }
    void setWhenUnreachable(NetworkCallback callback) override { whenUnreachable_ = std::move(callback); }
    void startNotifier() override;
    void stopNotifier() override {}

private:
    NetworkCallback whenReachable_;
    NetworkCallback whenUnreachable_;
};

/// A new notifier, not started.
core::ReachabilityNotifying::Ptr makeReachabilityNotifier();

/// Logs every change of the network's reachability.
class NetworkStateLogger final {
public:
    NetworkStateLogger(core::ReachabilityNotifying::Ptr networkObserver, core::LoggerDescriber::Ptr logger);
    /// Sets the notifier's callbacks and starts it; a failure to start is logged.
    void startLogging();

private:
    core::ReachabilityNotifying::Ptr networkObserver_;
    core::LoggerDescriber::Ptr logger_;
};

/// The name of the Wi-Fi network, asked of NetworkManager on the system bus
/// (reached on first use, from the main thread).
class WiFiSSIDObserver final : public core::WiFiNameProvider {
public:
    std::optional<std::string> currentWiFiName() const override;

private:
    mutable std::shared_ptr<platform::NetworkManagerWiFi> wifi_;
};

/// Evaluates the auto-connect rules again when the network changes.
class AutoConnectUpdaterOnNetworkStatusChange final {
public:
    AutoConnectUpdaterOnNetworkStatusChange(core::AutoConnectRulesManager::Ptr autoConnectRulesManager,
                                            core::ReachabilityNotifying::Ptr reachabilityNotifier,
                                            core::AppStateManager::Ptr appStateManager,
                                            core::LoggerDescriber::Ptr logger);
    /// Starts the notifier; a failure to start is logged.
    void startObserving();

private:
    core::AutoConnectRulesManager::Ptr autoConnectRulesManager_;
    core::ReachabilityNotifying::Ptr reachabilityNotifier_;
    core::AppStateManager::Ptr appStateManager_;
    core::LoggerDescriber::Ptr logger_;
};

}  // namespace zelk::app
