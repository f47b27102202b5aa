#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ZelkAppCore/connection/VPNConfigProvider.h"
#include "ZelkXPCDataStructures/VPNProtocol.h"
#include "platform/notifications/NotificationCenter.h"

namespace zelk::app {

/// Names of the notifications the application's parts exchange.
namespace NotificationNames {
/// Distributed: ends the login-item launcher.
const platform::Notification::Name& terminateLauncherApplication();
/// Default centre: the stored VPN technology changed.
const platform::Notification::Name& vpnProtocolDidChange();
const platform::Notification::Name& reloadFavorites();
const platform::Notification::Name& showMenuBarIcon();
const platform::Notification::Name& hideMenuBarIcon();
/// Default centre: a dropdown's list is about to open. The sender is its pop-up button,
/// which the user information also carries under `popUpButtonKey`, as a QPointer<QComboBox>.
const platform::Notification::Name& popUpButtonWillPopUp();
inline constexpr const char* popUpButtonKey = "button";

/// Ready notifications of the last four names: no object, no user information.
const platform::Notification& vpnProtocolDidChangeNotification();
const platform::Notification& reloadFavoritesNotification();
const platform::Notification& showMenuBarIconNotification();
const platform::Notification& hideMenuBarIconNotification();
}  // namespace NotificationNames

/// Answers the tunnel-extension identifier that serves a VPN technology.
class ZelkExtensionIDProvider final : public core::ExtensionIDProvider {
public:
    static constexpr const char* tesselExtensionID = "com.zelkvpn.osx-apple.Tessel";
    static constexpr const char* tunnelExtensionID = "com.zelkvpn.osx-apple.tunnelExtension";

    /// The Tessel extension for the Tessel technology, the tunnel extension for every other.
    std::string extensionID(const xpc::VPNProtocol& vpnProtocol) const override;
};

/// The software updater's delegate. This build has no updater; the answer is kept
/// for the one that may come.
class UpdaterDelegate {
public:
    /// True exactly when the application shows itself on the taskbar.
    bool updaterShouldPromptForPermissionToCheckForUpdates() const;
};

/// Values the contact form keeps in memory for the life of the process.
class AppRuntimeDefaultsProviding {
public:
    using Ptr = std::shared_ptr<AppRuntimeDefaultsProviding>;
    using Date = std::chrono::system_clock::time_point;
    virtual ~AppRuntimeDefaultsProviding() noexcept = default;

    /// When the last help-desk request succeeded; none at launch.
    virtual std::optional<Date> lastHelpdeskRequestDate() const = 0;
    virtual void setLastHelpdeskRequestDate(std::optional<Date> date) = 0;
};

class AppRuntimeDefaults final : public AppRuntimeDefaultsProviding {
public:
    std::optional<Date> lastHelpdeskRequestDate() const override;
    void setLastHelpdeskRequestDate(std::optional<Date> date) override;

private:
    mutable std::mutex mutex_;
    std::optional<Date> lastHelpdeskRequestDate_;
};

}  // namespace zelk::app
