// Shows the auto-connect pane's two halves over the application's model, a real
// store and a fake NetworkManager on a private system bus, on a trusted Wi-Fi, an
// untrusted Wi-Fi, Ethernet and no network, and saves each as a PNG:
//   zelkvpn-autoconnect-pane-gallery OUTPUT-DIRECTORY
// Exits 1 when a window did not show, its current-network row does not draw the
// network's name or its connect-to dropdown draws no choice.
#include <QApplication>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QVBoxLayout>
#include <QWindow>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "ZelkAppCore/database/tests/ServerEntries.h"
#include "ZelkVPN/app/Router.h"
#include "ZelkVPN/base/AppBundle.h"
#include "ZelkVPN/base/LocalizedStrings.h"
#include "ZelkVPN/connection/WiFiSSIDObserver.h"
#include "ZelkVPN/preferences/PreferencesAutoConnectStatusViewController.h"
#include "ZelkVPN/preferences/PreferencesAutoConnectViewModel.h"
#include "ZelkVPN/preferences/PreferencesTrustedNetworksViewController.h"
#include "ZelkVPN/tests/GallerySupport.h"
#include "ZelkVPN/tests/StoreGallerySupport.h"
#include "ZelkVPN/uikit/Cells.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/dispatch/qt/MainQueuePump.h"
#include "tests/fixtures/dbus/PrivateBuses.h"
#include "tests/support/ScreenInk.h"
#include "tests/support/TestSupport.h"

using namespace zelk;
using namespace zelk::app;

namespace {

/// The network kind the gallery shows; the Wi-Fi name comes from the fake NetworkManager.
class GalleryNetwork final : public core::ReachabilityNotifying {
public:
    core::ConnectionType connectionType() const override { return type; }
    void setWhenReachable(NetworkCallback) override {}
    void setWhenUnreachable(NetworkCallback) override {}
    void startNotifier() override {}
    void stopNotifier() override {}
    core::ConnectionType type = core::ConnectionType::none;
};

/// Saves the window; true when it shows the current-network row drawing
/// `currentNetwork` as it is (plain text), and the connect-to dropdown drawing a choice in dark ink.
bool save(QWidget& window, const QDir& directory, const QString& name, const std::string& currentNetwork) {
    const bool exposed = window.windowHandle() && window.windowHandle()->isExposed();
    const QImage image = window.grab().toImage();
    image.save(directory.filePath(name + ".png"));
    int networkInk = 0;
    for (auto* label : window.findChildren<QLabel*>()) {
        if (label->isVisible() && label->textFormat() == Qt::PlainText &&
            label->text().toStdString() == currentNetwork) {
            // Drawn in the row's own colour (a link's blue, a hint's grey): anything off the white.
            networkInk = testsupport::pixelsWhere(image, testsupport::areaIn(&window, label, image),
                                                  [](const QColor& c) { return c.lightness() < 200; });
        }
    }
    QString choice;
    int choiceInk = 0;
    for (auto* dropdown : testsupport::widgetsOfType<Dropdown>(&window)) {
        if (!dropdown->isVisible() || !dropdown->titleLabel ||
            dropdown->titleLabel->text().toStdString() != strings::autoConnectConnectTo()) {
            continue;
        }
        choice = dropdown->dropdownButton->currentText();
        choiceInk = testsupport::darkPixelsIn(image, testsupport::areaIn(&window, dropdown->dropdownButton, image));
    }
    const bool ok = exposed && networkInk > 20 && !choice.isEmpty() && choiceInk > 30;
    std::printf("%s %s: current network \"%s\" ink %d; connect to \"%s\" ink %d\n", ok ? "ok" : "FAILED",
                qPrintable(name), currentNetwork.c_str(), networkInk, qPrintable(choice), choiceInk);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    const auto output = gallery::outputDirectory(argc, argv);
    if (!output) return 2;
    const QDir& directory = *output;
    gallery::AppGallery setUp(argc, argv, "zelk-pane-gallery");

    // NetworkManager of the gallery: one Wi-Fi device, whose network each step names.
    testsupport::PrivateBuses buses;
    if (!buses.startFakes()) {
        std::fprintf(stderr, "the fake NetworkManager did not start\n");
        return 1;
    }
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", buses.systemAddress().c_str(), 1);
    const auto device = buses.control(QStringLiteral("AddDevice"), {2u}).arguments().value(0);
    const auto associate = [&](const char* name) {
        buses.control(QStringLiteral("Associate"), {device, QByteArray(name)});
    };

    auto db = std::make_shared<core::DBHelper>(std::vector<std::string>{"openvpn_udp"},
                                               "5c1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f5");
    db->initiliazeRealm();
    const auto servers = core::testing::decodables(
        {core::testing::Entry{.id = 1, .name = "Germany #1"},
         core::testing::Entry{.id = 2, .name = "Germany #2", .cityName = "Berlin", .cityID = 3},
         core::testing::Entry{
             .id = 3, .name = "Switzerland #1", .countryName = "Switzerland", .code = "CH", .countryID = 209}});
    db->replaceLocations(servers);
    db->replaceServers(servers);
    auto config = db->autoConnectConfig();
    config.connectRule = core::AutoConnectRule::onWiFiAndEthernet;
    config.wifiExceptionSSIDs = {"Home", "Office"};
    config.isEthernetTrusted = true;
    db->updateAutoConnectConfig(config);

    auto session = core::UserSession::make(nullptr, nullptr, db, nullptr);
    Router::setServices({.appStateManager = [] { return core::AppStateManager::Ptr(); },
                         .dbHelper = [db] { return core::DBHelper::Ptr(db); },
                         .eventHandlers = [] { return std::vector<AnalyticsTrackable::Ptr>{}; },
                         .userSession = [session] { return core::UserSession::Ptr(session); }});

    auto network = std::make_shared<GalleryNetwork>();
    auto provider = std::make_shared<core::VPNConfigProvider>(nullptr, nullptr, nullptr, nullptr);
    PreferencesAutoConnectViewModel::Options options;
    options.wifiNameProvider = std::make_shared<WiFiSSIDObserver>();
    auto model = PreferencesAutoConnectViewModel::create(network, db, provider, nullptr, options);

    QWidget window;
    window.setWindowTitle("Auto-connect");
    window.setStyleSheet("background: white;");
    auto* column = new QVBoxLayout(&window);
    column->setContentsMargins(24, 16, 24, 24);
    auto* status = new PreferencesAutoConnectStatusViewController(model);
    // The switch, the two dropdowns and the separator, with the half's margin.
    status->setFixedHeight(44 + 62 + 34 + 32 + 12);
    column->addWidget(status);
    column->addWidget(new PreferencesTrustedNetworksViewController(model), 1);
    window.resize(560, 560);
    window.show();
    gallery::settle(300);

    bool ok = true;
    associate("Home");
    network->type = core::ConnectionType::wifi;
    model->updateNetworkState();
    gallery::settle(300);
    ok &= save(window, directory, "autoconnect-trusted-wifi", "Home");

    associate("Cafe Libre");
    model->updateNetworkState();
    gallery::settle(300);
    ok &= save(window, directory, "autoconnect-untrusted-wifi", "Cafe Libre");

    network->type = core::ConnectionType::ethernet;
    model->updateNetworkState();
    gallery::settle(300);
    ok &= save(window, directory, "autoconnect-ethernet", localizedString("settingsAutoConnectEthernet"));

    network->type = core::ConnectionType::none;
    model->updateNetworkState();
    gallery::settle(300);
    ok &= save(window, directory, "autoconnect-no-network", localizedString("settingsAutoNoConnection"));

    // A nearby access point names itself in markup, and one such name is trusted: both show as typed.
    config.wifiExceptionSSIDs.push_back("<i>Guest</i> &amp; co");
    db->updateAutoConnectConfig(config);
    associate("<b>Home</b>");
    network->type = core::ConnectionType::wifi;
    model->updateNetworkState();
    gallery::settle(300);
    ok &= save(window, directory, "autoconnect-markup-wifi", "<b>Home</b>") &&
          save(window, directory, "autoconnect-markup-wifi", "<i>Guest</i> &amp; co");
    return ok ? 0 : 1;
}
