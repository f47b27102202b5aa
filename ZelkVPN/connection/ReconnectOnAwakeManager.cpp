/*
 * Brings the tunnel back after the system slept. The sleep notification stores the back end's
 * state, and the wake notification compares it with the state found then. A reconnection follows
 * only if the tunnel was connecting or connected before and is disconnected or disconnecting now.
 * The target is then chosen in order: the preset of the last intent, the server of the stored
 * state, a quick connection. The requests go through the Connecting interface, so the decision
 * does not depend on the connect helper itself.
 */
#include "ZelkVPN/connection/ReconnectOnAwakeManager.h"

#include <sstream>

#include "ZelkAppCore/connection/LastConnectionIntent.h"
#include "ZelkAppCore/servers/VPNStateServer.h"
#include "ZelkVPN/connection/ConnectHelper.h"

namespace zelk::app {

namespace {

using State = vpnmanager::VPNState::ConnectionState;

// Forwards both kinds of request to the connect helper and shares its ownership, so the helper
// lives at least as long as this adapter. Exceptions are not caught here:
// processVPNStateAfterSleep() relies on one from connectPreset() to fall back to the server.
class ThroughConnectHelper final : public ReconnectOnAwakeManager::Connecting {
public:
    explicit ThroughConnectHelper(std::shared_ptr<ConnectHelper> helper) : helper_(std::move(helper)) {}
    void connectPreset(const core::Preset& preset) override { helper_->connect(preset, ConnectSource::startUp); }
    void connectTo(const core::ConnectionTarget& target) override { helper_->connect(target, ConnectSource::startUp); }

private:
    std::shared_ptr<ConnectHelper> helper_;
};

}  // namespace

ReconnectOnAwakeManager::Connecting::Ptr ReconnectOnAwakeManager::connectingThrough(
    std::shared_ptr<ConnectHelper> connectHelper) {
    return std::make_shared<ThroughConnectHelper>(std::move(connectHelper));
}

ReconnectOnAwakeManager::Ptr ReconnectOnAwakeManager::make(core::DBHelper::Ptr dbHelper,
                                                           vpnmanager::VPNInteractable::Ptr vpnManager,
                                                           Connecting::Ptr connecting,
                                                           platform::Workspace::Ptr workspace,
                                                           core::LoggerDescriber::Ptr logger) {
    Ptr manager(new ReconnectOnAwakeManager(std::move(dbHelper), std::move(vpnManager), std::move(connecting),
                                            std::move(workspace), std::move(logger)));
    // Observing starts only after the shared pointer exists: inside the constructor
    // weak_from_this() would still be empty, and the handlers could never lock it.
    manager->startObserving();
    return manager;
}

ReconnectOnAwakeManager::ReconnectOnAwakeManager(core::DBHelper::Ptr dbHelper_,
                                                 vpnmanager::VPNInteractable::Ptr vpnManager_,
                                                 Connecting::Ptr connecting, platform::Workspace::Ptr workspace,
                                                 core::LoggerDescriber::Ptr logger)
    : dbHelper(std::move(dbHelper_)),
      vpnManager(std::move(vpnManager_)),
      connecting_(std::move(connecting)),
      workspace_(std::move(workspace)),
      logger_(std::move(logger)) {}

void ReconnectOnAwakeManager::startObserving() {
    const auto& center = workspace_->notificationCenter();
    // The handlers hold the manager weakly, so an observation it keeps as a member does not in
    // turn keep the manager alive.
    std::weak_ptr<ReconnectOnAwakeManager> weak = weak_from_this();
    sleepObservation_ = center->addObserver(platform::NSWorkspaceWillSleepNotification, nullptr,
                                            [weak](const platform::Notification& notification) {
                                                if (auto self = weak.lock()) self->willSleepNotification(notification);
                                            });
    wakeObservation_ = center->addObserver(platform::NSWorkspaceDidWakeNotification, nullptr,
                                           [weak](const platform::Notification& notification) {
                                               if (auto self = weak.lock()) self->didWakeNotification(notification);
                                           });
}

void ReconnectOnAwakeManager::willSleepNotification(const platform::Notification&) {
    logger_->info("[Reconnect] willSleep.");
    // The state has to be taken before sleep, because after wake the back end may only report that
    // the tunnel is down.
    lastKnownVPNState = vpnManager->stateNotifier()->state();
    isSleeping = true;
}

void ReconnectOnAwakeManager::didWakeNotification(const platform::Notification&) {
    logger_->info("[Reconnect] didWake.");
    processVPNStateAfterSleep(vpnManager->stateNotifier()->state());
    // Cleared after the state has been processed, so the flag still reads true while the
    // reconnection is being requested.
    isSleeping = false;
}

void ReconnectOnAwakeManager::processVPNStateAfterSleep(const vpnmanager::VPNState& vpnState) {
    std::ostringstream printed;
    printed << vpnState;
    logger_->info("[Reconnect] vpnState: " + printed.str());
    // A tunnel that is still connected or already connecting again is left alone, so a wake does
    // not start a second connection over it.
    if (vpnState.connectionState() != State::disconnected && vpnState.connectionState() != State::disconnecting) {
        logger_->error("[Reconnect] state not .disconnected || .disconnecting after awake.");
        return;
    }
    // The stored state is missing when no sleep was seen before this wake. With disconnected
    // before and disconnected now, nothing is connected: the tunnel was already down before the
    // sleep. Past this check the stored state has a value, which the server lookup below relies
    // on.
    if (!lastKnownVPNState || (lastKnownVPNState->connectionState() != State::connecting &&
                               lastKnownVPNState->connectionState() != State::connected)) {
        logger_->error("[Reconnect] lastKnownVPNState not suitable to reconnect.");
        return;
    }
    const auto intent = core::LastConnectionIntent::current();
    if (intent && intent->presetUUID) {
        // A preset that is no longer found is no error; the choice moves on to the server.
        if (const auto preset = dbHelper->preset(*intent->presetUUID)) {
            try {
                // The log line and the return come after the call, so a preset that throws leaves
                // neither and the server is tried next.
                connecting_->connectPreset(*preset);
                logger_->info("[Reconnect] Reconnecting after sleep to previous preset.");
                return;
            } catch (const std::exception&) {  // falls back to the server
            }
        }
    }
    // The lookup uses the state from before sleep, since that is the one describing the connection
    // to restore.
    if (const auto server = core::server(*lastKnownVPNState, *dbHelper)) {
        logger_->info("[Reconnect] Reconnecting after sleep to previous server.");
        connecting_->connectTo(core::ConnectionTarget::server(*server));
        return;
    }
    logger_->error("[Reconnect] Intended server name not found when trying to reconnect after sleep.");
    logger_->info("[Reconnect] Quick connecting after sleep.");
    connecting_->connectTo(core::ConnectionTarget::quick());
}

}  // namespace zelk::app
