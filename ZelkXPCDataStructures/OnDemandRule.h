#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/ipc/Archive.h"

namespace zelk::xpc {

/// One on-demand rule of a system VPN profile: what the system does with the
/// tunnel when the current network matches the rule's conditions. The system
/// applies the first rule of a list that matches.
struct OnDemandRule {
    static constexpr std::string_view className = "OnDemandRule";

    enum class Action : std::int64_t { connect = 1, disconnect = 2, evaluateConnection = 3, ignore = 4 };
    enum class InterfaceType : std::int64_t { any = 0, ethernet = 1, wiFi = 2 };

    Action action = Action::connect;
    /// The kind of network the rule applies to; `any` is no condition.
    InterfaceType interfaceTypeMatch = InterfaceType::any;
    /// Wi-Fi network names the rule applies to; empty is no condition.
    std::vector<std::string> SSIDMatch;

    /// Keys "action" and "interfaceTypeMatch" (integers), "SSIDMatch" (array of strings, only when not empty).
    void encode(platform::KeyedEncoder& coder) const;
    /// No object for a missing or unknown action, an unknown interface type,
    /// or an "SSIDMatch" that is not an array of strings.
    static std::optional<OnDemandRule> init(const platform::KeyedDecoder& coder);

    bool operator==(const OnDemandRule&) const = default;
};

}  // namespace zelk::xpc
