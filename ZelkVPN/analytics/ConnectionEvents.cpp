/*
 * Defines the texts and dimensions of the connection records. A ConnectingIntentEvent reduces a
 * request's configuration to a ConnectionDimensionsEvent, which the tracker copies into the later
 * records. Their dimensions start from baseDimensions, and some add a source or a server pick
 * strategy. The strings are reported values, so changing one changes what the handlers receive.
 */
#include "ZelkVPN/analytics/ConnectionEvents.h"

#include "ZelkAppCore/database/DBHelperServerCategory.h"
#include "ZelkVPN/base/SystemInformation.h"
#include "platform/bundle/Bundle.h"
#include "platform/dispatch/Clock.h"

namespace zelk::app {

std::string rawValue(ConnectionInitiation initiation) {
    return initiation == ConnectionInitiation::auto_ ? "auto" : "manual";
}

std::string rawValue(ConnectingEventState state) {
    switch (state) {
        case ConnectingEventState::start: return "start";
        case ConnectingEventState::success: return "success";
        case ConnectingEventState::failure: return "failure";
        case ConnectingEventState::reset: return "reset";
    }
    // Reached only by a value outside the enumeration, since each enumerator returns above.
    return {};
}

// Inverts rawValue by comparing the text of each listed state, so the strings are written only
// once. The match is exact, and other text gives nothing. A new state must be added to this list
// too, or it will not be found.
std::optional<ConnectingEventState> connectingEventState(const std::string& rawValue) {
    for (auto state : {ConnectingEventState::start, ConnectingEventState::success, ConnectingEventState::failure,
                       ConnectingEventState::reset}) {
        // The qualifier is needed because the parameter rawValue hides the function of that name.
        if (app::rawValue(state) == rawValue) return state;
    }
    return std::nullopt;
}

std::string representation(ConnectingEventState state) {
    switch (state) {
        case ConnectingEventState::start: return "connecting";
        case ConnectingEventState::success: return "connecting_success";
        case ConnectingEventState::failure: return "connecting_failure";
        case ConnectingEventState::reset: return "connection_reset";
    }
    return {};
}

namespace {

std::string technologyText(const xpc::VPNProtocol& protocol) {
    switch (protocol.kind()) {
        case xpc::VPNProtocol::Kind::ike: return "ike";
        case xpc::VPNProtocol::Kind::wireguard: return "wireguard";
        case xpc::VPNProtocol::Kind::ovpn: return "openvpn";
    }
    return "openvpn";
}

}  // namespace

AnalyticsTrackable::Dimensions ConnectionDimensionsEvent::baseDimensions() const {
    AnalyticsTrackable::Dimensions dimensions{
        {EventDimension::vpnProtocol, technologyText(vpnProtocol)},
        {EventDimension::communicationProtocol, communicationProtocol.description()},
        {EventDimension::serverCategory, connectingToServerCategory},
        {EventDimension::autoConnectUsage, rawValue(connectionInitiation)},
        {EventDimension::sentrel, isSentrelEnabled ? "on" : "off"},
    };
    // Without a bundle or a version string the key is left out, not sent empty.
    if (const auto bundle = platform::Bundle::main()) {
        if (auto version = shortVersionString(*bundle)) dimensions[EventDimension::version] = std::move(*version);
    }
    if (presetSuggestion) dimensions[EventDimension::presetSuggestion] = caseName(*presetSuggestion);
    return dimensions;
}

std::string ConnectingIntentEvent::action() const { return analyticsTargetType(connectionConfig.connectionTarget()); }

ConnectionDimensionsEvent ConnectingIntentEvent::connectionDimensions() const {
    const auto& protocol = connectionConfig.vpnProtocol();
    const auto categoryName = analyticsCategoryName(connectionConfig.connectionTarget());
    auto transport = protocol.communicationProtocol();
    if (protocol.kind() == xpc::VPNProtocol::Kind::ovpn && categoryName) {
        const auto category = core::DBHelperServerCategory::category(*categoryName);
        if (category == core::DBHelperServerCategory::obfuscated) transport = transport.obfuscated();
    }
    // The initializers must keep the order in which the struct declares its fields, or the code
    // will not compile.
    return ConnectionDimensionsEvent{
        .vpnProtocol = protocol,
        .isSentrelEnabled = connectionConfig.sentrelEnabled(),
        .presetSuggestion = presetSuggestion,
        .communicationProtocol = transport,
        .connectingToServerCategory =
            categoryName.value_or(core::DBHelperServerCategory(core::DBHelperServerCategory::standard).string()),
        .connectionInitiation = connectionInitiation,
    };
}

AnalyticsTrackable::Dimensions ConnectingIntentEvent::dimensions() const {
    auto dimensions = connectionDimensions().baseDimensions();
    // The source is added here and not in connectionDimensions, so records built from the request
    // do not inherit it and set their own where they have one.
    dimensions[EventDimension::uiSource] = rawValue(source);
    return dimensions;
}

AnalyticsTrackable::Dimensions DisconnectIntentEvent::dimensions() const {
    auto dimensions = baseDimensions();
    dimensions[EventDimension::uiSource] = rawValue(source);
    return dimensions;
}

AnalyticsTrackable::Dimensions ConnectingEvent::dimensions() const {
    auto dimensions = baseDimensions();
    dimensions[EventDimension::serverPickerStrategy] = core::rawValue(strategy);
    return dimensions;
}

namespace {

// The three snooze records have no common base holding strategy and source, so the template relies
// on those field names; a record without them fails to compile.
template <typename Event>
AnalyticsTrackable::Dimensions snoozeDimensions(const Event& event) {
    auto dimensions = event.baseDimensions();
    dimensions[EventDimension::serverPickerStrategy] = core::rawValue(event.strategy);
    dimensions[EventDimension::uiSource] = rawValue(event.source);
    return dimensions;
}

}  // namespace

AnalyticsTrackable::Dimensions SnoozeShownEvent::dimensions() const { return snoozeDimensions(*this); }
AnalyticsTrackable::Dimensions SnoozeIntentEvent::dimensions() const { return snoozeDimensions(*this); }
AnalyticsTrackable::Dimensions SnoozeCancelEvent::dimensions() const { return snoozeDimensions(*this); }

std::int64_t DateSinceEventPlugin::secondsSinceReference() const {
    const auto elapsed = platform::DispatchClock::current()->date() - referenceDate;
    // The cast drops the fraction: a reference 90.9 seconds ago gives 90, and one 1.5 seconds
    // ahead gives -1.
    return std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
}

}  // namespace zelk::app
