#pragma once

#include <QHideEvent>
#include <QLabel>
#include <QPushButton>
#include <QWidget>

#include <functional>
#include <string>
#include <vector>

#include "ZelkVPN/analytics/TrackingEvent.h"

namespace zelk::app {

/// Hears the stars chosen in a `RatingView`.
class RatingViewDelegate {
public:
    virtual ~RatingViewDelegate() noexcept = default;
    virtual void rated(int rating) = 0;
};

/// Five stars that fill up to the pointer; a click reports the stars filled.
class RatingView : public QWidget {
public:
    static constexpr int minRating = 0;
    static constexpr int maxRating = 5;
    static constexpr int minImageSize = 5;
    static constexpr int starSize = 50;

    explicit RatingView(QWidget* parent = nullptr);

    RatingViewDelegate* ratingDelegate = nullptr;
    std::vector<QLabel*> emptyImageViews;
    std::vector<QLabel*> fullImageViews;
    /// The stars filled.
    int rating = 0;

    /// Fills the stars up to the horizontal position `x` (relative to the view).
    void mouseMoved(int x);

protected:
    void enterEvent(QEnterEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void showRating();
};

/// The rating dialog: stars, then for five stars an offer to rate in the software store.
/// Every step is reported to the analytics handlers.
class RatingController : public QWidget, public RatingViewDelegate {
public:
    /// The software store's page of the application.
    static constexpr const char* storeReviewURL = "appstream:com.zelkvpn.osx";

    /// `openURL` opens the store's page.
    RatingController(std::vector<AnalyticsTrackable::Ptr> eventHandlers,
                     std::function<void(const std::string&)> openURL);

    // Rating pane.
    QWidget* ratingDialog;
    QWidget* headerView;
    QLabel* headerTitle;
    QLabel* headerSubTitle;
    QWidget* ratingViewContainer;
    RatingView* ratingInnerView;
    QPushButton* notNowButton;
    // Store pane.
    QWidget* rateOnAppStoreDialog;
    QWidget* rateHeaderView;
    QLabel* rateHeaderTitle;
    QLabel* rateHeaderSubTitle;
    QWidget* rateBottomView;
    QPushButton* rateNoButton;
    QPushButton* rateYesButton;
    int rating = 0;

    void rated(int stars) override;
    void notNowButtonAction();
    void rateNoButtonAction();
    void rateYesButtonAction();

protected:
    /// The window going away, whichever way: the date and "ratingDisappear".
    void hideEvent(QHideEvent* event) override;

private:
    void send(Constants::Analytics::Event::Action action, std::optional<std::int64_t> label);
    void closeWindow();

    std::vector<AnalyticsTrackable::Ptr> eventHandlers_;
    std::function<void(const std::string&)> openURL_;
    bool disappeared_ = false;
};

}  // namespace zelk::app
