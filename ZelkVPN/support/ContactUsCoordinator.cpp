#include "ZelkVPN/support/ContactUsCoordinator.h"

#include "ZelkVPN/shell/LocalizedStrings.h"
#include "ZelkVPN/shell/TitledScreen.h"

namespace zelk::app {

void ContactUsCoordinator::start() {
    if (const auto open = existingChildWindow<ContactUsWindow>()) {
        open->present();
        return;
    }
    ChildWindow::make<ContactUsWindow>(new TitledScreen("ContactUsController", strings::emailSupport()))->present();
}

}  // namespace zelk::app
