/*
 * Runs the rating dialog from the pointer's position to the stored result. The star view turns
 * pointer positions into a number of filled stars and hands that number to the controller when the
 * mouse is released. The controller reports and stores the rating, then either swaps to the store
 * pane for five stars or closes the surrounding window. Closing ends in the hide event, which
 * records the date and the last analytics event, so the button handlers leave that to it.
 */
#include "ZelkVPN/support/RatingController.h"

#include <QEnterEvent>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QVBoxLayout>

#include <algorithm>

#include "ZelkVPN/base/AppLogger.h"
#include "ZelkVPN/base/DefaultsKeys.h"
#include "ZelkVPN/base/LocalizedStrings.h"
#include "ZelkVPN/support/SupportViews.h"
#include "ZelkVPN/uikit/ViewHelpers.h"
#include "platform/dispatch/Clock.h"

namespace zelk::app {

namespace {

using Action = Constants::Analytics::Event::Action;

const QColor textColor("#383C43");
const QColor borderColor("#EDEFF1");

QPushButton* makeButton(QWidget* parent, const char* name, const std::string& title) {
    auto* button = new QPushButton(QString::fromStdString(title), parent);
    button->setObjectName(name);
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setFont(systemFont(13, QFont::Light));
    // The text colour repeats the value of textColor as a literal, so a change of one needs the
    // same change here.
    button->setStyleSheet("QPushButton { color: #383C43; border: none; background: transparent; padding: 12px; }");
    return button;
}

/// A header or bottom area: white, with a thin line on its bottom (header) or top edge.
QWidget* makeArea(QWidget* parent, const char* name, bool header) {
    auto* area = new QWidget(parent);
    area->setObjectName(name);
    // Lets a plain widget paint the background and border given by its style sheet.
    area->setAttribute(Qt::WA_StyledBackground);
    // The name selector keeps the border off the labels and buttons inside. For "headerView" as a
    // header it yields "#headerView { background: white; border-bottom: 1px solid #edeff1; }".
    area->setStyleSheet(
        QStringLiteral("#%1 { background: white; border-%2: 1px solid %3; }")
            .arg(QString::fromLatin1(name), QString::fromLatin1(header ? "bottom" : "top"), borderColor.name()));
    return area;
}

}  // namespace

RatingView::RatingView(QWidget* parent) : QWidget(parent) {
    setObjectName("ratingInnerView");
    // Without tracking, Qt delivers move events only while a button is held, and the stars would
    // not follow a hovering pointer.
    setMouseTracking(true);
    const QPixmap emptyImage = QPixmap::fromImage(imageNamed("ratingStar", QSize(starSize, starSize)));
    const QPixmap fullImage = QPixmap::fromImage(imageNamed("ratingStarFilled", QSize(starSize, starSize)));
    for (int position = 1; position <= maxRating; ++position) {
        // The empty star is created before the full one at the same position. Later siblings are
        // stacked on top, so a visible full star covers its empty one and hiding it uncovers the
        // empty one again.
        for (auto* list : {&emptyImageViews, &fullImageViews}) {
            auto* view = new QLabel(this);
            view->setObjectName(
                QStringLiteral("%1Star%2").arg(list == &emptyImageViews ? "empty" : "full").arg(position));
            view->setPixmap(list == &emptyImageViews ? emptyImage : fullImage);
            view->setScaledContents(true);
            // Lets pointer events pass through the labels to this view, which keeps the x
            // positions relative to the view and not to a single star.
            view->setAttribute(Qt::WA_TransparentForMouseEvents);
            view->resize(starSize, starSize);
            list->push_back(view);
        }
    }
    setMinimumSize(maxRating * minImageSize, minImageSize);
    showRating();
}

void RatingView::showRating() {
    for (int position = 1; position <= maxRating; ++position) {
        // Position counts from 1 and the list from 0. With a rating of 3, entries 0 to 2 are shown
        // and entries 3 and 4 hidden.
        fullImageViews[static_cast<std::size_t>(position - 1)]->setVisible(position <= rating);
    }
}

void RatingView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // Stars stay square and take the tighter of the two dimensions, but not less than
    // minImageSize. A view of 203 by 60 gives min(40, 60) = 40, so the stars start at x 0, 40, 80,
    // 120 and 160, each 10 from the top, and 3 pixels stay free on the right.
    const int side = std::max(minImageSize, std::min(width() / maxRating, height()));
    for (int index = 0; index < maxRating; ++index) {
        const QRect frame(index * side, (height() - side) / 2, side, side);
        emptyImageViews[static_cast<std::size_t>(index)]->setGeometry(frame);
        fullImageViews[static_cast<std::size_t>(index)]->setGeometry(frame);
    }
}

// Searches from the right for the first star whose left edge lies strictly before x. With stars 50
// wide, x = 120 passes over the edges at 200 and 150 and stops at 100, giving 3, while x = 100
// gives 2. At x = 0 no star matches and the rating falls back to minRating. It relies on the
// geometry set by resizeEvent.
void RatingView::mouseMoved(int x) {
    int hovered = minRating;
    for (int position = maxRating; position >= 1; --position) {
        if (emptyImageViews[static_cast<std::size_t>(position - 1)]->x() < x) {
            hovered = position;
            break;
        }
    }
    if (hovered != rating) {
        rating = hovered;
        showRating();
    }
    setCursor(Qt::PointingHandCursor);
}

void RatingView::enterEvent(QEnterEvent* event) {
    QWidget::enterEvent(event);
    // Fills the stars as soon as the pointer comes in, without waiting for its first move.
    mouseMoved(static_cast<int>(event->position().x()));
}

void RatingView::mouseMoveEvent(QMouseEvent* event) {
    QWidget::mouseMoveEvent(event);
    mouseMoved(static_cast<int>(event->position().x()));
}

void RatingView::leaveEvent(QEvent* event) {
    QWidget::leaveEvent(event);
    // The rating is left as it was, so the stars stay filled after the pointer has gone.
    setCursor(Qt::ArrowCursor);
}

void RatingView::mouseReleaseEvent(QMouseEvent* event) {
    QWidget::mouseReleaseEvent(event);
    // Reports the number left by the last enter or move event; the release position itself is not
    // evaluated.
    if (ratingDelegate) ratingDelegate->rated(rating);
}

RatingController::RatingController(std::vector<AnalyticsTrackable::Ptr> eventHandlers,
                                   std::function<void(const std::string&)> openURL)
    : eventHandlers_(std::move(eventHandlers)), openURL_(std::move(openURL)) {
    setObjectName("RatingController");
    setFixedSize(380, 300);
    setBackgroundColor(this, Qt::white);

    // The rating pane.
    ratingDialog = new QWidget(this);
    ratingDialog->setObjectName("ratingDialog");
    headerView = makeArea(ratingDialog, "headerView", true);
    headerTitle = makeSupportLabel(headerView, "headerTitle", systemFont(20, QFont::Light), textColor);
    headerTitle->setText(QString::fromStdString(strings::ratingHeaderTitle()));
    headerSubTitle = makeSupportLabel(headerView, "headerSubTitle", systemFont(13, QFont::Light), textColor);
    headerSubTitle->setText(QString::fromStdString(localizedString("ratingHeaderSubTitle")));
    auto* header = new QVBoxLayout(headerView);
    header->setContentsMargins(16, 24, 16, 20);
    header->addWidget(headerTitle);
    header->addWidget(headerSubTitle);
    ratingViewContainer = new QWidget(ratingDialog);
    ratingViewContainer->setObjectName("ratingView");
    ratingInnerView = new RatingView(ratingViewContainer);
    // Five stars of 50 give 250 by 50, so resizeEvent arrives at a side of exactly 50 and the
    // images are shown unscaled.
    ratingInnerView->setFixedSize(RatingView::starSize * RatingView::maxRating, RatingView::starSize);
    auto* stars = new QHBoxLayout(ratingViewContainer);
    stars->addWidget(ratingInnerView, 0, Qt::AlignCenter);
    auto* bottom = makeArea(ratingDialog, "ratingBottomView", false);
    notNowButton = makeButton(bottom, "notNowButton", localizedString("ratingNotNowButtonText"));
    auto* bottomRow = new QHBoxLayout(bottom);
    bottomRow->setContentsMargins(0, 0, 0, 0);
    bottomRow->addWidget(notNowButton);
    auto* ratingColumn = new QVBoxLayout(ratingDialog);
    ratingColumn->setContentsMargins(0, 0, 0, 0);
    ratingColumn->setSpacing(0);
    ratingColumn->addWidget(headerView);
    ratingColumn->addWidget(ratingViewContainer, 1);
    ratingColumn->addWidget(bottom);

    // The store pane.
    rateOnAppStoreDialog = new QWidget(this);
    rateOnAppStoreDialog->setObjectName("rateOnAppStoreDialog");
    rateHeaderView = makeArea(rateOnAppStoreDialog, "rateHeaderView", true);
    rateHeaderTitle = makeSupportLabel(rateHeaderView, "rateHeaderTitle", systemFont(20, QFont::Light), textColor);
    rateHeaderTitle->setText(QString::fromStdString(localizedString("rateOnAppStoreHeaderTitle")));
    rateHeaderSubTitle =
        makeSupportLabel(rateHeaderView, "rateHeaderSubTitle", systemFont(13, QFont::Light), textColor);
    rateHeaderSubTitle->setText(QString::fromStdString(localizedString("rateOnAppStoreHeaderSubTitle")));
    auto* rateHeader = new QVBoxLayout(rateHeaderView);
    rateHeader->setContentsMargins(16, 24, 16, 20);
    rateHeader->addStretch(1);
    rateHeader->addWidget(rateHeaderTitle);
    rateHeader->addWidget(rateHeaderSubTitle);
    rateHeader->addStretch(1);
    rateBottomView = makeArea(rateOnAppStoreDialog, "rateBottomView", false);
    rateNoButton = makeButton(rateBottomView, "rateNoButton", localizedString("rateOnAppStoreNoButtonText"));
    rateYesButton = makeButton(rateBottomView, "rateYesButton", localizedString("rateOnAppStoreYesButtonText"));
    auto* rateRow = new QHBoxLayout(rateBottomView);
    rateRow->setContentsMargins(0, 0, 0, 0);
    rateRow->addWidget(rateNoButton);
    rateRow->addWidget(rateYesButton);
    auto* rateColumn = new QVBoxLayout(rateOnAppStoreDialog);
    rateColumn->setContentsMargins(0, 0, 0, 0);
    rateColumn->setSpacing(0);
    rateColumn->addWidget(rateHeaderView, 1);
    rateColumn->addWidget(rateBottomView);
    // Both panes sit in the same column below. A hidden widget takes no room in a layout, so the
    // visible pane gets the whole dialog.
    rateOnAppStoreDialog->hide();

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(ratingDialog);
    layout->addWidget(rateOnAppStoreDialog);

    QObject::connect(notNowButton, &QPushButton::clicked, this, [this] { notNowButtonAction(); });
    QObject::connect(rateNoButton, &QPushButton::clicked, this, [this] { rateNoButtonAction(); });
    QObject::connect(rateYesButton, &QPushButton::clicked, this, [this] { rateYesButtonAction(); });

    std::make_shared<AppLogger>()->info("Loaded rating controller.");
    track(eventHandlers_, TrackingEvent::screenView(Constants::Analytics::Screen::rating));
    // Sent during construction, so building a controller counts as a prompt even before it is
    // shown.
    send(Action::prompted, std::nullopt);
    // The raw pointer needs no clearing, because the star view is a descendant of this controller
    // and is deleted with it.
    ratingInnerView->ratingDelegate = this;
}

void RatingController::send(Action action, std::optional<std::int64_t> label) {
    track(eventHandlers_, TrackingEvent::appRating(action, label));
}

void RatingController::closeWindow() {
    // Closes the window that hosts this widget. If the controller is itself the top-level widget,
    // window() returns the controller and nothing is closed.
    if (QWidget* shown = window(); shown && shown != this) shown->close();
}

void RatingController::rated(int stars) {
    send(Action::rated, stars);
    // Set for whatever number of stars was given, and before the store pane, so declining the
    // store offer does not undo it.
    DefaultsKeys::userDefaults()->set(true, DefaultsKeys::appRated().keyPath);
    // Kept because both store buttons send it as the label of their events.
    rating = stars;
    if (stars == RatingView::maxRating) {
        // Hiding the pane sends the hide event to the pane and not to the controller, so the
        // dialog does not yet count as gone.
        ratingDialog->hide();
        rateOnAppStoreDialog->show();
        return;
    }
    closeWindow();
}

// Leaves the appRated flag untouched; the date written on hiding is what this choice stores.
void RatingController::notNowButtonAction() {
    send(Action::notNow, std::nullopt);
    closeWindow();
}

void RatingController::rateNoButtonAction() {
    send(Action::refuseToRateOnAppStore, rating);
    closeWindow();
}

void RatingController::rateYesButtonAction() {
    // An empty callable skips the store page, while the event and the closing still follow.
    if (openURL_) openURL_(storeReviewURL);
    send(Action::rateOnAppStore, rating);
    closeWindow();
}

void RatingController::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // Minimising hides the window too (a spontaneous event): only a real going-away counts.
    if (event->spontaneous() || disappeared_) return;
    // Set once per controller, so showing and hiding it again neither moves the date nor repeats
    // the event.
    disappeared_ = true;
    DefaultsKeys::userDefaults()->set(platform::DispatchClock::current()->date(),
                                      DefaultsKeys::ratingPopupShowed().keyPath);
    send(Action::ratingDisappear, std::nullopt);
}

}  // namespace zelk::app
