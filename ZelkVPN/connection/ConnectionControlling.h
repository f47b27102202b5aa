#pragma once

#include <functional>
#include <memory>

#include "ZelkAppCore/connection/AutoConnectRulesManager.h"
#include "ZelkXPCDataStructures/VPNProtocol.h"

namespace zelk::app {

/// What the application asks of its connection control: the connect
/// helper, the snooze manager and the two branches of an auto-connect evaluation.
class ConnectionControlling {
public:
    using Ptr = std::shared_ptr<ConnectionControlling>;
    /// Receives the rules' question about a disconnect; its reply takes true to go ahead.
    using Prompt = std::function<void(core::ConnectionStateAdjustResult)>;
    using Completion = std::function<void()>;
    virtual ~ConnectionControlling() noexcept = default;

    /// Connects to the quick target with the quick-connect source, through the pre-connect checks.
    virtual void quickConnect() = 0;
    /// Ends a snooze; with `force` stops the tunnel at once and completes when it is down,
    /// also without a signed-in user. Otherwise asks the auto-connect rules first; without
    /// a signed-in user a disconnect that is not forced does nothing.
    virtual void disconnect(bool force, Prompt prompt, Completion completion) = 0;
    /// Ends a snooze: clears the stored end, cancels its pending work and resumes the tunnel.
    virtual void resumeVPN(xpc::AppTunnelMessage::ResumeType mode) = 0;
    /// The connect branch of an auto-connect evaluation: on the main queue, while `holder`
    /// still exists, connects to the resolved connect-on-launch target.
    virtual void connectToResolvedTargetOnMainQueue(std::weak_ptr<const void> holder) = 0;
    /// The disconnect branch of an auto-connect evaluation; called on the main queue.
    virtual void disconnectAfterRuleEvaluation() = 0;
};

}  // namespace zelk::app
