#pragma once

#include <memory>
#include <optional>
#include <string>

#include "ZelkVPNManager/VPNInteractable.h"
#include "platform/defaults/UserDefaults.h"

namespace zelk::app {

/// The IPv6 configuration of the Wi-Fi connection, as the network service holds it.
class WiFiIPv6Setting {
public:
    using Ptr = std::shared_ptr<WiFiIPv6Setting>;
    virtual ~WiFiIPv6Setting() noexcept = default;
    /// The connection's IPv6 method ("disabled", "auto", "manual", ...); none
    /// without an active Wi-Fi connection or when it cannot be read.
    virtual std::optional<std::string> method() const = 0;
    /// Applies the method to the active Wi-Fi connection; false when that failed.
    virtual bool setMethod(const std::string& method) = 0;
};

/// Keeps the Wi-Fi connection's IPv6 off while the tunnel is up: switches it
/// off on `connected` (remembering that it was automatic) and back to
/// automatic on `disconnected`. The remembered state is cleared once it has
/// been restored, so a state left by an earlier session never switches on an
/// IPv6 that the user has turned off since.
class IPv6TrafficHandler : public vpnmanager::VPNStateObserving,
                           public std::enable_shared_from_this<IPv6TrafficHandler> {
public:
    using Ptr = std::shared_ptr<IPv6TrafficHandler>;
    enum class IPv6State { off, automatic, unknown };
    static const char* rawValue(IPv6State state);

    /// Made and registered with the state notifier (which holds it weakly), from
    /// which it deregisters when destroyed.
    static Ptr make(WiFiIPv6Setting::Ptr setting, platform::UserDefaults::Ptr userDefaults,
                    vpnmanager::VPNStateNotifying::Ptr vpnStateNotifier,
                    std::string ipv6LastStateUserDefaultsKey = "ipv6LastState");
    ~IPv6TrafficHandler() noexcept override;

    /// Switches IPv6 back to automatic when it is off and automatic was remembered.
    virtual void restoreIPv6();
    /// Switches IPv6 off when it is automatic, remembering that.
    virtual void disableIPv6();
    void vpnStateDidChange(const vpnmanager::VPNState& vpnState) override;
    IPv6State currentIPv6State() const;
    void saveCurrentIPv6State();

    const std::string ipv6LastStateUserDefaultsKey;
    const platform::UserDefaults::Ptr userDefaults;

protected:
    IPv6TrafficHandler(WiFiIPv6Setting::Ptr setting, platform::UserDefaults::Ptr userDefaults,
                       vpnmanager::VPNStateNotifying::Ptr vpnStateNotifier, std::string key);

private:
    WiFiIPv6Setting::Ptr setting_;
    vpnmanager::VPNStateNotifying::Ptr vpnStateNotifier_;
    /// What the notifier holds: it reaches this handler weakly, so the handler can go.
    VPNStateObserving::Ptr forwarder_;
};

}  // namespace zelk::app
