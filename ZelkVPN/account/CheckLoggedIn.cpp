#include "ZelkAppCore/account/UserSession.h"
#include "ZelkVPN/account/AccountServices.h"
#include "ZelkVPN/base/Routes.h"

namespace zelk::app {

bool UserSessionHelper::checkLoggedIn(bool routeToLogin) {
    if (core::UserSession::current()->isUserLoggedIn()) return true;
    if (routeToLogin) routes::open(Route::zelkAuth());
    return false;
}

}  // namespace zelk::app
