#include "ZelkAppCore/account/UserSession.h"
#include "ZelkVPN/account/AccountServices.h"
#include "ZelkVPN/base/Routes.h"
#include "ZelkVPN/support/ContactUsCoordinator.h"
#include "ZelkVPN/uikit/ChildWindow.h"

namespace zelk::app {

namespace {

void closeAccountWindows() {
    const auto registry = ChildWindowRegistry::current();
    if (!registry) return;
    // A copy: closing a window takes it out of the registry.
    const auto windows = registry->currentChildWindows();
    for (const auto& window : windows) {
        if (std::dynamic_pointer_cast<ContactUsWindow>(window) ||
            std::dynamic_pointer_cast<PasswordExpiredWindow>(window)) {
            window->close();
        }
    }
}

// The account services live below the windows: the windows' side is handed to them here.
[[maybe_unused]] const bool accountWindowActionsInstalled = [] {
    auto& actions = AccountWindowActions::application();
    actions.closeAccountWindows = closeAccountWindows;
    actions.mainWindowShowsSheet = [] { return routes::mainWindowShowsSheet(); };
    actions.openPasswordExpired = [] { routes::open(Route::passwordExpired()); };
    return true;
}();

}  // namespace

bool UserSessionHelper::checkLoggedIn(bool routeToLogin) {
    if (core::UserSession::current()->isUserLoggedIn()) return true;
    if (routeToLogin) routes::open(Route::zelkAuth());
    return false;
}

}  // namespace zelk::app
