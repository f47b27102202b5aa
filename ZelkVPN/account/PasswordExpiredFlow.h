#pragma once

#include <QCloseEvent>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ZelkAppCore/account/UserSession.h"
#include "ZelkAppCore/database/DBHelper.h"
#include "ZelkVPN/analytics/Analytics.h"
#include "ZelkVPN/base/Routes.h"
#include "ZelkVPN/uikit/ChildWindow.h"
#include "ZelkVPN/uikit/InformationScreens.h"

namespace zelk::app {

/// The ask-to-change-password screen.
struct AskToChangePasswordInfoDTO : InformationForUserDataProviding {
    static AttributedString makeScreenText();
};

/// The check-your-inbox screen after the service sent the password-change e-mail.
struct CheckYourInboxInfoDTO : InformationForUserDataProviding {
    /// The body with `username` filled in, its first occurrence bold (none when empty).
    static AttributedString makeScreenText(const std::string& username);
};

class PasswordExpiredFlow;

/// The flow's window: a close by the user (its close button) asks the flow first.
class PasswordExpiredFlowWindow : public PasswordExpiredWindow {
public:
    explicit PasswordExpiredFlowWindow(QWidget* content = nullptr) : PasswordExpiredWindow(content) {}
    std::weak_ptr<PasswordExpiredFlow> delegate;

protected:
    void closeEvent(QCloseEvent* event) override;
};

/// The password-expired window: asks the service to send a password-change e-mail, then
/// tells the user to check the inbox and sign in again. The screens' buttons hold the
/// flow; the flow holds its window. Main thread.
class PasswordExpiredFlow : public std::enable_shared_from_this<PasswordExpiredFlow> {
public:
    using Ptr = std::shared_ptr<PasswordExpiredFlow>;

    struct Services {
        core::UserSession::Ptr userSession;
        core::DBHelper::Ptr dbHelper;
        std::vector<AnalyticsTrackable::Ptr> eventHandlers;
        /// Opens the sign-in pop-up.
        std::function<void(const Route&)> openRoute;
        /// Shows a failed request's error; the application's is an application-modal alert.
        std::function<void(const core::ResponseError& error)> showError;
        core::LoggerDescriber::Ptr logger;
    };
    /// The application's services.
    static Services applicationServices();

    static Ptr make(Services services = applicationServices());

    /// The window with the ask-to-change screen, made on first use.
    const std::shared_ptr<PasswordExpiredFlowWindow>& flowWindow();
    /// The ask screen's button: asks the service for the password-change e-mail.
    void requestPasswordChange();
    /// Replaces the window's content with the check-your-inbox screen.
    void showCheckYourInbox();
    /// The user closes the window: reported, and allowed.
    bool windowShouldClose();

    explicit PasswordExpiredFlow(Services services);

private:
    void track(Constants::Analytics::Event::Action action) const;
    void relogin();

    Services services_;
    std::shared_ptr<PasswordExpiredFlowWindow> flowWindow_;
};

}  // namespace zelk::app
