#pragma once

#include <memory>

#include "ZelkVPN/uikit/ChildWindow.h"

namespace zelk::app {

/// The password-expired flow: its window shows the change-password screen.
class PasswordExpiredFlow {
public:
    /// The flow's window, made on first use.
    const std::shared_ptr<PasswordExpiredWindow>& flowWindow();

private:
    std::shared_ptr<PasswordExpiredWindow> flowWindow_;
};

}  // namespace zelk::app
