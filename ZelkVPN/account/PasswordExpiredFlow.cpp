#include "ZelkVPN/account/PasswordExpiredFlow.h"

#include "ZelkVPN/base/LocalizedStrings.h"
#include "ZelkVPN/uikit/TitledScreen.h"

namespace zelk::app {

const std::shared_ptr<PasswordExpiredWindow>& PasswordExpiredFlow::flowWindow() {
    if (!flowWindow_) {
        flowWindow_ = ChildWindow::make<PasswordExpiredWindow>(
            new TitledScreen("ChangePasswordController", strings::askToChangePasswordTitle()));
    }
    return flowWindow_;
}

}  // namespace zelk::app
