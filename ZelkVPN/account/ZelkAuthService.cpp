#include "ZelkVPN/account/ZelkAuthService.h"

#include "ZelkVPN/shell/AppLogger.h"

namespace zelk::app {

const std::shared_ptr<ZelkAuthService>& ZelkAuthService::shared() {
    static const auto* service = new std::shared_ptr<ZelkAuthService>(std::make_shared<ZelkAuthService>());
    return *service;
}

void ZelkAuthService::handleCallback(const std::string&) {
    applicationLogger()->info("Browser sign-in return ignored: the browser sign-in is not built");
}

}  // namespace zelk::app
