#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ZelkAppCore/connection/AppStateManager.h"
#include "ZelkAppCore/database/DBHelper.h"
#include "ZelkVPN/analytics/Analytics.h"
#include "ZelkVPN/connection/ConnectionControlling.h"
#include "ZelkVPNManager/VPNInteractable.h"

namespace zelk::app {

/// Removes the back end's system VPN configuration on the user's request:
/// asks for confirmation as the situation needs (auto-connect on, connected or
/// connecting, otherwise), switches auto-connect off or disconnects first, and
/// reports the outcome. The alerts run on the main queue, wherever the back end answers.
struct VPNConfigClearingController {
    /// One warning alert: localization keys of its message, information and buttons.
    struct Alert {
        std::string message;
        std::optional<std::string> information;
        std::string firstButton;
        std::optional<std::string> secondButton;
        bool operator==(const Alert&) const = default;
    };
    /// Shows the alert and hands on the response of the button chosen (1000 the first, 1001 the second).
    using AlertRunner = std::function<void(const Alert& alert, std::function<void(int response)> response)>;
    static constexpr int alertFirstButtonReturn = 1000;

    vpnmanager::VPNInteractable::Ptr vpnManager;
    std::shared_ptr<core::AppStateProviding> appStateManager;
    core::DBHelper::Ptr dbHelper;
    /// The command entry: records the attempt, then runs `resetVPNProfile()`.
    std::function<void()> resetVPNProfileAttemptEvent;
    /// Called after the success alert has closed.
    std::function<void()> resetVPNProfileSuccessEvent;
    /// The disconnect requests.
    ConnectionControlling::Ptr connectHelper;
    /// None: an application-modal message box.
    AlertRunner runAlert;

    /// `base` with the command's two events: the attempt sends its hit to every handler and
    /// then starts the reset on `base`; the success sends its own hit. The composition root
    /// makes the process's one value this way.
    static VPNConfigClearingController withAnalyticsEvents(
        VPNConfigClearingController base, std::function<std::vector<AnalyticsTrackable::Ptr>()> eventHandlers);

    void resetVPNProfile() const;
    void handleVPNConfigState(bool isSet) const;
    void handleClearingResult(bool succeeded) const;

    /// The message box for an alert, its buttons carrying their responses.
    static void runModalAlert(const Alert& alert, std::function<void(int response)> response);

private:
    void show(const Alert& alert, std::function<void(int)> response) const;
    void clearConfigurations() const;
};

}  // namespace zelk::app
