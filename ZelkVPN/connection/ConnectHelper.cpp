/*
 * Turns connect and disconnect requests into calls on the core's connection handler, passing them
 * through guards that can each end the request. Connects by target, by preset and by auto-connect
 * all build a configuration and meet in one request path, which waits for the auto-connect rules
 * to answer through a callback. An approved connect then records its intent, may pause for the
 * keychain screen, and resumes a snoozed tunnel before connecting. Disconnects share the snooze
 * step and the rules, except that a forced one skips the question and clears the rules. The window
 * routes are process-wide state behind a mutex, unless an instance was given its own.
 */
#include "ZelkVPN/connection/ConnectHelper.h"

#include <mutex>

#include "ZelkAppCore/connection/ConnectionConfig.h"
#include "ZelkAppCore/connection/LastConnectionIntent.h"
#include "ZelkVPN/analytics/ConnectionEventTracker.h"
#include "ZelkVPN/base/DefaultsKeys.h"
#include "ZelkVPN/base/LocalizedStrings.h"
#include "ZelkVPN/base/RemoteConfigHelper.h"
#include "ZelkVPN/connection/ConnectionTargetItemResolver.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DispatchQueue.h"

namespace zelk::app {

namespace {

using AppStateCase = core::AppStateManagerConstants::AppState::Case;

std::mutex gRoutesMutex;
// A function-local static is built on first use, so the slot exists whether routes are first set
// or first read. Callers hold gRoutesMutex while touching the returned reference.
ConnectHelper::Routes& routesSlot() {
    static ConnectHelper::Routes routes;
    return routes;
}

xpc::VPNProtocol openVPNUDP() { return xpc::VPNProtocol::ovpn(xpc::VPNProtocol::CommunicationProtocol::udp); }

}  // namespace

// Three sources keep a trigger of their own and the rest count as the user's; quickConnect, for
// example, gives ConnectTrigger::user.
core::ConnectTrigger connectTrigger(ConnectSource source) {
    switch (source) {
        case ConnectSource::autoConnect: return core::ConnectTrigger::autoConnect;
        case ConnectSource::tryAgain: return core::ConnectTrigger::tryAgain;
        case ConnectSource::startUp: return core::ConnectTrigger::onStartup;
        default: return core::ConnectTrigger::user;
    }
}

const char* ConnectHelper::descriptionKey(ConnectError error) {
    return error == ConnectError::vpnProtocolUnavailable ? "alertPresetUnavailableProtocolTitle"
                                                         : "alertPresetUnavailableServerTitle";
}

// The text is looked up here, at construction, so what() keeps the wording that was current when
// the error was thrown.
ConnectHelper::ConnectErrorException::ConnectErrorException(ConnectError error)
    : std::runtime_error(localizedString(descriptionKey(error))), error_(error) {}

void ConnectHelper::setRoutes(Routes routes) {
    std::lock_guard lock(gRoutesMutex);
    routesSlot() = std::move(routes);
}

// Returns a copy, so the lock is released before a caller runs a route; a route may open a modal
// window or call setRoutes without holding the mutex. Routes given in the dependencies replace the
// shared ones as a whole, including any left unset.
ConnectHelper::Routes ConnectHelper::routes() const {
    if (d_.routes) return *d_.routes;
    std::lock_guard lock(gRoutesMutex);
    return routesSlot();
}

ConnectHelper::ConnectHelper(Dependencies dependencies) : d_(std::move(dependencies)) {}

bool ConnectHelper::includeAllNetworks(const xpc::VPNProtocol& for_) {
    // IKE answers false whatever the stored setting says; other protocols follow the kill switch
    // setting.
    if (for_.rawValue() == xpc::VPNProtocol::ike.rawValue()) return false;
    return DefaultsKeys::userDefaults()->bool_(DefaultsKeys::superKillSwitchEnabled().keyPath);
}

void ConnectHelper::connect(const core::ConnectionTarget& target, ConnectSource source) {
    const auto protocol = DefaultsKeys::currentVPNProtocol();
    const bool sentrel = DefaultsKeys::userDefaults()->bool_(DefaultsKeys::sentrel().keyPath);
    requestConnection(
        core::ConnectionConfig(target, protocol, sentrel, connectTrigger(source), includeAllNetworks(protocol)), source,
        std::nullopt);
}

void ConnectHelper::connect(const core::Preset& preset, ConnectSource source) {
    if (preset.technology) {
        const auto& offered = selectableVPNProtocols();
        // Protocols are matched by raw value. A preset without a technology skips this check.
        const bool isOffered = std::any_of(offered.begin(), offered.end(), [&](const xpc::VPNProtocol& protocol) {
            return protocol.rawValue() == preset.technology->rawValue();
        });
        if (!isOffered) throw ConnectErrorException(ConnectError::vpnProtocolUnavailable);
    }
    const auto dbHelper = d_.appStateManager->connectionHandler()->dbHelper();
    auto target = core::ConnectionTargetFactory::create(preset.connectionTargetPrimaryKey, *dbHelper);
    // The factory's target can carry another key than the one asked for. Comparing the keys
    // catches that, so a preset naming target A is refused rather than connected to B.
    if (target.primaryKey() != preset.connectionTargetPrimaryKey) {
        throw ConnectErrorException(ConnectError::connectionTargetUnavailable);
    }
    // Without a technology of its own, the preset is treated as OpenVPN over UDP when deciding
    // whether to include all networks.
    const auto protocol = preset.technology.value_or(openVPNUDP());
    requestConnection(core::ConnectionConfig(preset, std::move(target), openVPNUDP(), connectTrigger(source),
                                             includeAllNetworks(protocol)),
                      source, preset.usedSuggestion);
}

void ConnectHelper::requestConnection(const core::ConnectionConfig& config, ConnectSource source,
                                      std::optional<core::Preset::Suggestion> presetSuggestion) {
    const auto routes_ = routes();
    // An unset route counts as being in place. Any answer other than continueResponse drops the
    // request silently, before the sign-in prompt could open.
    if (routes_.checkAppLocation && routes_.checkAppLocation() != continueResponse) return;
    if (!d_.userSession->user()) {
        if (routes_.openSignIn) routes_.openSignIn();
        return;
    }
    if (d_.reachabilityNotifier->connectionType() == core::ConnectionType::none) {
        // raiseNoNetworkAlert writes the log line itself, so the other branch logs only when there
        // is no controller; either way the line appears once.
        if (auto* controller = routes_.mainController ? routes_.mainController() : nullptr) {
            raiseNoNetworkAlert(controller, d_.logger);
        } else {
            d_.logger->info("No internet connection.");
        }
        return;
    }
    // The rules may answer after this call has returned. The weak pointer keeps a pending answer
    // from extending the helper's life; if the helper is gone by then, the connect is dropped.
    std::weak_ptr<ConnectHelper> weakSelf = weak_from_this();
    d_.autoConnectRulesManager->canPerformConnectOnCurrentRules(
        [weakSelf, config, source, presetSuggestion](core::ConnectionStateAdjustResult result) {
            if (auto self = weakSelf.lock()) self->handleConnectAdjustResult(result, config, source, presetSuggestion);
        });
}

void ConnectHelper::handleConnectAdjustResult(const core::ConnectionStateAdjustResult& result,
                                              const core::ConnectionConfig& config, ConnectSource source,
                                              std::optional<core::Preset::Suggestion> presetSuggestion) {
    // An adjust result is a final yes or no, and a no ends the request quietly. A yes continues on
    // the main queue, where the strong self keeps the helper alive until the block has run.
    if (result.resultCase() == core::ConnectionStateAdjustResult::Case::adjust) {
        if (!result.perform()) return;
        platform::DispatchQueue::main()->async([self = shared_from_this(), config, source, presetSuggestion] {
            self->performConnection(config, source, presetSuggestion);
        });
        return;
    }
    // Read when the question is shown, so the wording matches the network of that moment rather
    // than of the request.
    const bool ethernet = d_.reachabilityNotifier->connectionType() == core::ConnectionType::ethernet;
    const auto routes_ = routes();
    // The message and information are passed already localized, but the two buttons go as keys,
    // because showModalAlert looks them up itself. A replacement route must do the same.
    const auto ask = routes_.runModalAlert ? routes_.runModalAlert : showModalAlert;
    const int response = ask(localizedString("trustedNetworkTitle"),
                             localizedString(ethernet ? "trustedEthernetNetworkText" : "trustedNetworkText"),
                             "trustedNetworkButtonText", "cancel", AlertStyle::warning);
    // Only the first button, 1000, answers true; 1001 or any other response answers false. The
    // connection isn't started from here: the handler receives the answer.
    result.answerHandler()(response == alertFirstButtonReturn);
}

void ConnectHelper::performConnection(const core::ConnectionConfig& config, ConnectSource source,
                                      std::optional<core::Preset::Suggestion> presetSuggestion) {
    // Decides how the intent is labelled: autoConnect and startUp are automatic, while tryAgain
    // stays manual and is marked by the event's last field.
    const bool automatic = source == ConnectSource::autoConnect || source == ConnectSource::startUp;
    ConnectingIntentEvent event{config,
                                presetSuggestion,
                                source,
                                automatic ? ConnectionInitiation::auto_ : ConnectionInitiation::manual,
                                platform::DispatchClock::current()->date(),
                                source == ConnectSource::tryAgain};
    if (d_.connectionEventTracker) {
        // The intent is stored and tracked before the keychain screen, so it is recorded even
        // while that screen still holds the connection back.
        d_.connectionEventTracker->setConnectionIntentEvent(event);
        d_.connectionEventTracker->track(event);
    }
    d_.logger->info("Performing connection intent: " + rawValue(source));

    const auto defaults = DefaultsKeys::userDefaults();
    const auto& informKey = DefaultsKeys::shouldInformAboutKeychain().keyPath;
    if (defaults->bool_(informKey)) {
        track(d_.eventHandlers, TrackingEvent::screenView(AnalyticsScreen::keychainPermissionPopup));
        // Cleared before the screen opens, so a second connect made while it is showing goes
        // straight on instead of opening it again.
        defaults->set(false, informKey);
        const auto routes_ = routes();
        std::weak_ptr<ConnectHelper> weakSelf = weak_from_this();
        // Holds its own copy of the configuration, since the screen can close long after this call
        // returned, but only a weak helper. With no screen route it runs at once, so the
        // connection still starts.
        auto closeAction = [weakSelf, config] {
            if (auto self = weakSelf.lock()) self->startConnection(config);
        };
        if (routes_.openKeychainScreen) {
            routes_.openKeychainScreen(std::move(closeAction));
        } else {
            closeAction();
        }
        return;
    }
    startConnection(config);
}

void ConnectHelper::resumeIfSnoozed() {
    if (d_.appStateManager->appState().stateCase() == AppStateCase::snoozed) {
        resumeVPN(xpc::AppTunnelMessage::ResumeType::silent);
    }
}

void ConnectHelper::startConnection(const core::ConnectionConfig& config) {
    // The resume request is issued first, so the handler isn't asked to connect while a snooze is
    // still in place without a request to end it.
    resumeIfSnoozed();
    d_.appStateManager->connectionHandler()->connectAsync(config);
}

void ConnectHelper::disconnect(bool force, Prompt prompt, Completion completion) {
    // A forced disconnect (quitting, signing out) must bring the tunnel down and
    // answer whether or not a user is signed in.
    if (!force && !d_.userSession->user()) return;
    resumeIfSnoozed();
    if (force) {
        // Forced: the rules aren't asked, no prompt can appear, and stopConnection clears the
        // rules.
        stopConnection(true, std::move(completion));
        return;
    }
    std::weak_ptr<ConnectHelper> weakSelf = weak_from_this();
    d_.autoConnectRulesManager->canPerformDisconnectOnCurrentRules(
        [weakSelf, prompt, completion](core::ConnectionStateAdjustResult result) {
            auto self = weakSelf.lock();
            if (!self) return;
            // A question is handed to the caller's prompt instead of being shown here; with an
            // empty prompt the request ends. The completion runs only through stopConnection, so
            // it stays silent on this path and on a refusal.
            if (result.resultCase() == core::ConnectionStateAdjustResult::Case::prompt) {
                if (prompt) prompt(std::move(result));
                return;
            }
            if (result.perform()) self->stopConnection(false, completion);
        });
}

void ConnectHelper::stopConnection(bool clearRules, Completion completion) {
    // The rules are brought up to date before the tunnel is told to stop: cleared when forced,
    // otherwise refreshed for the current configuration.
    if (clearRules) {
        d_.autoConnectRulesManager->clearConnectionRules();
    } else {
        d_.autoConnectRulesManager->updateConnectionRulesForCurrentConfig();
    }
    const auto& handler = d_.appStateManager->connectionHandler();
    // Tracked before disconnectAsync, while the state and start date still describe the connection
    // being ended. Nothing is tracked when already disconnected or when no connection intent is
    // recorded.
    if (d_.appStateManager->appState().stateCase() != AppStateCase::disconnected &&
        core::LastConnectionIntent::current() && d_.connectionEventTracker) {
        d_.connectionEventTracker->trackDisconnectIntent(handler->connectionStartDate());
    }
    handler->disconnectAsync([completion = std::move(completion)] {
        if (completion) completion();
    });
}

void ConnectHelper::resumeVPN(xpc::AppTunnelMessage::ResumeType mode) {
    // Without a snooze manager the resume message goes directly to the tunnel through the VPN
    // manager.
    if (d_.snoozeManager) {
        d_.snoozeManager->resumeVPN(mode);
        return;
    }
    d_.logger->info("Connection resume type: " + xpc::AppTunnelMessage::rawValue(mode));
    d_.appStateManager->connectionHandler()->vpnManager()->handleAppTunnelMessage(xpc::AppTunnelMessage::resume(mode));
}

void ConnectHelper::quickConnect() { connect(core::ConnectionTarget::quick(), ConnectSource::quickConnect); }

void ConnectHelper::connectToResolvedTargetOnMainQueue(std::weak_ptr<const void> holder) {
    // The holder serves purely as a sign of life and is tested when the block runs, not when it is
    // queued. The log line comes first, so it appears even if the holder has since gone and
    // nothing connects.
    platform::DispatchQueue::main()->async([self = shared_from_this(), holder = std::move(holder)] {
        self->d_.logger->info("[AutoConnect] Rules evaluated to connect");
        if (holder.expired()) return;
        self->connectToResolvedTarget();
    });
}

void ConnectHelper::connectToResolvedTarget() {
    const ConnectionTargetItemResolver resolver(d_.appStateManager->connectionHandler()->dbHelper(), d_.logger);
    const auto target = resolver.resolveConnectionTarget();
    if (!target) {
        d_.logger->error("No connection target resolved when auto connecting.");
        return;
    }
    connect(*target, ConnectSource::autoConnect);
}

void ConnectHelper::disconnectAfterRuleEvaluation() {
    const auto& manager = d_.appStateManager;
    if (manager->appState().stateCase() == AppStateCase::disconnected) {
        // Sets the same state and intended server again, so this branch still passes through
        // setState although there is no tunnel to stop.
        manager->setState(manager->appState(), manager->intendedServer());
        return;
    }
    d_.logger->info("[AutoConnect] Rules evaluated to disconnect");
    // Not forced, so the rules are asked once more. The empty prompt means that a result calling
    // for a question leaves the connection as it is.
    disconnect(false, {}, {});
}

}  // namespace zelk::app
