/*
 * Asks the user to rate a connection in a small pop-up and passes the answer to the tracker. The
 * presenter turns app states into a delay timer and a watch on window focus; both lead to
 * presentPopoverIfNeeded(), which shows nothing until every condition holds at once. The popover
 * contains a controller that stacks the stars over a transparent thank-you text. A rating
 * cross-fades the two and starts a closing timer of its own, beside the one the presenter runs.
 * Timer callbacks hold weak references, so they do nothing once their target is gone.
 */
#include "ZelkVPN/support/RatingsPopover.h"

#include <QCursor>
#include <QEasingCurve>
#include <QGraphicsOpacityEffect>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QParallelAnimationGroup>
#include <QPropertyAnimation>
#include <QVBoxLayout>
#include <QWindow>

#include <chrono>
#include <utility>

#include "ZelkVPN/base/DefaultsKeys.h"
#include "ZelkVPN/base/LocalizedStrings.h"
#include "ZelkVPN/support/SupportViews.h"
#include "ZelkVPN/uikit/ViewHelpers.h"

namespace zelk::app {

namespace {

const QColor labelColor("#242C36");

// The cast is spelled out because a duration counted in double does not convert by itself to one
// with integer ticks. What is finer than a tick is cut off.
platform::DispatchClock::Duration seconds(double value) {
    return std::chrono::duration_cast<platform::DispatchClock::Duration>(std::chrono::duration<double>(value));
}

/// A popover: a frameless pop-up that closes on a click outside it and goes when closed.
class RatingsPopover : public QWidget {
public:
    explicit RatingsPopover(QWidget* content) : QWidget(nullptr, Qt::Popup | Qt::FramelessWindowHint) {
        setObjectName("RatingsPopover");
        // Nobody deletes the popover explicitly: closing it does, along with its content, and the
        // presenter's QPointer then reads null.
        setAttribute(Qt::WA_DeleteOnClose);
        setBackgroundColor(this, Qt::white);
        // A thin edge sets it off from the window it hangs from.
        auto* layout = new QVBoxLayout(this);
        // One pixel on each side stays free of content, or the child would cover the edge drawn in
        // paintEvent().
        layout->setContentsMargins(1, 1, 1, 1);
        layout->addWidget(content);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setPen(QColor("#C9CED3"));
        // With a one-pixel pen, drawRect() covers one pixel more than the rectangle's width and
        // height. Content of 160 x 75 gives a widget of 162 x 77; the rectangle is cut to 161 x 76
        // so that its right and bottom lines fall on the last column and row instead of outside.
        painter.drawRect(rect().adjusted(0, 0, -1, -1));
    }
};

}  // namespace

RatingsStarView::RatingsStarView(int index_) : index(index_) {
    setObjectName(QStringLiteral("star%1").arg(index_));
    const QSize size(starWidth, starHeight);
    activeImage_ = QPixmap::fromImage(imageNamed("active", size));
    inactiveImage_ = QPixmap::fromImage(imageNamed("inactive", size));
    setFixedSize(size);
    setAttribute(Qt::WA_Hover);
    showActiveImage(false);
}

void RatingsStarView::showActiveImage(bool active) {
    active_ = active;
    setPixmap(active ? activeImage_ : inactiveImage_);
}

// Entering the star with index 2 lights 0 and 1 through the delegate, then 2 itself. Leaving it
// turns off only 2, so on the way to index 3 the lower stars stay lit and 2 is lit again by its
// neighbour.
void RatingsStarView::mouseEntered() {
    if (highlightDelegate) highlightDelegate->highlightStarsBelow(index);
    showActiveImage(true);
}

void RatingsStarView::mouseExited() { showActiveImage(false); }

void RatingsStarView::enterEvent(QEnterEvent* event) {
    QLabel::enterEvent(event);
    mouseEntered();
}

void RatingsStarView::leaveEvent(QEvent* event) {
    QLabel::leaveEvent(event);
    mouseExited();
}

void RatingsStarView::mouseReleaseEvent(QMouseEvent* event) {
    QLabel::mouseReleaseEvent(event);
    // Qt sends the release to the widget that was pressed, wherever the pointer is by then. The
    // rect check lets the user drag off the star to cancel.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && clicked) clicked(this);
}

RatingsView::RatingsView(std::function<void(int rating)> ratingSelected_) : ratingSelected(std::move(ratingSelected_)) {
    setObjectName("RatingsView");
    // Made without a parent; adding them to the row's layout below hands them to starsStackView,
    // which then owns them.
    for (int index = 0; index < 5; ++index) stars[static_cast<std::size_t>(index)] = new RatingsStarView(index);
    topLabel = makeSupportLabel(this, "topLabel", systemFont(11), labelColor);
    topLabel->setText(QString::fromStdString(localizedString("perceptionPleaseRate")));
    starsStackView = new QWidget(this);
    starsStackView->setObjectName("starsStackView");
    auto* row = new QHBoxLayout(starsStackView);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(4);
    for (RatingsStarView* star : stars) {
        star->highlightDelegate = this;
        row->addWidget(star);
        // A plain `this` is enough here: the stars are descendants of this view and go with it.
        star->clicked = [this](RatingsStarView* clicked) { didClickWithGestureRecognizer(clicked); };
    }
    // The row is a plain QWidget without handlers of its own, so its Enter and Leave events are
    // picked up in eventFilter().
    starsStackView->installEventFilter(this);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 12, 4, 14);
    layout->setSpacing(8);
    layout->addWidget(topLabel);
    layout->addWidget(starsStackView, 0, Qt::AlignHCenter);
}

void RatingsView::highlightStarsBelow(int index) {
    for (RatingsStarView* star : stars) {
        // Strictly below: the star under the pointer lights itself in its own mouseEntered().
        if (star->index < index) star->showActiveImage(true);
    }
}

void RatingsView::didClickWithGestureRecognizer(QWidget* view) {
    // Indexes 0 to 4 become ratings 1 to 5. A widget that is no star, or a missing callback, is
    // ignored.
    if (auto* star = dynamic_cast<RatingsStarView*>(view); star && ratingSelected) ratingSelected(star->index + 1);
}

void RatingsView::mouseEntered() { starsStackView->setCursor(Qt::PointingHandCursor); }

void RatingsView::mouseExited() {
    // Checks where the pointer is now rather than trusting the event, so a Leave that arrives with
    // the pointer inside the row keeps the stars lit.
    if (starsStackView->rect().contains(starsStackView->mapFromGlobal(QCursor::pos()))) return;
    starsStackView->setCursor(Qt::ArrowCursor);
    for (RatingsStarView* star : stars) star->showActiveImage(false);
}

bool RatingsView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == starsStackView) {
        if (event->type() == QEvent::Enter) mouseEntered();
        if (event->type() == QEvent::Leave) mouseExited();
    }
    // The events are only observed, not consumed: the row still handles them itself.
    return QWidget::eventFilter(watched, event);
}

RatingsThanksView::RatingsThanksView() {
    setObjectName("RatingsThanksView");
    topLabel = makeSupportLabel(this, "topLabel", systemFont(13, QFont::Medium), labelColor);
    topLabel->setText(QString::fromStdString(localizedString("perceptionRatedTop")));
    bottomLabel = makeSupportLabel(this, "bottomLabel", systemFont(11), labelColor);
    bottomLabel->setText(QString::fromStdString(localizedString("perceptionRatedBottom")));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 10, 8, 10);
    layout->setSpacing(4);
    layout->addStretch(1);
    layout->addWidget(topLabel);
    layout->addWidget(bottomLabel);
    layout->addStretch(1);
}

RatingsPopoverViewController::RatingsPopoverViewController(RatingsEventTracker::Ptr ratingsEventTracker)
    : ratingsEventTracker_(std::move(ratingsEventTracker)) {
    setObjectName("RatingsPopoverViewController");
    setFixedSize(preferredWidth, preferredHeight);
    ratingsThanksView = new RatingsThanksView;
    ratingsThanksView->setParent(this);
    pinToEdges(ratingsThanksView, this);
    auto* thanksOpacity = new QGraphicsOpacityEffect(ratingsThanksView);
    // Invisible through opacity, not hidden, so that hideRatingsView() has a value to animate from
    // 0 to 1.
    thanksOpacity->setOpacity(0);
    ratingsThanksView->setGraphicsEffect(thanksOpacity);

    QPointer<RatingsPopoverViewController> weak(this);
    const auto tracker = ratingsEventTracker_;
    // The tracker is captured by itself, not reached through the controller, so the rating is
    // reported even if the controller has gone.
    ratingsView = new RatingsView([weak, tracker](int rating) {
        if (weak) weak->hideRatingsView();
        if (tracker) tracker->trackRated(rating);
    });
    ratingsView->setParent(this);
    pinToEdges(ratingsView, this);
    auto* starsOpacity = new QGraphicsOpacityEffect(ratingsView);
    starsOpacity->setOpacity(1);
    ratingsView->setGraphicsEffect(starsOpacity);
    // Both views fill the same area; the stars must be on top to be seen first and to get the
    // mouse.
    ratingsView->raise();
}

void RatingsPopoverViewController::hideRatingsView() {
    auto* group = new QParallelAnimationGroup(this);
    using Fade = std::pair<QWidget*, double>;
    // Both fades run in one group for 300 ms, so `finished` comes once, when the two are done. No
    // start value is set: each animation begins at the effect's current opacity.
    for (const auto& [view, target] : {Fade{ratingsView, 0.0}, Fade{ratingsThanksView, 1.0}}) {
        auto* animation = new QPropertyAnimation(view->graphicsEffect(), "opacity", group);
        animation->setDuration(300);
        animation->setEasingCurve(QEasingCurve::InQuad);
        animation->setEndValue(target);
        group->addAnimation(animation);
    }
    QPointer<RatingsPopoverViewController> weak(this);
    QObject::connect(group, &QAbstractAnimation::finished, this, [weak] {
        if (weak) weak->fadeFinished();
    });
    group->start(QAbstractAnimation::DeleteWhenStopped);
}

void RatingsPopoverViewController::fadeFinished() {
    // A view at opacity 0 would still lie on top and take clicks; hiding it ends that.
    ratingsView->hide();
    if (dismissalTimer) dismissalTimer->cancel();
    QPointer<RatingsPopoverViewController> weak(this);
    dismissalTimer = platform::DispatchWorkItem::make([weak] {
        if (weak) weak->dismissalDelayHasPassed();
    });
    // Counted from the end of the fade: 0.3 s of animation plus 3 s makes about 3.3 s after the
    // click.
    platform::DispatchQueue::main()->asyncAfter(seconds(popoverDismissalDelay), dismissalTimer);
}

void RatingsPopoverViewController::dismissalDelayHasPassed() {
    // window() gives the widget itself when it has no parent; only a real enclosing window is
    // closed. Closing schedules deletion for later, so this object outlives the call.
    if (QWidget* popover = window(); popover && popover != this) popover->close();
}

RatingsPopoverPresenter::RatingsPopoverPresenter(double presentationDelay, double dismissalDelay, Services services)
    : popoverPresentationDelay(presentationDelay),
      popoverDismissalDelay(dismissalDelay),
      services_(std::move(services)) {}

RatingsPopoverPresenter::~RatingsPopoverPresenter() {
    if (presentationTimer) presentationTimer->cancel();
    if (dismissalTimer) dismissalTimer->cancel();
}

// Runs `fire` on the main queue after `delay` seconds and returns the item so that the caller can
// cancel it. The presenter must be owned by a shared_ptr: otherwise weak_from_this() is empty and
// the timer fires without effect.
platform::DispatchWorkItem::Ptr RatingsPopoverPresenter::startTimer(double delay,
                                                                    void (RatingsPopoverPresenter::*fire)()) {
    std::weak_ptr<RatingsPopoverPresenter> weakSelf = weak_from_this();
    auto timer = platform::DispatchWorkItem::make([weakSelf, fire] {
        if (const auto self = weakSelf.lock()) ((*self).*fire)();
    });
    platform::DispatchQueue::main()->asyncAfter(seconds(delay), timer);
    return timer;
}

void RatingsPopoverPresenter::appStateChange(const core::AppStateManagerConstants::AppState& state,
                                             const std::optional<core::Server>&) {
    if (state.stateCase() == core::AppStateManagerConstants::AppState::Case::connected) {
        observeMainWindow();
        if (presentationTimer) presentationTimer->cancel();
        presentationTimer = startTimer(popoverPresentationDelay, &RatingsPopoverPresenter::presentationDelayHasPassed);
        return;
    }
    // Cleared so that after a reconnect a focus change cannot bring up the popover before the new
    // delay has run out.
    presentationDelayPassedSinceLastConnected = false;
    if (presentationTimer) presentationTimer->cancel();
    presentationTimer = nullptr;
    stopObservingMainWindow();
}

void RatingsPopoverPresenter::presentationDelayHasPassed() {
    presentationDelayPassedSinceLastConnected = true;
    // If the main window is not active now, the flag stays set and a later focus change tries
    // again.
    presentPopoverIfNeeded();
}

void RatingsPopoverPresenter::mainWindowBecameActive() { presentPopoverIfNeeded(); }

void RatingsPopoverPresenter::dismissalDelayHasPassed() {
    // Null when the user has already closed the popover, as it deletes itself.
    if (currentPopover) currentPopover->close();
}

void RatingsPopoverPresenter::observeMainWindow() {
    // Repeated connected notifications must not connect the signal a second time.
    if (observer_) return;
    observer_ = std::make_unique<QObject>();
    std::weak_ptr<RatingsPopoverPresenter> weakSelf = weak_from_this();
    QObject::connect(
        qGuiApp, &QGuiApplication::focusWindowChanged, observer_.get(),
        [weakSelf](QWindow* window) {
            // The signal carries null when no window of the application has the focus any more.
            if (!window) return;
            if (const auto self = weakSelf.lock()) self->mainWindowBecameActive();
        },
        // Once the activation has settled: the window then tells that it is active.
        Qt::QueuedConnection);
}

// The observer is the connection's context object, so destroying it also disconnects the signal.
void RatingsPopoverPresenter::stopObservingMainWindow() { observer_.reset(); }

void RatingsPopoverPresenter::presentPopoverIfNeeded() {
    // Read at each attempt, so a change of the setting while connected counts from the next
    // attempt on.
    if (!DefaultsKeys::userDefaults()->bool_(DefaultsKeys::helpUsImprove().keyPath)) return;
    QWidget* mainWindow = services_.mainWindow ? services_.mainWindow() : nullptr;
    if (!mainWindow) return;
    if (!mainWindow->isActiveWindow() || !presentationDelayPassedSinceLastConnected) return;
    // Comes after the checks that may still succeed later, but before the visibility check: a
    // window found hidden or minimized here gets no further attempt from focus changes until the
    // next connected notification.
    stopObservingMainWindow();
    // The window manager draws the title bar: the popover hangs from the top of the client area.
    if (!mainWindow->isVisible() || mainWindow->isMinimized()) {
        if (services_.logger) services_.logger->info("Failed to present connection ratings - no title bar view found.");
        return;
    }
    if (services_.ratingsEventTracker) services_.ratingsEventTracker->trackShown();
    auto* popover = new RatingsPopover(new RatingsPopoverViewController(services_.ratingsEventTracker));
    // The size has to be settled before the position, which depends on the width: over a window
    // 800 wide, a popover of 162 starts at (800 - 162) / 2 = 319.
    popover->adjustSize();
    const QPoint top = mainWindow->mapToGlobal(QPoint((mainWindow->width() - popover->width()) / 2, 0));
    popover->move(top);
    popover->show();
    currentPopover = popover;
    // The timer closes whatever currentPopover points to, so one left from an earlier popover
    // would close this one too soon.
    if (dismissalTimer) dismissalTimer->cancel();
    dismissalTimer = startTimer(popoverDismissalDelay, &RatingsPopoverPresenter::dismissalDelayHasPassed);
}

}  // namespace zelk::app
