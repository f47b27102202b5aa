#pragma once

#include "ZelkVPN/account/MFAOnboardingCoordinator.h"
#include "ZelkVPN/support/ContactUsCoordinator.h"

namespace zelk::app {

/// The application's maker of windows for the coordinators of other screens.
class WindowsFactory final : public MFAOnboardingWindowProviding, public ContactUsWindowFactoryProviding {
public:
    std::shared_ptr<MFAOnboardingWindow> makeMFAOnboardingWindow() override;
    std::shared_ptr<ContactUsWindow> makeContactUsWindow() override;
};

/// The application's maker of screens for the coordinators of other screens: one
/// provider interface for each screen whose window exists.
class ViewControllersFactory final : public MFAOnboardingViewControllerProviding,
                                     public ContactUsControllerFactoryProviding {
public:
    MFAOnboardingViewController* makeMFAOnboardingViewController(
        std::shared_ptr<MFAOnboardingCoordinating> coordinator) override;
    ContactUsInitialViewController* makeContactUsInitialController(ContactUsInitialViewModel::Ptr viewModel) override;
    ContactUsSuccessViewController* makeContactUsSuccessController(ContactUsSuccessViewModel::Ptr viewModel) override;
};

/// The contact form over the application's factories.
ContactUsCoordinator::Ptr makeContactUsCoordinator();

}  // namespace zelk::app
