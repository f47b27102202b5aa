#pragma once

#include <QAbstractButton>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QWidget>

#include <memory>
#include <optional>
#include <vector>

#include "ZelkVPN/preferences/PreferencesReferralsViewModel.h"
#include "ZelkVPN/uikit/Cells.h"
#include "ZelkVPN/uikit/SmallViews.h"
#include "ZelkVPN/uikit/ZelkButton.h"

class QBoxLayout;

namespace zelk::app {

/// The blue card at the top of the refer-a-friend pane.
class PreferencesReferralsCardView : public QWidget {
public:
    static constexpr const char* nibName = "PreferencesReferralsCardView";
    PreferencesReferralsCardView();

    /// Follows the model's `dto` from now on (the view held weakly) and shows it at once.
    void setViewModel(PreferencesReferralsCardViewModel::Ptr viewModel);
    const PreferencesReferralsCardViewModel::Ptr& viewModel() const { return viewModel_; }
    void update(const PreferencesReferralsCardViewModel::DTO& dto);

    QLabel* titleLabel;
    QLabel* subtitleLabel;
    QLabel* iconView;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    PreferencesReferralsCardViewModel::Ptr viewModel_;
};

/// One how-it-works step: its number's icon, a title and a line under it.
class PreferencesReferralsHowView : public QWidget {
public:
    static constexpr const char* nibName = "PreferencesReferralsHowView";
    PreferencesReferralsHowView();

    void setViewModel(PreferencesReferralsHowViewModel::Ptr viewModel);
    const PreferencesReferralsHowViewModel::Ptr& viewModel() const { return viewModel_; }
    void update(PreferencesReferralsHowViewModel::DTO dto);

    QLabel* titleLabel;
    QLabel* subtitleLabel;
    QLabel* iconView;

private:
    PreferencesReferralsHowViewModel::Ptr viewModel_;
};

/// The referral link as a flat button: one line, cut with an ellipsis when it does not fit;
/// `text()` stays whole.
class ReferralLinkButton : public QAbstractButton {
public:
    explicit ReferralLinkButton(QWidget* parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
};

/// The refer-a-friend tab of the preferences window: the card, the three steps, the link
/// with its copy button, the share icons and the legal links, or the loading view, or a
/// warning over the content. Main thread only.
class PreferencesReferralsController : public QWidget {
public:
    /// The pane over a model of the given parts, its interactor set and its view loaded
    /// (which asks for the link).
    static PreferencesReferralsController* make(core::ReferralsServicing::Ptr referralsService,
                                                ReferralsEventsTracking::Ptr tracker,
                                                PreferencesReferralsCoordinating::Ptr coordinator,
                                                const ReferralsSettings& settings = ReferralsSettings::shared());

    /// Keeps the model; the view is built but nothing is bound until `viewDidLoad`.
    explicit PreferencesReferralsController(PreferencesReferralsViewModel::Ptr viewModel, QWidget* parent = nullptr);
    ~PreferencesReferralsController() override;

    /// The bindings in order, the styling, then the request of the link.
    void viewDidLoad();

    /// Action of every share icon: the service at the sender's tag, when the tag is in range.
    void shareServiceClicked(QAbstractButton* sender);
    /// Action of the link text: copies like the copy button.
    void linkButtonClicked();

    void render(const std::optional<PreferencesReferralsViewModel::DTO>& dto);
    void render(const PreferencesReferralsViewModel::State& state);
    void renderHowSteps(const std::vector<PreferencesReferralsHowViewModel::Ptr>& steps);
    void renderShareServices(const std::vector<PreferencesReferralsViewModel::ShareService>& services);
    void renderBottomLinks(const std::shared_ptr<const LinkCell::DTO>& links);

    /// The name of each service's icon among the images.
    static const char* shareIconName(PreferencesReferralsViewModel::ShareService service);
    /// A share button's tag (its service's position in the list); -1 for another widget.
    static int tagOf(const QWidget* button);

    QWidget* loadingContainer;
    QWidget* mainContentContainer;
    QWidget* cardViewContainer;
    QWidget* warningViewContainer;
    QWidget* howStackView;
    QLabel* howHeadlineLabel;
    QWidget* linkLabelContainer;
    ReferralLinkButton* linkLabelButton;
    ZelkButton* copyButton;
    QWidget* separatorView;
    QWidget* separatorView2;
    BlockingOverlayView* contentErrorOverlay;
    QLabel* shareHeadlineLabel;
    QWidget* shareIconsContainer;
    QWidget* linksContainer;
    /// The model through its interface, held weakly.
    std::weak_ptr<PreferencesReferralsInteracting> interactor;
    const PreferencesReferralsViewModel::Ptr viewModel;
    PreferencesReferralsCardView* cardView = nullptr;
    WarningView* warningView = nullptr;
    LoadingView* loadingView = nullptr;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void bind();
    void style();
    void showWarning(const WarningViewModel::Ptr& viewModel);
    /// Places the overlay over the whole content and the warning at its top.
    void placeOverlay();

    QBoxLayout* howLayout_;
    QBoxLayout* shareLayout_;
};

/// Registers the pane's card and step views under their view names; once.
void registerReferralsViews();

}  // namespace zelk::app
