/*
 * Maps connect triggers to their texts and back, and builds the settings that one connect request
 * carries. Parsing and printing share a single table, so a text accepted by init is the text
 * rawValue gives back. The settings come either from explicit values or partly from a preset.
 */
#include "ZelkAppCore/connection/ConnectionConfig.h"

#include <array>
#include <utility>

#include "ZelkAppCore/api/JSONCodable.h"
#include "ZelkAppCore/connection/Preset.h"

namespace zelk::core {

namespace {

// Each enum case needs a row here: a case without one cannot be parsed, and its rawValue is empty.
constexpr std::array<std::pair<ConnectTrigger::Value, std::string_view>, 5> triggerTexts{{
    {ConnectTrigger::user, "user"},
    {ConnectTrigger::autoConnect, "autoConnect"},
    {ConnectTrigger::afterSnooze, "afterSnooze"},
    {ConnectTrigger::onStartup, "onStartup"},
    {ConnectTrigger::tryAgain, "tryAgain"},
}};

}  // namespace

std::optional<ConnectTrigger> ConnectTrigger::init(std::string_view rawValue) {
    for (const auto& [value, text] : triggerTexts) {
        if (text == rawValue) return ConnectTrigger(value);
    }
    return std::nullopt;
}

std::string ConnectTrigger::rawValue() const {
    for (const auto& [value, text] : triggerTexts) {
        if (value == value_) return std::string(text);
    }
    return {};
}

ConnectTrigger ConnectTrigger::decode(const Decoder& decoder) {
    const auto text = decoder.decodeSingle<std::string>();
    const auto trigger = init(text);
    // dataCorrupted has to leave by throwing, because the dereference below needs a trigger. For
    // example, "autoconnect" matches no row, as the table has "autoConnect".
    if (!trigger) decoder.dataCorrupted("Cannot initialize ConnectTrigger from invalid String value " + text);
    return *trigger;
}

ConnectionConfig::ConnectionConfig(ConnectionTarget connectionTarget, xpc::VPNProtocol vpnProtocol, bool sentrelEnabled,
                                   ConnectTrigger trigger, bool includeAllNetworksIfSupported)
    : connectionTarget_(std::move(connectionTarget)),
      vpnProtocol_(vpnProtocol),
      sentrelEnabled_(sentrelEnabled),
      trigger_(trigger),
      includeAllNetworksIfSupported_(includeAllNetworksIfSupported) {}

// The uuid stored here is what later makes the connection handler keep this connection out of the
// recents.
ConnectionConfig::ConnectionConfig(const Preset& preset, ConnectionTarget target,
                                   xpc::VPNProtocol recommendedVPNProtocol, ConnectTrigger trigger,
                                   bool includeAllNetworksIfSupported)
    : connectionTarget_(std::move(target)),
      vpnProtocol_(preset.technology.value_or(recommendedVPNProtocol)),
      sentrelEnabled_(preset.sentrel),
      trigger_(trigger),
      includeAllNetworksIfSupported_(includeAllNetworksIfSupported),
      presetUUID_(preset.uuid()) {}

}  // namespace zelk::core
