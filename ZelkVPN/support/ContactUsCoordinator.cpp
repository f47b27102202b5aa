/*
 * Runs the support form from opening to confirmation. The coordinator builds a view model and a
 * controller and places the controller in a window; the controller passes clicks to its model, and
 * the model checks and sends the message, then asks the coordinator for an alert or for the
 * success screen, which replaces the form in the same window. Texts and the button's state travel
 * the other way, through listeners on the model's values. A controller reaches its model for
 * clicks through a weak pointer, while the model holds the coordinator by a strong one. The time
 * of the last successful request is shared by the whole process.
 */
#include "ZelkVPN/support/ContactUsCoordinator.h"

#include <QHBoxLayout>
#include <QPointer>
#include <QVBoxLayout>

#include "ZelkReachability/Reachability.h"
#include "ZelkVPN/base/AppLogger.h"
#include "ZelkVPN/base/LocalizedStrings.h"
#include "ZelkVPN/base/Routes.h"
#include "ZelkVPN/connection/ConnectionAlerts.h"
#include "ZelkVPN/support/SupportViews.h"
#include "ZelkVPN/uikit/ViewHelpers.h"
#include "platform/dispatch/Clock.h"

namespace zelk::app {

namespace {

const QColor formTextColor("#151922");

}  // namespace

// A missing session, user or address each gives an empty string, so the screens still open, with
// nothing in the place of the address.
std::string contactEmail(const core::UserSession::Ptr& userSession) {
    if (!userSession) return {};
    const auto user = userSession->user();
    if (!user || !user->email) return {};
    return *user->email;
}

ContactUsInitialViewModel::DTO ContactUsInitialViewModel::DTO::make(const std::string& email) {
    // The values are matched to the fields by position. Nearly all are plain strings, so two
    // swapped lines would compile and show up under the wrong label.
    return {localizedString("contactUsFormTitle"),
            localizedString("contactUsFormScreenText"),
            formatWithText(localizedString("contactUsFormSecondScreenText"), email),
            localizedString("cancel"),
            localizedString("send"),
            localizedString("contactUsFormTextPlaceHolder")};
}

// The last three arguments may be empty; each then gets the application's own implementation. The
// address is read once, here, so a change of user does not reach a form that is already open.
ContactUsInitialViewModel::ContactUsInitialViewModel(std::shared_ptr<ContactUsInitialCoordinating> coordinator_,
                                                     core::UserSession::Ptr userSession,
                                                     AppRuntimeDefaultsProviding::Ptr appRuntimeDefaults_,
                                                     ZendeskServiceProviding::Ptr zendeskService_,
                                                     std::function<bool()> isConnectedToNetwork_)
    : coordinator(std::move(coordinator_)),
      zendeskService(zendeskService_ ? std::move(zendeskService_) : std::make_shared<ZendeskService>()),
      isConnectedToNetwork(isConnectedToNetwork_ ? std::move(isConnectedToNetwork_) : std::function<bool()>([] {
          return reachability::Reachability::isConnectedToNetwork();
      })),
      appRuntimeDefaults(appRuntimeDefaults_ ? std::move(appRuntimeDefaults_)
                                             : ContactUsCoordinator::appRuntimeDefaults()),
      email(contactEmail(userSession)) {
    dto.setWrappedValue(DTO::make(email));
}

// The checks run in the order network, blank message, interval, and the first that fails decides
// the alert. Each early exit also enables the send button again, because `sendClicked` disabled it
// before calling here; a new exit has to do the same.
void ContactUsInitialViewModel::send(const std::optional<std::string>& message) {
    if (!isConnectedToNetwork()) {
        coordinator->showNoNetworkAlert();
        return isSendButtonEnabled.setWrappedValue(true);
    }
    // Not trimmed: a message of spaces goes out.
    if (!message || message->empty()) {
        coordinator->showBlankMessageAlert();
        return isSendButtonEnabled.setWrappedValue(true);
    }
    const auto now = platform::DispatchClock::current()->date();
    // Without a stored date the check passes. The end of the interval still counts as too early:
    // if the last request were at second 1000 and the interval were 300 seconds, second 1300 would
    // be refused and 1301 accepted.
    if (const auto last = appRuntimeDefaults->lastHelpdeskRequestDate(); last && now <= *last + requestInterval) {
        coordinator->showAlreadySentAlert(email);
        return isSendButtonEnabled.setWrappedValue(true);
    }
    std::weak_ptr<ContactUsInitialViewModel> weakSelf = weak_from_this();
    // The button stays disabled until the reply arrives. The weak pointer means a pending request
    // does not keep a closed form's model alive; a reply that finds the model gone is ignored.
    zendeskService->sendRequest(email, *message, [weakSelf](bool success) {
        // This strong reference keeps the model alive to the end of the callback, even when
        // showing the success screen releases the form that held it.
        const auto self = weakSelf.lock();
        if (!self) return;
        self->isSendButtonEnabled.setWrappedValue(true);
        if (!success) return self->coordinator->showFailureAlert();
        // Stored only after a success, so a failed request can be repeated at once. The clock is
        // read again, which makes the interval run from the reply and not from the click.
        self->appRuntimeDefaults->setLastHelpdeskRequestDate(platform::DispatchClock::current()->date());
        self->coordinator->showSuccessScreen();
    });
}

void ContactUsInitialViewModel::cancel() { coordinator->close(); }

ContactUsFormTextField::ContactUsFormTextField(QWidget* parent) : QTextEdit(parent) {
    // Pasted text loses its formatting, in keeping with `sendClicked`, which reads the field as
    // plain text.
    setAcceptRichText(false);
    setFont(systemFont(14));
    // The qualified name is needed: QTextEdit has its own setTextColor, which would hide the free
    // function here.
    zelk::app::setTextColor(this, formTextColor);
    QPalette palette = this->palette();
    // Only these two roles change on a copy of the widget's palette; the others keep their
    // colours.
    palette.setColor(QPalette::PlaceholderText, QColor(Qt::lightGray));
    palette.setColor(QPalette::Base, Qt::white);
    setPalette(palette);
    document()->setDocumentMargin(5);
    setViewportMargins(1, 0, 1, 0);
}

void ContactUsFormTextField::setPlaceholder(const std::optional<std::string>& placeholder) {
    placeholder_ = placeholder;
    setPlaceholderText(QString::fromStdString(placeholder.value_or(std::string())));
    viewport()->update();
}

ContactUsInitialViewController::ContactUsInitialViewController(ContactUsInitialViewModel::Ptr viewModel_)
    : interactor(viewModel_), viewModel(std::move(viewModel_)) {
    setObjectName(nibName);
    setBackgroundColor(this, Qt::white);
    // The same size as the success screen, so swapping the two leaves the content size unchanged.
    // With side margins of 40, the content gets 480 - 80 = 400 across.
    setFixedSize(480, 460);

    screenTitle = makeSupportLabel(this, "screenTitle", systemFont(34, QFont::Bold), formTextColor,
                                   Qt::AlignHCenter | Qt::AlignTop);
    screenText = makeSupportLabel(this, "screenText", systemFont(14), formTextColor, Qt::AlignHCenter | Qt::AlignTop);
    secondScreenText =
        makeSupportLabel(this, "secondScreenText", systemFont(14), formTextColor, Qt::AlignHCenter | Qt::AlignTop);
    textField = new ContactUsFormTextField(this);
    textField->setObjectName("textField");
    textField->setPlaceholder(std::nullopt);
    cancelButton = new QPushButton(this);
    cancelButton->setObjectName("cancelButton");
    cancelButton->setFlat(true);
    cancelButton->setCursor(Qt::PointingHandCursor);
    cancelButton->setFont(systemFont(12));
    cancelButton->setStyleSheet("QPushButton { color: #4D9CF8; border: none; background: transparent; }");
    sendButton = new ZelkButton;
    sendButton->setParent(this);
    sendButton->setObjectName("sendButton");

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(40, 32, 40, 28);
    layout->setSpacing(12);
    layout->addWidget(screenTitle);
    layout->addWidget(screenText);
    layout->addWidget(secondScreenText);
    layout->addSpacing(4);
    // The stretch factor gives the text field the height left over by the labels and buttons.
    layout->addWidget(textField, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(cancelButton);
    buttons->addStretch(1);
    buttons->addWidget(sendButton);
    layout->addLayout(buttons);

    // The pointer turns null when the widget is destroyed, so a callback that the model or a
    // button still holds then does nothing.
    QPointer<ContactUsInitialViewController> weak(this);
    sendButton->clickAction = [weak] {
        if (weak) weak->sendClicked();
    };
    QObject::connect(cancelButton, &QPushButton::clicked, this, [weak] {
        if (!weak) return;
        if (const auto model = weak->interactor.lock()) model->cancel();
    });
    viewModel->dto.listener = [weak](const ContactUsInitialViewModel::DTO& dto) {
        if (weak) weak->apply(dto);
    };
    // The model filled its texts in its constructor, before this listener was attached, so the
    // first values have to be applied by hand. The same goes for the button's state below.
    apply(viewModel->dto.wrappedValue());
    viewModel->isSendButtonEnabled.listener = [weak](const bool& enabled) {
        if (weak) weak->sendButton->setEnabled(enabled);
    };
    sendButton->setEnabled(viewModel->isSendButtonEnabled.wrappedValue());
}

void ContactUsInitialViewController::apply(const ContactUsInitialViewModel::DTO& dto) {
    screenTitle->setText(QString::fromStdString(dto.screenTitle));
    screenText->setText(QString::fromStdString(dto.screenText));
    secondScreenText->setText(QString::fromStdString(dto.secondScreenText));
    textField->setPlaceholder(dto.textFieldPlaceholder);
    cancelButton->setText(QString::fromStdString(dto.cancelButtonTitle));
    sendButton->setConfiguration(ZelkButtonConfiguration::title(dto.sendButtonTitle, 16.0));
}

void ContactUsInitialViewController::sendClicked() {
    // Blocks a second click while a request is under way. The model's flag is not touched here, so
    // the button comes back only if the listener runs when `send` assigns true, even where the
    // flag was true already.
    sendButton->setEnabled(false);
    const auto model = interactor.lock();
    if (!model) return;
    model->send(textField->document() ? std::optional(textField->toPlainText().toStdString()) : std::nullopt);
}

ContactUsSuccessViewModel::DTO ContactUsSuccessViewModel::DTO::make(const std::string& email) {
    // Matched to the fields by position, as in the form's texts.
    return {localizedString("contactUsSuccessTitle"), formatWithText(localizedString("contactUsSuccessBody"), email),
            localizedString("contactUsSuccessDisclaimer"), localizedString("close")};
}

ContactUsSuccessViewModel::ContactUsSuccessViewModel(std::shared_ptr<ContactUsSuccessCoordinating> coordinator_,
                                                     core::UserSession::Ptr userSession)
    : coordinator(std::move(coordinator_)), email(contactEmail(userSession)) {
    dto.setWrappedValue(DTO::make(email));
}

void ContactUsSuccessViewModel::close() { coordinator->close(); }

// Follows the form controller's pattern: a weak `interactor` for clicks, copied before the move
// into `viewModel`, and a listener for later changes of the texts.
ContactUsSuccessViewController::ContactUsSuccessViewController(ContactUsSuccessViewModel::Ptr viewModel_)
    : interactor(viewModel_), viewModel(std::move(viewModel_)) {
    setObjectName(nibName);
    setBackgroundColor(this, Qt::white);
    setFixedSize(480, 460);
    successTitle = makeSupportLabel(this, "successTitle", systemFont(34, QFont::Bold), formTextColor,
                                    Qt::AlignHCenter | Qt::AlignTop);
    successBody = makeSupportLabel(this, "successBody", systemFont(14), formTextColor, Qt::AlignHCenter | Qt::AlignTop);
    successDisclaimer =
        makeSupportLabel(this, "successDisclaimer", systemFont(14), formTextColor, Qt::AlignHCenter | Qt::AlignTop);
    closeButton = new ZelkButton;
    closeButton->setParent(this);
    closeButton->setObjectName("closeButton");

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(40, 32, 40, 28);
    layout->setSpacing(16);
    // This stretch and the one after the labels share the free height, which centres the texts and
    // keeps the button at the bottom.
    layout->addStretch(1);
    layout->addWidget(successTitle);
    layout->addWidget(successBody);
    layout->addWidget(successDisclaimer);
    layout->addStretch(1);
    layout->addWidget(closeButton, 0, Qt::AlignHCenter);

    QPointer<ContactUsSuccessViewController> weak(this);
    closeButton->clickAction = [weak] {
        if (!weak) return;
        if (const auto model = weak->interactor.lock()) model->close();
    };
    viewModel->dto.listener = [weak](const ContactUsSuccessViewModel::DTO& dto) {
        if (weak) weak->apply(dto);
    };
    // Shows the texts set before the listener was attached.
    apply(viewModel->dto.wrappedValue());
}

void ContactUsSuccessViewController::apply(const ContactUsSuccessViewModel::DTO& dto) {
    successTitle->setText(QString::fromStdString(dto.screenTitle));
    successBody->setText(QString::fromStdString(dto.screenText));
    successDisclaimer->setText(QString::fromStdString(dto.screenDisclaimer));
    closeButton->setConfiguration(ZelkButtonConfiguration::title(dto.closeButtonTitle, 16.0));
}

ContactUsCoordinator::ContactUsCoordinator(ContactUsWindowFactoryProviding::Ptr windowFactory_,
                                           ContactUsControllerFactoryProviding::Ptr viewControllerFactory_,
                                           core::UserSession::Ptr userSession)
    : windowFactory(std::move(windowFactory_)),
      viewControllerFactory(std::move(viewControllerFactory_)),
      userSession_(std::move(userSession)) {}

const AppRuntimeDefaultsProviding::Ptr& ContactUsCoordinator::appRuntimeDefaults() {
    // Kept for the process: the limit outlives each form and coordinator.
    static const AppRuntimeDefaultsProviding::Ptr defaults = std::make_shared<AppRuntimeDefaults>();
    return defaults;
}

core::UserSession::Ptr ContactUsCoordinator::userSession() const {
    // A session given to the constructor wins. Otherwise the routes are asked on each call, so the
    // form and the success screen each get the session current at that time. The result may be
    // null, which `contactEmail` accepts.
    if (userSession_) return userSession_;
    const auto services = routeServices();
    return services.userSession ? services.userSession() : nullptr;
}

void ContactUsCoordinator::start() {
    auto viewModel =
        std::make_shared<ContactUsInitialViewModel>(shared_from_this(), userSession(), appRuntimeDefaults());
    auto* controller = viewControllerFactory->makeContactUsInitialController(viewModel);
    // Set here as well, so a controller from any factory sends its clicks to this model, whatever
    // its constructor did.
    controller->interactor = viewModel;
    auto window = existingChildWindow<ContactUsWindow>();
    // A window that is already there is used again, but with a new controller, so text typed into
    // the earlier form is not carried over.
    if (!window) window = windowFactory->makeContactUsWindow();
    // The alerts, the success screen and `close` all go through `window_` and do nothing while it
    // is empty.
    window_ = window;
    window->setContentViewController(controller);
    window->present();
}

void ContactUsCoordinator::showCloseAlert(const std::string& title, const std::string& message) {
    // The alert is attached to the screen now in the window; with no window or no screen it is
    // dropped silently.
    if (!window_ || !window_->contentViewController()) return;
    showAlert(window_->contentViewController(), title, message, "close", false, "", AlertStyle::critical);
}

void ContactUsCoordinator::showBlankMessageAlert() {
    showCloseAlert(localizedString("contactUsMessageIsBlank"), localizedString("contactUsWriteMessage"));
}

void ContactUsCoordinator::showAlreadySentAlert(const std::string& email) {
    showCloseAlert(localizedString("contactUsFormWasSentTitle"),
                   formatWithText(localizedString("contactUsFormWasSentBody"), email));
}

void ContactUsCoordinator::showFailureAlert() {
    showCloseAlert(localizedString("somethingWentWrong"), localizedString("tryAgain"));
}

void ContactUsCoordinator::showNoNetworkAlert() {
    if (!window_ || !window_->contentViewController()) return;
    raiseNoNetworkAlert(window_->contentViewController(), std::make_shared<AppLogger>());
}

void ContactUsCoordinator::showSuccessScreen() {
    if (!window_) return;
    // The success model looks up the address for itself; nothing is handed over from the form's
    // model.
    auto viewModel = std::make_shared<ContactUsSuccessViewModel>(shared_from_this(), userSession());
    auto* controller = viewControllerFactory->makeContactUsSuccessController(viewModel);
    controller->interactor = viewModel;
    window_->setContentViewController(controller);
}

// Both the form's cancel button and the success screen's close button end here.
void ContactUsCoordinator::close() {
    if (window_) window_->close();
}

}  // namespace zelk::app
