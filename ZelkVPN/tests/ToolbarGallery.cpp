// Shows the main window with its toolbar in each application state and saves each
// as a PNG:
//   zelkvpn-toolbar-gallery OUTPUT-DIRECTORY
// Exits 1 when the window did not show, a state's buttons are not the expected
// ones or not visible, or the status item is not in the middle of the window.
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QWidgetAction>
#include <QWindow>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ZelkAppCore/database/DBHelper.h"
#include "ZelkVPN/base/AppBundle.h"
#include "ZelkVPN/base/AppLogger.h"
#include "ZelkVPN/base/DefaultsKeys.h"
#include "ZelkVPN/connection/AutoConnectOperations.h"
#include "ZelkVPN/mainwindow/toolbar/ToolbarStatusViewCoordinator.h"
#include "ZelkVPN/mainwindow/toolbar/ZelkToolbar.h"
#include "ZelkVPN/mainwindow/window/AppWindow.h"
#include "ZelkVPN/tests/GallerySupport.h"
#include "platform/bundle/Bundle.h"
#include "tests/support/ScreenInk.h"

using namespace zelk;
using namespace zelk::app;
using State = core::AppStateManagerConstants::AppState;

namespace {

// Network source that is always on Wi-Fi. The callbacks and the start and stop calls are dropped,
// so no network change can alter a toolbar between setting a state and grabbing the picture.
class FixedNetwork final : public core::ReachabilityNotifying {
public:
    core::ConnectionType connectionType() const override { return core::ConnectionType::wifi; }
    void setWhenReachable(NetworkCallback) override {}
    void setWhenUnreachable(NetworkCallback) override {}
    void startNotifier() override {}
    void stopNotifier() override {}
};

class FixedWiFiName final : public core::WiFiNameProvider {
public:
    // The same name goes into the rule's exception list for the trusted-network shot. If the two
    // differed, the current network would not be in that list.
    std::optional<std::string> currentWiFiName() const override { return "Home"; }
};

/// Makes the toolbar the gallery drives.
class GalleryToolbarFactory final : public ZelkToolbarProviding {
public:
    // Takes the state and the rule as functions, not values, so the toolbar reads whatever main's
    // local variables hold at the time of each call.
    GalleryToolbarFactory(std::function<State()> state, std::function<bool()> ruleActive, core::DBHelper::Ptr db)
        : state_(std::move(state)), ruleActive_(std::move(ruleActive)), db_(std::move(db)) {}
    QToolBar* makeToolbar(QMainWindow* parentWindow) override {
        ToolbarStatusViewCoordinator::Services statusServices;
        statusServices.appState = state_;
        statusServices.hasUser = [] { return true; };
        // The completion is dropped without being called, so no address ever reaches the status
        // view and the shots do not depend on a network request.
        statusServices.requestISPDetails = [](std::function<void(std::optional<core::ISPDetails>)>) {};
        statusServices.sendAppUsageEvent = [](Constants::Analytics::Event::Action, const std::string&) {};
        // Ownership runs in a chain: the host takes the coordinator, and the toolbar below takes
        // the host.
        auto host = std::make_unique<CoordinatorStatusItemHost>(
            std::make_unique<ToolbarStatusViewCoordinator>(parentWindow, statusServices));
        ZelkToolbar::Services services;
        services.isAutoConnectRuleActive = ruleActive_;
        services.dbHelper = db_;
        toolbar = new ZelkToolbar(parentWindow, std::move(host), std::make_shared<FixedWiFiName>(),
                                  std::make_shared<ZelkToolbarItemConfiguration>(nullptr, nullptr),
                                  std::make_shared<FixedNetwork>(), nullptr, nullptr, services);
        return toolbar;
    }
    // Stays null until makeToolbar has run. It is a plain pointer for main to drive; the toolbar
    // is created with the window as its parent.
    ZelkToolbar* toolbar = nullptr;

private:
    std::function<State()> state_;
    std::function<bool()> ruleActive_;
    core::DBHelper::Ptr db_;
};

}  // namespace

// Returns 2 when there is no usable output directory and 1 when a check fails or no toolbar was
// made. Each shot sets the inputs, updates the toolbar, lets it settle, then measures and grabs
// the window.
int main(int argc, char** argv) {
    const auto output = gallery::outputDirectory(argc, argv);
    if (!output) return 2;
    const QDir& directory = *output;
    platform::Bundle::setMain(makeApplicationBundle());
    QApplication application(argc, argv);
    DefaultsKeys::registerDefaults();

    auto db = std::make_shared<core::DBHelper>(std::vector<std::string>{"openvpn_udp"},
                                               "5c1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f5",
                                               std::make_shared<AppLogger>());
    db->initiliazeRealm();
    // Code that reaches the database through AutoConnectServices gets the same object as the
    // toolbar, so a rule stored below is seen on both paths.
    AutoConnectServices::set({.dbHelper = [db] { return db; }});
    // Reads the stored configuration, changes two fields and writes it back, which leaves its
    // other settings as they were.
    const auto storeRule = [&db](bool on, std::vector<std::string> trusted) {
        auto config = db->autoConnectConfig();
        config.connectRule = on ? core::AutoConnectRule::onWiFiAndEthernet : core::AutoConnectRule::off;
        config.wifiExceptionSSIDs = std::move(trusted);
        db->updateAutoConnectConfig(config);
    };

    // Both variables are captured by reference in the factory's functions. They are declared
    // before the factory and the window, so they are destroyed after them.
    State state = State::Case::disconnected;
    bool ruleActive = false;
    auto factory =
        std::make_shared<GalleryToolbarFactory>([&state] { return state; }, [&ruleActive] { return ruleActive; }, db);
    AppWindow window({}, factory);
    window.configure(new QWidget);
    // The pointer is read only after configure, since it is set as a side effect of the window
    // asking the factory for its toolbar.
    ZelkToolbar* toolbar = factory->toolbar;
    if (!toolbar) return 1;

    // One state with its expected result. The rule flag sets both the live answer and the stored
    // rule. The button names are compared as a whole list, so their order in the toolbar counts
    // too.
    struct Shot {
        const char* name;
        State state;
        bool rule;
        bool trusted;
        std::vector<std::string> buttons;
        /// The status word's colour, where the shot checks it.
        std::optional<QColor> word = std::nullopt;
    };
    const std::optional<core::Server> server = [] {
        core::Server s;
        s.name = "Berlin #4";
        return s;
    }();
    // The connected state appears three times to tell its buttons apart: disconnect without a
    // rule, adjustAutoConnect with one, and untrust when the rule is on and the current Wi-Fi is
    // among its exceptions.
    const std::vector<Shot> shots{
        {"disconnected", State::Case::disconnected, false, false, {"quickConnect"}, QColor(0xDC5152)},
        {"connecting", State::Case::connecting, false, false, {"cancel"}},
        {"connected", State::Case::connected, false, false, {"disconnect"}, QColor(0x37A31B)},
        {"connected-with-rule", State::Case::connected, true, false, {"adjustAutoConnect"}, QColor(0x4586FF)},
        {"snoozed", State::Case::snoozed, false, false, {"unSnooze", "disconnect"}},
        {"snoozed-with-rule", State::Case::snoozed, true, false, {"unSnooze", "adjustAutoConnect"}},
        {"error-timeout", State::error(core::AppCoreError::timeout()), false, false, {"tryAgain"}},
        {"require-session", State::Case::requireSession, false, false, {"login", "signup"}},
        {"trusted-network", State::Case::connected, true, true, {"untrust"}},
    };
    bool ok = true;
    for (const auto& shot : shots) {
        // State, rule flag and stored configuration all have to be in place before update, because
        // the toolbar takes its inputs from these as well as from the arguments.
        state = shot.state;
        ruleActive = shot.rule;
        storeRule(shot.rule, shot.trusted ? std::vector<std::string>{"Home"} : std::vector<std::string>{});
        toolbar->update(shot.state, server);
        gallery::settle(700);

        const bool exposed = window.windowHandle() && window.windowHandle()->isExposed();
        std::vector<std::string> buttons;
        bool visible = true;
        QWidget* statusWidget = nullptr;
        for (QAction* action : toolbar->actions()) {
            const auto name = action->objectName().toStdString();
            QWidget* widget = toolbar->widgetForAction(action);
            if (name == "statusView") statusWidget = widget;
            // These four items are not specific to a state. Whatever else is on the toolbar must
            // be named in the shot, so an unexpected extra button fails the comparison.
            if (name == "preferences" || name == "heightItem" || name == "statusView" || name == "flexibleSpace")
                continue;
            buttons.push_back(name);
            // An action without a widget counts as not visible, and one such button is enough to
            // fail the shot.
            visible &= widget && widget->isVisible() && widget->width() > 0;
        }
        // Mapped into window coordinates so it can be compared with the window's own middle. In a
        // window 1000 wide, a centre from 496 to 504 passes.
        const int centre = statusWidget ? statusWidget->mapTo(&window, statusWidget->rect().center()).x() : -1;
        const bool centred = std::abs(centre - window.width() / 2) <= 4;
        const bool shown = buttons == shot.buttons && visible && statusWidget && statusWidget->isVisible();
        const QImage image = window.grab().toImage();
        // Saved before the verdict, so a failed state leaves its picture as well.
        image.save(directory.filePath(QString::fromLatin1(shot.name) + ".png"));
        // -1 means the colour was not checked, 0 that it was checked and not found. Only 0 fails
        // the shot.
        int inked = -1;
        if (shot.word) {
            inked = 0;
            // Without a status widget or its label the count stays at 0, so a shot that names a
            // colour fails.
            if (auto* word = statusWidget ? statusWidget->findChild<QLabel*>("connectionStatusLabel") : nullptr) {
                inked = testsupport::inkIn(image, testsupport::areaIn(&window, word, image), *shot.word).pixels;
            }
        }
        const bool coloured = inked != 0;
        const bool good = exposed && shown && centred && coloured;
        std::printf("%s %s: buttons %s, status centre %d of %d, word pixels in its colour %d\n", good ? "ok" : "FAILED",
                    shot.name, shown ? "right" : "wrong", centre, window.width(), inked);
        // A failure is remembered but does not end the loop, so one run reports on all the states.
        ok &= good;
    }
    // Replaces the services set above, and with them the function that holds a share of the
    // database.
    AutoConnectServices::set({});
    return ok ? 0 : 1;
}
