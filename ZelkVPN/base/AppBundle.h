#pragma once

#include <string>

#include "platform/bundle/Bundle.h"

namespace zelk::app {

inline constexpr const char* applicationBundleIdentifier = "com.zelkvpn.osx";
inline constexpr const char* applicationName = "ZelkVPN";

/// The application bundle's settings of the maker's web hosts; absent when the build names none.
inline constexpr const char* appsWebDomainInfoKey = "ZelkAppsWebDomain";
inline constexpr const char* supportSiteInfoKey = "ZelkSupportSite";
inline constexpr const char* accountHostInfoKey = "ZelkAccountHost";
/// The download host of pushed notifications' images and the host of breached websites' icons.
inline constexpr const char* notificationImagesHostInfoKey = "ZelkNotificationImagesHost";
inline constexpr const char* websiteIconsHostInfoKey = "ZelkWebsiteIconsHost";
/// The password manager's web host that the dark-web monitor's advice links to.
inline constexpr const char* kelvaraHostInfoKey = "ZelkKelvaraHost";
/// The folder of the countries' flags, one SVG per ISO code ("de.svg"); the build names it.
inline constexpr const char* countryFlagsFolderInfoKey = "ZelkCountryFlagsFolder";

/// Whether `name` names an image: not empty, and no "/", "\", ".." or control character.
/// Names from outside (pushed messages, the remote configuration, the server list) become
/// file names only when they pass.
bool isPlainImageName(const std::string& name);

/// The application's bundle. Its resources lie in `$ZELK_RESOURCE_DIR/com.zelkvpn.osx`
/// when that is set, else in `share/zelkvpn/com.zelkvpn.osx` beside the executable's
/// `bin` folder, else in the installed share folder.
platform::Bundle::Ptr makeApplicationBundle();

}  // namespace zelk::app
