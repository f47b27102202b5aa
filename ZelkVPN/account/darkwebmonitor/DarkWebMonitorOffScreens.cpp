/*
 * Runs the two screens seen before any breach list: one that waits for the service and one for a
 * monitor that is off or a request that failed. A loading model sends one request as soon as it is
 * made and turns the answer into a coordinator call, which brings up the next screen. From the off
 * screen, the button and the warning's refresh both go back through the coordinator to a new
 * loading screen. Views follow their models through listeners that hold only weak pointers,
 * because either side may go first when screens are replaced.
 */
#include "ZelkVPN/account/darkwebmonitor/DarkWebMonitorOffScreens.h"

#include <QPointer>
#include <QVBoxLayout>

#include <algorithm>

#include "ZelkVPN/base/LocalizedStrings.h"
#include "ZelkVPN/base/PreferencesToolbarItem.h"
#include "ZelkVPN/uikit/ViewHelpers.h"
#include "platform/defaults/UserDefaults.h"

namespace zelk::app {

namespace {

const QColor headerTextColor(152, 156, 159);
const QColor bodyTextColor(21, 25, 34);

/// Stores whether the monitor was found on; only a load that was answered says so.
void storeEnabled(bool enabled) {
    if (const auto defaults = platform::UserDefaults::standard()) {
        defaults->set(enabled, DefaultsKeys::isDWMEnabledForUser().keyPath);
    }
}

}  // namespace

// ---- loading

std::shared_ptr<DarkWebMonitorLoadingViewModel> DarkWebMonitorLoadingViewModel::make(
    std::optional<bool> enable, DarkWebMonitorCoordinating::Ptr coordinator, core::DarkWebMonitorServicing::Ptr service,
    std::shared_ptr<DarkWebMonitorEventsTracker> tracker) {
    auto model = std::make_shared<DarkWebMonitorLoadingViewModel>(std::move(coordinator), std::move(service),
                                                                  std::move(tracker));
    // The request cannot start in the constructor: weak_from_this() stays empty until a shared_ptr
    // owns the model.
    model->start(enable);
    return model;
}

DarkWebMonitorLoadingViewModel::DarkWebMonitorLoadingViewModel(DarkWebMonitorCoordinating::Ptr coordinator_,
                                                               core::DarkWebMonitorServicing::Ptr service_,
                                                               std::shared_ptr<DarkWebMonitorEventsTracker> tracker_)
    : loadingViewModel(std::make_shared<LoadingViewModel>(LoadingViewModel{strings::preferencesTabLoading(), {}})),
      coordinator(std::move(coordinator_)),
      service(std::move(service_)),
      tracker(std::move(tracker_)) {}

// Both callbacks hold the model weakly, so an answer that comes after the screen was replaced is
// dropped and moves nothing. While an answer is handled, the locked pointer keeps the model alive
// even if routing replaces its screen.
void DarkWebMonitorLoadingViewModel::start(std::optional<bool> enable) {
    std::weak_ptr<DarkWebMonitorLoadingViewModel> weak = weak_from_this();
    if (!enable) {
        service->loadBreachData([weak](const core::APIResult<core::DarkWebMonitorServicing::BreachData>& result) {
            const auto self = weak.lock();
            if (!self) return;
            self->route(result);
            // A failed load tells nothing of the subscription: the flag stays as it was.
            if (result.isSuccess()) storeEnabled(result.value().isOn());
        });
        return;
    }
    service->updateStatus(*enable, [weak](const core::APIResult<core::DarkWebMonitorServicing::BreachData>& result) {
        const auto self = weak.lock();
        if (!self) return;
        // The state tracked is the one the service answered, not the one asked for: a request to
        // switch on that is answered with off is tracked as off and leads to the off screen
        // without a warning.
        if (result.isSuccess() && self->tracker) self->tracker->trackSubscriptionState(result.value().isOn());
        self->route(result);
    });
}

// Success has to be tested before the value is read, and isOn() before the breaches are
// dereferenced. A failure and a plain off share one screen; the flag passed to showOff decides
// whether it carries the warning.
void DarkWebMonitorLoadingViewModel::route(const core::APIResult<core::DarkWebMonitorServicing::BreachData>& result) {
    if (!result.isSuccess()) {
        coordinator->showOff(true);
    } else if (!result.value().isOn()) {
        coordinator->showOff(false);
    } else {
        coordinator->showOn(*result.value().breaches);
    }
}

DarkWebMonitorLoadingViewController::DarkWebMonitorLoadingViewController(
    std::shared_ptr<DarkWebMonitorLoadingViewModel> viewModel_, int rightPadding_, QWidget* parent)
    : QWidget(parent), rightPadding(rightPadding_), viewModel(std::move(viewModel_)) {
    setObjectName("DarkWebMonitorLoadingViewController");
    loadingView = new LoadingView;
    loadingView->setParent(this);
    loadingView->setObjectName("loadingView");
    pin(loadingView, PinSide::left, this, 0);
    pin(loadingView, PinSide::right, this, rightPadding);
    pin(loadingView, PinSide::top, this, 0);
    pin(loadingView, PinSide::bottom, this, 0);
    // releaseViewModel() here drops the model without clearing this listener, so the view is held
    // by a QPointer, which turns null when the view is deleted.
    QPointer<LoadingView> view(loadingView);
    viewModel->loadingViewModel.listener = [view](const std::shared_ptr<LoadingViewModel>& model) {
        if (view) view->setViewModel(model);
    };
    loadingView->setViewModel(viewModel->loadingViewModel.wrappedValue());
}

// ---- off

DarkWebMonitorOffViewModel::DarkWebMonitorOffViewModel(bool isError_, DarkWebMonitorCoordinating::Ptr coordinator_)
    : isError(isError_),
      dto(DTO{.headerTitle = PreferencesToolbarItem{PreferencesToolbarItem::Tab::darkWebMonitor}.title(),
              .description1 = strings::darkWebMonitorDescription1(),
              .description2 = strings::darkWebMonitorDescription2(),
              .turnOnButtonLabel = strings::darkWebMonitorTurnOnButton()}),
      errorDTO(WarningViewModel::make(strings::settingsGenericErrorTitle(), strings::settingsGenericErrorText(), false,
                                      strings::settingsGenericErrorRefreshButton())),
      coordinator(std::move(coordinator_)) {}

// The new screen replaces this one, whose model may go before the call returns: the
// coordinator is held here for the call's length.
void DarkWebMonitorOffViewModel::warningButtonClicked(const WarningViewModel::Ptr&) {
    const auto keep = coordinator;
    keep->showLoading(std::nullopt);
}

// Passes true where the warning's refresh passes no value, so the loading model switches the
// monitor on instead of loading.
void DarkWebMonitorOffViewModel::turnOn() {
    const auto keep = coordinator;
    keep->showLoading(true);
}

// Members are initialised in the order of their declaration, interactor before viewModel, so the
// weak pointer is taken before the argument is moved from. Swapping the two declarations would
// leave interactor empty and the button dead.
DarkWebMonitorOffViewController::DarkWebMonitorOffViewController(std::shared_ptr<DarkWebMonitorOffViewModel> viewModel_,
                                                                 QWidget* parent)
    : QWidget(parent), interactor(viewModel_), viewModel(std::move(viewModel_)) {
    setObjectName("DarkWebMonitorOffViewController");
    auto makeLabel = [this](const char* name, int size, QFont::Weight weight, const QColor& color) {
        auto* label = new QLabel(this);
        label->setObjectName(name);
        // Plain text keeps Qt from guessing that a string holding tags is rich text.
        label->setTextFormat(Qt::PlainText);
        label->setWordWrap(true);
        label->setFont(systemFont(size, weight));
        setTextColor(label, color);
        return label;
    };
    headerTitle = makeLabel("headerTitle", 13, QFont::Medium, headerTextColor);
    description1 = makeLabel("description1", 14, QFont::Normal, bodyTextColor);
    description2 = makeLabel("description2", 14, QFont::Normal, bodyTextColor);
    turnOnButton = new ZelkButton(ZelkButtonConfiguration::defaultConfiguration(), this);
    turnOnButton->setObjectName("turnOnButton");

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(32, 24, 50, 24);
    column->setSpacing(12);
    column->addWidget(headerTitle);
    column->addSpacing(8);
    column->addWidget(description1);
    column->addWidget(description2);
    column->addSpacing(12);
    column->addWidget(turnOnButton, 0, Qt::AlignLeft);
    column->addStretch(1);

    // The overlay and the warning's container stay out of the column layout, since they lie over
    // it; placeOverlay() gives them their geometry.
    blockingOverlayView = new BlockingOverlayView(this);
    blockingOverlayView->setObjectName("blockingOverlayView");
    warningViewContainer = new QWidget(this);
    warningViewContainer->setObjectName("warningViewContainer");
    // A layout built with a widget as parent installs itself on it, so it is reached through
    // layout() afterwards.
    new QVBoxLayout(warningViewContainer);
    warningViewContainer->layout()->setContentsMargins(0, 0, 0, 0);

    QPointer<DarkWebMonitorOffViewController> weak(this);
    turnOnButton->clickAction = [weak] {
        if (!weak) return;
        if (auto target = weak->interactor.lock()) target->turnOn();
    };
    viewModel->dto.listener = [weak](const DarkWebMonitorOffViewModel::DTO& dto) {
        if (!weak) return;
        weak->headerTitle->setText(QString::fromStdString(dto.headerTitle));
        weak->description1->setText(QString::fromStdString(dto.description1));
        weak->description2->setText(QString::fromStdString(dto.description2));
        weak->turnOnButton->setConfiguration(ZelkButtonConfiguration::title(dto.turnOnButtonLabel));
    };
    // Called by hand once so that the labels and the button show the current value and not just
    // later changes.
    viewModel->dto.listener(viewModel->dto.wrappedValue());
    viewModel->isError.listener = [weak](bool error) {
        if (!weak) return;
        // The order matters: the warning must exist before its height is measured, and the
        // visibility must be set before placeOverlay(), which reads it to choose the column's top
        // margin.
        if (error) weak->makeWarningView();
        weak->blockingOverlayView->setVisible(error);
        weak->warningViewContainer->setVisible(error);
        weak->placeOverlay();
    };
    viewModel->isError.listener(viewModel->isError.wrappedValue());
}

// Does nothing on later calls, so an error that comes and goes reuses the same view and its
// listener.
void DarkWebMonitorOffViewController::makeWarningView() {
    if (warningView) return;
    warningView = new WarningView;
    warningView->setObjectName("warningView");
    warningView->setParent(warningViewContainer);
    warningViewContainer->layout()->addWidget(warningView);
    // This is a raw pointer to the model, which is why releaseViewModel() has to clear it before
    // letting the model go.
    warningView->interactor = viewModel.get();
    QPointer<WarningView> view(warningView);
    viewModel->errorDTO.listener = [view](const WarningViewModel::Ptr& model) {
        if (view) view->setViewModel(model);
    };
    warningView->setViewModel(viewModel->errorDTO.wrappedValue());
}

// Cuts each link between view and model before the reset, so a model that someone else still holds
// no longer calls into this screen, and a late click does nothing.
void DarkWebMonitorOffViewController::releaseViewModel() {
    if (warningView) warningView->interactor = nullptr;
    if (viewModel) {
        viewModel->dto.listener = nullptr;
        viewModel->isError.listener = nullptr;
        viewModel->errorDTO.listener = nullptr;
    }
    turnOnButton->clickAction = nullptr;
    viewModel.reset();
}

void DarkWebMonitorOffViewController::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    placeOverlay();
}

// The side margins match the column's: a screen 800 wide leaves 800 - 32 - 50 = 718 for the
// warning, and one narrower than 82 gives 0 instead of a negative width.
void DarkWebMonitorOffViewController::placeOverlay() {
    blockingOverlayView->setGeometry(rect());
    const int width = std::max(0, this->width() - 32 - 50);
    int height = warningViewContainer->sizeHint().height();
    // Wrapped text may need more than the size hint says: with a hint of 40 and 64 needed at this
    // width, 64 is used. An invalid hint of -1 ends as 0 in the next step.
    if (warningView && warningView->hasHeightForWidth()) height = std::max(height, warningView->heightForWidth(width));
    height = std::max(height, 0);
    warningViewContainer->setGeometry(32, 24, width, height);
    // The warning takes its own room at the top: the blocked content starts below it
    // rather than sticking out from under it.
    if (auto* column = layout()) {
        // isVisibleTo() asks whether the container would show once this screen does; isVisible()
        // would be false during construction. A warning 64 high moves the content to 24 + 64 + 16
        // = 104, and without one it returns to 24.
        const int top = warningViewContainer->isVisibleTo(this) ? 24 + height + 16 : 24;
        const QMargins margins = column->contentsMargins();
        // Setting margins invalidates the layout, so an unchanged top is left alone when this runs
        // on every resize.
        if (margins.top() != top) column->setContentsMargins(margins.left(), top, margins.right(), margins.bottom());
    }
    // The warning is raised last, so it ends above the overlay and its button can still be
    // clicked.
    blockingOverlayView->raise();
    warningViewContainer->raise();
}

}  // namespace zelk::app
