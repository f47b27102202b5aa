#pragma once

#include "platform/bundle/Bundle.h"

namespace zelk::app {

inline constexpr const char* applicationBundleIdentifier = "com.zelkvpn.osx";
inline constexpr const char* applicationName = "ZelkVPN";

/// The application's bundle. Its resources lie in `$ZELK_RESOURCE_DIR/com.zelkvpn.osx`
/// when that is set, else in `share/zelkvpn/com.zelkvpn.osx` beside the executable's
/// `bin` folder, else in the installed share folder.
platform::Bundle::Ptr makeApplicationBundle();

}  // namespace zelk::app
