#pragma once

#include "ZelkVPN/account/MFAOnboardingCoordinator.h"
#include "ZelkVPN/account/darkwebmonitor/DarkWebMonitorCoordinator.h"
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
                                     public ContactUsControllerFactoryProviding,
                                     public DarkWebMonitorViewControllerProviding {
public:
    /// The dark-web monitor's screens over the application's shared services.
    QWidget* makeLoadingViewController(std::optional<bool> enable,
                                       DarkWebMonitorCoordinating::Ptr coordinator) override {
        return darkWebMonitorScreens_.makeLoadingViewController(enable, std::move(coordinator));
    }
    QWidget* makeOffViewController(bool isError, DarkWebMonitorCoordinating::Ptr coordinator) override {
        return darkWebMonitorScreens_.makeOffViewController(isError, std::move(coordinator));
    }
    QWidget* makeOnViewController(std::vector<core::Breach> breaches,
                                  DarkWebMonitorCoordinating::Ptr coordinator) override {
        return darkWebMonitorScreens_.makeOnViewController(std::move(breaches), std::move(coordinator));
    }

    MFAOnboardingViewController* makeMFAOnboardingViewController(
        std::shared_ptr<MFAOnboardingCoordinating> coordinator) override;
    ContactUsInitialViewController* makeContactUsInitialController(ContactUsInitialViewModel::Ptr viewModel) override;
    ContactUsSuccessViewController* makeContactUsSuccessController(ContactUsSuccessViewModel::Ptr viewModel) override;

private:
    DarkWebMonitorViewControllers darkWebMonitorScreens_;
};

/// The contact form over the application's factories.
ContactUsCoordinator::Ptr makeContactUsCoordinator();

}  // namespace zelk::app
