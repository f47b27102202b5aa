#pragma once

#include <memory>

#include "ZelkAppCore/api/LoggerDescriber.h"
#include "ZelkAppCore/connection/AppStateManager.h"
#include "ZelkAppCore/connection/ConnectionTarget.h"
#include "ZelkVPN/connection/ConnectionControlling.h"
#include "ZelkVPN/connection/SnoozeManager.h"

namespace zelk::app {

/// Connects and disconnects through the core's connection handler with the
/// protocol and Sentrel switch of the user defaults. The pre-connect checks,
/// snooze and the connect-on-launch target are not here yet: a connect
/// goes straight to the handler and an auto-connect goes to the quick target.
class ConnectHelper final : public ConnectionControlling, public std::enable_shared_from_this<ConnectHelper> {
public:
    /// `snoozeManager`: ends snoozes; none sends the resume to the back end directly.
    ConnectHelper(core::AppStateManager::Ptr appStateManager, core::LoggerDescriber::Ptr logger,
                  SnoozeServicing::Ptr snoozeManager = nullptr);

    void connect(const core::ConnectionTarget& target, core::ConnectTrigger trigger);

    void quickConnect() override;
    void disconnect(bool force, Prompt prompt, Completion completion) override;
    void resumeVPN(xpc::AppTunnelMessage::ResumeType mode) override;
    void connectToResolvedTargetOnMainQueue(std::weak_ptr<const void> holder) override;
    void disconnectAfterRuleEvaluation() override;

private:
    core::AppStateManager::Ptr appStateManager_;
    core::LoggerDescriber::Ptr logger_;
    SnoozeServicing::Ptr snoozeManager_;
};

}  // namespace zelk::app
