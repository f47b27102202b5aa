#pragma once

#include <optional>
#include <vector>

#include "ZelkAppCore/connection/AppStateManager.h"

namespace zelk::app {

/// When the rating dialog may be offered: after these numbers of days, once
/// the tunnel has been up for `vpnActiveConnectionTime` seconds.
struct RatingPopupScheduler {
    std::vector<int> promptIntervals;
    int vpnActiveConnectionTime = 0;
};

/// Offers the rating popover some time after a connection. Follows the
/// application state; the popover itself comes with the ratings screens.
class RatingsPopoverPresenter final : public core::AppStateChangeDelegate {
public:
    RatingsPopoverPresenter(double presentationDelay, double dismissalDelay)
        : popoverPresentationDelay(presentationDelay), popoverDismissalDelay(dismissalDelay) {}

    void appStateChange(const core::AppStateManagerConstants::AppState&, const std::optional<core::Server>&) override {}

    const double popoverPresentationDelay;
    const double popoverDismissalDelay;
    bool presentationDelayPassedSinceLastConnected = false;
};

}  // namespace zelk::app
