#pragma once

#include <memory>

#include "ZelkAppCore/connection/AutoConnectRulesManager.h"
#include "ZelkAppCore/database/DBHelper.h"
#include "ZelkVPN/connection/ConnectionControlling.h"
#include "platform/notifications/NotificationCenter.h"
#include "platform/workspace/Workspace.h"

namespace zelk::app {

/// Follows the login session: when it stops being the active one the VPN goes
/// down at once; when it is active again the auto-connect rules are evaluated.
/// Main thread only.
class WorkspaceNotificationObserver final : public std::enable_shared_from_this<WorkspaceNotificationObserver> {
public:
    using Ptr = std::shared_ptr<WorkspaceNotificationObserver>;

    static Ptr make(core::AutoConnectRulesManager::Ptr autoConnectRulesManager, core::DBHelper::Ptr dbHelper,
                    ConnectionControlling::Ptr connectionControl, platform::Workspace::Ptr workspace);

    /// Registers both session observers on the workspace's notification centre.
    void startObserving();

    /// Disconnects at once, without asking and without a completion.
    void workspaceSessionBecameInActive();
    /// Evaluates the auto-connect rules again unless the stored rule is off.
    void workspaceSessionBecameActive();

    const core::AutoConnectRulesManager::Ptr autoConnectRulesManager;

private:
    WorkspaceNotificationObserver(core::AutoConnectRulesManager::Ptr rulesManager, core::DBHelper::Ptr dbHelper,
                                  ConnectionControlling::Ptr connectionControl, platform::Workspace::Ptr workspace);

    core::DBHelper::Ptr dbHelper_;
    ConnectionControlling::Ptr connectionControl_;
    platform::Workspace::Ptr workspace_;
    platform::NotificationObservation resignObservation_;
    platform::NotificationObservation activeObservation_;
};

}  // namespace zelk::app
