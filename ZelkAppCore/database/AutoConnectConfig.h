#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ZelkAppCore/database/AccountRecords.h"
#include "ZelkAppCore/database/DatabaseObservation.h"

namespace zelk::core {

/// When the system brings the VPN up by itself. The raw values are what the store keeps.
enum class AutoConnectRule : std::int64_t { off = 0, onWifi = 1, onWiFiAndEthernet = 3, unknown = 5 };

/// The rule of a stored integer: 0 off, 1 onWifi, 3 and 4 onWiFiAndEthernet, anything else unknown.
/// Every integer names a rule, so no form of this answers "no rule".
AutoConnectRule autoConnectRule(std::int64_t rawValue);
inline std::int64_t rawValue(AutoConnectRule rule) { return static_cast<std::int64_t>(rule); }

/// The rules the system offers (AutoConnectRule.allCases): `onWifi` is a rule a store may
/// hold, but not one offered.
inline constexpr std::array<AutoConnectRule, 1> autoConnectRuleAllCases{AutoConnectRule::onWiFiAndEthernet};

/// The auto-connect configuration: the rule, the trusted Wi-Fi names in the order
/// they were added (duplicates kept) and whether Ethernet is trusted.
struct AutoConnectConfig {
    AutoConnectRule connectRule;
    std::vector<std::string> wifiExceptionSSIDs;
    bool isEthernetTrusted;

    /// Whether auto-connect is in force: the rule is one of autoConnectRuleAllCases.
    bool containsAutoConnectionRule() const {
        return std::ranges::find(autoConnectRuleAllCases, connectRule) != autoConnectRuleAllCases.end();
    }

    /// The value of a stored record; reads it without changing it.
    static AutoConnectConfig mapModel(const AutoConnectConfigItem& item);
};

/// Reading, storing and observing the auto-connect configuration.
class DBProviding {
public:
    using Ptr = std::shared_ptr<DBProviding>;
    virtual ~DBProviding() noexcept = default;

    /// The stored configuration; the default one (stored first) when there is none.
    virtual AutoConnectConfig autoConnectConfig() = 0;
    /// Replaces the stored configuration, trusted names included.
    virtual void updateAutoConnectConfig(const AutoConnectConfig& config) = 0;
    /// Calls `changed` on the main queue with the stored configuration after each change,
    /// until the observation is invalidated or released.
    virtual std::optional<DatabaseObservation> observeAutoConnectChanges(
        std::function<void(const AutoConnectConfig&)> changed) = 0;
};

}  // namespace zelk::core
