/*
 * Leads the user through two screens in one window: an offer to request a password-change e-mail,
 * then a notice to check the inbox. flowWindow() builds the window with the first screen. Its
 * button calls requestPasswordChange(), whose success swaps in the second screen, and that
 * screen's button runs relogin(), which closes the window and opens the sign-in route. The window
 * refers to the flow weakly, while the button actions hold it strongly, so the flow lives at least
 * as long as those actions.
 */
#include "ZelkVPN/account/PasswordExpiredFlow.h"

#include "ZelkVPN/base/LocalizedStrings.h"
#include "ZelkVPN/base/SharedServices.h"
#include "ZelkVPN/connection/ConnectionAlerts.h"
#include "ZelkVPN/uikit/Palette.h"
#include "ZelkVPN/uikit/ViewHelpers.h"
#include "ZelkVPN/uikit/ZelkButton.h"

namespace zelk::app {

namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }

ZelkButton* makeFlowButton(const std::string& title, std::function<void()> action) {
    auto* button = new ZelkButton(ZelkButtonConfiguration::title(title));
    button->setFixedHeight(26);
    button->clickAction = std::move(action);
    return button;
}

}  // namespace

AttributedString AskToChangePasswordInfoDTO::makeScreenText() {
    return AttributedString(
        qs(strings::askToChangePasswordDescription1() + "\n\n" + strings::askToChangePasswordDescription2()),
        informationBodyStyle());
}

AttributedString CheckYourInboxInfoDTO::makeScreenText(const std::string& username) {
    // The name goes into the first part before the two are joined, so a "%@" in the second part is
    // left alone.
    std::string first = strings::checkYourInboxTitleBody1();
    // The name goes in as text: a "%@" inside it stays as it is.
    if (const auto at = first.find("%@"); at != std::string::npos) first.replace(at, 2, username);
    AttributedString text(qs(first + "\n\n" + strings::checkYourInboxTitleBody2()), informationBodyStyle());
    if (!username.empty()) {
        // Position and length count QString units, not UTF-8 bytes: "é" takes two bytes in the
        // std::string but one unit here, so the length must come from the converted name.
        if (const int at = text.indexOf(qs(username)); at >= 0) {
            TextAttributes bold;
            bold.font = systemFont(13, QFont::Bold);
            text.addAttributes(bold, at, static_cast<int>(qs(username).size()));
        }
    }
    return text;
}

// Qt marks a close event as spontaneous when the window system sends it, as for a click on the
// close button. The close() in relogin() is not spontaneous, so signing in again is not also
// reported as a cancellation.
void PasswordExpiredFlowWindow::closeEvent(QCloseEvent* event) {
    // Only the user's own close asks; the flow's and the application's closes go through.
    if (event->spontaneous()) {
        if (const auto flow = delegate.lock(); flow && !flow->windowShouldClose()) {
            event->ignore();
            return;
        }
    }
    PasswordExpiredWindow::closeEvent(event);
}

PasswordExpiredFlow::Services PasswordExpiredFlow::applicationServices() {
    const auto routes = routeServices();
    return {.userSession = routes.userSession(),
            .dbHelper = routes.dbHelper(),
            .eventHandlers = routes.eventHandlers(),
            .openRoute = [](const Route& route) { routes::open(route); },
            .showError =
                [](const core::ResponseError& error) {
                    showModalAlert(error.what(), "", strings::alertOkButton(), "", AlertStyle::warning);
                },
            .logger = SharedServices::shared().appLogger()};
}

PasswordExpiredFlow::Ptr PasswordExpiredFlow::make(Services services) {
    return std::make_shared<PasswordExpiredFlow>(std::move(services));
}

PasswordExpiredFlow::PasswordExpiredFlow(Services services) : services_(std::move(services)) {}

// Later calls return the same window, whatever screen it shows by then. The flow must be owned by
// a shared_ptr, as make() ensures, because shared_from_this() throws otherwise.
const std::shared_ptr<PasswordExpiredFlowWindow>& PasswordExpiredFlow::flowWindow() {
    if (flowWindow_) return flowWindow_;
    auto content = std::make_shared<AskToChangePasswordInfoDTO>();
    content->screenTitle = makeInformationTitle(strings::askToChangePasswordTitle());
    content->screenText = AskToChangePasswordInfoDTO::makeScreenText();
    content->screenImage = imageNamed("changePassword");
    content->bottomView =
        makeFlowButton(strings::askButton(), [flow = shared_from_this()] { flow->requestPasswordChange(); });
    content->bottomView->setObjectName("askButton");
    content->dismissed = [] {};
    flowWindow_ = ChildWindow::make<PasswordExpiredFlowWindow>(new InformationForUserViewController(content));
    // Weak, because the flow already owns the window and a strong pointer back would keep both
    // alive.
    flowWindow_->delegate = weak_from_this();
    return flowWindow_;
}

void PasswordExpiredFlow::track(Constants::Analytics::Event::Action action) const {
    app::track(services_.eventHandlers,
               TrackingEvent::appUsage(AppUsageEventInfoContainer(
                   action, Constants::Analytics::Event::Category::passwordExpired, std::nullopt, std::nullopt)));
}

void PasswordExpiredFlow::requestPasswordChange() {
    track(Constants::Analytics::Event::Action::passwordChangeInitiatedUpdate);
    std::weak_ptr<PasswordExpiredFlow> weakSelf = weak_from_this();
    // The answer may come after the flow is gone. The callback therefore carries the logger and
    // showError itself: a failure is still logged and shown, while the next screen appears only if
    // the flow still exists.
    services_.userSession->requestPasswordChange([weakSelf, logger = services_.logger,
                                                  showError = services_.showError](auto result) {
        if (!result.isSuccess()) {
            if (logger) {
                logger->info(std::string("Password change request for user failed: ") + result.error().what() + ".");
            }
            if (showError) showError(result.error());
            return;
        }
        if (logger) logger->info("Successfully requested password change for user.");
        if (auto self = weakSelf.lock()) self->showCheckYourInbox();
    });
}

// Without a database helper, a stored user or a username the name is empty, and the text is built
// with nothing in bold.
void PasswordExpiredFlow::showCheckYourInbox() {
    const auto user = services_.dbHelper ? services_.dbHelper->getUser() : std::nullopt;
    const std::string username = user && user->username ? *user->username : std::string();
    auto content = std::make_shared<CheckYourInboxInfoDTO>();
    content->screenTitle = makeInformationTitle(strings::checkYourInboxTitle());
    content->screenText = CheckYourInboxInfoDTO::makeScreenText(username);
    content->screenImage = imageNamed("checkYourInboxPasswordChange");
    content->bottomView = makeFlowButton(strings::checkButton(), [flow = shared_from_this()] { flow->relogin(); });
    content->bottomView->setObjectName("checkButton");
    content->dismissed = [] {};
    // Going through flowWindow() makes the window first if there is none yet.
    flowWindow()->setContentViewController(new InformationForUserViewController(content));
}

void PasswordExpiredFlow::relogin() {
    track(Constants::Analytics::Event::Action::passwordChangeInitiatedRelogin);
    // Reads the member instead of calling flowWindow(), which would build a window only to close
    // it.
    if (flowWindow_) flowWindow_->close();
    if (services_.openRoute) services_.openRoute(Route::zelkAuth());
}

// closeEvent() calls this for the user's own close only; returning false would keep the window
// open.
bool PasswordExpiredFlow::windowShouldClose() {
    track(Constants::Analytics::Event::Action::passwordChangeCancelled);
    return true;
}

}  // namespace zelk::app
