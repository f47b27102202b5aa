#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ZelkAppCore/api/LoggerDescriber.h"
#include "ZelkAppCore/database/DBHelper.h"
#include "ZelkVPN/analytics/AccountAlertsEventsTracker.h"
#include "ZelkVPN/analytics/Analytics.h"
#include "ZelkVPN/analytics/AuthenticationEventsTracker.h"
#include "ZelkVPN/analytics/AutoConnectEventTracker.h"
#include "ZelkVPN/analytics/ConnectionEventTracker.h"
#include "ZelkVPN/analytics/MFAEventsTracker.h"
#include "ZelkVPN/analytics/PresetEventsTracker.h"
#include "ZelkVPN/analytics/RatingsEventTracker.h"
#include "ZelkVPN/analytics/ReferralsEventsTracker.h"
#include "ZelkVPNManager/VPNInteractable.h"

namespace zelk::app {

/// What the trackers over the container send through: the container's own handlers.
class AnalyticsTrackersContaining {
public:
    using Ptr = std::shared_ptr<const AnalyticsTrackersContaining>;
    virtual ~AnalyticsTrackersContaining() noexcept = default;
    /// Hands the event to every handler of the container, in order, on the calling thread.
    virtual void track(const TrackingEvent& event) const = 0;
};

/// The application's trackers, each with hit senders of its own, and the container's
/// own handlers. Copies share the trackers and the handlers.
struct AnalyticsTrackersContainer final : AnalyticsTrackersContaining {
    ConnectionEventTracker::Ptr connectionEventTracker;
    RatingsEventTracker::Ptr ratingsEventTracker;
    AutoConnectEventTracker autoConnectEventTracker;
    PresetEventsTracker::Ptr presetEventsTracker;
    AccountAlertsEventsTracking::Ptr accountAlertsEventsTracker;
    std::shared_ptr<ReferralsEventsTracker> referralsEventsTracker;
    MFAEventsTracking::Ptr mfaEventsTracking;
    AuthenticationEventsTracking::Ptr authenticationTracker;
    std::vector<AnalyticsTrackable::Ptr> eventHandlers;

    void track(const TrackingEvent& event) const override;
    /// "appUsage"/"changedState" with "<setting> setting changed from <old> to <new>"
    /// (1 on, 0 off) to the container's own handlers.
    void trackSettingChanged(const std::string& setting, bool isOn) const;
    /// "appUsage"/"windowResized": the user finished resizing the main window.
    void trackWindowResized() const;

    /// A container of `eventHandlers` alone, for the trackers over a container.
    static AnalyticsTrackersContaining::Ptr over(std::vector<AnalyticsTrackable::Ptr> eventHandlers);

    /// In order: the connection tracker (following `vpnManager`'s states), the ratings
    /// tracker over it, then the account-alerts, presets, referrals, multi-factor and
    /// authentication trackers, and the container's own handlers, each list from its
    /// own call of `makeHandlers`.
    static AnalyticsTrackersContainer make(const std::function<std::vector<AnalyticsTrackable::Ptr>()>& makeHandlers,
                                           const vpnmanager::VPNInteractable::Ptr& vpnManager,
                                           const core::LoggerDescriber::Ptr& logger,
                                           const core::DBHelper::Ptr& dbHelper = nullptr);
};

}  // namespace zelk::app
