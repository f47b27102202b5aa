#pragma once

#include <QLabel>
#include <QWidget>

#include <memory>

#include "ZelkAppCore/connection/AppStateManager.h"
#include "ZelkVPN/account/ZelkAuthService.h"
#include "ZelkVPN/uikit/ZelkButton.h"

namespace zelk::app {

/// The sign-in pop-up: log in or sign up in the browser. A press starts the attempt and
/// closes the pop-up; so does any state but "requireSession". The buttons are usable
/// while no attempt runs or one waits for the browser.
class ZelkAuthPopUpController : public QWidget, public core::AppStateChangeDelegate, public ZelkAuthStateDelegate {
public:
    static constexpr const char* nibName = "ZelkAuthPopUpController";

    /// Registers with the state manager (none: the pop-up stays until closed) and with the
    /// service's state delegates; both hold it weakly.
    ZelkAuthPopUpController(const std::shared_ptr<core::AppStateManagerPresentable>& appStateObserver,
                            std::shared_ptr<ZelkAuthServicing> authService);

    void appStateChange(const core::AppStateManagerConstants::AppState& state,
                        const std::optional<core::Server>& server) override;
    void authStateDidChange(bool isInProgress) override;

    QLabel* titleLabel;
    ZelkButton* loginButton;
    ZelkButton* signupButton;
    const std::shared_ptr<ZelkAuthServicing> zelkAuthService;

private:
    void configureButtons();
    void signIn(bool isRegistration);

    /// What the delegate lists hold weakly: released with the pop-up.
    std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);
};

}  // namespace zelk::app
