/*
 * Turns start at login on and off through an autostart entry for the launcher beside the running
 * program, and reads that entry back to tell the state. The program path and the bus come from one
 * process-wide override or, where it leaves them out, from the process. The launch check first
 * replaces a login item of the application itself, then asks the bus for a running launcher and
 * answers it later, on the event loop.
 */
#include "ZelkVPN/installation/LaunchAgentManager.h"

#include <QCoreApplication>

#include "ZelkVPN/base/AppIdentifiers.h"
#include "ZelkVPN/installation/CorrectAppPathChecker.h"
#include "ZelkVPN/installation/InstalledCopies.h"
#include "ZelkVPN/installation/LegacyLoginItemsManager.h"
#include "platform/bundle/Bundle.h"
#include "platform/desktop/ApplicationInstance.h"
#include "platform/desktop/Autostart.h"
#include "platform/desktop/DistributedNotificationCenter.h"

namespace zelk::app {

namespace {

// The one override that the static operations share, created on first use. Nothing locks it, so it
// has to be set before other threads use them.
std::optional<LaunchAgentManager::Environment>& environmentOverride() {
    static std::optional<LaunchAgentManager::Environment> environment;
    return environment;
}

// Each member falls back by itself: an override that sets only the bus still works on the running
// program.
std::filesystem::path bundlePath() {
    const auto& environment = environmentOverride();
    return environment && !environment->bundlePath.empty() ? environment->bundlePath : runningBundlePath();
}

QDBusConnection bus() {
    const auto& environment = environmentOverride();
    return environment && environment->bus ? *environment->bus : QDBusConnection::sessionBus();
}

std::string launcherEntryName() { return LaunchAgentManager::launcherBundleIdentifier() + ".desktop"; }

// Empty while no main bundle is set, which would leave the launcher's identifier as just
// ".ZelkVPNLauncher"; set the bundle before using these operations.
std::string mainBundleIdentifier() {
    const auto bundle = platform::Bundle::main();
    return bundle ? bundle->bundleIdentifier() : std::string();
}

}  // namespace

void LaunchAgentManager::setEnvironment(std::optional<Environment> environment) {
    environmentOverride() = std::move(environment);
}

std::string LaunchAgentManager::launcherBundleIdentifier() { return mainBundleIdentifier() + ".ZelkVPNLauncher"; }

std::filesystem::path LaunchAgentManager::launcherProgram() { return bundlePath().parent_path() / "ZelkVPNLauncher"; }

bool LaunchAgentIsEnabledFlagFetcher::isLaunchAgentEnabled() {
    const platform::Autostart autostart;
    const auto name = launcherEntryName();
    if (!autostart.isEnabled(name)) return false;
    // Looked up only after isEnabled() has said yes, since the result of find() is dereferenced
    // unchecked.
    const auto program = autostart.find(name)->entry.execProgram();
    // An entry that starts the launcher of another copy counts as off here.
    return program && std::filesystem::path(*program) == LaunchAgentManager::launcherProgram();
}

bool LaunchAgentManager::isStartOnBootEnabled() { return LaunchAgentIsEnabledFlagFetcher::isLaunchAgentEnabled(); }

bool LaunchAgentManager::setStartOnBoot(bool enabled) {
    const platform::Autostart autostart;
    if (!enabled) return autostart.remove(launcherEntryName());
    platform::DesktopEntry entry{{{"Type", "Application"},
                                  {"Name", "ZelkVPN Launcher"},
                                  {"Exec", platform::DesktopEntry::execLine({launcherProgram().string()})},
                                  {"NoDisplay", "true"},
                                  {"X-GNOME-Autostart-enabled", "true"}}};
    return autostart.write(launcherEntryName(), entry);
}

void LaunchAgentManager::checkLoginItemAtLaunch() {
    const LegacyLoginItemsManager loginItems(bundlePath());
    // Asked before the removal, because afterwards the answer would be no and the user's choice
    // would be lost.
    const bool wasLoginItem = loginItems.isLoginItem();
    loginItems.removeLoginItem();
    if (wasLoginItem && !isStartOnBootEnabled()) setStartOnBoot(true);

    // The launcher owns its identifier on the bus while it runs: it started us at login.
    // Asked without waiting, so that the window does not wait for the bus.
    const QDBusConnection connection = bus();
    platform::ApplicationInstance::askHasOwner(
        launcherBundleIdentifier(), connection, QCoreApplication::instance(), [connection](bool launcherRuns) {
            if (!launcherRuns) return;
            // Written even if the entry is already in effect, so that it names the launcher beside
            // this copy.
            setStartOnBoot(true);
            // The launcher obeys only the bus connection that owns the application's name, so the
            // request has to go out on that connection. Our identifier is the object the launcher
            // listens for.
            platform::DistributedNotificationCenter(connection)
                .post(NotificationNames::terminateLauncherApplication(), mainBundleIdentifier());
        });
}

std::optional<std::vector<std::filesystem::path>> LaunchAgentManager::otherInstallationURLs() {
    auto copies = urlsWhereAppIsInstalled();
    if (!copies) return std::nullopt;
    // The found copies are normalised too; without this, a running path such as /opt/./ZelkVPN
    // would be listed as another copy of /opt/ZelkVPN.
    const auto running = bundlePath().lexically_normal();
    std::erase_if(*copies, [&](const std::filesystem::path& copy) { return copy == running; });
    if (copies->empty()) return std::nullopt;
    return copies;
}

}  // namespace zelk::app
