#pragma once

#include <deque>
#include <functional>
#include <memory>

#include "ZelkAppCore/connection/AppStateManagerConstants.h"
#include "ZelkVPN/mainwindow/toolbar/ToolbarStatusView.h"

namespace zelk::app {

/// Moves a status view from what it shows to a new configuration: icons and texts
/// fade out, change and fade in while the status and help parts slide to their new
/// widths. Configurations that arrive during a change wait and play in order of
/// arrival, each one whole. Also opens and closes the troubleshooting look around
/// the troubleshooting menu. Main thread; make it with `std::make_shared`.
class ToolbarStatusViewStateChangeApplier : public std::enable_shared_from_this<ToolbarStatusViewStateChangeApplier> {
public:
    using AppState = core::AppStateManagerConstants::AppState;

    static constexpr int fadeMilliseconds = 150;
    static constexpr int widthMilliseconds = 300;
    static constexpr int troubleshootingMilliseconds = 200;

    /// `appState` reads the application's current state (for the connecting spinner).
    explicit ToolbarStatusViewStateChangeApplier(std::function<AppState()> appState);

    const double bothSideViewWidth = 130;
    const double oneSideViewWidth = 100;
    const double helpInfoViewWidth = 80;
    const double collapsedSideViewWidth = 28;

    /// Shows `configuration` on `view`; without `animated` (or while the view is not
    /// shown) every step takes effect at once.
    void apply(const ToolbarStatusViewConfiguration& configuration, ToolbarStatusView* view, bool animated);
    /// Narrows the status and help parts and shows the troubleshooting prompt and the close button.
    void openTroubleshooting(ToolbarStatusView* view);
    /// Back from the troubleshooting look; the help button takes clicks again once it has shown.
    void closeTroubleshooting(ToolbarStatusView* view);

    bool performingChange() const { return performingChange_; }
    const std::deque<ToolbarStatusViewConfiguration>& configurations() const { return configurations_; }

private:
    void performChange(const ToolbarStatusViewConfiguration& configuration, ToolbarStatusView* view, bool animated,
                       std::function<void()> completion);
    void replaceAndFadeIn(const ToolbarStatusViewConfiguration& configuration, ToolbarStatusView* view, bool animated,
                          std::function<void()> completion);
    void endChange(ToolbarStatusView* view);
    /// Into the troubleshooting look (`open`) or out of it, both side parts sliding to `sideWidth`.
    void switchTroubleshootingLook(ToolbarStatusView* view, bool open, double sideWidth, QEasingCurve::Type curve,
                                   std::function<void()> completion);

    std::function<AppState()> appState_;
    std::deque<ToolbarStatusViewConfiguration> configurations_;
    bool performingChange_ = false;
};

}  // namespace zelk::app
