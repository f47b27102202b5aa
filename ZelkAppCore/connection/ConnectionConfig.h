#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ZelkAppCore/connection/ConnectionTarget.h"
#include "ZelkAppCore/connection/UUID.h"
#include "ZelkXPCDataStructures/VPNProtocol.h"

namespace zelk::core {

class Decoder;
struct Preset;

/// Why a connection starts. In JSON it is its text.
class ConnectTrigger {
public:
    enum Value { user, autoConnect, afterSnooze, onStartup, tryAgain };

    constexpr ConnectTrigger(Value value) : value_(value) {}  // NOLINT(google-explicit-constructor): like an enum
    /// The case whose text equals `rawValue` exactly (letter case counts), or none.
    static std::optional<ConnectTrigger> init(std::string_view rawValue);

    std::string rawValue() const;
    constexpr Value value() const { return value_; }
    constexpr bool operator==(const ConnectTrigger&) const = default;

    static ConnectTrigger decode(const Decoder& decoder);
    nlohmann::json toJSON() const { return rawValue(); }

private:
    Value value_;
};

/// The settings of one connect request. Immutable.
class ConnectionConfig {
public:
    /// A connection made without a preset: `presetUUID` is none.
    ConnectionConfig(ConnectionTarget connectionTarget, xpc::VPNProtocol vpnProtocol, bool sentrelEnabled,
                     ConnectTrigger trigger, bool includeAllNetworksIfSupported);
    /// A connection made with a preset: its technology (else the recommended protocol),
    /// its Sentrel switch and its uuid; the preset itself is not kept.
    ConnectionConfig(const Preset& preset, ConnectionTarget target, xpc::VPNProtocol recommendedVPNProtocol,
                     ConnectTrigger trigger, bool includeAllNetworksIfSupported);

    const ConnectionTarget& connectionTarget() const { return connectionTarget_; }
    const xpc::VPNProtocol& vpnProtocol() const { return vpnProtocol_; }
    bool sentrelEnabled() const { return sentrelEnabled_; }
    ConnectTrigger trigger() const { return trigger_; }
    bool includeAllNetworksIfSupported() const { return includeAllNetworksIfSupported_; }
    const std::optional<UUID>& presetUUID() const { return presetUUID_; }

private:
    ConnectionTarget connectionTarget_;
    xpc::VPNProtocol vpnProtocol_;
    bool sentrelEnabled_;
    ConnectTrigger trigger_;
    bool includeAllNetworksIfSupported_;
    std::optional<UUID> presetUUID_;
};

}  // namespace zelk::core

template <>
struct std::hash<zelk::core::ConnectTrigger> {
    std::size_t operator()(const zelk::core::ConnectTrigger& trigger) const {
        return std::hash<std::string>{}(trigger.rawValue());
    }
};
