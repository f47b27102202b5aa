#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ZelkAppCore/account/UserSession.h"
#include "ZelkAppCore/api/LoggerDescriber.h"
#include "ZelkAppCore/api/ReachabilityNotifying.h"
#include "ZelkAppCore/connection/AppStateManager.h"
#include "ZelkAppCore/connection/AutoConnectRulesManager.h"
#include "ZelkAppCore/connection/ConnectionTarget.h"
#include "ZelkAppCore/connection/Preset.h"
#include "ZelkVPN/analytics/Analytics.h"
#include "ZelkVPN/analytics/ConnectionEventTracker.h"
#include "ZelkVPN/connection/ConnectionAlerts.h"
#include "ZelkVPN/connection/ConnectionControlling.h"
#include "ZelkVPN/connection/SnoozeManager.h"

namespace zelk::app {

/// The single entry through which the application starts and stops the VPN. A
/// connect runs its checks in order (application location, signed-in user,
/// network, auto-connect rules), records the intent, shows the keychain screen
/// before the very first connection, resumes a snoozed tunnel and hands the
/// request to the core. Main thread only.
class ConnectHelper final : public ConnectionControlling, public std::enable_shared_from_this<ConnectHelper> {
public:
    enum class ConnectError : std::uint8_t { vpnProtocolUnavailable = 0, connectionTargetUnavailable = 1 };
    /// Thrown by connect(preset:); what() is the error's localized description.
    class ConnectErrorException : public std::runtime_error {
    public:
        explicit ConnectErrorException(ConnectError error);
        ConnectError error() const { return error_; }

    private:
        ConnectError error_;
    };
    /// The localization key of the error's description.
    static const char* descriptionKey(ConnectError error);

    /// The modal response of the move prompt that lets a connection go on.
    static constexpr int continueResponse = -1002;

    /// The application's windows, which live in libraries above this one; set at start-up.
    struct Routes {
        /// Runs the move prompt when the application is outside the applications folder
        /// and answers its modal response; `continueResponse` when it is in place.
        std::function<int()> checkAppLocation;
        /// Opens the sign-in prompt.
        std::function<void()> openSignIn;
        /// Opens the keychain information screen; `closeAction` runs when it closes.
        std::function<void(std::function<void()> closeAction)> openKeychainScreen;
        /// The main window's split view controller, for the no-network alert; none without one.
        std::function<QWidget*()> mainController;
        /// The trusted-network question; none: `showModalAlert`.
        std::function<int(const std::string& message, const std::string& information, const std::string& firstButton,
                          const std::string& secondButton, AlertStyle style)>
            runModalAlert;
    };
    static void setRoutes(Routes routes);

    struct Dependencies {
        core::AppStateManager::Ptr appStateManager;
        core::UserSession::Ptr userSession;
        core::AutoConnectRulesManager::Ptr autoConnectRulesManager;
        /// The application-wide notifier.
        core::ReachabilityNotifying::Ptr reachabilityNotifier;
        SnoozeServicing::Ptr snoozeManager;
        ConnectionEventTracker::Ptr connectionEventTracker;
        /// The trackers container's handlers.
        std::vector<AnalyticsTrackable::Ptr> eventHandlers;
        core::LoggerDescriber::Ptr logger;
        /// None: those set with setRoutes.
        std::optional<Routes> routes;
    };

    explicit ConnectHelper(Dependencies dependencies);

    void connect(const core::ConnectionTarget& target, ConnectSource source);
    /// Throws ConnectErrorException before any check runs.
    void connect(const core::Preset& preset, ConnectSource source);
    /// Whether a connection with the protocol includes all networks.
    static bool includeAllNetworks(const xpc::VPNProtocol& for_);

    void quickConnect() override;
    void disconnect(bool force, Prompt prompt, Completion completion) override;
    void resumeVPN(xpc::AppTunnelMessage::ResumeType mode) override;
    /// Connects now to the auto-connect target of the current protocol, with the auto-connect source.
    void connectToResolvedTarget();
    void connectToResolvedTargetOnMainQueue(std::weak_ptr<const void> holder) override;
    void disconnectAfterRuleEvaluation() override;

private:
    void requestConnection(const core::ConnectionConfig& config, ConnectSource source,
                           std::optional<core::Preset::Suggestion> presetSuggestion);
    void handleConnectAdjustResult(const core::ConnectionStateAdjustResult& result,
                                   const core::ConnectionConfig& config, ConnectSource source,
                                   std::optional<core::Preset::Suggestion> presetSuggestion);
    void performConnection(const core::ConnectionConfig& config, ConnectSource source,
                           std::optional<core::Preset::Suggestion> presetSuggestion);
    void startConnection(const core::ConnectionConfig& config);
    void stopConnection(bool clearRules, Completion completion);
    void resumeIfSnoozed();
    Routes routes() const;

    Dependencies d_;
};

/// The trigger the core records for a source.
core::ConnectTrigger connectTrigger(ConnectSource source);

}  // namespace zelk::app
