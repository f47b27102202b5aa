// Shows the preferences window, as the router builds it, on the kill switch tab (two
// applications), the custom DNS tab (a row holding no address), the system-wide kill
// switch (as this platform answers, and on IKEv2), the auto-connect tab on a trusted
// Wi-Fi of a fake NetworkManager, and the other-applications tab; saves each as a PNG:
//   zelkvpn-preferences-panes-gallery OUTPUT-DIRECTORY
// Exits 1 when a window did not show or a pane does not draw what it must.
#include <QApplication>
#include <QDir>
#include <QImage>
#include <QTest>
#include <QWindow>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "ZelkAppCore/database/tests/ServerEntries.h"
#include "ZelkVPN/analytics/Analytics.h"
#include "ZelkVPN/app/Router.h"
#include "ZelkVPN/base/DefaultsKeys.h"
#include "ZelkVPN/connection/WiFiSSIDObserver.h"
#include "ZelkVPN/preferences/PreferencesAutoConnectContainerController.h"
#include "ZelkVPN/preferences/PreferencesController.h"
#include "ZelkVPN/preferences/PreferencesDnsController.h"
#include "ZelkVPN/preferences/PreferencesKillSwitchController.h"
#include "ZelkVPN/preferences/PreferencesOtherAppsController.h"
#include "ZelkVPN/preferences/PreferencesSuperKillSwitch.h"
#include "ZelkVPN/tests/GallerySupport.h"
#include "ZelkVPN/tests/StoreGallerySupport.h"
#include "tests/fixtures/dbus/PrivateBuses.h"
#include "tests/support/ScreenInk.h"

using namespace zelk;
using namespace zelk::app;
using Tab = PreferencesToolbarItem::Tab;

namespace {

/// The network kind the gallery shows: Wi-Fi, whose name comes from the fake NetworkManager.
class GalleryNetwork final : public core::ReachabilityNotifying {
public:
    // The answer is fixed, and the empty overrides below drop the callbacks, so no change of
    // network kind is ever reported to the pane.
    core::ConnectionType connectionType() const override { return core::ConnectionType::wifi; }
    void setWhenReachable(NetworkCallback) override {}
    void setWhenUnreachable(NetworkCallback) override {}
    void startNotifier() override {}
    void stopNotifier() override {}
};

/// Ink of a widget in the window's grab: anything off the white.
int inkOf(QWidget& window, const QImage& image, const QWidget* widget) {
    // The limit is a lightness of 200 on Qt's scale of 0 to 255: white (255) and a pale tint of
    // 230 do not count, mid-grey (128) does. Text drawn faint can therefore measure as no ink at
    // all.
    return testsupport::pixelsWhere(image, testsupport::areaIn(&window, widget, image),
                                    [](const QColor& c) { return c.lightness() < 200; });
}

// Takes the first pane of the type, or null when the window has none, which lets a check answer
// false instead of crashing.
template <class Pane>
Pane* paneIn(QWidget& window) {
    const auto panes = testsupport::widgetsOfType<Pane>(&window);
    return panes.empty() ? nullptr : panes.front();
}

/// Shows the window on `tab`, saves it, and asks `check` about it.
bool shoot(const QDir& directory, const QString& name, Tab tab,
           const std::function<bool(QWidget& window, const QImage& image, std::string& said)>& check,
           const std::function<void(QWidget& window)>& before = {}) {
    // The window starts on the general tab, so the wanted tab is reached through select() once the
    // window is up, the way a change of tab happens in use.
    auto* controller = Router::makePreferencesController(PreferencesToolbarItem{Tab::general});
    PreferencesWindow window(controller);
    gallery::whitePage(&window);
    window.show();
    controller->select(PreferencesToolbarItem{tab});
    gallery::settle(300);
    // `before` needs the pane in place, hence the wait ahead of it; the second wait lets what it
    // changed be laid out and painted before the grab.
    if (before) {
        before(window);
        gallery::settle(200);
    }
    // windowHandle() is null as long as no native window exists. The state has to be read here,
    // before close() takes the window off the screen.
    const bool exposed = window.windowHandle() && window.windowHandle()->isExposed();
    const QImage image = window.grab().toImage();
    // Saved before the check, so a pane that fails can still be looked at.
    image.save(directory.filePath(name + ".png"));
    std::string said;
    // For a window that did not show, `check` is not called and the printed line ends after the
    // colon, with nothing measured.
    const bool ok = exposed && check(window, image, said);
    std::printf("%s %s: %s\n", ok ? "ok" : "FAILED", qPrintable(name), said.c_str());
    window.close();
    gallery::settle(100);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    const auto output = gallery::outputDirectory(argc, argv);
    // A wrong command line exits with 2, which tells it apart from the 1 of a failed pane.
    if (!output) return 2;
    const QDir& directory = *output;
    gallery::StoreGallery setUp(argc, argv, "zelk-panes-gallery");
    const auto& defaults = setUp.defaults;
    const auto db = setUp.db;
    DefaultsKeys::registerDefaults();

    // The buses have to run and their address be in the environment before the auto-connect pane
    // builds its WiFiSSIDObserver. Declared in main, they stay up until the last window is closed.
    testsupport::PrivateBuses buses;
    if (!buses.startFakes()) {
        std::fprintf(stderr, "the fake NetworkManager did not start\n");
        return 1;
    }
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", buses.systemAddress().c_str(), 1);
    // The device comes back as the first argument of the reply. An empty reply gives an invalid
    // QVariant here, and the auto-connect check then finds no current network.
    const auto device = buses.control(QStringLiteral("AddDevice"), {2u}).arguments().value(0);
    // The name must stay equal to the text currentRow looks for further down. It is passed as
    // bytes, not as a string.
    buses.control(QStringLiteral("Associate"), {device, QByteArray("Home")});

    const auto servers = core::testing::decodables({core::testing::Entry{
        .id = 1, .name = "Germany #1", .cityName = "Berlin", .cityID = 3, .groups = {{11, "Standard VPN servers"}}}});
    db->replaceLocations(servers);
    db->replaceServers(servers);
    auto config = db->autoConnectConfig();
    config.connectRule = core::AutoConnectRule::onWiFiAndEthernet;
    // "Home" is the network the fake is joined to, so the pane has a current network that is also
    // trusted. The auto-connect check counts on exactly two names here.
    config.wifiExceptionSSIDs = {"Home", "Office"};
    db->updateAutoConnectConfig(config);
    auto session = core::UserSession::make(nullptr, nullptr, db, nullptr);
    // Set before the first shoot(), which asks Router for the controller. There is no state
    // manager, no event handler and no main window, so the panes have to draw without them.
    Router::setServices({.appStateManager = [] { return core::AppStateManager::Ptr(); },
                         .dbHelper = [db] { return core::DBHelper::Ptr(db); },
                         .eventHandlers = [] { return std::vector<AnalyticsTrackable::Ptr>{}; },
                         .userSession = [session] { return core::UserSession::Ptr(session); },
                         .mainWindow = []() -> QWidget* { return nullptr; }});

    // The kind of network comes from GalleryNetwork and its name from WiFiSSIDObserver. The
    // observer is created inside the factory, not here, so each view model gets its own.
    PreferencesAutoConnectContainerController::setStandard([db] {
        PreferencesAutoConnectViewModel::Options options;
        options.wifiNameProvider = std::make_shared<WiFiSSIDObserver>();
        return PreferencesAutoConnectViewModel::create(
            std::make_shared<GalleryNetwork>(), db,
            std::make_shared<core::VPNConfigProvider>(nullptr, nullptr, nullptr, nullptr), nullptr, options);
    });

    // Two applications: one whose entry names no icon the desktop knows, one program.
    const auto applications = setUp.home.path() / "data/applications";
    std::filesystem::create_directories(applications);
    const auto editor = setUp.home.write("data/applications/text-editor.desktop",
                                         "[Desktop Entry]\nType=Application\nName=Editor\nExec=sleep\n");
    // The first element is the path of a desktop entry without an Icon line, the second a bare
    // program path. Both forms have to end up with a title and an icon in the list.
    defaults->set(platform::DefaultsValue(platform::DefaultsList{editor.string(), std::string("/usr/bin/sleep")}),
                  DefaultsKeys::appPathsToBeKilled().keyPath);
    defaults->set(true, DefaultsKeys::killSwitchEnabled().keyPath);
    // Two addresses fill rows 0 and 1 of the DNS table, which is why the row added later is looked
    // up at index 2.
    defaults->set(platform::DefaultsValue(platform::DefaultsList{std::string("1.1.1.1"), std::string("9.9.9.9")}),
                  DefaultsKeys::customDNS().keyPath);
    // This setting is stored as a 64-bit integer, unlike the kill switch above, which is a
    // boolean.
    defaults->set(std::int64_t{1}, DefaultsKeys::enableCustomDNS().keyPath);

    bool ok = true;
    // `&=` evaluates its right side even when ok is already false, so a failed pane does not keep
    // the later ones from being shot. With && the run would stop drawing at the first failure.
    ok &= shoot(
        directory, "kill-switch-pane", Tab::killSwitch, [](QWidget& window, const QImage& image, std::string& said) {
            auto* pane = paneIn<PreferencesKillSwitchController>(window);
            if (!pane) return false;
            int titles = 0, icons = 0;
            for (auto* row : testsupport::widgetsOfType<AppToKillCell>(&window)) {
                // Hidden cells are passed over, so what is counted is what the picture shows.
                if (!row->isVisible()) continue;
                // Each comparison adds 1 or 0. More than 20 dark pixels make a title, more than 10
                // an icon, which keeps a few stray pixels from passing as content.
                titles += inkOf(window, image, row->titleLabel) > 20;
                icons += inkOf(window, image, row->appIconView) > 10;
            }
            said = std::to_string(titles) + " titles, " + std::to_string(icons) + " icons drawn";
            // The counts must be exactly two, so a surplus row fails as much as a blank one. The
            // checkbox has to reflect the stored setting as well.
            return titles == 2 && icons == 2 && pane->checkboxCell->switchOrCheckbox->state() == ControlState::on &&
                   inkOf(window, image, pane->addButton) > 20;
        });

    ok &= shoot(
        directory, "dns-pane", Tab::dns,
        [](QWidget& window, const QImage& image, std::string& said) {
            int red = 0;
            for (auto* row : testsupport::widgetsOfType<DnsCell>(&window)) {
                if (!row->isVisible()) continue;
                // White fails the test on its green (255) and black text on its red (0), which
                // leaves the red of the error border.
                red += testsupport::pixelsWhere(image, testsupport::areaIn(&window, row->titleTextField, image),
                                                [](const QColor& c) { return c.red() > 200 && c.green() < 150; });
            }
            said = std::to_string(red) + " red border pixels";
            // The limit of 40 asks for a good part of a border, not a few blended pixels.
            return red > 40;
        },
        [](QWidget& window) {
            auto* pane = paneIn<PreferencesDnsController>(window);
            // Clicking adds an empty row below the two stored ones; the wait gives the table time
            // to create its cell before it is fetched.
            pane->addButton->click();
            gallery::settle(100);
            auto* row = dynamic_cast<DnsCell*>(pane->tableView->viewAtRow(2));
            row->titleTextField->setFocus();
            // With everything selected, the typed text replaces what the field holds. It is sent
            // as key events, so the field handles it as user input. "999.1.1" has three parts and
            // a first one above 255, so it is no IPv4 address.
            row->titleTextField->selectAll();
            QTest::keyClicks(row->titleTextField, "999.1.1");
        });

    // Builds the check for one of two states: without a button in the warning, the overlay must be
    // hidden and the note readable; with it, both overlay and button must show. The flag is
    // captured by value because the returned function outlives this call.
    const auto systemCheck = [](bool warningButton) {
        return [warningButton](QWidget& window, const QImage& image, std::string& said) {
            auto* pane = paneIn<PreferencesSuperKillSwitchViewController>(window);
            if (!pane || !pane->warningView) return false;
            // Under the overlay the note is drawn faint: it only has to be there.
            const int note =
                warningButton ? (pane->oldOSNote->isVisible() ? 100 : 0) : inkOf(window, image, pane->oldOSNote);
            const int warning = inkOf(window, image, pane->warningView->textLabel);
            said = "note ink " + std::to_string(note) + ", warning ink " + std::to_string(warning);
            // The switch must be disabled in both states. In the button state a visible note
            // counts as 100 and a hidden one as 0, so the same limit of 20 serves measured and
            // assumed ink.
            return note > 20 && warning > 20 && !pane->switchCell->switchOrCheckbox->isEnabled() &&
                   pane->blockingOverlay->isVisible() == warningButton &&
                   pane->warningView->button->isVisible() == warningButton;
        };
    };
    ok &= shoot(directory, "system-kill-switch-pane", Tab::superKillSwitch, systemCheck(false));
    // Stored between two shots: shoot() builds a new controller each time, so the next window
    // starts with this protocol.
    defaults->set(std::string("ikev2"), DefaultsKeys::vpnProtocol().keyPath);
    ok &= shoot(directory, "system-kill-switch-pane-ikev2", Tab::superKillSwitch, systemCheck(true));
    // Taken out again so that the panes after this one do not run with IKEv2 chosen.
    defaults->removeObject(DefaultsKeys::vpnProtocol().keyPath);

    // The current network's row, once the model has reported the network.
    const auto currentRow = [](QWidget& window) -> PreferencesTrustedNetworkCellView* {
        // Gives null as long as the pane or the row is not there, so it can be polled. The search
        // is confined to the container of the current network because "Home" is also one of the
        // trusted names.
        auto* pane = paneIn<PreferencesAutoConnectContainerController>(window);
        if (!pane) return nullptr;
        for (auto* row : testsupport::widgetsOfType<PreferencesTrustedNetworkCellView>(
                 pane->trustedNetworksController->currentNetworkContainer)) {
            if (row->isVisible() && row->textLabel->text() == "Home") return row;
        }
        return nullptr;
    };
    // Whether the row's button lies whole inside the row's frame.
    const auto fits = [](const PreferencesTrustedNetworkCellView* row) {
        // The button's corner is translated to the parent's coordinates. In a parent 300 wide, a
        // button 80 wide placed at 240 would end at 320, and contains() says no.
        const QRect button(row->actionButton->mapTo(row->parentWidget(), QPoint(0, 0)), row->actionButton->size());
        return row->parentWidget()->rect().contains(button);
    };
    ok &= shoot(
        directory, "autoconnect-pane", Tab::autoConnect,
        [&](QWidget& window, const QImage& image, std::string& said) {
            auto* pane = paneIn<PreferencesAutoConnectContainerController>(window);
            auto* row = currentRow(window);
            if (!pane || !row) return false;
            const int current = inkOf(window, image, row->textLabel);
            const int button = inkOf(window, image, row->actionButton);
            said = "current network ink " + std::to_string(current) + ", its button ink " + std::to_string(button) +
                   (fits(row) ? " inside" : " cut off") + ", " +
                   std::to_string(pane->trustedNetworksController->ssids().size()) + " trusted";
            // The ink alone would pass a button cut in half, so its position is tested too. The
            // two trusted names are those written to the configuration in main.
            return current > 20 && button > 100 && fits(row) && pane->trustedNetworksController->ssids().size() == 2;
        },
        [&](QWidget& window) {
            // The network comes through the main queue, its row's layout after it.
            gallery::settleUntil(
                [&] {
                    // The row is looked up again on each poll instead of being kept, since it may
                    // appear or be replaced meanwhile. If it never fits, the shot is still taken
                    // and the check reports the failure.
                    const auto* row = currentRow(window);
                    return row && fits(row);
                },
                3000);
        });

    ok &= shoot(
        directory, "other-apps-pane", Tab::otherApps, [](QWidget& window, const QImage& image, std::string& said) {
            auto* pane = paneIn<PreferencesOtherAppsController>(window);
            if (!pane) return false;
            int drawn = 0;
            for (auto* card : pane->cards) {
                // A card counts only with title, logo and button all drawn: one blank logo among
                // three cards gives 2 and fails the pane.
                drawn += inkOf(window, image, card->titleLabel) > 20 && inkOf(window, image, card->logoView) > 100 &&
                         inkOf(window, image, card->sidebutton) > 20;
            }
            said = std::to_string(drawn) + " cards drawn";
            return drawn == 3;
        });
    return ok ? 0 : 1;
}
