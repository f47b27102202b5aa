#pragma once

#include <memory>

#include "ZelkAppCore/connection/AppStateManager.h"
#include "ZelkVPN/account/ZelkAuthService.h"
#include "ZelkVPN/uikit/TitledScreen.h"

namespace zelk::app {

/// The log-in and sign-up prompt. It closes its window once a state change
/// arrives while a user is signed in.
class ZelkAuthPopUpController : public TitledScreen {
public:
    /// `appStateObserver` none: the prompt stays until it is closed.
    ZelkAuthPopUpController(const std::shared_ptr<core::AppStateManagerPresentable>& appStateObserver,
                            std::shared_ptr<ZelkAuthService> authService);

    const std::shared_ptr<ZelkAuthService> authService;

private:
    std::shared_ptr<core::AppStateChangeDelegate> stateObserver_;
};

}  // namespace zelk::app
