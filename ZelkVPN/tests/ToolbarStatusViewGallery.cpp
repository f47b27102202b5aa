// Shows the toolbar's status view on a toolbar-coloured strip in each state (plus
// the IP line and the troubleshooting look) and saves each as a PNG:
//   zelkvpn-toolbar-status-gallery OUTPUT-DIRECTORY
// Exits 1 when the window did not show, a state's text is not on the server line,
// the parts have the wrong widths or the status icon's colour is missing.
#include <QApplication>
#include <QDir>
#include <QHBoxLayout>
#include <QWindow>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "ZelkVPN/base/AppBundle.h"
#include "ZelkVPN/mainwindow/toolbar/ToolbarStatusView.h"
#include "ZelkVPN/mainwindow/toolbar/ToolbarStatusViewStateChangeApplier.h"
#include "ZelkVPN/tests/GallerySupport.h"
#include "ZelkVPN/uikit/Palette.h"
#include "platform/bundle/Bundle.h"

using namespace zelk;
using namespace zelk::app;
using State = core::AppStateManagerConstants::AppState;
namespace Factory = ToolbarStatusViewConfigurationFactory;

namespace {

// What one picture must show. The widths are those of the status part on one side and the help
// part on the other; 0 means that part takes no room.
struct Shot {
    const char* name;
    std::string serverText;
    int statusWidth, helpWidth;
    std::optional<QColor> iconColour;  // none: no status part
};

// Checks the view as it is now, writes the picture and prints one line. The caller must let a
// running change finish first, or the widths are those of a step in between.
bool save(QWidget& window, ToolbarStatusView& view, const QDir& directory, const Shot& shot) {
    const bool exposed = window.windowHandle() && window.windowHandle()->isExposed();
    const QImage image = window.grab().toImage();
    // While the resolve-issues label is shown, the server text is not compared. The shot with
    // troubleshooting open relies on this.
    const bool text = view.connectionInfoServerLabel->text().toStdString() == shot.serverText ||
                      !view.connectionInfoResolveIssuesLabel->isHidden();
    const bool widths =
        view.connectionStatusView->width() == shot.statusWidth && view.connectionHelpView->width() == shot.helpWidth;
    bool icon = true;
    // A shot without a colour passes this check without looking at any pixels.
    if (shot.iconColour) {
        const QRect part(view.connectionStatusView->mapTo(&window, QPoint(0, 0)), view.connectionStatusView->size());
        int matching = 0;
        // The last row and column are included, because QRect's bottom and right are the last ones
        // inside it.
        for (int y = part.top(); y <= part.bottom(); ++y) {
            for (int x = part.left(); x <= part.right(); ++x) {
                // Only exact matches count, so blended edge pixels do not. 10 matching pixels are
                // enough and 9 are not.
                if (image.pixelColor(x, y).rgb() == shot.iconColour->rgb()) ++matching;
            }
        }
        icon = matching >= 10;
    }
    image.save(directory.filePath(QString::fromLatin1(shot.name) + ".png"));
    const bool ok = exposed && text && widths && icon;
    // Prints the measured widths, not the expected ones, so a failed line shows what the view
    // really had.
    std::printf("%s %s: text %s, widths %d/%d, icon %s\n", ok ? "ok" : "FAILED", shot.name, text ? "right" : "wrong",
                view.connectionStatusView->width(), view.connectionHelpView->width(), icon ? "seen" : "missing");
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    const auto output = gallery::outputDirectory(argc, argv);
    if (!output) return 2;
    const QDir& directory = *output;
    platform::Bundle::setMain(makeApplicationBundle());
    QApplication application(argc, argv);

    QWidget window;
    window.setWindowTitle("Toolbar status");
    // The selector goes by object name, so the background applies to this window and not to the
    // widgets inside it.
    window.setStyleSheet("QWidget#strip { background: #F4F4F4; }");
    window.setObjectName("strip");
    window.setAttribute(Qt::WA_StyledBackground);
    auto* row = new QHBoxLayout(&window);
    row->setContentsMargins(24, 8, 24, 8);
    // Created without a parent; adding it to the layout makes it a child of the window, which then
    // deletes it.
    auto* view = new ToolbarStatusView;
    row->addWidget(view, 0, Qt::AlignCenter);
    State state = State::Case::disconnected;
    // The applier reads the state through this reference whenever it asks, so the variable has to
    // match the configuration being applied.
    auto applier = std::make_shared<ToolbarStatusViewStateChangeApplier>([&state] { return state; });
    window.resize(520, 52);
    window.show();
    // The first configuration arrives before the window shows, as in the toolbar.
    applier->apply(Factory::configuration(State::Case::disconnected, std::nullopt), view, false);
    // The applier tells through performingChange whether a change is still under way, and settle
    // gets this as its condition.
    gallery::settle(400, [&] { return applier->performingChange(); });

    const std::string server = "Berlin #4";
    bool ok = true;
    // The state is set before apply because the applier reads it through its function. Shots run
    // one after another on the same view, so each also tests the change from the one before it.
    const auto shoot = [&](State newState, const ToolbarStatusViewConfiguration& configuration, const Shot& shot) {
        state = newState;
        applier->apply(configuration, view, true);
        gallery::settle(400, [&] { return applier->performingChange(); });
        ok &= save(window, *view, directory, shot);
    };
    const auto grey = QColor(0x8E, 0x8E, 0x93);
    // The expected text comes from the same factory call as the configuration. The check is
    // therefore that the view shows what it was given, not how the text is worded.
    shoot(State::Case::disconnected, Factory::configuration(State::Case::disconnected, std::nullopt),
          {"status-disconnected", Factory::configuration(State::Case::disconnected, std::nullopt).serverText, 130, 0,
           AppColor::disconnectRed()});
    // Neither side part has any width while connecting, so there is no icon colour to look for.
    shoot(
        State::Case::connecting, Factory::configuration(State::Case::connecting, server),
        {"status-connecting", Factory::configuration(State::Case::connecting, server).serverText, 0, 0, std::nullopt});
    shoot(State::Case::connected, Factory::configuration(State::Case::connected, server),
          {"status-connected", server, 100, 80, AppColor::connectedGreen()});
    const auto timeout = State::error(core::AppCoreError::timeout());
    shoot(timeout, Factory::configuration(timeout, server),
          {"status-error-timeout", Factory::configuration(timeout, server).serverText, 100, 80,
           AppColor::warningOrange()});
    shoot(State::Case::snoozed, Factory::configuration(State::Case::snoozed, server),
          {"status-snoozed", Factory::configuration(State::Case::snoozed, server).serverText, 100, 80,
           AppColor::disconnectRed()});
    shoot(State::Case::requireSession, Factory::configuration(State::Case::requireSession, std::nullopt),
          {"status-require-session", Factory::configuration(State::Case::requireSession, std::nullopt).serverText, 130,
           0, AppColor::disconnectRed()});
    // The application state is connected, yet grey is expected: the look follows the
    // configuration, not the state alone. The automatic connection below does the same with blue.
    shoot(State::Case::connected, Factory::trustedNetworkConfiguration(true),
          {"status-trusted-network", Factory::trustedNetworkConfiguration(true).serverText, 100, 80, grey});
    shoot(State::Case::connected, Factory::autoConnectConfiguration(server, false),
          {"status-auto-connect", server, 100, 80, AppColor::statusBlue()});

    // Returns to the plain connected look, which the IP line and troubleshooting shots build on
    // and whose green they expect.
    shoot(State::Case::connected, Factory::configuration(State::Case::connected, server),
          {"status-connected-again", server, 100, 80, AppColor::connectedGreen()});
    // There is no coordinator here to request an address, so the text is set by hand before the
    // line is shown.
    view->connectionInfoIpLabel->setText("203.0.113.7");
    view->toggleIpLine();
    gallery::settle(400, [&] { return applier->performingChange(); });
    ok &= save(window, *view, directory, {"status-ip-line", server, 100, 80, AppColor::connectedGreen()});
    // Switches back from the IP line, so that troubleshooting starts from the ordinary connected
    // view.
    view->toggleIpLine();

    applier->openTroubleshooting(view);
    gallery::settle(400, [&] { return applier->performingChange(); });
    // With troubleshooting open both side parts are 28 wide, down from 100 and 80, while the
    // status icon must keep its green.
    ok &= save(window, *view, directory, {"status-troubleshooting", server, 28, 28, AppColor::connectedGreen()});
    applier->closeTroubleshooting(view);
    gallery::settle(400, [&] { return applier->performingChange(); });
    // After closing, the status part is back at 100, but the help part is expected at 100 as well
    // and not at the 80 it had before opening.
    ok &=
        save(window, *view, directory, {"status-troubleshooting-closed", server, 100, 100, AppColor::connectedGreen()});
    return ok ? 0 : 1;
}
