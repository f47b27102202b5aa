#pragma once

#include <memory>
#include <optional>
#include <string>

#include "ZelkAppCore/database/DatabaseIconManager.h"
#include "ZelkVPN/app/WorkspaceNotificationObserver.h"
#include "ZelkVPN/base/AppIdentifiers.h"
#include "ZelkVPN/base/RemoteConfigHelper.h"
#include "ZelkVPN/base/SharedServices.h"
#include "ZelkVPN/connection/NetworkObservation.h"
#include "ZelkVPN/connection/ReconnectOnAwakeManager.h"
#include "platform/workspace/LogindWorkspace.h"
#include "platform/workspace/Workspace.h"

namespace zelk::app {

/// The application's composition root: its constructor runs the start-up
/// sequence on the main thread, logging each step, and never throws.
class AppContainer final {
public:
    struct Options {
        /// None: the process's shared services.
        SharedServices* services = nullptr;
        /// None: logind on the system bus.
        platform::Workspace::Ptr workspace;
    };

    AppContainer();
    explicit AppContainer(Options options);
    AppContainer(const AppContainer&) = delete;
    AppContainer& operator=(const AppContainer&) = delete;

    /// What the user is told when start-up found the local database unusable: the disk
    /// is full (the store is kept and used again once there is room), it could not be
    /// opened (the application runs signed out), or it was deleted and made anew (the
    /// user's data and sign-in are gone). None when it opened as it was.
    /// The delegate shows it once the main window is up.
    const std::optional<std::string>& storeError() const { return storeError_; }

    /// Boots the events library and starts its sending. Not part of the sequence above:
    /// the first frame does not need it, so the delegate calls it once that is drawn.
    void startEvents();
    /// Starts following logind's sleep and session when the container follows the shared
    /// services' workspace (subscribing waits on the system bus). Not part of the sequence
    /// above either: the first frame does not need it, so the delegate calls it once that is drawn.
    void startWorkspace();

    /// Start-up has shown its windows: the store connection held for its reads is let go.
    void endStartUp() { startUpStore_.reset(); }

    /// The sign-in with the credentials an earlier version kept, at most once per installation.
    void restoreOldCredentials();
    /// There is no software-update framework here: returns at once.
    void setupUpdater();

private:
    void logStep(const std::string& step);

    SharedServices& services_;
    std::shared_ptr<NetworkStateLogger> networkStateLogger_;
    RemoteConfigHelper::Ptr remoteConfigHelper_;
    std::shared_ptr<platform::LogindWorkspace> logindWorkspace_;
    WorkspaceNotificationObserver::Ptr workspaceNotificationObserver_;
    ReconnectOnAwakeManager::Ptr reconnectOnAwakeManager_;
    UpdaterDelegate softwareUpdater_;
    core::DatabaseIconManager::Ptr databaseIconManager_;
    std::optional<std::string> storeError_;
    // Start-up reads the store on the main thread again and again (the signed-in user
    // above all, for the sequence and for every window part it builds): held open, each
    // read shares this connection instead of opening the encrypted file anew.
    platform::ObjectStore::Ptr startUpStore_;
};

}  // namespace zelk::app
