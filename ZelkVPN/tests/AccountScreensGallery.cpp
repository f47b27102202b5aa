// Shows the account screens and saves them as PNGs:
//   zelkvpn-account-screens-gallery OUTPUT-DIRECTORY
// the sign-in pop-up (usable, and while an attempt gets its page), the password-expired
// window's two screens and the multi-factor onboarding. Exits 1 when a window did not
// show or a text shows no ink.
#include <QApplication>
#include <QDir>
#include <QImage>
#include <QScreen>

#include <cstdio>
#include <memory>

#include "ZelkVPN/account/MFAOnboardingCoordinator.h"
#include "ZelkVPN/account/PasswordExpiredFlow.h"
#include "ZelkVPN/account/ZelkAuthPopUpController.h"
#include "ZelkVPN/tests/GallerySupport.h"
#include "ZelkVPN/tests/SignInTestSupport.h"
#include "ZelkVPN/tests/StoreGallerySupport.h"
#include "ZelkVPN/uikit/Cells.h"
#include "tests/support/ScreenInk.h"

using namespace zelk;
using namespace zelk::app;

namespace {

// Presents the account windows one after another, grabs each from the screen into a PNG and looks
// for dark pixels where text should be. Each scene in main() builds its window, hands it to
// shoot(), passes the picture to expectInk() and closes the window before the next scene. Failures
// go to stderr and into this shared status without stopping the run, so one bad window does not
// cost the other pictures. main() returns the status at the end, or 2 when there is no output
// directory.
int status = 0;

// Waits up to 5000 ms for the window to show and then 400 ms more for it to settle. A window that
// did not show is reported, and the picture is still taken and returned, so callers always get an
// image to check.
QImage shoot(QWidget& window, const QDir& directory, const QString& name) {
    gallery::settleUntil([&] { return window.isVisible(); }, 5000);
    gallery::settle(400);
    if (!window.isVisible()) {
        std::fprintf(stderr, "%s did not show\n", qPrintable(name));
        status = 1;
    }
    const QRect shot = window.frameGeometry();
    // Window id 0 grabs from the screen itself, cut to the frame's rectangle, so the title bar is
    // in the picture, and so is anything lying on top of the window.
    const QImage image = window.screen()->grabWindow(0, shot.x(), shot.y(), shot.width(), shot.height()).toImage();
    image.save(directory.filePath(name + ".png"));
    return image;
}

// `part` is located within `window` and mapped onto the picture. Below 30 dark pixels it counts as
// empty: 29 fails, 30 passes.
void expectInk(const QImage& image, QWidget* window, QWidget* part, const char* what) {
    if (testsupport::darkPixelsIn(image, testsupport::areaIn(window, part, image)) < 30) {
        std::fprintf(stderr, "%s shows no ink\n", what);
        status = 1;
    }
}

// One object serves as both factories, so main() passes it twice to the coordinator. The view
// model's services stay empty, as the gallery shows the screen and presses nothing.
struct OnboardingFactories final : MFAOnboardingWindowProviding, MFAOnboardingViewControllerProviding {
    std::shared_ptr<MFAOnboardingWindow> makeMFAOnboardingWindow() override {
        return ChildWindow::make<MFAOnboardingWindow>();
    }
    MFAOnboardingViewController* makeMFAOnboardingViewController(
        std::shared_ptr<MFAOnboardingCoordinating> coordinator) override {
        return new MFAOnboardingViewController(
            std::make_shared<MFAOnboardingViewModel>(std::move(coordinator), MFAOnboardingViewModel::Services{}));
    }
};

}  // namespace

int main(int argc, char** argv) {
    const auto output = gallery::outputDirectory(argc, argv);
    if (!output) return 2;
    const QDir& directory = *output;
    gallery::StoreGallery setUp(argc, argv, "zelk-account-screens-gallery");
    ChildWindowRegistry::setCurrent(std::make_shared<ChildWindowRegistry>());

    // The pop-up, then with an attempt getting its page: both buttons greyed out.
    auto auth = ZelkAuthService::make({.api = std::make_shared<app::testing::HeldAPI>()});
    {
        auto window = ChildWindow::make<ZelkAuthWindow>(new ZelkAuthPopUpController(nullptr, auth));
        window->present();
        auto* popUp = dynamic_cast<ZelkAuthPopUpController*>(window->contentViewController());
        const QImage image = shoot(*window, directory, "sign-in-pop-up");
        expectInk(image, window.get(), popUp->titleLabel, "the pop-up's title");
        expectInk(image, window.get(), popUp->loginButton, "the pop-up's log-in button");
        // The state is set by hand, with no attempt running behind it, so the busy look holds
        // still for the picture.
        auth->setCurrentRequest(ZelkAuthRequest{false, ZelkAuthRequest::State::gettingLoginURL});
        shoot(*window, directory, "sign-in-pop-up-busy");
        if (popUp->loginButton->isEnabled() || popUp->signupButton->isEnabled()) {
            std::fprintf(stderr, "the pop-up's buttons stay usable while the page is fetched\n");
            status = 1;
        }
        window->close();
    }

    // The password-expired window: the ask screen, then the inbox screen for "ann.example".
    core::ZelkUser user(std::vector<core::UserService>{});
    user.id = 42;
    user.username = "ann.example";
    setUp.db->saveUser(user);
    {
        auto flow = PasswordExpiredFlow::make({.dbHelper = setUp.db});
        auto window = flow->flowWindow();
        window->present();
        auto* ask = dynamic_cast<InformationForUserViewController*>(window->contentViewController());
        const QImage image = shoot(*window, directory, "password-expired");
        expectInk(image, window.get(), ask->screenText, "the ask screen's text");
        flow->showCheckYourInbox();
        gallery::settle(300);
        // Asked for again, because showCheckYourInbox() puts another screen into the same window;
        // `ask` belongs to the screen before and is not used from here on.
        auto* inbox = dynamic_cast<InformationForUserViewController*>(window->contentViewController());
        const QImage second = shoot(*window, directory, "password-expired-check-inbox");
        expectInk(second, window.get(), inbox->screenText, "the inbox screen's text");
        window->close();
    }

    // The multi-factor onboarding.
    {
        auto factories = std::make_shared<OnboardingFactories>();
        auto coordinator = std::make_shared<MFAOnboardingCoordinator>(factories, factories);
        coordinator->start();
        auto window = coordinator->window();
        auto* screen = dynamic_cast<MFAOnboardingViewController*>(window->contentViewController());
        const QImage image = shoot(*window, directory, "mfa-onboarding");
        expectInk(image, window.get(), screen->titleLabel, "the onboarding's title");
        expectInk(image, window.get(), screen->descriptionLabel, "the onboarding's text");
        window->closeQuietly();
    }
    gallery::settle(200);
    // main() runs no event loop of its own that would carry out pending deleteLater() calls. They
    // are carried out here, while the application and the store in `setUp` still exist.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return status;
}
