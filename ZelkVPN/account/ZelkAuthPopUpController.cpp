#include "ZelkVPN/account/ZelkAuthPopUpController.h"

#include <QPointer>

#include "ZelkAppCore/account/UserSession.h"
#include "ZelkVPN/base/LocalizedStrings.h"
#include "ZelkVPN/uikit/InformationScreens.h"

namespace zelk::app {

namespace {

class CloseWhenSignedIn final : public core::AppStateChangeDelegate {
public:
    explicit CloseWhenSignedIn(QWidget* prompt) : prompt_(prompt) {}
    void appStateChange(const core::AppStateManagerConstants::AppState&, const std::optional<core::Server>&) override {
        if (prompt_ && core::UserSession::current()->isUserLoggedIn()) closeWindowOf(prompt_);
    }

private:
    QPointer<QWidget> prompt_;
};

}  // namespace

ZelkAuthPopUpController::ZelkAuthPopUpController(
    const std::shared_ptr<core::AppStateManagerPresentable>& appStateObserver,
    std::shared_ptr<ZelkAuthService> authService_)
    : TitledScreen("ZelkAuthPopUpController", strings::zelkAuthPopUpTitle()), authService(std::move(authService_)) {
    if (appStateObserver) {
        stateObserver_ = std::make_shared<CloseWhenSignedIn>(this);
        appStateObserver->registerAppStateDelegate(stateObserver_);
    }
}

}  // namespace zelk::app
