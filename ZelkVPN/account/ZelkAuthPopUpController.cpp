/*
 * Offers log-in and sign-up buttons, starts the chosen attempt through the service and closes its
 * own window. The constructor lays out the widgets and then registers for app-state and
 * sign-in-state changes: the first can close the pop-up, the second sets the buttons up again.
 * Without a service a press does nothing.
 */
#include "ZelkVPN/account/ZelkAuthPopUpController.h"

#include <QPointer>
#include <QVBoxLayout>

#include "ZelkVPN/base/LocalizedStrings.h"
#include "ZelkVPN/connection/ConnectionAlerts.h"
#include "ZelkVPN/uikit/InformationScreens.h"
#include "ZelkVPN/uikit/Palette.h"
#include "ZelkVPN/uikit/ViewHelpers.h"

namespace zelk::app {

ZelkAuthPopUpController::ZelkAuthPopUpController(
    const std::shared_ptr<core::AppStateManagerPresentable>& appStateObserver,
    std::shared_ptr<ZelkAuthServicing> authService)
    : zelkAuthService(std::move(authService)) {
    setObjectName(nibName);
    setBackgroundColor(this, Qt::white);

    titleLabel = new QLabel(this);
    titleLabel->setObjectName("titleLabel");
    titleLabel->setTextFormat(Qt::PlainText);
    titleLabel->setFont(systemFont(18, QFont::Bold));
    titleLabel->setAlignment(Qt::AlignCenter);
    titleLabel->setWordWrap(true);
    titleLabel->setText(QString::fromStdString(strings::zelkAuthPopUpTitle()));
    loginButton = new ZelkButton(ZelkButtonConfiguration::defaultConfiguration(), this);
    loginButton->setObjectName("loginButton");
    signupButton = new ZelkButton(ZelkButtonConfiguration::defaultConfiguration(), this);
    signupButton->setObjectName("signupButton");

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(40, 32, 40, 28);
    layout->setSpacing(16);
    layout->addWidget(titleLabel);
    layout->addSpacing(8);
    layout->addWidget(signupButton, 0, Qt::AlignHCenter);
    layout->addWidget(loginButton, 0, Qt::AlignHCenter);
    setMinimumWidth(360);

    // Done before registering, so the buttons have their titles and actions by the time a notice
    // can arrive.
    configureButtons();
    if (appStateObserver) {
        // The aliasing constructor makes a pointer to this object that shares ownership of
        // lifetime_ alone. A weak reference made from it expires when lifetime_ is released with
        // the pop-up, although no shared_ptr owns the widget itself.
        appStateObserver->registerAppStateDelegate(
            std::shared_ptr<core::AppStateChangeDelegate>(lifetime_, static_cast<core::AppStateChangeDelegate*>(this)));
    }
    if (zelkAuthService) {
        zelkAuthService->stateDelegates().add(
            std::shared_ptr<ZelkAuthStateDelegate>(lifetime_, static_cast<ZelkAuthStateDelegate*>(this)));
    }
}

void ZelkAuthPopUpController::configureButtons() {
    loginButton->applyPlainTitleStyle(strings::zelkAuthPopUpLogin());
    signupButton->setConfiguration(ZelkButtonConfiguration::title(strings::zelkAuthPopUpSignup()));
    const auto request = zelkAuthService ? zelkAuthService->currentRequest() : std::nullopt;
    // An attempt waiting for the browser leaves the buttons usable so that the user can start
    // over; makeAuthFlow() then replaces it.
    const bool enabled = !request || request->state == ZelkAuthRequest::State::waitingForReturnFromBrowser;
    loginButton->setEnabled(enabled);
    signupButton->setEnabled(enabled);
    // QPointer becomes null when the widget is deleted, so an action that outlives the pop-up does
    // nothing.
    QPointer<ZelkAuthPopUpController> weak(this);
    loginButton->clickAction = [weak] {
        if (weak) weak->signIn(false);
    };
    signupButton->clickAction = [weak] {
        if (weak) weak->signIn(true);
    };
}

// makeAuthFlow() gives null when the running attempt may not be replaced. The intent is tracked
// and the window closed in that case too.
void ZelkAuthPopUpController::signIn(bool isRegistration) {
    if (!zelkAuthService) return;
    // The pop-up is closed by the time an attempt fails: the alert goes on the main window.
    if (auto flow = zelkAuthService->makeAuthFlow(
            isRegistration, [](const core::ZelkAuthFlow::AuthError& failure) { showLoginErrorAlert(failure.error); })) {
        flow->start();
    }
    using namespace Constants::Analytics::Event;
    if (const auto tracker = zelkAuthService->authenticationEventsTracker()) {
        tracker->track(TrackingEvent::event(isRegistration ? Category::onboarding : Category::login,
                                            isRegistration ? Action::signUpIntent : Action::loginIntent,
                                            Label::zelkaccount, std::nullopt));
    }
    closeWindowOf(this);
}

void ZelkAuthPopUpController::appStateChange(const core::AppStateManagerConstants::AppState& state,
                                             const std::optional<core::Server>&) {
    // A successful sign-in sets the state to disconnected, which closes a pop-up that is still
    // open.
    if (state.stateCase() != core::AppStateManagerConstants::AppState::Case::requireSession) closeWindowOf(this);
}

// The flag is not enough here: it is false both without an attempt and with one waiting, so
// configureButtons() reads the request itself.
void ZelkAuthPopUpController::authStateDidChange(bool) { configureButtons(); }

}  // namespace zelk::app
