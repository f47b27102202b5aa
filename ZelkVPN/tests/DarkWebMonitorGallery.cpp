// Shows the preferences window on its dark-web monitor tab against the fake service, for a
// signed-in user: loading, off, off after a failure, on with breaches and their icons, the
// cleared tab and a user never breached, and saves each as a PNG:
//   zelkvpn-darkwebmonitor-gallery OUTPUT-DIRECTORY
// Exits 1 when a state's screen or its parts are not drawn.
#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QImage>
#include <QPainter>
#include <QWindow>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "ZelkAppCore/account/UserSession.h"
#include "ZelkVPN/account/darkwebmonitor/DarkWebMonitorCoordinator.h"
#include "ZelkVPN/account/darkwebmonitor/DarkWebMonitorOffScreens.h"
#include "ZelkVPN/account/darkwebmonitor/DarkWebMonitorOnScreen.h"
#include "ZelkVPN/app/Router.h"
#include "ZelkVPN/base/DefaultsKeys.h"
#include "ZelkVPN/preferences/PreferencesController.h"
#include "ZelkVPN/tests/FakeServiceGallery.h"
#include "ZelkVPN/tests/GallerySupport.h"
#include "ZelkVPN/tests/StoreGallerySupport.h"
#include "tests/service/AccountRoutes.h"
#include "tests/service/FakeService.h"
#include "tests/support/ScreenInk.h"
#include "tests/support/TestSupport.h"

using namespace zelk;
using namespace zelk::app;
namespace account = zelk::tests::account;
using ServiceRoute = zelk::tests::Route;

namespace {

// Hands `ok` back unchanged so that a caller can fold it into the running result with `&=`, which
// evaluates its right side even after a failure. A state that fails is printed and the later ones
// still run.
bool report(bool ok, const char* name, const std::string& detail) {
    std::printf("%s %s: %s\n", ok ? "ok" : "FAILED", name, detail.c_str());
    return ok;
}

// Gives the fake service a real PNG to serve: a rounded square in `color` on a transparent ground,
// encoded in memory without touching the disk.
std::vector<std::uint8_t> iconBytes(const QColor& color) {
    QImage image(32, 32, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(color);
    painter.setPen(Qt::NoPen);
    painter.drawRoundedRect(QRectF(0, 0, 32, 32), 7, 7);
    // Painting ends before the image is encoded, so the PNG holds the finished drawing and no
    // painter is still active on the image.
    painter.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return {bytes.begin(), bytes.end()};
}

// Starts from the shared breach JSON and overwrites just the three fields the gallery cares about,
// so the other fields keep the form that the account routes give them.
nlohmann::json breach(std::int64_t id, const std::string& name, nlohmann::json leaks, bool cleared,
                      const std::string& description) {
    auto made = account::breach(id, 1, cleared);
    made["name"] = name;
    made["leaks"] = std::move(leaks);
    made["description"] = description;
    return made;
}

}  // namespace

// Sets up in a fixed order: service and resources, the signed-in user, the services that the
// window looks up, then the states. Each state sits in its own block with its own routes and
// window, so the window is destroyed before the next state begins. Exit code 2 means that the
// set-up could not be made, apart from 1 for a state that was drawn wrongly.
int main(int argc, char** argv) {
    const auto output = gallery::outputDirectory(argc, argv);
    if (!output) return 2;
    const QDir& directory = *output;

    auto& service = zelk::tests::FakeService::shared();
    const gallery::FakeServiceResources resources("zelk-dwm-gallery-resources");
    if (!resources.ready()) return 2;

    gallery::StoreGallery setUp(argc, argv, "zelk-dwm-gallery");
    DefaultsKeys::registerDefaults();
    const auto signedIn = gallery::signInGalleryUser(setUp, "ann@example.test");
    const auto session = signedIn.session;
    const auto api = signedIn.api;
    Router::setServices({.eventHandlers = [] { return std::vector<AnalyticsTrackable::Ptr>{}; },
                         .userSession = [session] { return session; },
                         .mainWindow = []() -> QWidget* { return nullptr; }});
    DarkWebMonitorScreenServices screens;
    screens.api = [api]() -> core::API::Ptr { return api; };
    screens.userSession = [session] { return session; };
    screens.eventHandlers = [] { return std::vector<AnalyticsTrackable::Ptr>{}; };
    // One downloader is shared by all callers. Its policy passes over locally cached data, so the
    // icons come from the routes below and not from an earlier run.
    auto downloader = std::make_shared<core::ResourceDownloader>(platform::CachePolicy::reloadIgnoringLocalCacheData);
    screens.resourceDownloader = [downloader] { return downloader; };
    screens.iconBase = platform::URL::make(service.url("/icons/"));
    // Links do nothing here, so a run never opens a browser.
    screens.openURL = [](const std::string&) {};
    // Must be set before the first window: `open` hands the router no more than a tab, so this
    // factory is how the pane gets its screens. The lambda holds its own copy of `screens`.
    PreferencesPaneServices::setStandard(PreferencesPaneServices{
        .viewControllersFactory = [screens] { return std::make_shared<DarkWebMonitorViewControllers>(screens); },
    });

    // An icon is asked for under the breach's name in lower case, so PhotoShare is answered by
    // photoshare.png. Nowhere/Else has no route here.
    const ServiceRoute icons[] = {
        {.method = "GET", .path = "/icons/photoshare.png", .bytes = iconBytes(QColor(246, 140, 60))},
        {.method = "GET", .path = "/icons/gamehub.png", .bytes = iconBytes(QColor(90, 110, 230))},
        {.method = "GET", .path = "/icons/forumly.png", .bytes = iconBytes(QColor(40, 170, 150))},
    };
    // Three uncleared breaches and a cleared one. They also bring the awkward input: markup in a
    // description, an empty list of leaks, a name with a slash, and 600 letters without a space to
    // wrap at.
    const nlohmann::json breaches = nlohmann::json::array(
        {breach(11, "PhotoShare", {"email_addresses", "passwords"}, false,
                "In 2024 a photo sharing site lost the e-mail addresses and hashed passwords of 8 million users."),
         breach(12, "GameHub", {"email_addresses", "usernames", "ip_addresses"}, false,
                "<b>A gaming forum</b> whose user table appeared for sale; the markup here is shown as text."),
         breach(13, "Forumly", {"email_addresses"}, true, "An old forum's mailing list."),
         breach(14, "Nowhere/Else", nlohmann::json::array(), false, std::string(600, 'x'))});

    bool ok = true;
    using Window = std::unique_ptr<PreferencesWindow>;
    // The routes are set before the window is made, because the pane starts loading as soon as it
    // is shown. The caller owns the window, and leaving its block closes that state.
    const auto open = [&](std::vector<ServiceRoute> answers) {
        service.setRoutes(answers);
        Window window = std::make_unique<PreferencesWindow>(
            Router::makePreferencesController(PreferencesToolbarItem{PreferencesToolbarItem::Tab::darkWebMonitor}));
        gallery::whitePage(window.get());
        window->resize(900, 760);
        window->show();
        return window;
    };
    // Gives null when the window holds another controller or another pane. The helpers below pass
    // the null on, so a wrong pane ends as a failed state and not as a crash.
    const auto paneOf = [](PreferencesWindow& window) -> DarkWebMonitorViewController* {
        auto* controller = dynamic_cast<PreferencesController*>(window.contentViewController());
        return controller ? dynamic_cast<DarkWebMonitorViewController*>(controller->contentViewController) : nullptr;
    };
    // Looked up afresh at each call, since the pane swaps its child whenever the state changes.
    const auto screenOf = [&](PreferencesWindow& window) -> QWidget* {
        auto* pane = paneOf(window);
        return pane ? pane->currentChild() : nullptr;
    };
    // `typed` is never read: callers pass a null pointer whose type names the screen to wait for.
    // The child is looked up again after the extra settling, so the result is null if the screen
    // never came or has been replaced meanwhile.
    const auto waitFor = [&](PreferencesWindow& window, auto* typed) {
        using Screen = std::remove_pointer_t<decltype(typed)>;
        gallery::settleUntil([&] { return dynamic_cast<Screen*>(screenOf(window)) != nullptr; }, 20000);
        gallery::settle(300);
        return dynamic_cast<Screen*>(screenOf(window));
    };
    // A null or hidden widget counts as 0 dark pixels, so the `> 20` checks fail for it without a
    // separate test.
    const auto ink = [](QWidget& window, const QWidget* widget, const QImage& image) {
        return widget && widget->isVisible()
                   ? testsupport::darkPixelsIn(image, testsupport::areaIn(&window, widget, image))
                   : 0;
    };

    // Loading: the answer is held.
    {
        // The named hold keeps this answer back until `release("gallery")`, which leaves the
        // loading screen up long enough to be photographed.
        ServiceRoute held = account::get(account::subscriptionsPath, nlohmann::json::array());
        held.hold = "gallery";
        auto window = open({held});
        auto* loading = waitFor(*window, static_cast<DarkWebMonitorLoadingViewController*>(nullptr));
        // The picture is taken before the checks, so a failing state still leaves a PNG to look
        // at.
        const QImage image = gallery::shoot(*window, directory, "dwm-loading");
        // The label is small light grey text.
        const int drawn = loading
                              ? testsupport::pixelsWhere(
                                    image, testsupport::areaIn(window.get(), loading->loadingView->loadingLabel, image),
                                    [](const QColor& c) { return c.lightness() < 220; })
                              : 0;
        ok &= report(loading && loading->loadingView->isVisible() && drawn > 10, "dwm-loading",
                     "the spinner and its text");
        // The held load is let through and its off screen awaited while this window still exists,
        // so the answer does not arrive during the next state.
        service.release("gallery");
        waitFor(*window, static_cast<DarkWebMonitorOffViewController*>(nullptr));
    }
    // Off, plain.
    {
        auto window = open({account::get(account::subscriptionsPath, nlohmann::json::array())});
        auto* off = waitFor(*window, static_cast<DarkWebMonitorOffViewController*>(nullptr));
        const QImage image = gallery::shoot(*window, directory, "dwm-off");
        ok &= report(off && off->turnOnButton->isVisible() && off->blockingOverlayView->isHidden() &&
                         ink(*window, off->description1, image) > 20,
                     "dwm-off", "texts and the turn-on button, no warning");
    }
    // Off after a failure: the warning over the content.
    {
        // A failed load ends on the same type of screen as a monitor that is off, so the wait
        // cannot tell the two apart. The warning checked below does.
        auto window = open({account::get(account::subscriptionsPath, nlohmann::json::object(), 500)});
        auto* off = waitFor(*window, static_cast<DarkWebMonitorOffViewController*>(nullptr));
        const QImage image = gallery::shoot(*window, directory, "dwm-off-warning");
        ok &=
            report(off && off->warningView && off->warningView->isVisible() && off->blockingOverlayView->isVisible() &&
                       ink(*window, off->warningView->titleLabel, image) > 20,
                   "dwm-off-warning", "the warning with its refresh button");
    }
    // On: breaches with their icons, then the cleared tab.
    {
        // An enabled subscription makes the pane ask for the breaches next, so both answers have
        // to be in place, followed by the icons.
        std::vector<ServiceRoute> answers{
            account::get(account::subscriptionsPath, nlohmann::json::array({account::subscription(1, true)})),
            account::get(account::breachesPath, breaches)};
        answers.insert(answers.end(), std::begin(icons), std::end(icons));
        auto window = open(answers);
        auto* on = waitFor(*window, static_cast<DarkWebMonitorOnViewController*>(nullptr));
        int iconsShown = 0;
        // Recounts from zero and leaves the result in `iconsShown` too. Row 0 is the summary, so
        // breaches start at row 1; a row whose view is missing or of another type adds nothing.
        const auto countIcons = [&] {
            iconsShown = 0;
            for (int row = 1; on && row < on->tableView->numberOfRows(); ++row) {
                auto* cell = dynamic_cast<DarkWebMonitorOnBreachCellView*>(on->tableView->viewAtRow(row));
                iconsShown += cell && cell->websiteIconView->isVisible() ? 1 : 0;
            }
            return iconsShown;
        };
        // Two is the most this tab can reach: PhotoShare and GameHub have icon routes,
        // Nowhere/Else has none, and Forumly is on the other tab.
        gallery::settleUntil([&] { return countIcons() >= 2; }, 10000);
        gallery::settle(300);
        // Every breach row is as high as its cell needs at the table's width.
        std::string heights;
        // Starts false without the on screen, because the loop would then not run and a missing
        // screen would pass.
        bool rowsFit = on != nullptr;
        for (int row = 1; on && row < on->tableView->numberOfRows(); ++row) {
            on->tableView->scrollToRow(row);
            gallery::settle(100);
            auto* cell = dynamic_cast<DarkWebMonitorOnBreachCellView*>(on->tableView->viewAtRow(row));
            // The top of the next row marks the end of this one. For row 3, the last of four, that
            // is `rowTop(4)`, the bottom of the list.
            const int rowHeight = on->tableView->rowTop(row + 1) - on->tableView->rowTop(row);
            // A missing cell is printed with -1 as its need, such as 88/-1, and fails the check
            // below.
            const int needed = cell ? cell->heightForWidth(cell->width()) : -1;
            heights += " " + std::to_string(rowHeight) + "/" + std::to_string(needed);
            // The row can be high enough while the layout still squeezes the description inside
            // it, so the label's own height is checked as well.
            rowsFit &= cell && rowHeight >= needed &&
                       cell->descriptionLabel->height() >=
                           cell->descriptionLabel->heightForWidth(cell->descriptionLabel->width());
        }
        // Back to the top, so that the summary is in the picture and its title can be checked for
        // ink.
        if (on) on->tableView->scrollToRow(0);
        gallery::settle(200);
        ok &= report(rowsFit, "dwm-on-rows", "row heights / needed:" + heights);
        QImage image = gallery::shoot(*window, directory, "dwm-on");
        ok &= report(on && on->tableView->numberOfRows() == 4 && countIcons() == 2 &&
                         ink(*window, on->mainCellView()->mainStatusTitle, image) > 20,
                     "dwm-on", std::to_string(iconsShown) + " icons of 3 uncleared breaches (one name has none)");
        if (on) {
            // Choosing the tab refills the table within the same screen, so `on` stays usable
            // while its row views have to be fetched again.
            on->viewModel->select(DarkWebMonitorOnMainCellViewModel::BreachListTab::cleared);
            gallery::settleUntil([&] { return countIcons() >= 1; }, 10000);
            gallery::settle(300);
            image = gallery::shoot(*window, directory, "dwm-on-cleared");
            auto* cell = dynamic_cast<DarkWebMonitorOnBreachCellView*>(on->tableView->viewAtRow(1));
            ok &= report(on->tableView->numberOfRows() == 2 && cell && cell->clearButton->isHidden(), "dwm-on-cleared",
                         "one cleared breach without a clear button");
        }
    }
    // On, never breached.
    {
        // An empty breach list under an enabled subscription leaves the summary as the one row,
        // with the tab switch hidden.
        auto window =
            open({account::get(account::subscriptionsPath, nlohmann::json::array({account::subscription(1, true)})),
                  account::get(account::breachesPath, nlohmann::json::array())});
        auto* on = waitFor(*window, static_cast<DarkWebMonitorOnViewController*>(nullptr));
        const QImage image = gallery::shoot(*window, directory, "dwm-never-breached");
        ok &=
            report(on && on->tableView->numberOfRows() == 1 && on->mainCellView()->listSegmentsContainer->isHidden() &&
                       ink(*window, on->mainCellView()->neverLeakedSubtitle, image) > 20,
                   "dwm-never-breached", "the summary alone");
    }
    gallery::settle(300);
    // The stored lambdas hold the session, the API client and the downloader. They are replaced
    // while `setUp` still exists, so that no static keeps those objects beyond `main`.
    PreferencesPaneServices::setStandard(std::nullopt);
    Router::setServices({});
    core::UserSession::make(nullptr, nullptr, nullptr, nullptr);
    return ok ? 0 : 1;
}
