#pragma once

#include <QWidget>

#include <memory>

#include "ZelkVPN/uikit/ChildWindow.h"

namespace zelk::app {

/// The multi-factor onboarding's window, titled.
class MFAOnboardingWindow : public ChildWindow {
public:
    explicit MFAOnboardingWindow(QWidget* content = nullptr) : ChildWindow(miniaturizableStyleMask, content) {
        showTitle();
    }
};

/// Makes the onboarding's window around its content.
class MFAOnboardingWindowProviding {
public:
    using Ptr = std::shared_ptr<MFAOnboardingWindowProviding>;
    virtual ~MFAOnboardingWindowProviding() noexcept = default;
    virtual std::shared_ptr<MFAOnboardingWindow> makeMFAOnboardingWindow(QWidget* viewController) = 0;
};

/// Makes the onboarding's screen.
class MFAOnboardingViewControllerProviding {
public:
    using Ptr = std::shared_ptr<MFAOnboardingViewControllerProviding>;
    virtual ~MFAOnboardingViewControllerProviding() noexcept = default;
    virtual QWidget* makeMFAOnboardingViewController() = 0;
};

/// Shows the multi-factor onboarding.
class MFAOnboardingCoordinator {
public:
    MFAOnboardingCoordinator(MFAOnboardingWindowProviding::Ptr windowProvider,
                             MFAOnboardingViewControllerProviding::Ptr viewControllerProvider);

    /// Brings an open onboarding window to the front, or builds the screen and shows it in a new one.
    void start();

private:
    MFAOnboardingWindowProviding::Ptr windowProvider_;
    MFAOnboardingViewControllerProviding::Ptr viewControllerProvider_;
};

}  // namespace zelk::app
