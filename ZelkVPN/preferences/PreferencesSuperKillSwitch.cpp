/*
 * Builds the settings pane of the system-wide kill switch from a bundle of services, a model, a
 * widget and a coordinator. The coordinator creates the model, gives it a strong reference to
 * itself and wraps it in the widget, which fills its labels and switch from the model's
 * observables. A click on the switch goes from the cell through the model's callback to the user
 * defaults and the tracker, and may come back through the coordinator as an alert. Ownership runs
 * from widget to model to coordinator; the coordinator points back at the widget only weakly, so
 * the three form no cycle.
 */
#include "ZelkVPN/preferences/PreferencesSuperKillSwitch.h"

#include <QEvent>

#include "ZelkVPN/analytics/AnalyticsTrackersContainer.h"
#include "ZelkVPN/base/LocalizedStrings.h"
#include "ZelkVPN/base/Routes.h"
#include "ZelkVPN/connection/ConnectionAlerts.h"
#include "ZelkVPN/preferences/PreferencesKillSwitchController.h"
#include "ZelkVPN/uikit/Palette.h"
#include "ZelkVPN/uikit/ViewHelpers.h"
#include "ZelkVPNManager/VPN.h"

namespace zelk::app {

namespace {

using AppStateCase = core::AppStateManagerConstants::AppState::Case;

// One shared slot, created empty on the first call. It is returned by reference so that
// `setStandard` writes the same object `standard` reads.
std::optional<PreferencesSuperKillSwitchServices>& standardOverride() {
    static std::optional<PreferencesSuperKillSwitchServices> services;
    return services;
}

/// A warning whose body is 13 px caption grey text.
WarningViewModel::Ptr makeWarning(const std::string& text, std::optional<std::string> button) {
    // The record is copied out of the model, so it has to be set back after the edit for the model
    // to carry the styled text. Only the text changes; title and button stay as `make` set them.
    auto model = WarningViewModel::make(strings::settingsSuperKillSwitchWarningTitle(), text, false, std::move(button));
    TextAttributes body;
    body.font = systemFont(13);
    body.foreground = ThemeColor::captionGrey();
    body.background = QColor(Qt::transparent);
    body.alignment = Qt::AlignLeft;
    auto dto = model->dto.wrappedValue();
    dto.text = AttributedString(QString::fromStdString(text), body);
    model->dto.setWrappedValue(std::move(dto));
    return model;
}

QLabel* noteLabel(QWidget* parent, const char* name) {
    auto* label = new QLabel(parent);
    label->setObjectName(name);
    label->setFont(systemFont(12));
    label->setWordWrap(true);
    setTextColor(label, ThemeColor::disabledText());
    return label;
}

}  // namespace

// ---- services

void PreferencesSuperKillSwitchServices::setStandard(std::optional<PreferencesSuperKillSwitchServices> services) {
    // Only later calls to `standard()` see the replacement. A coordinator copies its services when
    // it is constructed, so panes that already exist keep theirs.
    standardOverride() = std::move(services);
}

// A replacement is taken whole: while one is set, the application's routes are not consulted and
// no field is filled in from them.
PreferencesSuperKillSwitchServices PreferencesSuperKillSwitchServices::standard() {
    if (const auto& replaced = standardOverride()) return *replaced;
    const auto routes = routeServices();
    PreferencesSuperKillSwitchServices services;
    services.appStateManager = routes.appStateManager();
    services.eventHandlers = routes.eventHandlers();
    services.isIncludeAllNetworksSupported = vpnmanager::VPN::includeAllNetworksSupported;
    return services;
}

// ---- model

PreferencesSuperKillSwitchViewModel::PreferencesSuperKillSwitchViewModel(
    MakeToken, std::shared_ptr<PreferencesSuperKillSwitchCoordinating> coordinator_,
    const PreferencesSuperKillSwitchServices& services)
    : appStateManager(services.appStateManager),
      coordinator(std::move(coordinator_)),
      tracker(AnalyticsTrackersContainer::over(services.eventHandlers)),
      isIncludeAllNetworksSupported(services.isIncludeAllNetworksSupported) {}

// Construction takes two steps because `setUp` calls `weak_from_this`, which gives a usable
// pointer only once a shared pointer owns the object. Called from the constructor, it would
// capture an empty pointer and the switch's callback would do nothing.
PreferencesSuperKillSwitchViewModel::Ptr PreferencesSuperKillSwitchViewModel::create(
    std::shared_ptr<PreferencesSuperKillSwitchCoordinating> coordinator,
    const PreferencesSuperKillSwitchServices& services) {
    auto made = std::make_shared<PreferencesSuperKillSwitchViewModel>(MakeToken{}, std::move(coordinator), services);
    made->setUp();
    return made;
}

void PreferencesSuperKillSwitchViewModel::setUp() {
    if (!isIncludeAllNetworksSupported) oldOSNote.setWrappedValue(strings::settingsSuperKillSwitchNoteUnavailable());

    CheckboxCellSubtitleDTO dto;
    dto.height = 0;
    dto.title = strings::settingsSuperKillSwitchAdvancedTitle();
    dto.subtitle = strings::settingsSuperKillSwitchAdvancedDescription();
    // The stored value is shown even where including all networks is unsupported; the box is then
    // merely disabled, so it can read as on and still not be clickable.
    dto.checkboxState = DefaultsKeys::userDefaults()->bool_(DefaultsKeys::superKillSwitchEnabled().keyPath)
                            ? ControlState::on
                            : ControlState::off;
    dto.checkboxEnabled = isIncludeAllNetworksSupported;
    // The callback is stored in this model's own `subtitleDTO`, so a strong capture would make the
    // model keep itself alive.
    dto.onCheckboxValueChange = [weak = weak_from_this()](bool on) {
        if (const auto self = weak.lock()) self->switchChanged(on);
    };
    dto.buttonType = CheckboxCellSubtitleDTO::ButtonType::regular;
    subtitleDTO.setWrappedValue(std::move(dto));

    // The protocol is read once, while the model is set up. IKE gets the warning with a button,
    // which also makes the widget block everything below it; the other protocols get the warning
    // without a button, and the switch stays reachable.
    const bool ikev2 = DefaultsKeys::currentVPNProtocol().kind() == xpc::VPNProtocol::Kind::ike;
    warningViewModel.setWrappedValue(ikev2 ? warningViewModelForOtherProtocols() : warningViewModelWithKillSwitch());
}

// Built on first request and then kept, so repeated calls return the same object. The reference
// points at a member and is valid only as long as this model.
const WarningViewModel::Ptr& PreferencesSuperKillSwitchViewModel::warningViewModelWithKillSwitch() {
    if (!withKillSwitch_) {
        withKillSwitch_ = makeWarning(strings::settingsSuperKillSwitchWarningMessageForTessel(), std::nullopt);
    }
    return withKillSwitch_;
}

const WarningViewModel::Ptr& PreferencesSuperKillSwitchViewModel::warningViewModelForOtherProtocols() {
    if (!forOtherProtocols_) {
        forOtherProtocols_ = makeWarning(strings::settingsSuperKillSwitchWarningMessage(),
                                         strings::settingsSuperKillSwitchWarningButtonText());
    }
    return forOtherProtocols_;
}

// The connection state is read before the preference is written, so the choice to alert rests on
// the state at the moment the switch moved. Without a state manager the optional is empty and
// equals none of the three cases: the preference is still stored and tracked, but no alert
// appears.
void PreferencesSuperKillSwitchViewModel::switchChanged(bool on) {
    if (!isIncludeAllNetworksSupported) return;
    const auto state = appStateManager ? std::optional(appStateManager->appState().stateCase()) : std::nullopt;
    DefaultsKeys::userDefaults()->set(on, DefaultsKeys::superKillSwitchEnabled().keyPath);
    tracker.trackSuperKillSwitch(on);
    if (state == AppStateCase::connecting || state == AppStateCase::connected || state == AppStateCase::snoozed) {
        // Switching on goes with the text that says what the switch did not change yet.
        if (coordinator) {
            coordinator->showAlert(on ? strings::settingsSuperKillSwitchAlertDescriptionDisabled()
                                      : strings::settingsSuperKillSwitchAlertDescriptionEnabled());
        }
    }
}

// Going through a route spares the model a handle on the preferences window. The clicked warning
// is unnamed because the destination does not depend on it.
void PreferencesSuperKillSwitchViewModel::warningButtonClicked(const WarningViewModel::Ptr&) {
    routes::open(Route::preferences(PreferencesToolbarItem{PreferencesToolbarItem::Tab::general}));
}

// ---- controller

PreferencesSuperKillSwitchViewController::PreferencesSuperKillSwitchViewController(
    PreferencesSuperKillSwitchViewModel::Ptr viewModel_, QWidget* parent)
    : QWidget(parent), viewModel(std::move(viewModel_)) {
    setObjectName("preferencesSuperKillSwitchViewController");
    mainDescription = new QLabel(this);
    mainDescription->setObjectName("mainDescription");
    mainDescription->setFont(systemFont(13));
    mainDescription->setWordWrap(true);
    setTextColor(mainDescription, ThemeColor::primaryText());
    bottomNote = noteLabel(this, "bottomNote");
    oldOSNote = noteLabel(this, "oldOSNote");
    warningViewContainer = new QWidget(this);
    warningViewContainer->setObjectName("warningViewContainer");
    new QVBoxLayout(warningViewContainer);
    warningViewContainer->layout()->setContentsMargins(0, 0, 0, 24);
    // The overlay is a plain child that is never added to the stack layout, since it has to lie
    // across the other widgets; `placeOverlay` gives it its geometry.
    blockingOverlay = new BlockingOverlayView(this);
    blockingOverlay->setObjectName("blockingOverlay");
    blockingOverlay->hide();
    switchCell = fromNib<CheckboxCellSubtitle>();
    switchCell->setParent(this);
    switchCell->setObjectName("switchCell");
    stackView = new QVBoxLayout(this);
    stackView->setContentsMargins(20, 12, 20, 12);
    stackView->setSpacing(6);
    viewDidLoad();
}

void PreferencesSuperKillSwitchViewController::viewDidLoad() {
    setPlainTitle(mainDescription, strings::settingsSuperKillSwitchDescription());
    auto* separator = makeSeparatorRow(this, separatorHeight);
    stackView->addWidget(warningViewContainer);
    stackView->addWidget(mainDescription);
    stackView->addWidget(separator);
    stackView->addWidget(switchCell);
    stackView->addWidget(bottomNote);
    stackView->addWidget(oldOSNote);
    stackView->addStretch(1);
    warningViewContainer->hide();
    setPlainTitle(bottomNote, strings::settingsSuperKillSwitchNote());
    oldOSNote->hide();
    mainDescription->installEventFilter(this);

    // The listeners are stored in the model, which another holder could keep alive longer than
    // this widget, so each one checks the weak pointer before touching a label.
    QPointer<PreferencesSuperKillSwitchViewController> weak(this);
    viewModel->subtitleDTO.listener = [weak](const std::optional<CheckboxCellSubtitleDTO>& dto) {
        if (weak && dto) weak->switchCell->configure(*dto);
    };
    viewModel->oldOSNote.listener = [weak](const std::optional<std::string>& note) {
        if (!weak) return;
        if (note) setPlainTitle(weak->oldOSNote, *note);
        weak->oldOSNote->setVisible(note.has_value());
    };
    viewModel->warningViewModel.listener = [weak](const WarningViewModel::Ptr& model) {
        if (!weak) return;
        if (model) {
            weak->showWarning(model);
        } else {
            weak->warningViewContainer->hide();
        }
    };
    // The model filled its observables before these listeners existed, so each listener is run
    // once by hand with the current value. Without this the pane would open with an unconfigured
    // switch and no warning.
    viewModel->subtitleDTO.listener(viewModel->subtitleDTO.wrappedValue());
    viewModel->oldOSNote.listener(viewModel->oldOSNote.wrappedValue());
    viewModel->warningViewModel.listener(viewModel->warningViewModel.wrappedValue());
}

void PreferencesSuperKillSwitchViewController::showWarning(const WarningViewModel::Ptr& model) {
    if (!warningView) {
        warningView = fromNib<WarningView>();
        warningView->setParent(warningViewContainer);
        warningViewContainer->layout()->addWidget(warningView);
    }
    warningView->setViewModel(model);
    // A raw pointer: the model it names is held by this pane's `viewModel` member.
    warningView->interactor = viewModel.get();
    warningViewContainer->show();
    if (model->dto.wrappedValue().button) {
        // Once shown it stays: everything under the warning takes no clicks.
        blockingOverlay->show();
        // The switch cell and the separator became children after the overlay and so are stacked
        // above it until this call. Without it they would still take clicks.
        blockingOverlay->raise();
        placeOverlay();
    }
}

void PreferencesSuperKillSwitchViewController::placeOverlay() {
    // This tests the overlay's own hidden flag, not whether it is on screen, so it is also placed
    // while the pane's window is not showing yet. It is also why `showWarning` shows the overlay
    // before placing it.
    if (blockingOverlay->isHidden()) return;
    const QMargins margins = stackView->contentsMargins();
    const int top = mainDescription->geometry().top();
    // Covers the area from the top of the description to the bottom of the pane, between the side
    // margins. In a pane 500 wide and 400 high with the description at 150, that is x 20, y 150,
    // width 460, height 250. The warning lies above it, so its button stays clickable.
    blockingOverlay->setGeometry(margins.left(), top, width() - margins.left() - margins.right(), height() - top);
}

// The description moves when the warning above it appears or changes height, so its moves and
// resizes are the signal to place the overlay again. The event is only observed and still reaches
// the label.
bool PreferencesSuperKillSwitchViewController::eventFilter(QObject* watched, QEvent* event) {
    if (watched == mainDescription && (event->type() == QEvent::Move || event->type() == QEvent::Resize)) {
        placeOverlay();
    }
    return QWidget::eventFilter(watched, event);
}

// ---- coordinator

PreferencesSuperKillSwitchCoordinator::PreferencesSuperKillSwitchCoordinator(
    PreferencesSuperKillSwitchServices services)
    : services_(std::move(services)) {}

PreferencesSuperKillSwitchViewController* PreferencesSuperKillSwitchCoordinator::viewController(QWidget* parent) {
    auto model = PreferencesSuperKillSwitchViewModel::create(shared_from_this(), services_);
    auto* controller = new PreferencesSuperKillSwitchViewController(std::move(model), parent);
    // Alerts go to the pane built last: a second call redirects them to the new one. The pointer
    // turns null by itself when the pane is destroyed.
    controller_ = controller;
    return controller;
}

void PreferencesSuperKillSwitchCoordinator::showAlert(const std::string& message) {
    // The pane's own window: the application's window list has no order to pick "the last" from.
    if (!controller_ || !controller_->window() || !controller_->window()->isVisible()) return;
    // The `app::` prefix is needed because this member has the same name and would otherwise hide
    // the free function.
    app::showAlert(controller_, strings::settingsSuperKillSwitchAlertTitle(), message, "alertOkButton", false, "",
                   AlertStyle::critical);
}

QWidget* makePreferencesSuperKillSwitchPane(QWidget* parent) {
    // The temporary shared pointer ends with this statement; the coordinator lives on through the
    // model, which the returned widget holds.
    return std::make_shared<PreferencesSuperKillSwitchCoordinator>()->viewController(parent);
}

}  // namespace zelk::app
