#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "ZelkAppCore/api/ReachabilityNotifying.h"
#include "ZelkAppCore/connection/AutoConnectRulesManager.h"
#include "ZelkAppCore/connection/WiFiNameProvider.h"
#include "ZelkAppCore/database/DBHelper.h"

namespace zelk::app {

/// Which first entry the auto-connect adjustment menu shows.
enum class AutoConnect : std::uint8_t { editOnWifiRule, editOnEthernetRule };
/// The localization key of the menu's first entry.
const char* firstMenuItemKey(AutoConnect autoConnect);
/// The localization key of the menu's second entry, whatever the network.
inline constexpr const char* autoConnectDisableMenuItemKey = "autoConnectDisable";

/// The user's answer to the auto-connect adjustment menu.
enum class AutoConnectAdjustAction : std::uint8_t { addToTrusted, disableAutoConnect };

/// Edits the trusted networks of the stored auto-connect configuration; each change
/// is stored, then the current network evaluated again where it matters.
class AutoConnectExceptionAdjusting {
public:
    using Ptr = std::shared_ptr<AutoConnectExceptionAdjusting>;
    virtual ~AutoConnectExceptionAdjusting() noexcept = default;

    /// Appends the name to the trusted names, also when it is there already.
    virtual void addTrustedWifiNetwork(const std::string& ssid) = 0;
    /// Removes every trusted name equal to `ssid`.
    virtual void removeTrustedWifiNetwork(const std::string& ssid) = 0;
    virtual void setEthernetTrusted(bool trusted) = 0;
};

/// The adjuster as the adjustment menu's callers use it: they also read the Wi-Fi name.
class AutoConnectPromptAdjusting : public AutoConnectExceptionAdjusting {
public:
    virtual const core::WiFiNameProvider::Ptr& wifiNameProvider() const = 0;
};

/// The one editor of trusted Wi-Fi names and trusted Ethernet. Main thread only.
class AutoConnectAdjuster final : public AutoConnectPromptAdjusting {
public:
    /// Starts the notifier its owner made for it (when there is one), dropping a failure; nothing reads it afterwards.
    AutoConnectAdjuster(core::WiFiNameProvider::Ptr wifiNameProvider,
                        core::AutoConnectRulesManager::Ptr autoConnectRulesManager,
                        core::ReachabilityNotifying::Ptr reachabilityNotifying, core::DBHelper::Ptr dbHelper);

    void addTrustedWifiNetwork(const std::string& ssid) override;
    /// Evaluates again only when the computer is on the removed network.
    void removeTrustedWifiNetwork(const std::string& ssid) override;
    void setEthernetTrusted(bool trusted) override;
    const core::WiFiNameProvider::Ptr& wifiNameProvider() const override { return wifiNameProvider_; }

    const core::AutoConnectRulesManager::Ptr autoConnectRulesManager;
    const core::ReachabilityNotifying::Ptr reachabilityNotifying;
    const core::DBHelper::Ptr dbHelper;

private:
    core::WiFiNameProvider::Ptr wifiNameProvider_;
};

}  // namespace zelk::app
