/*
 * Implements the two MFA onboarding providers: one wraps a given widget in its window, the other
 * makes the titled screen as a plain widget.
 */
#include "ZelkVPN/shell/WindowsFactory.h"

#include "ZelkVPN/shell/LocalizedStrings.h"
#include "ZelkVPN/shell/TitledScreen.h"

namespace zelk::app {

std::shared_ptr<MFAOnboardingWindow> WindowsFactory::makeMFAOnboardingWindow(QWidget* viewController) {
    return ChildWindow::make<MFAOnboardingWindow>(viewController);
}

QWidget* ViewControllersFactory::makeMFAOnboardingViewController() {
    return new TitledScreen("MFAOnboardingViewController", strings::mfaInfoTitle());
}

}  // namespace zelk::app
