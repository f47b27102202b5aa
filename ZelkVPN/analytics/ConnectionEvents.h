#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "ZelkAppCore/connection/ConnectionConfig.h"
#include "ZelkAppCore/connection/Preset.h"
#include "ZelkAppCore/servers/ServerPickerStats.h"
#include "ZelkVPN/analytics/Analytics.h"
#include "ZelkXPCDataStructures/VPNProtocol.h"

namespace zelk::app {

/// Whether the user or the application started a connection.
enum class ConnectionInitiation : std::uint8_t { manual, auto_ };
/// "manual", "auto".
std::string rawValue(ConnectionInitiation initiation);

/// The step of the connection funnel a `ConnectingEvent` reports.
enum class ConnectingEventState : std::uint8_t { start, success, failure, reset };
/// "start", "success", "failure", "reset".
std::string rawValue(ConnectingEventState state);
std::optional<ConnectingEventState> connectingEventState(const std::string& rawValue);
/// The hit category of the state: "connecting", "connecting_success", "connecting_failure", "connection_reset".
std::string representation(ConnectingEventState state);
inline const std::string& representation(const std::string& category) { return category; }

/// What every connection record carries, and the dimensions all of them share.
struct ConnectionDimensionsEvent {
    xpc::VPNProtocol vpnProtocol = xpc::VPNProtocol::ike;
    bool isSentrelEnabled = false;
    std::optional<core::Preset::Suggestion> presetSuggestion;
    xpc::VPNProtocol::CommunicationProtocol communicationProtocol = xpc::VPNProtocol::CommunicationProtocol::udp;
    std::string connectingToServerCategory;
    ConnectionInitiation connectionInitiation = ConnectionInitiation::manual;

    /// Technology, transport, server category, initiation, Sentrel, the application's
    /// version when the bundle has one, and the preset suggestion when there is one.
    AnalyticsTrackable::Dimensions baseDimensions() const;
};

/// A connection request as the analytics see it.
struct ConnectingIntentEvent {
    core::ConnectionConfig connectionConfig;
    std::optional<core::Preset::Suggestion> presetSuggestion;
    ConnectSource source;
    ConnectionInitiation connectionInitiation;
    std::chrono::system_clock::time_point intentDate;
    /// The request repeats a failed attempt.
    bool retry;

    static std::string category() { return "connecting_intent"; }
    /// The target's kind ("specific", "city", "country", "category", "fastest").
    std::string action() const;
    std::optional<std::string> label() const { return retry ? std::optional<std::string>("retry") : std::nullopt; }
    /// The request's shared values: technology and Sentrel of the configuration, the
    /// transport (obfuscated for an OpenVPN connection to an obfuscated category) and
    /// the server category ("standard" outside categories).
    ConnectionDimensionsEvent connectionDimensions() const;
    /// Shared dimensions and the source (cd8).
    AnalyticsTrackable::Dimensions dimensions() const;
};

/// A connecting attempt that ended without a connection.
struct ConnectingIntentCancelEvent : ConnectionDimensionsEvent {
    std::string action;
    std::optional<std::int64_t> value;
    static std::string category() { return "connecting_cancel"; }
    AnalyticsTrackable::Dimensions dimensions() const { return baseDimensions(); }
};

/// A disconnect request; its source is always the toolbar.
struct DisconnectIntentEvent : ConnectionDimensionsEvent {
    ConnectSource source = ConnectSource::toolbar;
    std::string action;
    std::optional<std::int64_t> value;
    static std::string category() { return "disconnect_intent"; }
    AnalyticsTrackable::Dimensions dimensions() const;
};

/// The start, success, failure or reset of a connection.
struct ConnectingEvent : ConnectionDimensionsEvent {
    ConnectingEventState category = ConnectingEventState::start;
    core::ServerPickerStrategy strategy = core::ServerPickerStrategy::recommended;
    std::string action;
    std::optional<std::int64_t> value;
    std::optional<std::string> label;
    AnalyticsTrackable::Dimensions dimensions() const;
};

/// The snooze menu was opened.
struct SnoozeShownEvent : ConnectionDimensionsEvent {
    core::ServerPickerStrategy strategy = core::ServerPickerStrategy::recommended;
    SnoozeSource source = SnoozeSource::menubar;
    std::string action;
    static std::string category() { return "snooze_shown"; }
    AnalyticsTrackable::Dimensions dimensions() const;
};

/// A pause was chosen.
struct SnoozeIntentEvent : ConnectionDimensionsEvent {
    core::ServerPickerStrategy strategy = core::ServerPickerStrategy::recommended;
    std::chrono::system_clock::time_point intentDate;
    std::string action;
    SnoozeSource source = SnoozeSource::menubar;
    std::optional<std::int64_t> value;
    static std::string category() { return "snooze_intent"; }
    AnalyticsTrackable::Dimensions dimensions() const;
};

/// The user ended a pause.
struct SnoozeCancelEvent : ConnectionDimensionsEvent {
    core::ServerPickerStrategy strategy = core::ServerPickerStrategy::recommended;
    std::string action;
    SnoozeSource source = SnoozeSource::menubar;
    std::optional<std::int64_t> value;
    static std::string category() { return "snooze_cancel"; }
    AnalyticsTrackable::Dimensions dimensions() const;
};

/// Sets an event's value to the whole seconds from `referenceDate` to now on the
/// dispatch clock, truncated toward zero (negative for a date in the future).
struct DateSinceEventPlugin {
    std::chrono::system_clock::time_point referenceDate;
    template <typename Event>
    void adjust(Event& event) const {
        event.value = secondsSinceReference();
    }
    std::int64_t secondsSinceReference() const;
};

}  // namespace zelk::app
