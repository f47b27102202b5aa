#pragma once

#include <QLabel>
#include <QPointer>
#include <QWidget>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "ZelkAppCore/api/LoggerDescriber.h"
#include "ZelkAppCore/connection/AppStateManager.h"
#include "ZelkVPN/analytics/RatingsEventTracker.h"
#include "platform/dispatch/DispatchQueue.h"

namespace zelk::app {

/// Lights the stars before a given one.
class RatingsViewHighlightDelegate {
public:
    virtual ~RatingsViewHighlightDelegate() noexcept = default;
    /// The stars with indexes 0 to index-1 show their active image.
    virtual void highlightStarsBelow(int index) = 0;
};

/// One star of the row: lit while the pointer is on it.
class RatingsStarView : public QLabel {
public:
    static constexpr int starWidth = 24;
    static constexpr int starHeight = 18;

    explicit RatingsStarView(int index);

    const int index;
    RatingsViewHighlightDelegate* highlightDelegate = nullptr;
    /// Run on a click released on the star.
    std::function<void(RatingsStarView*)> clicked;

    void showActiveImage(bool active);
    bool isShowingActiveImage() const { return active_; }
    void mouseEntered();
    void mouseExited();

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    QPixmap activeImage_;
    QPixmap inactiveImage_;
    bool active_ = false;
};

/// The caption and the row of five stars.
class RatingsView : public QWidget, public RatingsViewHighlightDelegate {
public:
    explicit RatingsView(std::function<void(int rating)> ratingSelected);

    QLabel* topLabel;
    QWidget* starsStackView;
    const std::function<void(int rating)> ratingSelected;
    std::array<RatingsStarView*, 5> stars{};

    void highlightStarsBelow(int index) override;
    /// A click on one of the stars: its rating (index + 1).
    void didClickWithGestureRecognizer(QWidget* view);
    void mouseEntered();
    /// Off for all five, unless the pointer is still over the row.
    void mouseExited();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};

/// The thank-you text shown after a rating.
class RatingsThanksView : public QWidget {
public:
    RatingsThanksView();
    QLabel* topLabel;
    QLabel* bottomLabel;
};

/// The popover's content: the stars, fading into the thank-you text after a rating.
class RatingsPopoverViewController : public QWidget {
public:
    static constexpr int preferredWidth = 160;
    static constexpr int preferredHeight = 75;

    /// `ratingsEventTracker` hears the rating.
    explicit RatingsPopoverViewController(RatingsEventTracker::Ptr ratingsEventTracker);

    platform::DispatchWorkItem::Ptr dismissalTimer;
    /// Seconds from a rating to closing.
    const double popoverDismissalDelay = 3;
    RatingsThanksView* ratingsThanksView;
    RatingsView* ratingsView;

    /// The fade from the stars to the thank-you text, then the dismissal timer.
    void hideRatingsView();
    /// Closes the window the controller is in.
    void dismissalDelayHasPassed();

private:
    void fadeFinished();
    RatingsEventTracker::Ptr ratingsEventTracker_;
};

/// Asks for a rating of the connection a minute after connecting, in a popover
/// under the top of the main window, while the user allows usage analytics.
/// At most once per connected state; closes by itself after 30 s.
class RatingsPopoverPresenter final : public core::AppStateChangeDelegate,
                                      public std::enable_shared_from_this<RatingsPopoverPresenter> {
public:
    struct Services {
        /// The application's main window; none without one.
        std::function<QWidget*()> mainWindow;
        RatingsEventTracker::Ptr ratingsEventTracker;
        core::LoggerDescriber::Ptr logger;
    };

    RatingsPopoverPresenter(double presentationDelay, double dismissalDelay, Services services = {});
    ~RatingsPopoverPresenter() override;

    void appStateChange(const core::AppStateManagerConstants::AppState& state,
                        const std::optional<core::Server>& server) override;
    void mainWindowBecameActive();
    void presentationDelayHasPassed();
    void dismissalDelayHasPassed();
    /// The one place the popover is shown.
    void presentPopoverIfNeeded();

    const double popoverPresentationDelay;
    platform::DispatchWorkItem::Ptr presentationTimer;
    bool presentationDelayPassedSinceLastConnected = false;
    const double popoverDismissalDelay;
    platform::DispatchWorkItem::Ptr dismissalTimer;
    QPointer<QWidget> currentPopover;

    /// Whether the presenter listens for the main window becoming active.
    bool isObservingMainWindow() const { return observer_ != nullptr; }

private:
    void observeMainWindow();
    void stopObservingMainWindow();
    platform::DispatchWorkItem::Ptr startTimer(double seconds, void (RatingsPopoverPresenter::*fire)());

    Services services_;
    std::unique_ptr<QObject> observer_;
};

}  // namespace zelk::app
