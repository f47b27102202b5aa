/*
 * Manages the autostart entry that starts the application directly, without the launcher. An entry
 * is recognised by the program it starts, so removal leaves one that belongs to another copy
 * alone, while adding writes under the shared entry name.
 */
#include "ZelkVPN/installation/LegacyLoginItemsManager.h"

#include "ZelkVPN/base/AppBundle.h"
#include "ZelkVPN/installation/CorrectAppPathChecker.h"
#include "ZelkVPN/installation/InstalledCopies.h"

namespace zelk::app {

LegacyLoginItemsManager::LegacyLoginItemsManager(std::filesystem::path bundlePath, platform::Autostart autostart)
    : bundlePath_(bundlePath.empty() ? runningBundlePath() : std::move(bundlePath)), autostart_(std::move(autostart)) {}

bool LegacyLoginItemsManager::addLoginItem() const {
    platform::DesktopEntry entry{{{"Type", "Application"},
                                  {"Name", applicationName},
                                  {"Exec", platform::DesktopEntry::execLine({bundlePath_.string()})}}};
    return autostart_.write(entryName, entry);
}

bool LegacyLoginItemsManager::isLoginItem() const {
    if (!autostart_.isEnabled(entryName)) return false;
    const auto program = autostart_.find(entryName)->entry.execProgram();
    // Both sides are normalised, so "/opt/./ZelkVPN" matches "/opt/ZelkVPN"; symbolic links are
    // not resolved.
    return program && std::filesystem::path(*program).lexically_normal() == bundlePath_.lexically_normal();
}

bool LegacyLoginItemsManager::removeLoginItem() const { return isLoginItem() && autostart_.remove(entryName); }

}  // namespace zelk::app
