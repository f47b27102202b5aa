// Shows the preferences window on its General tab over a real store and defaults, and
// saves, as PNGs: the pane in its frame, the protocol menu open, the protocol switcher's
// question over the window (connected) and the other-installations alert (another copy
// of the application has a desktop entry):
//   zelkvpn-general-pane-gallery OUTPUT-DIRECTORY
// Exits 1 when a window did not show, the pane is missing a row, the menu did not open
// or an alert did not show over the window.
#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QDir>
#include <QImage>
#include <QMessageBox>
#include <QScreen>
#include <QWindow>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "ZelkAppCore/connection/LastConnectionIntent.h"
#include "ZelkVPN/app/Router.h"
#include "ZelkVPN/base/AppBundle.h"
#include "ZelkVPN/base/DefaultsKeys.h"
#include "ZelkVPN/base/LocalizedStrings.h"
#include "ZelkVPN/installation/LaunchAgentManager.h"
#include "ZelkVPN/preferences/PreferencesGeneralController.h"
#include "ZelkVPN/tests/GallerySupport.h"
#include "ZelkVPN/tests/StoreGallerySupport.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/dispatch/qt/MainQueuePump.h"
#include "tests/support/ScreenInk.h"
#include "tests/support/TestSupport.h"

using namespace zelk;
using namespace zelk::app;

namespace {

/// The open alert over `window`, if any.
QMessageBox* openAlert(QWidget& window) {
    for (auto* alert : window.findChildren<QMessageBox*>()) {
        if (alert->isVisible()) return alert;
    }
    return nullptr;
}

/// Saves the part of the screen that shows the window and `over` (a menu or an alert).
QImage grabScreen(QWidget& window, QWidget& over, const QDir& directory, const QString& name) {
    const QRect shot = window.frameGeometry().united(over.frameGeometry()).adjusted(-12, -12, 12, 12);
    const QImage screen = window.screen()->grabWindow(0, shot.x(), shot.y(), shot.width(), shot.height()).toImage();
    screen.save(directory.filePath(name + ".png"));
    return screen;
}

/// Shows the alert over the window, saves it and closes it with its escape button; true when
/// it showed with `text` and ink in it.
bool shootAlert(QWidget& window, const QDir& directory, const QString& name, const std::string& text) {
    gallery::settleUntil(
        [&] {
            auto* alert = openAlert(window);
            return alert && alert->windowHandle() && alert->windowHandle()->isExposed();
        },
        5000);
    gallery::settle(300);
    QMessageBox* alert = openAlert(window);
    if (!alert) {
        std::printf("FAILED %s: no alert\n", qPrintable(name));
        return false;
    }
    const QImage screen = grabScreen(window, *alert, directory, name);
    const QRect shot = window.frameGeometry().united(alert->frameGeometry()).adjusted(-12, -12, 12, 12);
    const int ink = testsupport::darkPixelsIn(screen, alert->frameGeometry().translated(-shot.topLeft()));
    const bool ok = alert->text().toStdString() == text && ink > 100;
    std::printf("%s %s: \"%s\" ink %d\n", ok ? "ok" : "FAILED", qPrintable(name), qPrintable(alert->text()), ink);
    if (auto* escape = alert->escapeButton()) escape->click();
    gallery::settle(200);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    const auto output = gallery::outputDirectory(argc, argv);
    if (!output) return 2;
    const QDir& directory = *output;
    gallery::AppGallery setUp(argc, argv, "zelk-general-gallery");
    const auto& home = setUp.home;
    const auto& defaults = setUp.defaults;
    ::setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
    DefaultsKeys::registerDefaults();
    defaults->set(std::string("openvpn_tcp"), DefaultsKeys::vpnProtocol().keyPath);
    defaults->set(true, DefaultsKeys::sentrel().keyPath);

    auto db = std::make_shared<core::DBHelper>(std::vector<std::string>{"openvpn_udp"},
                                               "5c1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f5");
    db->initiliazeRealm();
    auto handler = std::make_shared<core::ConnectionHandler>(
        nullptr, nullptr, std::make_shared<core::VPNConfigProvider>(nullptr, nullptr, nullptr, nullptr),
        core::UserSession::make(nullptr, nullptr, db, nullptr), db);
    auto manager = core::AppStateManager::make(handler);
    Router::setServices({.appStateManager = [manager] { return manager; },
                         .eventHandlers = [] { return std::vector<AnalyticsTrackable::Ptr>{}; }});
    PreferencesGeneralServices services;
    services.appStateManager = manager;
    // The question only: the gallery declines it, the back end is never asked.
    services.makeProtocolSwitcher = [manager] {
        return std::make_shared<const VPNProtocolSwitcher>(manager, nullptr, nullptr);
    };
    PreferencesGeneralServices::setStandard(services);
    LaunchAgentManager::setEnvironment(LaunchAgentManager::Environment{.bundlePath = home.path() / "app/ZelkVPN"});

    auto window = ChildWindow::make<PreferencesWindow>(
        Router::makePreferencesController(PreferencesToolbarItem{PreferencesToolbarItem::Tab::general}));
    window->present();
    window->activateWindow();
    gallery::settleUntil([&] { return window->windowHandle() && window->windowHandle()->isExposed(); }, 5000);
    gallery::settle(300);
    bool ok = true;

    const auto panes = testsupport::widgetsOfType<PreferencesGeneralController>(window.get());
    auto* pane = panes.empty() ? nullptr : panes.front();
    const int rows = pane ? pane->tableView->numberOfRows() : 0;
    auto* dropdown = pane ? dynamic_cast<Dropdown*>(pane->tableView->viewAtRow(4)) : nullptr;
    const QImage image = window->grab().toImage();
    image.save(directory.filePath("general-pane.png"));
    const bool paneShown = rows == 7 && dropdown && dropdown->dropdownButton->currentText() == "OpenVPN (TCP)" &&
                           testsupport::darkPixelsIn(image, testsupport::areaIn(window.get(), pane, image)) > 300;
    std::printf("%s general-pane: %d rows\n", paneShown ? "ok" : "FAILED", rows);
    ok &= paneShown;
    if (!dropdown) return 1;

    // The protocol menu, open over the window.
    auto* button = dropdown->dropdownButton;
    button->showPopup();
    QWidget* popup = button->view()->window();
    gallery::settleUntil([&] { return popup->windowHandle() && popup->windowHandle()->isExposed(); }, 5000);
    gallery::settle(300);
    const QRect shot = window->frameGeometry().united(popup->frameGeometry()).adjusted(-12, -12, 12, 12);
    const QImage menu = grabScreen(*window, *popup, directory, "general-protocol-menu");
    const int menuInk = testsupport::darkPixelsIn(menu, popup->geometry().translated(-shot.topLeft()));
    const bool menuShown = popup->isVisible() && button->count() == 3 && menuInk > 100;
    std::printf("%s general-protocol-menu: %d items, ink %d\n", menuShown ? "ok" : "FAILED", button->count(), menuInk);
    ok &= menuShown;

    // Connected, the switch to UDP asks first.
    core::LastConnectionIntent::setCurrent(core::LastConnectionIntent{});
    manager->setState(core::AppStateManagerConstants::AppState::Case::connected, std::nullopt);
    button->setCurrentIndex(1);
    button->hidePopup();
    Q_EMIT button->activated(1);
    // Declined ("cancel"), the menu goes back to the stored protocol.
    ok &= shootAlert(*window, directory, "general-protocol-question", localizedString("vpnProtocolSwitchTitle"));
    const bool kept = button->currentIndex() == 2 && defaults->string(DefaultsKeys::vpnProtocol().keyPath) ==
                                                         std::optional<std::string>("openvpn_tcp");
    std::printf("%s declined: the menu shows \"%s\" again\n", kept ? "ok" : "FAILED",
                qPrintable(button->currentText()));
    ok &= kept;

    // Another copy of the application has a desktop entry: start at login asks first.
    ::setenv("XDG_DATA_DIRS", (home.path() / "system").c_str(), 1);
    std::filesystem::create_directories(home.path() / "system/applications");
    testsupport::writeFile(home.path() / "system/applications/com.zelkvpn.osx.desktop",
                           "[Desktop Entry]\nType=Application\nName=ZelkVPN\nExec=\"/opt/Other Zelk/ZelkVPN\" %u\n");
    if (auto* row = dynamic_cast<CheckboxCell*>(pane->tableView->viewAtRow(0))) row->switchOrCheckbox->click();
    ok &= shootAlert(*window, directory, "general-other-installations", localizedString("error"));

    window->close();
    gallery::settle(100);
    PreferencesGeneralServices::setStandard(std::nullopt);
    LaunchAgentManager::setEnvironment(std::nullopt);
    return ok ? 0 : 1;
}
