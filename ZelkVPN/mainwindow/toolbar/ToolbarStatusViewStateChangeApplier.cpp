/*
 * Plays changes of the status view one at a time. While performingChange_ is set, apply only
 * queues; otherwise performChange runs a fade chain and a width chain side by side, and endChange
 * then clears the flag and starts the next queued configuration. Groups that are not animated
 * finish inside the call, so this whole path can also run synchronously. The troubleshooting look
 * bypasses the queue and moves the same width constraints directly, even during a change.
 */
#include "ZelkVPN/mainwindow/toolbar/ToolbarStatusViewStateChangeApplier.h"

#include <QPointer>
#include <QVariantAnimation>

#include "ZelkVPN/uikit/ViewHelpers.h"
#include "ZelkVPN/uikit/ZelkButton.h"

namespace zelk::app {

namespace {

// Deleting the animation leaves the icon at whatever angle it had reached, so the property is set
// back to 0 and a repaint requested. When no such animation exists, the delete does nothing.
void stopRotation(QWidget* widget) {
    delete widget->findChild<QVariantAnimation*>(QStringLiteral("rotate360"), Qt::FindDirectChildrenOnly);
    widget->setProperty("rotation", 0.0);
    widget->update();
}

void showServerLine(ToolbarStatusView* view) {
    view->connectionInfoIpView->hide();
    view->connectionInfoServerView->show();
}

}  // namespace

ToolbarStatusViewStateChangeApplier::ToolbarStatusViewStateChangeApplier(std::function<AppState()> appState)
    : appState_(std::move(appState)) {}

void ToolbarStatusViewStateChangeApplier::apply(const ToolbarStatusViewConfiguration& configuration,
                                                ToolbarStatusView* view, bool animated) {
    if (performingChange_) {
        configurations_.push_back(configuration);
        return;
    }
    showServerLine(view);
    // Set before performChange, because a change that is not animated calls endChange before it
    // returns; setting the flag afterwards would leave it on and queue every later configuration.
    performingChange_ = true;
    // Empty unless a shared_ptr owns this object; endChange would then not be reached and the flag
    // would stay set.
    std::weak_ptr<ToolbarStatusViewStateChangeApplier> weakSelf = weak_from_this();
    QPointer<ToolbarStatusView> target(view);
    // Nothing moves on a view that is not on screen.
    performChange(configuration, view, animated && view->isVisible(), [weakSelf, target] {
        if (auto self = weakSelf.lock()) self->endChange(target);
    });
}

void ToolbarStatusViewStateChangeApplier::endChange(ToolbarStatusView* view) {
    performingChange_ = false;
    if (configurations_.empty() || !view) return;
    // Copied and removed before apply runs: pop_front destroys the queued element, and a
    // synchronous change re-enters this method, which must then find the following entry at the
    // front.
    const auto next = configurations_.front();
    configurations_.pop_front();
    // The queue stores no animation choice, so true is passed and apply still reduces it by the
    // view's visibility.
    apply(next, view, true);
}

void ToolbarStatusViewStateChangeApplier::performChange(const ToolbarStatusViewConfiguration& configuration,
                                                        ToolbarStatusView* view, bool animated,
                                                        std::function<void()> completion) {
    // Two chains: fade out, replace, fade in; and the widths. The change ends with the later.
    auto outstanding = std::make_shared<int>(2);
    // Both chains hold copies of this callback that share one counter. Animated, the fades take
    // 150 + 150 ms and the widths 300 ms, so either may finish last; only the call that brings the
    // counter from 1 to 0 completes the change.
    auto chainEnded = [outstanding, completion = std::move(completion)] {
        if (--*outstanding == 0 && completion) completion();
    };

    std::weak_ptr<ToolbarStatusViewStateChangeApplier> weakSelf = weak_from_this();
    QPointer<ToolbarStatusView> target(view);
    // Icons and texts fade to 0 before they are replaced, while the separators go straight to
    // their final opacity. The configuration is captured by value because the caller's object may
    // be gone when the fade ends.
    runAnimationGroup(view, fadeMilliseconds, QEasingCurve::InOutQuad, animated,
                      {fadeStep(view->connectionStatusImage, 0), fadeStep(view->connectionInfoServerImage, 0),
                       fadeStep(view->connectionStatusLabel, 0), fadeStep(view->connectionInfoServerLabel, 0),
                       fadeStep(view->buttonSeparator(), configuration.helpButtonVisible ? 1 : 0),
                       fadeStep(view->labelSeparator(), configuration.centerViewAppearance ? 1 : 0)},
                      [weakSelf, target, configuration, animated, chainEnded] {
                          auto self = weakSelf.lock();
                          if (!self || !target) {
                              // This chain still has to be counted when it stops early, or the
                              // change would never complete.
                              chainEnded();
                              return;
                          }
                          self->replaceAndFadeIn(configuration, target, animated, chainEnded);
                      });

    // Status and help widths come out as 100 and 80 with the help button, 130 and 0 without it, or
    // 0 and 0 if there is no centre appearance either. They are set before layoutSubtreeSteps
    // builds the steps that slide to them.
    if (configuration.helpButtonVisible) {
        view->connectionStatusViewWidthConstraint.constant = oneSideViewWidth;
    } else {
        view->connectionStatusViewWidthConstraint.constant = configuration.centerViewAppearance ? bothSideViewWidth : 0;
    }
    if (configuration.serverIcon) {
        // Size in layout units, not pixels: a 32 x 32 pixel image with a device pixel ratio of 2
        // gives 16 x 16. Without an icon the previous size stays.
        const QSizeF size = configuration.serverIcon->deviceIndependentSize();
        view->connectionInfoServerImageWidth.constant = size.width();
        view->connectionInfoServerImageHeight.constant = size.height();
    }
    view->connectionHelpViewWidthConstraint.constant = configuration.helpButtonVisible ? helpInfoViewWidth : 0;

    runAnimationGroup(view, widthMilliseconds, QEasingCurve::InOutQuad, animated, view->layoutSubtreeSteps(),
                      chainEnded);
}

void ToolbarStatusViewStateChangeApplier::replaceAndFadeIn(const ToolbarStatusViewConfiguration& configuration,
                                                           ToolbarStatusView* view, bool animated,
                                                           std::function<void()> completion) {
    const auto& appearance = configuration.centerViewAppearance;
    // A null image clears the icon, so the fade-in does not bring back the old one.
    view->connectionStatusImage->setImage(appearance && appearance->statusImage ? *appearance->statusImage : QImage());
    view->connectionInfoServerImage->setImage(configuration.serverIcon.value_or(QImage()));
    if (appearance) {
        QFont font = systemFont(ToolbarStatusView::connectionStatusLabelFontSize, QFont::Normal);
        font.setLetterSpacing(QFont::AbsoluteSpacing, ToolbarStatusView::connectionStatusLabelKern);
        QLabel* label = view->connectionStatusLabel;
        label->setFont(font);
        setTextColor(label, appearance->statusColor);
        label->setAlignment(Qt::AlignCenter);
        setPlainTitle(label, appearance->statusText);
        // Runs after font and text are set, so that placeStatusContents below works with the
        // label's new size.
        label->adjustSize();
    }
    setPlainTitle(view->connectionInfoServerLabel, configuration.serverText);
    view->placeStatusContents();

    // Read when the change plays, not when its configuration arrived, so after a wait in the queue
    // the spinner follows the current state. Without a reader the spinner is neither started nor
    // stopped.
    const auto state = appState_ ? appState_().stateCase() : AppState::Case::disconnected;
    if (state == AppState::Case::connecting) rotate360(view->connectionInfoServerImage, 1.0, true);

    runAnimationGroup(view, fadeMilliseconds, QEasingCurve::InOutQuad, animated,
                      {fadeStep(view->connectionStatusImage, 1), fadeStep(view->connectionInfoServerImage, 1),
                       fadeStep(view->connectionStatusLabel, 1), fadeStep(view->connectionInfoServerLabel, 1)},
                      std::move(completion));
    if (state == AppState::Case::connected || state == AppState::Case::snoozed) {
        stopRotation(view->connectionInfoServerImage);
    }
}

void ToolbarStatusViewStateChangeApplier::openTroubleshooting(ToolbarStatusView* view) {
    // Opening the look hides only the server line; an IP line left showing would stay next to the
    // prompt.
    showServerLine(view);
    view->connectionHelpButton->setEnabled(false);
    switchTroubleshootingLook(view, true, collapsedSideViewWidth, QEasingCurve::OutQuad, nullptr);
}

void ToolbarStatusViewStateChangeApplier::closeTroubleshooting(ToolbarStatusView* view) {
    QPointer<ZelkButton> helpButton(view->connectionHelpButton);
    // The button becomes visible at the start of the slide but accepts clicks only at its end. The
    // pointer covers a button deleted in the meantime.
    switchTroubleshootingLook(view, false, oneSideViewWidth, QEasingCurve::InQuad, [helpButton] {
        if (helpButton) helpButton->setEnabled(true);
    });
}

void ToolbarStatusViewStateChangeApplier::switchTroubleshootingLook(ToolbarStatusView* view, bool open,
                                                                    double sideWidth, QEasingCurve::Type curve,
                                                                    std::function<void()> completion) {
    // Centre and trailing placement exclude each other, so both flags are derived from `open` and
    // exactly one is active.
    view->connectionStatusViewCenterXConstraint.active = !open;
    view->connectionStatusViewTrailingConstraint.active = open;
    view->connectionStatusViewWidthConstraint.constant = sideWidth;
    view->connectionHelpViewWidthConstraint.constant = sideWidth;

    auto steps = view->layoutSubtreeSteps();
    steps.push_back(fadeStep(view->connectionStatusLabel, open ? 0 : 1));
    // These four swaps happen at once, while the widths and the status word take 200 ms on a
    // visible view. The status icon gets no fade step, so it stays visible in the narrow part, 28
    // wide when open.
    view->connectionInfoServerView->setHidden(open);
    view->connectionInfoResolveIssuesLabel->setHidden(!open);
    view->connectionHelpButton->setHidden(open);
    view->connectionHelpCloseButton->setHidden(!open);
    runAnimationGroup(view, troubleshootingMilliseconds, curve, view->isVisible(), std::move(steps),
                      std::move(completion));
}

}  // namespace zelk::app
