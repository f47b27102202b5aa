// Shows the preferences window on its refer-a-friend tab against the fake service, for a
// signed-in user: while the link loads, with the link, after a copy and after a failed
// request, and saves each as a PNG:
//   zelkvpn-referrals-pane-gallery OUTPUT-DIRECTORY
// The copy is read back by a second process, xclip, from the display's clipboard.
// Exits 1 when the window did not show, a state's areas are not drawn, or the clipboard
// does not hold the link.
#include <QApplication>
#include <QDir>
#include <QImage>
#include <QProcess>
#include <QPushButton>
#include <QWindow>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "ZelkAppCore/account/AccountRequests.h"
#include "ZelkAppCore/account/UserSession.h"
#include "ZelkVPN/app/Router.h"
#include "ZelkVPN/base/DefaultsKeys.h"
#include "ZelkVPN/base/LocalizedStrings.h"
#include "ZelkVPN/preferences/PreferencesController.h"
#include "ZelkVPN/preferences/PreferencesReferralsController.h"
#include "ZelkVPN/tests/FakeServiceGallery.h"
#include "ZelkVPN/tests/GallerySupport.h"
#include "ZelkVPN/tests/StoreGallerySupport.h"
#include "tests/service/FakeService.h"
#include "tests/support/ScreenInk.h"
#include "tests/support/TestSupport.h"

using namespace zelk;
using namespace zelk::app;

namespace {

// Serves both as the fake service's answer and as the text expected back from the clipboard.
const std::string referralLink = "https://zelk.test/r/ann-4207?campaign=friends";

// Prints one result line and hands `ok` back, so the caller can fold it into the total and go on
// to the next state after a failure.
bool report(bool ok, const char* name, const std::string& detail) {
    std::printf("%s %s: %s\n", ok ? "ok" : "FAILED", name, detail.c_str());
    return ok;
}

/// Whether most of `widget`'s area in the grab has ink.
int inkIn(const QWidget& window, const QWidget* widget, const QImage& image) {
    // Returns a count of dark pixels, not a yes or no; the caller compares it with its own
    // threshold.
    return testsupport::darkPixelsIn(image, testsupport::areaIn(&window, widget, image));
}

}  // namespace

int main(int argc, char** argv) {
    const auto output = gallery::outputDirectory(argc, argv);
    // Exit status 2 means the run could not be set up, as distinct from 1 for a state that failed
    // its check.
    if (!output) return 2;
    const QDir& directory = *output;

    auto& service = zelk::tests::FakeService::shared();
    // The application's resources, with the refer-a-friend tab listed.
    const gallery::FakeServiceResources resources("zelk-referrals-gallery-resources",
                                                  {{"RemoteConfigDefaults.json", "{\"referrals_enabled\": true}"}});
    if (!resources.ready()) return 2;

    gallery::StoreGallery setUp(argc, argv, "zelk-referrals-gallery");
    DefaultsKeys::registerDefaults();
    const auto api = gallery::signInGalleryUser(setUp).api;
    // The empty handler list means that no hits are delivered anywhere, and the router is told
    // there is no main window.
    Router::setServices({.eventHandlers = [] { return std::vector<AnalyticsTrackable::Ptr>{}; },
                         .mainWindow = []() -> QWidget* { return nullptr; }});
    // The pane gets its service from here, built on the signed-in user's `api`. Each lambda makes
    // a new object whenever it is called, so the windows opened below do not share one.
    PreferencesPaneServices::setStandard(PreferencesPaneServices{
        .referralsService = [api] { return std::make_shared<core::ReferralsService>(api); },
        .referralsTracker =
            [] { return std::make_shared<ReferralsEventsTracker>(std::vector<AnalyticsTrackable::Ptr>{}); },
        .referralsCoordinator = [] { return std::make_shared<PreferencesReferralsCoordinator>(); },
    });

    bool ok = true;
    // The answer is set before the window is built, so a request made while the pane loads already
    // finds it.
    const auto open = [&](const zelk::tests::Route& answer) {
        service.setRoutes({answer});
        auto window = std::make_unique<PreferencesWindow>(
            Router::makePreferencesController(PreferencesToolbarItem{PreferencesToolbarItem::Tab::referrals}));
        gallery::whitePage(window.get());
        window->show();
        return window;
    };
    // Gives null when the window's controller or its current pane is of another type. The callers
    // test for that, so a wrong pane becomes a failed report and not a crash.
    const auto paneOf = [](PreferencesWindow& window) {
        auto* controller = dynamic_cast<PreferencesController*>(window.contentViewController());
        return controller ? dynamic_cast<PreferencesReferralsController*>(controller->contentViewController) : nullptr;
    };
    const auto stateOf = [](PreferencesReferralsController* pane) {
        return pane->viewModel->state.wrappedValue().stateCase;
    };
    using Case = PreferencesReferralsViewModel::State::Case;
    zelk::tests::Route linkAnswer{
        .method = "GET", .path = "/v1/users/referrals", .json = nlohmann::json{{"url", referralLink}}};

    // Loading: the answer is held.
    {
        auto held = linkAnswer;
        // The service keeps this answer back until the same name is released, which keeps the pane
        // in its loading state for as long as the picture takes.
        held.hold = "gallery";
        auto window = open(held);
        auto* pane = paneOf(*window);
        gallery::settle(400);
        const QImage image = window->grab().toImage();
        image.save(directory.filePath("referrals-pane-loading.png"));
        // `pane` is tested first because the later conditions read through it. The main content
        // must be hidden as well, so that only the loading view shows.
        ok &= report(pane && window->windowHandle()->isExposed() && stateOf(pane) == Case::loading &&
                         pane->loadingView && pane->loadingView->isVisible() && pane->mainContentContainer->isHidden(),
                     "referrals-pane-loading", "only the loading view");
        service.release("gallery");
        // Running out of time is not reported here; the state check below fails instead.
        if (pane) gallery::settleUntil([&] { return stateOf(pane) != Case::loading; }, 20000);
        gallery::settle(300);
        const QImage loaded = window->grab().toImage();
        loaded.save(directory.filePath("referrals-pane.png"));
        int buttons = 0;
        int drawnIcons = 0;
        if (pane) {
            // Buttons present and icons drawn are counted apart, so a button whose image is
            // missing shows up as a difference between the two.
            for (auto* button : pane->shareIconsContainer->findChildren<QPushButton*>()) {
                ++buttons;
                const QRect area = testsupport::areaIn(window.get(), button, loaded);
                // A round icon of its own colour (the e-mail one grey) on the white pane.
                drawnIcons += testsupport::pixelsWhere(loaded, area, [](const QColor& c) {
                                  // White has a lightness of 255, so the page is not counted. A
                                  // circle fills about 78% of its square, which leaves a wide
                                  // margin over the third required: in a 30 by 30 area more than
                                  // 300 of the 900 pixels must be coloured.
                                  return c.lightness() < 230;
                              }) > area.width() * area.height() / 3;
            }
        }
        // The link is grey, #8A8C91.
        const bool linkDrawn =
            pane && testsupport::pixelsWhere(loaded, testsupport::areaIn(window.get(), pane->linkLabelButton, loaded),
                                             [](const QColor& c) { return c.lightness() < 200; }) > 30;
        // Strong blue with little red leaves out white and grey, which have as much red as blue.
        // Over 1000 such pixels are needed, so a few stray ones do not pass for the card.
        const bool cardBlue =
            pane && testsupport::pixelsWhere(loaded, testsupport::areaIn(window.get(), pane->cardView, loaded),
                                             [](const QColor& c) { return c.blue() > 200 && c.red() < 120; }) > 1000;
        // The tab's own row is highlighted.
        auto* controller = dynamic_cast<PreferencesController*>(window->contentViewController());
        // The row is a fixed index counted from 0, so adding or removing a sidebar row above this
        // one means changing the 7.
        const bool highlighted = controller && controller->sidebarController->dataSource->selectedRow == 7;
        // The shares the shipped settings offer (without an application identifier, not Facebook's two).
        const int offered =
            static_cast<int>(PreferencesReferralsViewModel::offeredShareServices(ReferralsSettings::shared()).size());
        // The expected number comes from the settings themselves, so the check follows a change in
        // the offered services. It fails for a missing button as well as for a surplus one.
        ok &= report(pane && stateOf(pane) == Case::ok && buttons == offered && drawnIcons == offered && linkDrawn &&
                         cardBlue && highlighted,
                     "referrals-pane",
                     std::to_string(buttons) + " share buttons, " + std::to_string(drawnIcons) + " icons drawn, link " +
                         (linkDrawn ? "drawn" : "missing") + ", card " + (cardBlue ? "blue" : "not blue") +
                         (highlighted ? ", its row highlighted" : ", its row not highlighted"));

        // A copy, read back by another process from the display's clipboard.
        if (pane) {
            // Clicking the button takes the same path as a user's copy; the test does not write to
            // the clipboard itself.
            pane->copyButton->click();
            gallery::settle(200);
            QProcess xclip;
            xclip.start(QStringLiteral("xclip"),
                        {QStringLiteral("-selection"), QStringLiteral("clipboard"), QStringLiteral("-o")});
            // On X11 the program that owns the clipboard has to answer the request for its
            // contents. This process must therefore keep handling events while xclip runs; a
            // blocking wait would leave xclip without an answer. If xclip cannot start, the wait
            // ends at once and the empty output fails the check.
            gallery::settleUntil([&] { return xclip.state() == QProcess::NotRunning; }, 10000);
            const std::string pasted = xclip.readAllStandardOutput().toStdString();
            window->grab().toImage().save(directory.filePath("referrals-pane-copied.png"));
            // The text must match exactly, with nothing trimmed, and the button must still carry
            // its "copied" label when it is read.
            ok &= report(
                pasted == referralLink && pane->copyButton->text().toStdString() == strings::settingsReferralsCopied(),
                "referrals-pane-copied", "xclip read \"" + pasted + "\"");
        }
    }

    // A failed request: the banner with its button over the content.
    {
        // A new window is opened for this state; the one before was destroyed at the end of its
        // block, so nothing of the loaded link is carried over.
        auto window = open({.method = "GET", .path = "/v1/users/referrals", .status = 500});
        auto* pane = paneOf(*window);
        // Waits for any state other than loading, so an unexpected success ends the wait too and
        // is then caught by the comparison with the error state.
        if (pane) gallery::settleUntil([&] { return stateOf(pane) != Case::loading; }, 20000);
        gallery::settle(300);
        const QImage image = window->grab().toImage();
        image.save(directory.filePath("referrals-pane-error.png"));
        // A visible banner is not enough: its title must also have left more than 20 dark pixels
        // in the picture, and its button must be showing.
        const bool banner = pane && pane->warningView && pane->warningView->isVisible() &&
                            inkIn(*window, pane->warningView->titleLabel, image) > 20 &&
                            pane->warningView->button->isVisible();
        ok &= report(pane && stateOf(pane) == Case::error && banner, "referrals-pane-error",
                     banner ? "banner with its button" : "no banner");
    }
    // The standard services hold `api` through their lambdas, so they are cleared while the
    // objects set up in main still exist.
    PreferencesPaneServices::setStandard(std::nullopt);
    Router::setServices({});
    core::UserSession::make(nullptr, nullptr, nullptr, nullptr);
    // One failed report is enough for status 1, whatever the states after it gave.
    return ok ? 0 : 1;
}
