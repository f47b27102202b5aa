#include "ZelkVPN/app/WindowsFactory.h"

#include "ZelkVPN/base/LocalizedStrings.h"
#include "ZelkVPN/uikit/TitledScreen.h"

namespace zelk::app {

std::shared_ptr<MFAOnboardingWindow> WindowsFactory::makeMFAOnboardingWindow(QWidget* viewController) {
    return ChildWindow::make<MFAOnboardingWindow>(viewController);
}

std::shared_ptr<ContactUsWindow> WindowsFactory::makeContactUsWindow() { return ChildWindow::make<ContactUsWindow>(); }

QWidget* ViewControllersFactory::makeMFAOnboardingViewController() {
    return new TitledScreen("MFAOnboardingViewController", strings::mfaInfoTitle());
}

QWidget* ViewControllersFactory::makeContactUsInitialController() {
    return new TitledScreen("ContactUsController", strings::emailSupport());
}

ContactUsCoordinator makeContactUsCoordinator() {
    return ContactUsCoordinator(std::make_shared<WindowsFactory>(), std::make_shared<ViewControllersFactory>());
}

}  // namespace zelk::app
