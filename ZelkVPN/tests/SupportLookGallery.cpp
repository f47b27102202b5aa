// Saves the ratings and contact screens as a person sees them: the rating popover
// under a main window, its thank-you text, both panes of the rating dialog, the
// contact form and its confirmation:
//   zelkvpn-support-look-gallery OUTPUT-DIRECTORY
// Exits 1 when a screen did not show, the popover sat elsewhere than centred under
// the top of the main window, or a screen lacked its texts.
#include <QApplication>
#include <QDir>
#include <QScreen>
#include <QTest>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "ZelkAppCore/account/UserSession.h"
#include "ZelkAppCore/connection/AppStateManagerConstants.h"
#include "ZelkVPN/app/WindowsFactory.h"
#include "ZelkVPN/base/AppBundle.h"
#include "ZelkVPN/base/DefaultsKeys.h"
#include "ZelkVPN/support/RatingController.h"
#include "ZelkVPN/support/RatingsPopover.h"
#include "ZelkVPN/tests/GallerySupport.h"
#include "ZelkVPN/tests/SupportTestSupport.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/dispatch/Clock.h"

using namespace zelk;
using namespace zelk::app;
using zelk::app::testing::childOf;

namespace {

// Failed checks are counted rather than ending the run, so one run still saves the later screens;
// main turns a count above zero into exit code 1.
int failures = 0;

void check(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "FAILED: %s\n", what);
    ++failures;
}

/// A session whose signed-in user has an address.
class GallerySession final : public core::UserSession {
public:
    // The base gets null for its four collaborators, so the signed-in user has to come from the
    // override below.
    GallerySession() : UserSession(nullptr, nullptr, nullptr, nullptr) {}
    std::optional<core::ZelkUser> user() const override {
        core::ZelkUser user{std::vector<core::UserService>{}};
        user.id = 1;
        // The contact form is checked for this very text in main, so both must change together.
        user.email = "alice@example.org";
        return user;
    }
};

// Finds the popover by object name among the top-level widgets. A hidden popover counts as none,
// so the same function serves to wait for its opening and for its closing.
QWidget* visiblePopover() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->objectName() == "RatingsPopover" && widget->isVisible()) return widget;
    }
    return nullptr;
}

/// The screen around the top of `window`, where the popover hangs.
void shootTop(QWidget& window, const QDir& directory, const QString& name) {
    // Adds 20 pixels left, right and above the frame; the height is then fixed at 160. A frame 640
    // wide gives a picture 680 wide. The screen is grabbed instead of the window because the
    // popover is a top-level widget of its own and would be absent from the window's own picture.
    const QRect area = window.frameGeometry().adjusted(-20, -20, 20, 0);
    window.screen()
        ->grabWindow(0, area.x(), area.y(), area.width(), 160)
        .toImage()
        .save(directory.filePath(name + ".png"));
}

}  // namespace

int main(int argc, char** argv) {
    const auto output = gallery::outputDirectory(argc, argv);
    // Without an output directory the exit code is 2, which keeps this case apart from the 1 of
    // failed checks.
    if (!output) return 2;
    const QDir& directory = *output;
    platform::Bundle::setMain(makeApplicationBundle());
    QApplication application(argc, argv);
    const QDir home(QDir::homePath());
    auto defaults =
        std::make_shared<platform::UserDefaults>("com.zelkvpn.osx", home.filePath("gallery-config").toStdString());
    // The standard defaults are replaced before any screen is built, so the value set next is the
    // one that code reading the standard defaults finds.
    platform::UserDefaults::setStandard(defaults);
    defaults->set(true, DefaultsKeys::helpUsImprove().keyPath);
    ChildWindowRegistry::setCurrent(std::make_shared<ChildWindowRegistry>());

    {
        // The popover a minute after connecting, then its thank-you text.
        platform::ScopedVirtualClock clock;
        QWidget mainWindow;
        mainWindow.setWindowTitle("ZelkVPN");
        gallery::whitePage(&mainWindow);
        mainWindow.setGeometry(60, 60, 640, 360);
        mainWindow.show();
        mainWindow.activateWindow();
        gallery::settleUntil([&] { return mainWindow.isActiveWindow(); }, 5000);
        auto presenter = std::make_shared<RatingsPopoverPresenter>(
            60.0, 30.0, RatingsPopoverPresenter::Services{.mainWindow = [&] { return &mainWindow; }});
        // Reporting the connected state starts the presenter's wait, which is the 60 seconds
        // passed to it above.
        presenter->appStateChange(core::AppStateManagerConstants::AppState::Case::connected, std::nullopt);
        // Moving the virtual clock by the same 60 seconds makes the popover due without a real
        // minute going by. Changing the presenter's delay means changing this step too.
        clock->advance(std::chrono::seconds(60));
        gallery::settleUntil([] { return visiblePopover() != nullptr; }, 5000);
        QWidget* popover = visiblePopover();
        check(popover != nullptr, "the popover shows a minute after connecting");
        // A missing popover has already been counted as a failure; the steps inside need its
        // widgets and are skipped.
        if (popover) {
            const QPoint top = mainWindow.mapToGlobal(QPoint(0, 0));
            // Both positions are in screen coordinates. For a popover 300 wide the left edge must
            // lie (640 - 300) / 2 = 170 pixels right of the window's left edge; 640 repeats the
            // width set above.
            check(popover->pos() == QPoint(top.x() + (640 - popover->width()) / 2, top.y()),
                  "the popover hangs centred from the top of the main window");
            gallery::settle(300);
            shootTop(mainWindow, directory, "rating-popover");
            auto* content = childOf<RatingsPopoverViewController>(popover);
            // Index 2 is the third star. The hover handler is called directly, so the real pointer
            // need not move.
            content->ratingsView->stars[2]->mouseEntered();
            gallery::settle(100);
            shootTop(mainWindow, directory, "rating-popover-hover");
            // Index 3 is the fourth star. This click goes through Qt's mouse events, and the stars
            // hide once the rating has been taken.
            QTest::mouseClick(content->ratingsView->stars[3], Qt::LeftButton);
            gallery::settleUntil([&] { return content->ratingsView->isHidden(); }, 3000);
            check(content->ratingsThanksView->isVisible(), "the thank-you text follows a rating");
            gallery::settle(200);
            shootTop(mainWindow, directory, "rating-popover-thanks");
            // The closing delay runs on the virtual clock as well, so it has to be advanced before
            // the wait can succeed.
            clock->advance(std::chrono::seconds(3));
            gallery::settleUntil([] { return visiblePopover() == nullptr; }, 3000);
            check(visiblePopover() == nullptr, "the popover closes 3 s after a rating");
        }
    }

    {
        // Both panes of the rating dialog.
        auto window = ChildWindow::make<RatingWindow>(new RatingController({}, nullptr));
        // The static cast holds because the window was made with a RatingController one line
        // earlier. The pointer is used only while the window is open.
        auto* dialog = static_cast<RatingController*>(window->contentViewController());
        window->present();
        gallery::settle(400);
        check(dialog->ratingDialog->isVisible() && !dialog->rateOnAppStoreDialog->isVisible(),
              "the dialog opens on the rating pane");
        // The pointer position is 10 pixels past three star widths; with a star size of 30 that
        // would be x = 100.
        dialog->ratingInnerView->mouseMoved(3 * RatingView::starSize + 10);
        gallery::settle(100);
        gallery::shoot(*window, directory, "rating-dialog");
        // The rating is handed over directly instead of by a click; five is the value that must
        // switch to the store pane.
        dialog->rated(5);
        gallery::settle(300);
        check(dialog->rateOnAppStoreDialog->isVisible(), "five stars show the store pane");
        gallery::shoot(*window, directory, "rating-dialog-store");
        window->close();
    }

    {
        // The contact form, then its confirmation.
        auto coordinator = std::make_shared<ContactUsCoordinator>(std::make_shared<WindowsFactory>(),
                                                                  std::make_shared<ViewControllersFactory>(),
                                                                  std::make_shared<GallerySession>());
        coordinator->start();
        gallery::settle(400);
        auto window = coordinator->window();
        // The cast tests which controller the window shows. On null the failure is counted and the
        // form's pictures are skipped, while the confirmation part still runs.
        auto* form = dynamic_cast<ContactUsInitialViewController*>(window->contentViewController());
        check(form != nullptr, "the form shows");
        if (form) {
            check(form->secondScreenText->text().contains("alice@example.org"), "the form names the address");
            gallery::shoot(*window, directory, "contact-form");
            form->textField->setPlainText("The connection drops every hour since yesterday.");
            gallery::settle(100);
            gallery::shoot(*window, directory, "contact-form-typed");
        }
        // The confirmation is asked for directly, without sending the typed text. It replaces the
        // content of the same window, which is why the window pointer taken before is read again.
        coordinator->showSuccessScreen();
        gallery::settle(400);
        auto* confirmation = dynamic_cast<ContactUsSuccessViewController*>(window->contentViewController());
        check(confirmation != nullptr, "the confirmation shows");
        if (confirmation) gallery::shoot(*window, directory, "contact-confirmation");
        window->close();
        gallery::settle(100);
    }

    // The two globals are cleared while the Qt application still exists, because main's locals are
    // destroyed only after the return.
    ChildWindowRegistry::setCurrent(nullptr);
    platform::UserDefaults::setStandard(nullptr);
    return failures == 0 ? 0 : 1;
}
