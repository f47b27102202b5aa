#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ZelkAppCore/api/LoggerDescriber.h"
#include "ZelkAppCore/connection/AppStateManager.h"
#include "ZelkAppCore/connection/ConnectionConfig.h"
#include "ZelkAppCore/connection/Preset.h"
#include "ZelkVPN/analytics/AnalyticsConstants.h"
#include "ZelkVPN/analytics/QuorvexHelper.h"
#include "ZelkVPN/analytics/TrackingEvent.h"
#include "ZelkVPNManager/VPNInteractable.h"

namespace zelk::app {

/// Whether the user or the application started a connection.
enum class ConnectionInitiation : std::uint8_t { manual, auto_ };

/// A connection request as the analytics see it.
struct ConnectingIntentEvent {
    core::ConnectionConfig connectionConfig;
    std::optional<core::Preset::Suggestion> presetSuggestion;
    ConnectSource source;
    ConnectionInitiation connectionInitiation;
    std::chrono::system_clock::time_point intentDate;
    /// The request repeats a failed attempt.
    bool retry;
};

/// A tracker of one kind of event, over its own list of hit senders.
class EventsTracker {
public:
    using Ptr = std::shared_ptr<EventsTracker>;
    explicit EventsTracker(std::vector<AnalyticsTrackable::Ptr> eventHandlers_)
        : eventHandlers(std::move(eventHandlers_)) {}
    virtual ~EventsTracker() noexcept = default;
    const std::vector<AnalyticsTrackable::Ptr> eventHandlers;
};

/// Follows the tunnel and the application state for the connection events.
class ConnectionEventTracker final : public EventsTracker,
                                     public vpnmanager::VPNStateObserving,
                                     public core::AppStateChangeDelegate {
public:
    using Ptr = std::shared_ptr<ConnectionEventTracker>;
    /// Registers the tracker with the back end's state notifier.
    static Ptr make(std::vector<AnalyticsTrackable::Ptr> handlers, const vpnmanager::VPNInteractable::Ptr& vpnManager,
                    core::LoggerDescriber::Ptr logger);
    ConnectionEventTracker(std::vector<AnalyticsTrackable::Ptr> handlers, core::LoggerDescriber::Ptr logger)
        : EventsTracker(std::move(handlers)), logger_(std::move(logger)) {}

    void vpnStateDidChange(const vpnmanager::VPNState&) override {}
    void appStateChange(const core::AppStateManagerConstants::AppState&, const std::optional<core::Server>&) override {}

    /// The pending connection request; each request replaces the one before. Any thread.
    std::optional<ConnectingIntentEvent> connectionIntentEvent() const;
    void setConnectionIntentEvent(std::optional<ConnectingIntentEvent> event);
    /// Sends "connecting_intent" (action: the target's kind; label "retry" for a retry).
    void track(const ConnectingIntentEvent& event);
    /// Sends "disconnect_intent" with the whole seconds since `startDate`; nothing
    /// without a pending request or a start date.
    void trackDisconnectIntent(const std::optional<std::chrono::system_clock::time_point>& startDate);
    /// Sends "snooze_shown" (action: the pending request's target kind); nothing without a pending request.
    void trackSnoozeShown(SnoozeSource source);
    /// Records the pause and sends "snooze_intent" with `action` ("five_min", "half_hour",
    /// "hour") and the source as its label; nothing without a pending request.
    void trackSnoozeIntent(const std::string& action, SnoozeSource source);
    /// Sends "snooze_cancel" with `action` (the stored pause name or "unknown"), the
    /// source as its label and the seconds the pause lasted; nothing without a recorded pause.
    void trackSnoozeCancel(const std::string& action, SnoozeSource source);

private:
    core::LoggerDescriber::Ptr logger_;
    mutable std::mutex mutex_;
    std::optional<ConnectingIntentEvent> connectionIntentEvent_;
    std::optional<std::chrono::system_clock::time_point> snoozeIntentDate_;
};

/// The application's trackers, each with a hit sender of its own.
struct AnalyticsTrackersContainer {
    ConnectionEventTracker::Ptr connectionEventTracker;
    EventsTracker::Ptr ratingsEventTracker;
    EventsTracker::Ptr autoConnectEventTracker;
    EventsTracker::Ptr presetEventsTracker;
    EventsTracker::Ptr accountAlertsEventsTracker;
    EventsTracker::Ptr referralsEventsTracker;
    EventsTracker::Ptr mfaEventsTracking;
    EventsTracker::Ptr authenticationTracker;
    std::vector<AnalyticsTrackable::Ptr> eventHandlers;

    /// `makeHandlers` gives each tracker, and the container itself, its own list.
    static AnalyticsTrackersContainer make(const std::function<std::vector<AnalyticsTrackable::Ptr>()>& makeHandlers,
                                           const vpnmanager::VPNInteractable::Ptr& vpnManager,
                                           const core::LoggerDescriber::Ptr& logger);
};

/// The analytics-event library's service. The library is not available here,
/// so starting always fails.
class TalpaEventsService final {
public:
    using Ptr = std::shared_ptr<TalpaEventsService>;
    class BootError : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };
    static Ptr makeShared() { return std::make_shared<TalpaEventsService>(); }
    /// Throws BootError.
    void start();
    /// Sends a user-interface event for the named item; nothing while the library is not booted.
    void sendUIEvent(const std::string& itemName);
};

}  // namespace zelk::app
