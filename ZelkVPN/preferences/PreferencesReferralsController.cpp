/*
 * Shows the refer-a-friend pane and keeps it in step with its view model. The make function builds
 * model and pane, then viewDidLoad binds, styles and requests the link, in that order, so that the
 * answer finds its listeners in place. Binding installs a listener on each observable the pane
 * follows and draws the current value at once, while clicks go back to the model through the weak
 * interactor. The state observable switches between the loading view, the content and the content
 * covered by a warning. The loading, card and warning views are created when first needed and then
 * reused.
 */
#include "ZelkVPN/preferences/PreferencesReferralsController.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include <algorithm>
#include <mutex>

#include "ZelkVPN/base/LocalizedStrings.h"
#include "ZelkVPN/uikit/Palette.h"
#include "ZelkVPN/uikit/ViewHelpers.h"

namespace zelk::app {

using ShareService = PreferencesReferralsViewModel::ShareService;
using State = PreferencesReferralsViewModel::State;

namespace {

// Dynamic property holding a share button's index in the service list; written by
// renderShareServices and read back by tagOf.
constexpr const char* tagProperty = "tag";
constexpr int shareIconSize = 32;
constexpr int stepIconSize = 32;

QLabel* makeLabel(QWidget* parent, int pixelSize, const QColor& color) {
    auto* label = new QLabel(parent);
    // Plain text keeps Qt from detecting markup, so a "<" in a localized string appears as typed.
    label->setTextFormat(Qt::PlainText);
    label->setFont(systemFont(pixelSize));
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    label->setAttribute(Qt::WA_TranslucentBackground);
    setTextColor(label, color);
    return label;
}

/// A 1 px line across its parent, its colour given by the styling.
QWidget* makeSeparator(QWidget* parent) {
    auto* line = new QWidget(parent);
    line->setFixedHeight(1);
    // A plain child widget doesn't fill its own background; with this flag it paints the palette's
    // Window colour, which style() sets.
    line->setAutoFillBackground(true);
    return line;
}

/// Removes every item of `layout`, deleting the views it held.
void clearLayout(QLayout* layout) {
    // takeAt shifts the remaining items down, so index 0 is taken until it returns null. The
    // layout gives up ownership of each item, which is why the item is deleted by hand below.
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* view = item->widget()) {
            view->hide();
            view->setParent(nullptr);
            // Deletion waits for the event loop because the call may come from a click on the very
            // view being removed. Hiding and unparenting take it off the pane immediately.
            view->deleteLater();
        }
        delete item;
    }
}

/// Puts `view` into `container`, filling it.
void embed(QWidget* view, QWidget* container) {
    // An existing layout is reused, so a second embedded view would be stacked under the first and
    // not replace it. Callers embed once per container.
    auto* layout = container->layout();
    if (!layout) {
        layout = new QVBoxLayout(container);
        layout->setContentsMargins(0, 0, 0, 0);
    }
    view->setParent(container);
    layout->addWidget(view);
}

}  // namespace

void registerReferralsViews() {
    // Every pane's constructor calls this function; the flag lets only the first call register the
    // factories.
    static std::once_flag once;
    std::call_once(once, [] {
        auto& registry = ViewFactoryRegistry::shared();
        registry.registerView(PreferencesReferralsCardView::nibName, [] { return new PreferencesReferralsCardView; });
        registry.registerView(PreferencesReferralsHowView::nibName, [] { return new PreferencesReferralsHowView; });
    });
}

// ---- the card

PreferencesReferralsCardView::PreferencesReferralsCardView() {
    setObjectName("referralsCardView");
    iconView = new QLabel(this);
    // The size is fixed here because update() asks for an image of exactly the label's size.
    iconView->setFixedSize(48, 48);
    titleLabel = makeLabel(this, 20, Qt::white);
    subtitleLabel = makeLabel(this, 12, Qt::white);
    subtitleLabel->setWordWrap(true);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(4);
    texts->addWidget(titleLabel);
    texts->addWidget(subtitleLabel);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(20, 16, 20, 16);
    row->setSpacing(16);
    row->addWidget(iconView, 0, Qt::AlignVCenter);
    row->addLayout(texts, 1);
}

void PreferencesReferralsCardView::setViewModel(PreferencesReferralsCardViewModel::Ptr viewModel) {
    viewModel_ = std::move(viewModel);
    // A null model is stored, but the labels keep what they last showed.
    if (!viewModel_) return;
    // The listener belongs to the model, which can outlive this view, so it must not hold a bare
    // pointer to it.
    QPointer<PreferencesReferralsCardView> weakSelf(this);
    viewModel_->dto.listener = [weakSelf](const PreferencesReferralsCardViewModel::DTO& dto) {
        if (weakSelf) weakSelf->update(dto);
    };
    update(viewModel_->dto.wrappedValue());
}

void PreferencesReferralsCardView::update(const PreferencesReferralsCardViewModel::DTO& dto) {
    iconView->setPixmap(QPixmap::fromImage(imageNamed(dto.iconName, iconView->size())));
    titleLabel->setText(QString::fromStdString(dto.title));
    subtitleLabel->setText(QString::fromStdString(dto.subtitle));
    // The qualified name is needed: this class's own update(dto) hides the repaint method of
    // QWidget.
    QWidget::update();
}

void PreferencesReferralsCardView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Only the rounded shape is filled, so the parent shows through at the corners. The labels are
    // child widgets and paint over this face afterwards.
    QPainterPath face;
    face.addRoundedRect(QRectF(rect()), 4, 4);
    painter.fillPath(face, ThemeColor::cardBlue());
}

// ---- a step

PreferencesReferralsHowView::PreferencesReferralsHowView() {
    setObjectName("referralsHowView");
    iconView = new QLabel(this);
    // Fixed before any model arrives, since update() loads the step image at this size.
    iconView->setFixedSize(stepIconSize, stepIconSize);
    titleLabel = makeLabel(this, 14, ThemeColor::headingText());
    subtitleLabel = makeLabel(this, 14, ThemeColor::captionGrey());
    subtitleLabel->setWordWrap(true);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(titleLabel);
    texts->addWidget(subtitleLabel);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);
    row->addWidget(iconView, 0, Qt::AlignVCenter);
    row->addLayout(texts, 1);
}

// Works like the card's setViewModel: a null model leaves the texts alone, any other is drawn at
// once and followed through a weak pointer.
void PreferencesReferralsHowView::setViewModel(PreferencesReferralsHowViewModel::Ptr viewModel) {
    viewModel_ = std::move(viewModel);
    if (!viewModel_) return;
    QPointer<PreferencesReferralsHowView> weakSelf(this);
    viewModel_->dto.listener = [weakSelf](PreferencesReferralsHowViewModel::DTO dto) {
        if (weakSelf) weakSelf->update(dto);
    };
    update(viewModel_->dto.wrappedValue());
}

void PreferencesReferralsHowView::update(PreferencesReferralsHowViewModel::DTO dto) {
    using How = PreferencesReferralsHowViewModel::DTO;
    // Any value other than first and second counts as step 3. The number builds all three resource
    // names: second gives "referralsHow2", "settingsReferralsHow2Title" and
    // "settingsReferralsHow2Subtitle".
    const int step = dto == How::first ? 1 : dto == How::second ? 2 : 3;
    const std::string n = std::to_string(step);
    iconView->setPixmap(QPixmap::fromImage(imageNamed("referralsHow" + n, iconView->size())));
    titleLabel->setText(QString::fromStdString(localizedString("settingsReferralsHow" + n + "Title")));
    subtitleLabel->setText(QString::fromStdString(localizedString("settingsReferralsHow" + n + "Subtitle")));
}

// ---- the link

ReferralLinkButton::ReferralLinkButton(QWidget* parent) : QAbstractButton(parent) {
    setCursor(Qt::PointingHandCursor);
    // Clicking or tabbing never moves keyboard focus to the link.
    setFocusPolicy(Qt::NoFocus);
}

// The width is a constant, not the text's, so a long link can't widen the pane. The 4 extra pixels
// leave 2 above and 2 below the line.
QSize ReferralLinkButton::sizeHint() const { return {120, fontMetrics().height() + 4}; }

// Zero width lets the layout shrink the link as far as it must; paintEvent then shortens what is
// drawn.
QSize ReferralLinkButton::minimumSizeHint() const { return {0, fontMetrics().height() + 4}; }

void ReferralLinkButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setFont(font());
    // This is the palette role that render(State) sets for the link, so the two must stay in step.
    painter.setPen(palette().color(QPalette::ButtonText));
    // The text is cut at each paint for the current width, so a resize needs no extra work and
    // text() keeps the full link.
    const QString shown = fontMetrics().elidedText(text(), Qt::ElideRight, width());
    painter.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, shown);
}

// ---- the pane

PreferencesReferralsController* PreferencesReferralsController::make(core::ReferralsServicing::Ptr referralsService,
                                                                     ReferralsEventsTracking::Ptr tracker,
                                                                     PreferencesReferralsCoordinating::Ptr coordinator,
                                                                     const ReferralsSettings& settings) {
    auto model = PreferencesReferralsViewModel::make(std::move(referralsService), std::move(tracker),
                                                     std::move(coordinator), settings);
    // Created without a parent, so the caller must take ownership or place the pane in a widget
    // tree.
    auto* controller = new PreferencesReferralsController(model);
    // Must precede viewDidLoad: with an empty interactor the link request is silently skipped. The
    // reference is weak, and the pane's viewModel member is what keeps the model alive.
    controller->interactor = model;
    controller->viewDidLoad();
    return controller;
}

PreferencesReferralsController::PreferencesReferralsController(PreferencesReferralsViewModel::Ptr viewModel_,
                                                               QWidget* parent)
    : QWidget(parent), viewModel(std::move(viewModel_)) {
    setObjectName("preferencesReferralsController");
    // Comes before bind(), which creates the card and step views by type through fromNib.
    registerReferralsViews();

    loadingContainer = new QWidget(this);
    loadingContainer->setObjectName("loadingContainer");
    mainContentContainer = new QWidget(this);
    mainContentContainer->setObjectName("mainContentContainer");
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    // Both containers have the same stretch, but render(State) shows one at a time, and a hidden
    // widget takes no room in the layout, so the visible one fills the pane.
    root->addWidget(loadingContainer, 1);
    root->addWidget(mainContentContainer, 1);

    auto* content = new QVBoxLayout(mainContentContainer);
    // placeOverlay repeats the side margins of 24 as numbers; change both together or the warning
    // no longer lines up with the content.
    content->setContentsMargins(24, 0, 24, 12);
    content->setSpacing(10);

    cardViewContainer = new QWidget(mainContentContainer);
    cardViewContainer->setObjectName("cardViewContainer");
    // The height is reserved before the card is created, so the rows below don't move when it
    // appears.
    cardViewContainer->setFixedHeight(80);
    content->addWidget(cardViewContainer);

    howHeadlineLabel = makeLabel(mainContentContainer, 12, ThemeColor::secondaryText());
    howHeadlineLabel->setObjectName("howHeadlineLabel");
    content->addWidget(howHeadlineLabel);
    howStackView = new QWidget(mainContentContainer);
    howStackView->setObjectName("howStackView");
    howLayout_ = new QVBoxLayout(howStackView);
    howLayout_->setContentsMargins(0, 0, 0, 0);
    howLayout_->setSpacing(8);
    content->addWidget(howStackView);

    separatorView = makeSeparator(mainContentContainer);
    separatorView->setObjectName("separatorView");
    content->addWidget(separatorView);

    linkLabelContainer = new QWidget(mainContentContainer);
    linkLabelContainer->setObjectName("linkLabelContainer");
    linkLabelButton = new ReferralLinkButton(linkLabelContainer);
    linkLabelButton->setObjectName("linkLabelButton");
    copyButton =
        new ZelkButton(ZelkButtonConfiguration::title(strings::settingsReferralsCopy(), 18), linkLabelContainer);
    copyButton->setObjectName("copyButton");
    auto* linkRow = new QHBoxLayout(linkLabelContainer);
    linkRow->setContentsMargins(12, 6, 6, 6);
    linkRow->setSpacing(12);
    // The link takes all spare width while the copy button stays at its natural size.
    linkRow->addWidget(linkLabelButton, 1);
    linkRow->addWidget(copyButton, 0);
    content->addWidget(linkLabelContainer);

    shareHeadlineLabel = makeLabel(mainContentContainer, 12, ThemeColor::secondaryText());
    shareHeadlineLabel->setObjectName("shareHeadlineLabel");
    content->addWidget(shareHeadlineLabel);
    shareIconsContainer = new QWidget(mainContentContainer);
    shareIconsContainer->setObjectName("shareIconsContainer");
    shareLayout_ = new QHBoxLayout(shareIconsContainer);
    shareLayout_->setContentsMargins(0, 0, 0, 0);
    shareLayout_->setSpacing(12);
    shareLayout_->setAlignment(Qt::AlignLeft);
    content->addWidget(shareIconsContainer);

    separatorView2 = makeSeparator(mainContentContainer);
    separatorView2->setObjectName("separatorView2");
    content->addWidget(separatorView2);
    // Takes up the spare height, which keeps the links container at the bottom edge.
    content->addStretch(1);

    linksContainer = new QWidget(mainContentContainer);
    linksContainer->setObjectName("linksContainer");
    content->addWidget(linksContainer);

    // Over the content while a warning shows: it swallows clicks, the banner sits on top.
    contentErrorOverlay = new BlockingOverlayView(mainContentContainer);
    contentErrorOverlay->setObjectName("contentErrorOverlay");
    contentErrorOverlay->hide();
    // Like the overlay, this container is a child of the content but in no layout, so placeOverlay
    // has to set its geometry.
    warningViewContainer = new QWidget(mainContentContainer);
    warningViewContainer->setObjectName("warningViewContainer");
    warningViewContainer->hide();
    // Installed last because the filter leads to placeOverlay, which uses the overlay and warning
    // container created just above.
    mainContentContainer->installEventFilter(this);

    QObject::connect(linkLabelButton, &QAbstractButton::clicked, this, [this] { linkButtonClicked(); });
}

PreferencesReferralsController::~PreferencesReferralsController() {
    // The model dies with this pane; nothing it drives may call back into the views.
    if (warningView) warningView->interactor = nullptr;
    viewModel->cardViewModel.listener = nullptr;
    viewModel->loadingViewModel.listener = nullptr;
    viewModel->howViewModels.listener = nullptr;
    viewModel->dto.listener = nullptr;
    viewModel->state.listener = nullptr;
    viewModel->shareServices.listener = nullptr;
    viewModel->bottomLinks.listener = nullptr;
}

void PreferencesReferralsController::viewDidLoad() {
    bind();
    style();
    // Asked for last, so that even an answer given during the call reaches bound and styled views.
    if (const auto model = interactor.lock()) model->loadReferralLink();
}

// Every block installs a listener and then draws the present value, so nothing set before binding
// is missed. The loading model comes before the state because render(State) adjusts the loading
// view, which has to exist by then.
void PreferencesReferralsController::bind() {
    QPointer<PreferencesReferralsController> weakSelf(this);
    viewModel->loadingViewModel.listener = [weakSelf](const std::shared_ptr<LoadingViewModel>& model) {
        if (!weakSelf) return;
        // Created for the first model only; later models are handed to the same view.
        if (!weakSelf->loadingView) {
            weakSelf->loadingView = new LoadingView;
            embed(weakSelf->loadingView, weakSelf->loadingContainer);
        }
        weakSelf->loadingView->setViewModel(model);
    };
    // Invoking the stored listener reuses its creation code for the initial value.
    viewModel->loadingViewModel.listener(viewModel->loadingViewModel.wrappedValue());

    viewModel->cardViewModel.listener = [weakSelf](const PreferencesReferralsCardViewModel::Ptr& model) {
        if (!weakSelf) return;
        if (!weakSelf->cardView) {
            weakSelf->cardView = fromNib<PreferencesReferralsCardView>();
            embed(weakSelf->cardView, weakSelf->cardViewContainer);
        }
        weakSelf->cardView->setViewModel(model);
    };
    viewModel->cardViewModel.listener(viewModel->cardViewModel.wrappedValue());

    viewModel->howViewModels.listener = [weakSelf](const std::vector<PreferencesReferralsHowViewModel::Ptr>& steps) {
        if (weakSelf) weakSelf->renderHowSteps(steps);
    };
    renderHowSteps(viewModel->howViewModels.wrappedValue());

    viewModel->dto.listener = [weakSelf](const std::optional<PreferencesReferralsViewModel::DTO>& dto) {
        if (weakSelf) weakSelf->render(dto);
    };
    render(viewModel->dto.wrappedValue());

    viewModel->state.listener = [weakSelf](const State& state) {
        if (weakSelf) weakSelf->render(state);
    };
    // Drawn after the labels and the loading view are set up, so the first visible container
    // already has its content.
    render(viewModel->state.wrappedValue());

    viewModel->shareServices.listener = [weakSelf](const std::vector<ShareService>& services) {
        if (weakSelf) weakSelf->renderShareServices(services);
    };
    renderShareServices(viewModel->shareServices.wrappedValue());

    viewModel->bottomLinks.listener = [weakSelf](const std::shared_ptr<const LinkCell::DTO>& links) {
        if (weakSelf) weakSelf->renderBottomLinks(links);
    };
    renderBottomLinks(viewModel->bottomLinks.wrappedValue());
}

void PreferencesReferralsController::style() {
    // Both lines were created with background filling on, so the Window colour is all they need.
    for (auto* line : {separatorView, separatorView2}) {
        QPalette colours = line->palette();
        colours.setColor(QPalette::Window, QColor(0xF2, 0xF2, 0xF2));
        line->setPalette(colours);
    }
    // A plain QWidget draws a style sheet's border and background only with this attribute. The
    // rule selects by object name, so it leaves the link and button inside alone and depends on
    // the name given in the constructor.
    linkLabelContainer->setAttribute(Qt::WA_StyledBackground);
    linkLabelContainer->setStyleSheet(
        QStringLiteral("#linkLabelContainer { border: 1px solid #D1D1D4; border-radius: 4px; background: white; }"));
    QPointer<PreferencesReferralsController> weakSelf(this);
    // The button keeps this closure, so it holds the pane weakly; the model is locked for the
    // duration of the call.
    copyButton->clickAction = [weakSelf] {
        if (!weakSelf) return;
        if (const auto model = weakSelf->interactor.lock()) model->copyReferralLink();
    };
}

void PreferencesReferralsController::render(const std::optional<PreferencesReferralsViewModel::DTO>& dto) {
    // Without texts the labels stay as they are, and the copy button keeps the title from its
    // construction.
    if (!dto) return;
    howHeadlineLabel->setText(QString::fromStdString(dto->howHeadline));
    shareHeadlineLabel->setText(QString::fromStdString(dto->shareHeadline));
    copyButton->apply(ZelkButtonConfiguration::title(dto->copyButton, 18));
}

// Every case sets all four containers, so any state can follow any other without leftovers, for
// example an overlay remaining after an error turns into ok.
void PreferencesReferralsController::render(const State& state) {
    switch (state.stateCase) {
        case State::Case::ok: {
            loadingContainer->hide();
            mainContentContainer->show();
            contentErrorOverlay->hide();
            warningViewContainer->hide();
            linkLabelButton->setFont(systemFont(14));
            QPalette colours = linkLabelButton->palette();
            // ReferralLinkButton paints with this palette role.
            colours.setColor(QPalette::ButtonText, ThemeColor::captionGrey());
            linkLabelButton->setPalette(colours);
            linkLabelButton->setText(QString::fromStdString(state.url));
            break;
        }
        case State::Case::error:
            loadingContainer->hide();
            mainContentContainer->show();
            contentErrorOverlay->show();
            warningViewContainer->show();
            // Clears the link of an earlier ok state, so an outdated one isn't shown beneath the
            // warning.
            linkLabelButton->setText(QString());
            showWarning(state.viewModel);
            break;
        case State::Case::loading:
            loadingContainer->show();
            mainContentContainer->hide();
            contentErrorOverlay->hide();
            warningViewContainer->hide();
            break;
    }
    // isHidden reports the explicit hide flag. isVisible would be false whenever the pane itself
    // is off screen, and the loading view would then be hidden by mistake.
    if (loadingView) loadingView->setVisible(!loadingContainer->isHidden());
    // A state change can alter the warning's height without any resize event, so the geometry is
    // recomputed here.
    placeOverlay();
}

void PreferencesReferralsController::showWarning(const WarningViewModel::Ptr& model) {
    // Only the first error creates the view; later ones swap its model.
    if (!warningView) {
        warningView = fromNib<WarningView>();
        embed(warningView, warningViewContainer);
    }
    warningView->setViewModel(model);
    // A bare pointer is enough because the pane holds the model for its whole life and the
    // destructor clears this field.
    warningView->interactor = viewModel.get();
    placeOverlay();
}

void PreferencesReferralsController::renderHowSteps(const std::vector<PreferencesReferralsHowViewModel::Ptr>& steps) {
    // The steps are rebuilt from scratch on each change, so an empty list leaves an empty stack.
    clearLayout(howLayout_);
    for (const auto& step : steps) {
        auto* view = fromNib<PreferencesReferralsHowView>();
        view->setParent(howStackView);
        view->setViewModel(step);
        howLayout_->addWidget(view);
    }
}

const char* PreferencesReferralsController::shareIconName(ShareService service) {
    // There is no default case, so compilers that check enum switches can point out a service
    // added without an icon. The return after the switch serves only values outside the enum.
    switch (service) {
        case ShareService::facebook: return "referrals_facebook_icon";
        case ShareService::twitter: return "referrals_twitter_icon";
        case ShareService::messenger: return "referrals_messenger_icon";
        case ShareService::whatsapp: return "referrals_whatsapp_icon";
        case ShareService::wechat: return "referrals_wechat_icon";
        case ShareService::email: return "referrals_email_icon";
        case ShareService::instagram: return "referrals_instagram_icon";
        case ShareService::linkedin: return "referrals_linkedin_icon";
    }
    return "";
}

int PreferencesReferralsController::tagOf(const QWidget* button) {
    if (!button) return -1;
    const QVariant tag = button->property(tagProperty);
    // A widget that was never tagged yields an invalid QVariant, which toInt would turn into 0,
    // the tag of the first service; hence the explicit -1.
    return tag.isValid() ? tag.toInt() : -1;
}

void PreferencesReferralsController::renderShareServices(const std::vector<ShareService>& services) {
    clearLayout(shareLayout_);
    for (std::size_t i = 0; i < services.size(); ++i) {
        const QImage image = imageNamed(shareIconName(services[i]), QSize(shareIconSize, shareIconSize));
        // A missing image drops the button; the others keep their positions as tags.
        if (image.isNull()) continue;
        auto* button = new QPushButton(shareIconsContainer);
        button->setObjectName(QString::fromStdString("share_" + PreferencesReferralsViewModel::rawValue(services[i])));
        button->setFlat(true);
        button->setIcon(QIcon(QPixmap::fromImage(image)));
        button->setIconSize(QSize(shareIconSize, shareIconSize));
        button->setFixedSize(shareIconSize, shareIconSize);
        button->setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 0; background: transparent; }"));
        button->setCursor(Qt::PointingHandCursor);
        // The tag is the index in the full list, not among the buttons shown. With facebook,
        // twitter and email and no image for twitter, the tags are 0 and 2, and 2 still finds
        // email.
        button->setProperty(tagProperty, static_cast<int>(i));
        // Becomes null if the button is deleted; tagOf then returns -1 and the click is ignored.
        QPointer<QPushButton> sender(button);
        QObject::connect(button, &QPushButton::clicked, this, [this, sender] { shareServiceClicked(sender); });
        shareLayout_->addWidget(button);
    }
}

void PreferencesReferralsController::shareServiceClicked(QAbstractButton* sender) {
    const int tag = tagOf(sender);
    // The list is read again at click time and may differ from the one the buttons were made from,
    // so the tag is checked against the current size. With three services, tags 0 to 2 pass.
    const auto& services = viewModel->shareServices.wrappedValue();
    if (tag < 0 || tag >= static_cast<int>(services.size())) return;
    if (const auto model = interactor.lock()) model->share(services[static_cast<std::size_t>(tag)]);
}

void PreferencesReferralsController::linkButtonClicked() {
    if (const auto model = interactor.lock()) model->copyReferralLink();
}

void PreferencesReferralsController::renderBottomLinks(const std::shared_ptr<const LinkCell::DTO>& links) {
    // Only direct children are collected, since deeper ones are deleted along with them. Deletion
    // is deferred because the change may be triggered from inside the old cell.
    for (auto* child : linksContainer->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
        child->hide();
        child->deleteLater();
    }
    // Deleted immediately, unlike the children: a widget accepts a new layout only when it has
    // none. Deleting null on the first call is harmless.
    delete linksContainer->layout();
    // Null links leave the area empty, the old cell having been removed already.
    if (!links) return;
    auto* cell = fromNib<LinkCell>();
    cell->configure(*links);
    cell->setParent(linksContainer);
    auto* layout = new QHBoxLayout(linksContainer);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(cell);
    // Changing a widget's parent hides it, so the cell is shown explicitly.
    cell->show();
}

bool PreferencesReferralsController::eventFilter(QObject* watched, QEvent* event) {
    // The overlay and the warning are in no layout, so this is how they follow a resize. The event
    // is only observed, and the base class result lets it carry on to the container.
    if (watched == mainContentContainer && event->type() == QEvent::Resize) placeOverlay();
    return QWidget::eventFilter(watched, event);
}

void PreferencesReferralsController::placeOverlay() {
    const QRect area = mainContentContainer->rect();
    contentErrorOverlay->setGeometry(area);
    // Takes off the 24 pixel margin on both sides: a content width of 400 gives 352, and anything
    // below 48 gives 0 instead of a negative width.
    const int width = std::max(0, area.width() - 48);
    int height = warningViewContainer->sizeHint().height();
    if (warningView) {
        // Wrapped text grows taller as the width shrinks, so the height is asked for at the actual
        // width where the view supports it. The larger of this and the container's own hint wins.
        height = std::max(height, warningView->hasHeightForWidth() ? warningView->heightForWidth(width)
                                                                   : warningView->sizeHint().height());
    }
    // Before the first warning the container has no layout and its size hint is -1, which is
    // raised to 0 here.
    warningViewContainer->setGeometry(24, 0, width, std::max(height, 0));
    // The order matters: the overlay rises above the content, then the warning above the overlay,
    // so the warning stays clickable while the content is blocked.
    contentErrorOverlay->raise();
    warningViewContainer->raise();
}

}  // namespace zelk::app
