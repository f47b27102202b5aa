#pragma once

#include <string_view>

namespace zelk::helper {

/// What the daemon says about itself: its bundle information and its
/// service description (the unit in platform/servicemanagement matches it).
struct HelperInfo {
    static constexpr std::string_view bundleIdentifier = "com.zelkvpn.osx.helper";
    static constexpr std::string_view bundleInfoDictionaryVersion = "6.0";
    static constexpr std::string_view bundleName = "ZelkVPNHelper";
    /// The helper version that the application requires.
    static constexpr std::string_view shortVersionString = "2.2.2";
    static constexpr std::string_view bundleVersion = "10";
    /// The application allowed to install the daemon.
    static constexpr std::string_view authorizedClientIdentifier = "com.zelkvpn.osx";

    /// The service: the daemon's name is its label and its socket's name.
    static constexpr std::string_view label = bundleIdentifier;
    static constexpr std::string_view serviceName = bundleIdentifier;
    static constexpr bool runAtLoad = true;
    static constexpr bool keepAlive = true;
};

}  // namespace zelk::helper
