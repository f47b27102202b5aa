/*
 * Ties the VPN connection to the desktop session's notifications. Once startObserving has run, a
 * session that resigns leads to a disconnect and one that becomes active leads to the auto-connect
 * rules, both over the same connection control. Making the object alone observes nothing.
 */
#include "ZelkVPN/app/WorkspaceNotificationObserver.h"

#include "ZelkVPN/connection/AutoConnectOperations.h"

namespace zelk::app {

WorkspaceNotificationObserver::Ptr WorkspaceNotificationObserver::make(
    core::AutoConnectRulesManager::Ptr autoConnectRulesManager, core::DBHelper::Ptr dbHelper,
    ConnectionControlling::Ptr connectionControl, platform::Workspace::Ptr workspace) {
    // The constructor is private, which std::make_shared cannot reach, hence the plain new. Going
    // through here also means a shared pointer owns every instance, as weak_from_this in
    // startObserving requires.
    return Ptr(new WorkspaceNotificationObserver(std::move(autoConnectRulesManager), std::move(dbHelper),
                                                 std::move(connectionControl), std::move(workspace)));
}

WorkspaceNotificationObserver::WorkspaceNotificationObserver(core::AutoConnectRulesManager::Ptr rulesManager,
                                                             core::DBHelper::Ptr dbHelper,
                                                             ConnectionControlling::Ptr connectionControl,
                                                             platform::Workspace::Ptr workspace)
    : autoConnectRulesManager(std::move(rulesManager)),
      dbHelper_(std::move(dbHelper)),
      connectionControl_(std::move(connectionControl)),
      workspace_(std::move(workspace)) {}

void WorkspaceNotificationObserver::startObserving() {
    const auto& center = workspace_->notificationCenter();
    // The handlers hold the observer weakly, so a registration does not keep it alive. A
    // notification that arrives after its end finds the lock empty and does nothing.
    std::weak_ptr<WorkspaceNotificationObserver> weakSelf = weak_from_this();
    resignObservation_ = center->addObserver(platform::NSWorkspaceSessionDidResignActiveNotification, nullptr,
                                             [weakSelf](const platform::Notification&) {
                                                 if (auto self = weakSelf.lock())
                                                     self->workspaceSessionBecameInActive();
                                             });
    activeObservation_ = center->addObserver(platform::NSWorkspaceSessionDidBecomeActiveNotification, nullptr,
                                             [weakSelf](const platform::Notification&) {
                                                 if (auto self = weakSelf.lock()) self->workspaceSessionBecameActive();
                                             });
}

void WorkspaceNotificationObserver::workspaceSessionBecameInActive() {
    connectionControl_->disconnect(true, nullptr, nullptr);
}

void WorkspaceNotificationObserver::workspaceSessionBecameActive() {
    // Whether a connection was up when the session resigned is not recorded, so this does not
    // restore it: the rules alone decide what happens now.
    evaluateCurrentConnectionWithTarget(autoConnectRulesManager, dbHelper_, connectionControl_);
}

}  // namespace zelk::app
