#include "ZelkVPN/account/MFAOnboardingCoordinator.h"

namespace zelk::app {

MFAOnboardingCoordinator::MFAOnboardingCoordinator(MFAOnboardingWindowProviding::Ptr windowProvider,
                                                   MFAOnboardingViewControllerProviding::Ptr viewControllerProvider)
    : windowProvider_(std::move(windowProvider)), viewControllerProvider_(std::move(viewControllerProvider)) {}

void MFAOnboardingCoordinator::start() {
    if (const auto open = existingChildWindow<MFAOnboardingWindow>()) {
        open->present();
        return;
    }
    windowProvider_->makeMFAOnboardingWindow(viewControllerProvider_->makeMFAOnboardingViewController())->present();
}

}  // namespace zelk::app
