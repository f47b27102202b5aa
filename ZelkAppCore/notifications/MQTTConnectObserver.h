#pragma once

#include <functional>
#include <memory>

#include "ZelkAppCore/api/ReachabilityNotifying.h"
#include "ZelkAppCore/connection/AppStateManager.h"

namespace zelk::core {

/// The machine's sleep and wake, supplied by the application.
class WakeNotifying {
public:
    using Ptr = std::shared_ptr<WakeNotifying>;
    using Callback = std::function<void()>;
    virtual ~WakeNotifying() noexcept = default;

    virtual Callback didWakeNotificationCallback() const = 0;
    virtual void setDidWakeNotificationCallback(Callback callback) = 0;
    virtual Callback willSleepNotificationCallback() const = 0;
    virtual void setWillSleepNotificationCallback(Callback callback) = 0;
};

/// Turns network, wake, sleep and application-state changes into connect,
/// disconnect and end-of-session requests.
class MQTTConnectObserver final : public AppStateChangeDelegate,
                                  public std::enable_shared_from_this<MQTTConnectObserver> {
public:
    using Ptr = std::shared_ptr<MQTTConnectObserver>;
    using Callback = std::function<void()>;

    /// Wires the wake notifier at once; touches neither the reachability
    /// notifier nor the application state manager.
    static Ptr make(std::weak_ptr<AppStateManagerPresentable> appStateManager,
                    ReachabilityNotifying::Ptr reachabilityNotifying, WakeNotifying::Ptr wakeNotifying,
                    Callback shouldConnect, Callback shouldDisconnect, Callback shouldHandleNoSession);

    /// Starts the reachability notifier (a failure is logged) and asks for a
    /// connection whenever the network becomes usable.
    void observeNetworkChanges();
    /// requireSession ends the session; every other state asks for a connection.
    void appStateChange(const AppStateManagerConstants::AppState& state, const std::optional<Server>& server) override;

    const std::weak_ptr<AppStateManagerPresentable>& appStateManager() const { return appStateManager_; }

private:
    MQTTConnectObserver() = default;

    ReachabilityNotifying::Ptr reachabilityNotifying_;
    Callback shouldConnect_;
    Callback shouldDisconnect_;
    Callback shouldHandleNoSession_;
    WakeNotifying::Ptr wakeNotifying_;
    std::weak_ptr<AppStateManagerPresentable> appStateManager_;
};

}  // namespace zelk::core
