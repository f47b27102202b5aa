#include "ZelkVPN/connection/ConnectHelper.h"

#include "ZelkAppCore/connection/ConnectionConfig.h"
#include "ZelkVPN/shell/DefaultsKeys.h"
#include "platform/dispatch/DispatchQueue.h"

namespace zelk::app {

ConnectHelper::ConnectHelper(core::AppStateManager::Ptr appStateManager, core::LoggerDescriber::Ptr logger,
                             SnoozeServicing::Ptr snoozeManager)
    : appStateManager_(std::move(appStateManager)),
      logger_(std::move(logger)),
      snoozeManager_(std::move(snoozeManager)) {}

void ConnectHelper::connect(const core::ConnectionTarget& target, core::ConnectTrigger trigger) {
    const auto defaults = DefaultsKeys::userDefaults();
    const auto protocol = defaults->value<std::string>(DefaultsKeys::vpnProtocol().keyPath);
    const xpc::VPNProtocol vpnProtocol =
        protocol ? xpc::VPNProtocol(*protocol) : xpc::VPNProtocol::ovpn(xpc::VPNProtocol::CommunicationProtocol::udp);
    const bool sentrel = defaults->bool_(DefaultsKeys::sentrel().keyPath);
    appStateManager_->connectionHandler()->connectAsync(
        core::ConnectionConfig(target, vpnProtocol, sentrel, trigger, false));
}

void ConnectHelper::quickConnect() { connect(core::ConnectionTarget::quick(), core::ConnectTrigger::user); }

void ConnectHelper::disconnect(bool /*force*/, Prompt /*prompt*/, Completion completion) {
    const auto& handler = appStateManager_->connectionHandler();
    if (!handler->userSession()->isUserLoggedIn()) return;
    handler->disconnectAsync(std::move(completion));
}

void ConnectHelper::resumeVPN(xpc::AppTunnelMessage::ResumeType mode) {
    if (snoozeManager_) {
        snoozeManager_->resumeVPN(mode);
        return;
    }
    logger_->info("Connection resume type: " + xpc::AppTunnelMessage::rawValue(mode));
    appStateManager_->connectionHandler()->vpnManager()->handleAppTunnelMessage(xpc::AppTunnelMessage::resume(mode));
}

void ConnectHelper::connectToResolvedTargetOnMainQueue(std::weak_ptr<const void> holder) {
    platform::DispatchQueue::main()->async([self = shared_from_this(), holder = std::move(holder)] {
        self->logger_->info("[AutoConnect] Rules evaluated to connect");
        if (holder.expired()) return;
        self->connect(core::ConnectionTarget::quick(), core::ConnectTrigger::autoConnect);
    });
}

void ConnectHelper::disconnectAfterRuleEvaluation() {
    if (appStateManager_->appState().stateCase() == core::AppStateManagerConstants::AppState::Case::disconnected) {
        appStateManager_->setState(appStateManager_->appState(), appStateManager_->intendedServer());
        return;
    }
    logger_->info("[AutoConnect] Rules evaluated to disconnect");
    disconnect(false, {}, {});
}

}  // namespace zelk::app
