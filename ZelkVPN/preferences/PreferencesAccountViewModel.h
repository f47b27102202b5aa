#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ZelkAppCore/api/LoggerDescriber.h"
#include "ZelkAppCore/connection/AppStateManager.h"
#include "ZelkVPN/account/AccountServices.h"
#include "ZelkVPN/account/ZelkAuthService.h"
#include "ZelkVPN/analytics/Analytics.h"
#include "ZelkVPN/analytics/MFAEventsTracker.h"
#include "ZelkVPN/base/DefaultsKeys.h"
#include "ZelkVPN/preferences/MFAService.h"
#include "ZelkVPN/uikit/AttributedString.h"
#include "ZelkVPN/uikit/TableView.h"

class QWidget;

namespace zelk::app {

/// The preferences window as the account pane sees it: where its alerts go.
class PreferencesCoordinating {
public:
    virtual ~PreferencesCoordinating() noexcept = default;
    /// The window showing the preferences, asked when an alert is due; none: no alert.
    virtual QWidget* window() const = 0;
};

/// What the account pane works with; `standard()` makes the application's own (its
/// multi-factor service is new each time and asks for the status once).
struct PreferencesAccountServices {
    std::shared_ptr<UserSessionHelper> userSessionHelper;
    /// The multi-factor hits ("settings_general"/"MFA_changes").
    MFAEventsTracking::Ptr mfaEventsTracker;
    std::shared_ptr<core::AppStateManagerPresentable> appStateManager;
    std::shared_ptr<ZelkAuthServicing> zelkAuthService;
    MFAServiceProviding::Ptr mfaService;
    std::shared_ptr<MFAStatusServicing> mfaStatusService;
    /// Every analytics handler (the sign-out hit).
    std::vector<AnalyticsTrackable::Ptr> eventHandlers;
    /// Opens an address in the default browser.
    std::function<void(const std::string&)> openURL;
    /// Places the main window's map pins again.
    std::function<void()> reloadMapPins;
    std::function<core::LoggerDescriber::Ptr()> logger;

    static PreferencesAccountServices standard();
    /// Replaces what `standard()` makes (none: the application's own again). For tests.
    static void setStandard(std::function<PreferencesAccountServices()> maker);
};

/// What the account pane's controller tells its model.
class PreferencesAccountInteracting {
public:
    virtual ~PreferencesAccountInteracting() noexcept = default;
    virtual void viewDidLoad() = 0;
    /// Each time the pane appears.
    virtual void viewDidAppear() = 0;
};

/// The rows of the account pane and what their buttons do: the sign-in prompt while nobody
/// is signed in; otherwise the account with sign-out and, where offered, the multi-factor
/// status with the security page. Rebuilt on every application state, sign-in state or
/// multi-factor status change. Main thread only.
class PreferencesAccountViewModel final : public PreferencesAccountInteracting,
                                          public core::AppStateChangeDelegate,
                                          public ZelkAuthStateDelegate,
                                          public std::enable_shared_from_this<PreferencesAccountViewModel> {
public:
    using Ptr = std::shared_ptr<PreferencesAccountViewModel>;
    using CellItems = std::vector<std::shared_ptr<const CellPresentable>>;

    static constexpr double userCellHeight = 56;
    static constexpr double separatorCellHeight = 26;
    static constexpr double requireSessionCellHeight = 96;
    static constexpr double linkCellHeight = 59;
    static constexpr const char* appWebsite = "https://www.zelkvpn.com";

    static Ptr make(PreferencesAccountServices services, std::shared_ptr<PreferencesCoordinating> coordinator);

    void viewDidLoad() override;
    void viewDidAppear() override;
    void appStateChange(const core::AppStateManagerConstants::AppState& state,
                        const std::optional<core::Server>& server) override;
    void authStateDidChange(bool isInProgress) override;

    /// The rows' actions.
    void signOut();
    void openMFASettings();
    void refreshMFAStatus();
    void startAuthFlow(bool isRegistration);

    /// Rebuilds the rows and publishes them.
    void updateCellItems();

    const PreferencesAccountServices services;
    const std::shared_ptr<PreferencesCoordinating> coordinator;
    /// The published rows; none until the first build.
    Observable<std::optional<CellItems>> cellItemsList;
    bool isProcessing = false;
    bool isProcessingMFA = false;

    const AttributedString& termsOfServiceLink();
    const AttributedString& privacyPolicyLink();

private:
    PreferencesAccountViewModel(PreferencesAccountServices services,
                                std::shared_ptr<PreferencesCoordinating> coordinator);
    CellItems getUserLoggedInItems();
    std::shared_ptr<const CellPresentable> makeMFAItem();
    std::shared_ptr<const CellPresentable> makeRequireSessionItem();
    static AttributedString makeLinkText(const std::string& title, const std::string& url);
    void sendMFAHit(const std::string& label) const;
    core::LoggerDescriber::Ptr logger() const;
    /// Where the pane's alerts go: the content of the coordinator's window; none without one.
    QWidget* alertController() const;

    std::optional<AttributedString> termsOfServiceLink_;
    std::optional<AttributedString> privacyPolicyLink_;
};

}  // namespace zelk::app
