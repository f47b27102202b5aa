#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include "ZelkAppCore/account/UserSession.h"
#include "ZelkAppCore/api/JSONCodable.h"
#include "ZelkAppCore/api/LoggerDescriber.h"
#include "ZelkAppCore/api/ReachabilityNotifying.h"
#include "ZelkAppCore/connection/AppStateManager.h"
#include "ZelkAppCore/connection/AutoConnectRulesManager.h"
#include "ZelkAppCore/database/DBHelper.h"
#include "ZelkVPN/account/ZelkAuthService.h"
#include "ZelkVPN/connection/ConnectionControlling.h"
#include "ZelkVPN/mainwindow/touchbar/TouchBarManager.h"
#include "ZelkVPNManager/VPNInteractable.h"

namespace zelk::app {

/// Where the map was last: its centre in degrees and its zoom level. Kept
/// under "lastMapLocation" as JSON text with exactly these three keys.
struct LastMapLocation {
    double latitudeCenter = 0;
    double longitudeCenter = 0;
    double zoomLevel = 0;

    /// All three keys are required numbers; other keys are ignored.
    static LastMapLocation decode(const core::Decoder& decoder);
    /// Throws std::domain_error for a value JSON cannot hold (not a finite number).
    nlohmann::ordered_json toJSON() const;

    bool operator==(const LastMapLocation&) const = default;
};

/// What the main pane asks of its model.
class MainViewInteracting {
public:
    virtual ~MainViewInteracting() noexcept = default;

    /// The stored map location; none when nothing valid is stored.
    virtual std::optional<LastMapLocation> lastMapLocation() const = 0;
    /// Stores the map location for the next launch.
    virtual void setLastMapLocation(const LastMapLocation& location) = 0;
};

/// The model behind the main pane: the services it needs, the stored map
/// location and, once at start-up, the connect-on-launch migration and the
/// auto-connect rules' decision. Main thread.
class MainViewModel final : public MainViewInteracting,
                            public vpnmanager::VPNStateObserving,
                            public std::enable_shared_from_this<MainViewModel> {
public:
    using Ptr = std::shared_ptr<MainViewModel>;
    using LastMapLocation = app::LastMapLocation;

    /// Makes the model, registers it with `vpnManager`'s state notifier (whose
    /// first report runs the start-up check, with the helper back end before
    /// this returns) and then starts `networkObserver`, ignoring a failure.
    /// `connectionControl` takes the two outcomes of the rules' evaluation.
    static Ptr make(core::AppStateManager::Ptr appStateManager, core::UserSession::Ptr userSession,
                    core::AutoConnectRulesManager::Ptr autoConnectRulesManager,
                    std::shared_ptr<ZelkAuthService> zelkAuthService, core::LoggerDescriber::Ptr logger,
                    core::DBHelper::Ptr dbHelper, core::ReachabilityNotifying::Ptr networkObserver,
                    const vpnmanager::VPNInteractable::Ptr& vpnManager, ConnectionControlling::Ptr connectionControl);

    /// Only the first report counts: anything but connected runs the start-up
    /// check; then the model leaves the notifier.
    void vpnStateDidChange(const vpnmanager::VPNState& vpnState) override;

    std::optional<LastMapLocation> lastMapLocation() const override;
    /// Logs "Failed to set lastMapLocation" and keeps the stored value when it cannot be encoded.
    void setLastMapLocation(const LastMapLocation& location) override;

    const core::AppStateManager::Ptr appStateManager;
    const core::UserSession::Ptr userSession;
    const core::AutoConnectRulesManager::Ptr autoConnectRulesManager;
    const std::shared_ptr<ZelkAuthService> zelkAuthService;
    const core::LoggerDescriber::Ptr logger;
    const core::DBHelper::Ptr dbHelper;
    const core::ReachabilityNotifying::Ptr networkObserver;

    /// The Touch Bar's item factory, made from the rules manager and the sign-in
    /// service on first use, then kept.
    const std::shared_ptr<TouchBarManager>& touchBarManager();
    /// What the Touch Bar's items reach of the application, read when the factory
    /// is made; empty: the application's.
    std::function<TouchBarManager::Services()> touchBarServices;

private:
    MainViewModel(core::AppStateManager::Ptr appStateManager, core::UserSession::Ptr userSession,
                  core::AutoConnectRulesManager::Ptr autoConnectRulesManager,
                  std::shared_ptr<ZelkAuthService> zelkAuthService, core::LoggerDescriber::Ptr logger,
                  core::DBHelper::Ptr dbHelper, core::ReachabilityNotifying::Ptr networkObserver,
                  ConnectionControlling::Ptr connectionControl);

    void runStartUpConnectionCheck();

    ConnectionControlling::Ptr connectionControl_;
    std::weak_ptr<vpnmanager::VPNStateNotifying> stateNotifier_;
    std::atomic<bool> handledFirstState_{false};
    std::shared_ptr<TouchBarManager> touchBarManager_;
};

}  // namespace zelk::app
