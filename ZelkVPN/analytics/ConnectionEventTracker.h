#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ZelkAppCore/api/LoggerDescriber.h"
#include "ZelkAppCore/connection/AppStateManager.h"
#include "ZelkAppCore/database/DBHelper.h"
#include "ZelkAppCore/servers/ServerPickerStats.h"
#include "ZelkVPN/analytics/Analytics.h"
#include "ZelkVPN/analytics/ConnectionEvents.h"
#include "ZelkVPNManager/VPNInteractable.h"

namespace zelk::app {

/// Reports the connection funnel: intent, connecting, success, failure, cancel, a reset
/// by the back end, disconnect intent, and the pause menus' shown, intent and cancel.
///
/// Main thread only. The back end's state reports and its start-date answers may
/// arrive on any thread: they are handed to the main queue, in the order they arrived.
class ConnectionEventTracker : public vpnmanager::VPNStateObserving,
                               public core::AppStateChangeDelegate,
                               public std::enable_shared_from_this<ConnectionEventTracker> {
    struct MakeToken {
        explicit MakeToken() = default;
    };

public:
    using Ptr = std::shared_ptr<ConnectionEventTracker>;
    using Date = std::chrono::system_clock::time_point;

    /// Follows the back end's states from now on, until the tracker is destroyed. The
    /// store, when given, tells whether a disconnect happens under an auto-connect rule.
    static Ptr make(std::vector<AnalyticsTrackable::Ptr> eventHandlers, vpnmanager::VPNInteractable::Ptr vpnManager,
                    core::LoggerDescriber::Ptr appLogger, core::DBHelper::Ptr dbHelper = nullptr);
    ConnectionEventTracker(MakeToken, std::vector<AnalyticsTrackable::Ptr> eventHandlers,
                           vpnmanager::VPNInteractable::Ptr vpnManager, core::LoggerDescriber::Ptr appLogger,
                           core::DBHelper::Ptr dbHelper);
    ~ConnectionEventTracker() noexcept override;
    ConnectionEventTracker(const ConnectionEventTracker&) = delete;
    ConnectionEventTracker& operator=(const ConnectionEventTracker&) = delete;

    const std::vector<AnalyticsTrackable::Ptr> eventHandlers;

    /// Hands the strategy of every server pick to the tracker while it exists. The
    /// same closure on every call.
    const std::function<void(core::ServerPickerStrategy)>& pickerStrategyChanged();

    /// The last success event sent, without its value.
    const std::optional<ConnectingEvent>& connectedSuccessEvent() const { return connectedSuccessEvent_; }
    /// The latest connection request; the connect helper sets it before tracking it.
    const std::optional<ConnectingIntentEvent>& connectionIntentEvent() const { return connectionIntentEvent_; }
    void setConnectionIntentEvent(std::optional<ConnectingIntentEvent> event) {
        connectionIntentEvent_ = std::move(event);
    }
    const std::optional<core::ServerPickerStrategy>& currentlyUsedStrategy() const { return currentlyUsedStrategy_; }
    const std::optional<Date>& connectionSuccessDate() const { return connectionSuccessDate_; }

    /// Sends "connecting_intent": the target's kind, "retry" for a try-again request.
    void track(const ConnectingIntentEvent& event);
    /// Sends "disconnect_intent" with the seconds since `startDate`; nothing without a
    /// stored request or a start date.
    virtual void trackDisconnectIntent(const std::optional<Date>& startDate);
    /// Sends "snooze_shown"; nothing before a request and a server pick.
    virtual void trackSnoozeShown(SnoozeSource source);
    /// Remembers the pause and sends "snooze_intent" with `action` ("five_min",
    /// "half_hour", "hour") and the seconds the connection had lasted; nothing before a
    /// request, a server pick and an established connection.
    virtual void trackSnoozeIntent(const std::string& action, SnoozeSource source);
    /// Sends "snooze_cancel" with `action` (the stored pause name or "unknown") and the
    /// seconds the pause lasted; nothing without a remembered pause and a server pick.
    virtual void trackSnoozeCancel(const std::string& action, SnoozeSource source);

    void appStateChange(const core::AppStateManagerConstants::AppState& state,
                        const std::optional<core::Server>& server) override;
    /// Any thread.
    void vpnStateDidChange(const vpnmanager::VPNState& vpnState) override;

protected:
    virtual void trackConnectIntentCancel();
    virtual void trackConnectingSuccess();
    virtual void trackConnectionReset();

private:
    std::optional<ConnectingEvent> connectingEvent(ConnectingEventState state);
    void backEndStateChanged(vpnmanager::VPNState::ConnectionState state);
    void sendHit(const std::string& category, const std::string& action, const std::optional<std::string>& label,
                 std::optional<std::int64_t> value, const AnalyticsTrackable::Dimensions& dimensions);
    void log(const std::string& message) const;

    const vpnmanager::VPNInteractable::Ptr vpnManager_;
    const core::LoggerDescriber::Ptr appLogger_;
    const core::DBHelper::Ptr dbHelper_;
    vpnmanager::VPNStateObserving::Ptr relay_;

    std::optional<ConnectingEvent> connectedSuccessEvent_;
    std::optional<ConnectingIntentEvent> connectionIntentEvent_;
    std::optional<core::ServerPickerStrategy> currentlyUsedStrategy_;
    std::optional<SnoozeIntentEvent> snoozeIntentEvent_;
    std::optional<core::AppStateManagerConstants::AppState> lastAppState_;
    std::optional<vpnmanager::VPNState::ConnectionState> currentVPNState_;
    bool isConnectionReset_ = false;
    std::optional<Date> connectionSuccessDate_;
    std::optional<std::function<void(core::ServerPickerStrategy)>> pickerStrategyChanged_;
};

}  // namespace zelk::app
