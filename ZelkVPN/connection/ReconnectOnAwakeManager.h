#pragma once

#include <memory>
#include <optional>

#include "ZelkAppCore/api/LoggerDescriber.h"
#include "ZelkAppCore/connection/ConnectionTarget.h"
#include "ZelkAppCore/connection/Preset.h"
#include "ZelkAppCore/database/DBHelper.h"
#include "ZelkVPNManager/VPNInteractable.h"
#include "platform/notifications/NotificationCenter.h"
#include "platform/workspace/Workspace.h"

namespace zelk::app {

class ConnectHelper;

/// Connects again after wake when the tunnel was up or coming up before sleep
/// and is down now: to the preset of the last connection, else to the server
/// it was on, else to the fastest server. Main thread only.
class ReconnectOnAwakeManager final : public std::enable_shared_from_this<ReconnectOnAwakeManager> {
public:
    using Ptr = std::shared_ptr<ReconnectOnAwakeManager>;

    /// The connect requests a reconnection makes, each with the start-up source
    /// (so the trigger is `onStartup`), through the usual pre-connect checks.
    class Connecting {
    public:
        using Ptr = std::shared_ptr<Connecting>;
        virtual ~Connecting() noexcept = default;
        /// Throws when the preset cannot be connected.
        virtual void connectPreset(const core::Preset& preset) = 0;
        virtual void connectTo(const core::ConnectionTarget& target) = 0;
    };
    /// The requests through the application's connect helper.
    static Connecting::Ptr connectingThrough(std::shared_ptr<ConnectHelper> connectHelper);

    /// Made and observing the workspace's sleep and wake.
    static Ptr make(core::DBHelper::Ptr dbHelper, vpnmanager::VPNInteractable::Ptr vpnManager,
                    Connecting::Ptr connecting, platform::Workspace::Ptr workspace, core::LoggerDescriber::Ptr logger);

    void startObserving();
    void willSleepNotification(const platform::Notification& notification);
    void didWakeNotification(const platform::Notification& notification);
    /// Decides on the state after wake and starts the reconnection.
    void processVPNStateAfterSleep(const vpnmanager::VPNState& vpnState);

    const core::DBHelper::Ptr dbHelper;
    const vpnmanager::VPNInteractable::Ptr vpnManager;
    bool isSleeping = false;
    /// The back end's state when the system was about to sleep.
    std::optional<vpnmanager::VPNState> lastKnownVPNState;

private:
    ReconnectOnAwakeManager(core::DBHelper::Ptr dbHelper, vpnmanager::VPNInteractable::Ptr vpnManager,
                            Connecting::Ptr connecting, platform::Workspace::Ptr workspace,
                            core::LoggerDescriber::Ptr logger);

    Connecting::Ptr connecting_;
    platform::Workspace::Ptr workspace_;
    core::LoggerDescriber::Ptr logger_;
    platform::NotificationObservation sleepObservation_;
    platform::NotificationObservation wakeObservation_;
};

}  // namespace zelk::app
