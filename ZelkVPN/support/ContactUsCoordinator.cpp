#include "ZelkVPN/support/ContactUsCoordinator.h"

namespace zelk::app {

ContactUsCoordinator::ContactUsCoordinator(ContactUsWindowFactoryProviding::Ptr windowFactory_,
                                           ContactUsControllerFactoryProviding::Ptr viewControllerFactory_)
    : windowFactory(std::move(windowFactory_)), viewControllerFactory(std::move(viewControllerFactory_)) {}

void ContactUsCoordinator::start() {
    auto window = existingChildWindow<ContactUsWindow>();
    if (!window) window = windowFactory->makeContactUsWindow();
    window->setContentViewController(viewControllerFactory->makeContactUsInitialController());
    window->present();
}

}  // namespace zelk::app
