/*
 * Shows the window that invites the user to set up MFA and takes them to the setup page. The
 * coordinator builds the content and the window; the content binds its labels and button to the
 * view model. A click goes back to the model, which asks for a URL, opens it and has the
 * coordinator close the window. That closing is quiet, while any other closing is reported to the
 * events tracker.
 */
#include "ZelkVPN/account/MFAOnboardingCoordinator.h"

#include <QHBoxLayout>
#include <QPointer>
#include <QVBoxLayout>

#include "ZelkVPN/base/LocalizedStrings.h"
#include "ZelkVPN/uikit/Palette.h"
#include "ZelkVPN/uikit/ViewHelpers.h"

namespace zelk::app {

void MFAOnboardingWindow::closeQuietly() {
    // Raised only around close(), which delivers the close event before it returns, so
    // closeEvent() sees the flag and a later ordinary close is reported again.
    closingQuietly_ = true;
    close();
    closingQuietly_ = false;
}

void MFAOnboardingWindow::closeEvent(QCloseEvent* event) {
    // Copied up front: after the base class has handled the event only local values are used, so
    // the report does not depend on the window's state.
    const bool quietly = closingQuietly_;
    // Held: the content going away may release the model.
    const auto model = interactor.lock();
    ChildWindow::closeEvent(event);
    if (!quietly && model) model->windowDidClose();
}

MFAOnboardingViewModel::DTO MFAOnboardingViewModel::DTO::make() {
    // The two texts are joined by a blank line, so one label shows them as two paragraphs.
    return {strings::mfaInfoTitle(), strings::mfaInfoText1() + "\n\n" + strings::mfaInfoText2(), "mfaInfo",
            strings::mfaInfoButtonTitle()};
}

MFAOnboardingViewModel::MFAOnboardingViewModel(std::shared_ptr<MFAOnboardingCoordinating> coordinator_,
                                               Services services)
    : coordinator(std::move(coordinator_)), services_(std::move(services)) {}

void MFAOnboardingViewModel::viewDidLoad() {
    if (services_.onboardingEventsTracker) services_.onboardingEventsTracker->trackMFAOnboardingShown();
}

void MFAOnboardingViewModel::windowDidClose() {
    if (services_.onboardingEventsTracker) services_.onboardingEventsTracker->trackMFAOnboardingClosed();
}

void MFAOnboardingViewModel::setUpMFA() {
    if (services_.onboardingEventsTracker) services_.onboardingEventsTracker->trackMFAOnboardingClicked();
    // Disabled while the URL is being fetched, so a second click cannot start another request. It
    // is enabled again when no URL can be had; after a success it stays off, as the window is
    // closing.
    isButtonEnabled.setWrappedValue(false);
    if (!services_.makeMFAURL) return isButtonEnabled.setWrappedValue(true);
    std::weak_ptr<MFAOnboardingViewModel> weakSelf = weak_from_this();
    services_.makeMFAURL([weakSelf](std::optional<platform::URL> url) {
        // If the model is gone by the time the answer arrives, no page is opened.
        auto self = weakSelf.lock();
        if (!self) return;
        if (!url) return self->isButtonEnabled.setWrappedValue(true);
        if (self->services_.openURL) self->services_.openURL(url->absoluteString());
        if (self->coordinator) self->coordinator->closeWindow();
    });
}

MFAOnboardingViewController::MFAOnboardingViewController(MFAOnboardingViewModel::Ptr viewModel_)
    : interactor(viewModel_), viewModel(std::move(viewModel_)) {
    setObjectName(nibName);
    setBackgroundColor(this, Qt::white);

    titleLabel = new QLabel(this);
    titleLabel->setObjectName("titleLabel");
    titleLabel->setTextFormat(Qt::PlainText);
    titleLabel->setWordWrap(true);
    titleLabel->setFont(systemFont(30, QFont::Bold));
    descriptionLabel = new QLabel(this);
    descriptionLabel->setObjectName("descriptionLabel");
    descriptionLabel->setTextFormat(Qt::PlainText);
    descriptionLabel->setWordWrap(true);
    descriptionLabel->setFont(systemFont(13));
    for (QLabel* label : {titleLabel, descriptionLabel}) {
        QPalette textPalette = label->palette();
        textPalette.setColor(QPalette::WindowText, AppColor::infoText());
        label->setPalette(textPalette);
        label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    }
    imageView = new QLabel(this);
    imageView->setObjectName("imageView");
    // Made without a parent; it gets one when its row is added to the text container's layout
    // below.
    bottomView = new OneButtonInfoBottomView;
    bottomView->setObjectName("bottomView");

    textContainerView = new QWidget(this);
    auto* texts = new QVBoxLayout(textContainerView);
    texts->setContentsMargins(0, 0, 0, 0);
    texts->setSpacing(16);
    // Together with the stretch at the end, this centres the texts and button vertically.
    texts->addStretch(1);
    texts->addWidget(titleLabel);
    texts->addWidget(descriptionLabel);
    texts->addSpacing(16);  // 32 below the text with the layout's spacing
    auto* buttonRow = new QHBoxLayout;
    buttonRow->setContentsMargins(1, 0, 0, 0);
    buttonRow->addWidget(bottomView);
    buttonRow->addStretch(1);
    texts->addLayout(buttonRow);
    texts->addStretch(1);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(48, 40, 40, 40);
    layout->setSpacing(32);
    layout->addWidget(textContainerView, 1);
    layout->addWidget(imageView, 0, Qt::AlignVCenter);
    textContainerView->setFixedWidth(340);

    // Reports the screen as shown once, while the content is being built and before the
    // coordinator presents the window.
    if (const auto model = interactor.lock()) model->viewDidLoad();
    // The listeners are stored in the model, which may outlive this widget; the guarded pointer
    // turns them into no-ops once the widget is deleted.
    QPointer<MFAOnboardingViewController> weak(this);
    viewModel->dto.listener = [weak](const MFAOnboardingViewModel::DTO& dto) {
        if (weak) weak->apply(dto);
    };
    // Applies the current value directly, so the first display does not depend on a later change.
    // The button state below is handled the same way.
    apply(viewModel->dto.wrappedValue());
    viewModel->isButtonEnabled.listener = [weak](const bool& enabled) {
        if (weak) weak->bottomView->button->setEnabled(enabled);
    };
    bottomView->button->setEnabled(viewModel->isButtonEnabled.wrappedValue());
}

void MFAOnboardingViewController::apply(const MFAOnboardingViewModel::DTO& dto) {
    titleLabel->setText(QString::fromStdString(dto.title));
    descriptionLabel->setText(QString::fromStdString(dto.description));
    imageView->setPixmap(QPixmap::fromImage(imageNamed(dto.imageName)));
    // Held weakly, so the button's callback does not keep the model alive.
    std::weak_ptr<MFAOnboardingInteracting> weakInteractor = interactor;
    bottomView->configure(dto.bottomButtonTitle, [weakInteractor] {
        if (const auto model = weakInteractor.lock()) model->setUpMFA();
    });
}

MFAOnboardingCoordinator::MFAOnboardingCoordinator(MFAOnboardingWindowProviding::Ptr windowFactory,
                                                   MFAOnboardingViewControllerProviding::Ptr viewControllerFactory)
    : windowFactory_(std::move(windowFactory)), viewControllerFactory_(std::move(viewControllerFactory)) {}

void MFAOnboardingCoordinator::start() {
    // shared_from_this() needs the coordinator to be owned by a shared_ptr already; otherwise it
    // throws.
    auto* controller = viewControllerFactory_->makeMFAOnboardingViewController(shared_from_this());
    window_ = windowFactory_->makeMFAOnboardingWindow();
    window_->setContentViewController(controller);
    // Set before the window is presented, so that closing it can already be reported to the model.
    window_->interactor = controller->viewModel;
    window_->present();
}

void MFAOnboardingCoordinator::closeWindow() {
    // Does nothing before start(). The quiet form is used because this path follows a click that
    // was already tracked, which should not count as a dismissal too.
    if (window_) window_->closeQuietly();
}

}  // namespace zelk::app
