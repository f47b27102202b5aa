#pragma once

#include <filesystem>

#include "platform/desktop/Autostart.h"

namespace zelk::app {

/// The session login item of the application itself: an autostart entry
/// ("com.zelkvpn.osx.desktop") that starts the running program.
class LegacyLoginItemsManager {
public:
    static constexpr const char* entryName = "com.zelkvpn.osx.desktop";

    /// Over the running program and the user's autostart folders by default.
    explicit LegacyLoginItemsManager(std::filesystem::path bundlePath = {},
                                     platform::Autostart autostart = platform::Autostart());

    /// Writes the entry for the running program; true when it was written.
    bool addLoginItem() const;
    /// Whether an entry in effect starts the running program.
    bool isLoginItem() const;
    /// Stops the entry that starts the running program; false when there was none or it could not be stopped.
    bool removeLoginItem() const;

private:
    std::filesystem::path bundlePath_;
    platform::Autostart autostart_;
};

}  // namespace zelk::app
