#pragma once

#include <QDBusConnection>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zelk::app {

/// Start at login through the launcher: the launcher's autostart entry
/// ("<launcher id>.desktop") starts ZelkVPNLauncher, which starts the
/// application and waits until the application tells it to quit.
class LaunchAgentManager {
public:
    /// What the operations work on; the defaults are the process's own.
    struct Environment {
        /// The running program; the launcher lies beside it.
        std::filesystem::path bundlePath;
        /// The session bus; none: the process's session bus.
        std::optional<QDBusConnection> bus;
    };
    /// Replaces the environment of every operation (none: the defaults again). For tests.
    static void setEnvironment(std::optional<Environment> environment);

    /// The main bundle's identifier followed by ".ZelkVPNLauncher".
    static std::string launcherBundleIdentifier();
    /// The launcher program beside the running one.
    static std::filesystem::path launcherProgram();

    static bool isStartOnBootEnabled();
    /// Writes or stops the launcher's autostart entry; whether that took effect.
    static bool setStartOnBoot(bool enabled);
    /// Once per launch: moves the application's own login item over to the
    /// launcher, and, when the launcher runs, keeps it enabled and tells it to quit
    /// (once the bus has answered, on the event loop).
    static void checkLoginItemAtLaunch();
    /// The installed copies other than the running one; none when there are no others.
    static std::optional<std::vector<std::filesystem::path>> otherInstallationURLs();
};

/// Reads the launcher's state from its autostart entry.
class LaunchAgentIsEnabledFlagFetcher {
public:
    /// True when the entry is in effect, not hidden and starts our launcher.
    static bool isLaunchAgentEnabled();
};

}  // namespace zelk::app
