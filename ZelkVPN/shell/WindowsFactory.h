#pragma once

#include "ZelkVPN/account/MFAOnboardingCoordinator.h"

namespace zelk::app {

/// The application's maker of windows for the coordinators of other screens.
class WindowsFactory final : public MFAOnboardingWindowProviding {
public:
    std::shared_ptr<MFAOnboardingWindow> makeMFAOnboardingWindow(QWidget* viewController) override;
};

/// The application's maker of screens for the coordinators of other screens.
class ViewControllersFactory final : public MFAOnboardingViewControllerProviding {
public:
    QWidget* makeMFAOnboardingViewController() override;
};

}  // namespace zelk::app
