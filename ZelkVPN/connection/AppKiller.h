#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ZelkAppCore/api/LoggerDescriber.h"
#include "ZelkVPNManager/VPNInteractable.h"

namespace zelk::app {

/// The application kill switch: when the tunnel drops, force-terminates every
/// running instance of the applications the user listed under
/// "appPathsToBeKilled", while "killSwitchEnabled" is on. Also keeps that list.
///
/// A listed path is a desktop entry (`.desktop`) or an executable. The program
/// of an entry is the first word of its `Exec`, looked up on `PATH` unless it is
/// a path; its running instances are this user's processes whose executable
/// (`/proc/PID/exe`) is that program. An entry whose program is a shell or an
/// interpreter is skipped and logged: that program runs far more than the listed application.
class AppKiller final : public vpnmanager::VPNStateObserving {
public:
    /// The instance the application registers with its back end's state notifier.
    static const std::shared_ptr<AppKiller>& shared();

    /// `procRoot`: where processes are listed (tests keep "/proc").
    explicit AppKiller(core::LoggerDescriber::Ptr logger = nullptr, std::filesystem::path procRoot = "/proc");

    /// `disconnected` and `disconnecting` kill the listed applications; other states do nothing.
    void vpnStateDidChange(const vpnmanager::VPNState& vpnState) override;
    /// With the switch on, sends SIGKILL to each running instance of each listed application, in list order.
    void killApps();
    /// Appends each path the stored list does not hold yet, in order.
    void addApps(const std::vector<std::string>& paths);
    /// Removes every copy of the path from the stored list.
    void removeApp(const std::string& path);

    /// The program that instances of a listed path run, or none when the path
    /// leads to no program, or to one that must not be killed by name.
    std::optional<std::filesystem::path> programOf(const std::string& listedPath) const;
    /// The process ids of this user's processes that run `program`.
    std::vector<int> runningInstances(const std::filesystem::path& program) const;

private:
    core::LoggerDescriber::Ptr logger_;
    std::filesystem::path procRoot_;
};

}  // namespace zelk::app
