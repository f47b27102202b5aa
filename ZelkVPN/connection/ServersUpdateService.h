#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "ZelkAppCore/api/LoggerDescriber.h"
#include "ZelkAppCore/servers/ServerManager.h"
#include "ZelkVPN/connection/PrebundledServersService.h"
#include "ZelkVPNManager/VPNInteractable.h"

namespace zelk::app {

class ServersUpdateServicing {
public:
    using Ptr = std::shared_ptr<ServersUpdateServicing>;
    virtual ~ServersUpdateServicing() noexcept = default;
    virtual void startAddPreloadedServers() = 0;
};

/// Starts the server-list schedule once the shipped list has been saved and
/// the back end has reported its first state, whichever comes second.
///
/// Both events hop to the main queue before they touch the two flags, so the
/// schedule starts exactly once whatever the threads and the order. Register
/// it with the back end's state notifier; it deregisters at its first state.
class ServersUpdateService final : public ServersUpdateServicing,
                                   public vpnmanager::VPNStateObserving,
                                   public std::enable_shared_from_this<ServersUpdateService> {
public:
    using Ptr = std::shared_ptr<ServersUpdateService>;

    /// `logger` none: the application's.
    static Ptr make(std::shared_ptr<const PrebundledServersServicing> prebundledServersService,
                    core::ServerManagerPresentable::Ptr serverManager, vpnmanager::VPNInteractable::Ptr vpnManager,
                    core::LoggerDescriber::Ptr logger = nullptr);

    /// Saves the shipped list on a global queue; its completion sets the first flag.
    void startAddPreloadedServers() override;
    /// Runs `work` on the main queue once the shipped list has been saved (at once when it
    /// has been). Main queue only.
    void afterPrebundledServersAdded(std::function<void()> work);
    /// Deregisters from the back end at once, then sets the second flag on the main queue.
    void vpnStateDidChange(const vpnmanager::VPNState& vpnState) override;

    const std::shared_ptr<const PrebundledServersServicing> prebundledServersService;
    const core::ServerManagerPresentable::Ptr serverManager;
    const vpnmanager::VPNInteractable::Ptr vpnManager;

    /// Main queue only.
    bool isPrebundledServersAlreadyAdded() const { return isPrebundledServersAlreadyAdded_; }
    bool hasGotVPNState() const { return hasGotVPNState_; }

private:
    ServersUpdateService(std::shared_ptr<const PrebundledServersServicing> prebundledServersService,
                         core::ServerManagerPresentable::Ptr serverManager, vpnmanager::VPNInteractable::Ptr vpnManager,
                         core::LoggerDescriber::Ptr logger);
    void startLoadingServers();

    core::LoggerDescriber::Ptr logger_;
    bool isPrebundledServersAlreadyAdded_ = false;
    std::vector<std::function<void()>> afterPrebundledServers_;
    bool hasGotVPNState_ = false;
};

}  // namespace zelk::app
