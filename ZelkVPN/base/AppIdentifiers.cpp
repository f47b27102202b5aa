/*
 * Supplies identifiers and small shared values to the application's parts: notification names with
 * ready-made notifications, the extension for a protocol, the updater's answer and the last
 * help-desk date. Names and notifications are built once and shared by reference, while the date
 * changes at run time and is guarded by a mutex.
 */
#include "ZelkVPN/base/AppIdentifiers.h"

#include "ZelkVPN/base/ActivationPolicy.h"

namespace zelk::app {

namespace NotificationNames {

// The static inside the function is built on the first call, so a name can be used even while
// other files' globals are being set up, and concurrent first calls still build it once.
#define ZELK_NOTIFICATION_NAME(function, text)                \
    const platform::Notification::Name& function() {          \
        static const platform::Notification::Name name{text}; \
        return name;                                          \
    }
ZELK_NOTIFICATION_NAME(terminateLauncherApplication, "ZelkVPN.TerminateLauncherApplication")
ZELK_NOTIFICATION_NAME(vpnProtocolDidChange, "VPNProtocolDidChangeNotification")
ZELK_NOTIFICATION_NAME(reloadFavorites, "SidebarController.ReloadFavorites")
ZELK_NOTIFICATION_NAME(showMenuBarIcon, "MenuBarHelper.ShowMenuBarIcon")
ZELK_NOTIFICATION_NAME(hideMenuBarIcon, "MenuBarHelper.HideMenuBarIcon")
ZELK_NOTIFICATION_NAME(popUpButtonWillPopUp, "NSPopUpButtonWillPopUpNotification")
#undef ZELK_NOTIFICATION_NAME

#define ZELK_NOTIFICATION(function, name)                         \
    const platform::Notification& function() {                    \
        static const platform::Notification notification{name()}; \
        return notification;                                      \
    }
ZELK_NOTIFICATION(vpnProtocolDidChangeNotification, vpnProtocolDidChange)
ZELK_NOTIFICATION(reloadFavoritesNotification, reloadFavorites)
ZELK_NOTIFICATION(showMenuBarIconNotification, showMenuBarIcon)
ZELK_NOTIFICATION(hideMenuBarIconNotification, hideMenuBarIcon)
#undef ZELK_NOTIFICATION

}  // namespace NotificationNames

std::string ZelkExtensionIDProvider::extensionID(const xpc::VPNProtocol& vpnProtocol) const {
    // A protocol added to the enum later falls to the tunnel extension without any compile error.
    return vpnProtocol == xpc::VPNProtocol::wireguard ? tesselExtensionID : tunnelExtensionID;
}

bool UpdaterDelegate::updaterShouldPromptForPermissionToCheckForUpdates() const {
    return activationPolicy() == ActivationPolicy::regular;
}

std::optional<AppRuntimeDefaultsProviding::Date> AppRuntimeDefaults::lastHelpdeskRequestDate() const {
    // An optional date is a flag and a time, so the lock keeps a reader from seeing one without
    // the other. The copy is made before the lock is released.
    std::lock_guard lock(mutex_);
    return lastHelpdeskRequestDate_;
}

void AppRuntimeDefaults::setLastHelpdeskRequestDate(std::optional<Date> date) {
    std::lock_guard lock(mutex_);
    lastHelpdeskRequestDate_ = date;
}

}  // namespace zelk::app
