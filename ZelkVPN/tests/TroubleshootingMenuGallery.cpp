// Shows a main window whose toolbar carries the status view, clicks its help button
// and saves the screen with the troubleshooting menu open, once connected and once
// after a timeout:
//   zelkvpn-troubleshooting-menu-gallery OUTPUT-DIRECTORY
// Exits 1 when a menu did not show, sat elsewhere than left-aligned 8 px under the
// view, was narrower than the view, listed the wrong topics or left the help button
// hidden after closing, or when the click's event did not come once per menu.
#include <QApplication>
#include <QDir>
#include <QMainWindow>
#include <QMenu>
#include <QScreen>
#include <QToolBar>
#include <QWidgetAction>
#include <QWindow>

#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ZelkVPN/base/AppBundle.h"
#include "ZelkVPN/base/LocalizedStrings.h"
#include "ZelkVPN/mainwindow/toolbar/ToolbarStatusViewCoordinator.h"
#include "ZelkVPN/tests/GallerySupport.h"
#include "ZelkVPN/uikit/ZelkButton.h"
#include "platform/bundle/Bundle.h"
#include "platform/dispatch/DispatchQueue.h"

using namespace zelk;
using namespace zelk::app;
using State = core::AppStateManagerConstants::AppState;
namespace Factory = ToolbarStatusViewConfigurationFactory;
using Type = TroubleshootGroup::GroupType;

namespace {

// Takes up spare width. One spacer stands on each side of the status item, so the leftover toolbar
// width is split between them and the item sits near the middle. It has no parent here; the
// toolbar takes it over in addWidget.
QWidget* spacer() {
    auto* widget = new QWidget;
    widget->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    return widget;
}

}  // namespace

int main(int argc, char** argv) {
    const auto output = gallery::outputDirectory(argc, argv);
    // Exit code 2 keeps a missing output directory apart from 1, a failed picture.
    if (!output) return 2;
    const QDir& directory = *output;
    platform::Bundle::setMain(makeApplicationBundle());
    QApplication application(argc, argv);

    // Read by the appState service through a reference. shoot sets it before calling apply, so the
    // service and the applied configuration agree.
    State state = State::Case::connected;
    std::vector<std::string> events;
    ToolbarStatusViewCoordinator::Services services;
    services.appState = [&state] { return state; };
    services.hasUser = [] { return true; };
    // Completes before returning, with a fixed address, so the picture does not wait for a real
    // lookup.
    services.requestISPDetails = [](std::function<void(std::optional<core::ISPDetails>)> completion) {
        core::ISPDetails details;
        details.ipAddress = "203.0.113.7";
        completion(details);
    };
    services.sendAppUsageEvent = [&events](Constants::Analytics::Event::Action action, const std::string& label) {
        // The slash form is what the `counted` check below compares with.
        events.push_back(rawValue(action) + "/" + label);
    };

    QMainWindow window;
    window.setWindowTitle("Troubleshooting menu");
    ToolbarStatusViewCoordinator coordinator(&window, services);
    QToolBar* toolbar = window.addToolBar("main");
    toolbar->setMovable(false);
    toolbar->addWidget(spacer());
    toolbar->addAction(coordinator.statusToolbarItem());
    toolbar->addWidget(spacer());
    auto* content = new QWidget;
    content->setAutoFillBackground(true);
    window.setCentralWidget(content);
    window.setGeometry(40, 40, 760, 300);
    window.show();
    gallery::settleUntil([&] { return window.windowHandle() && window.windowHandle()->isExposed(); }, 5000);
    ToolbarStatusView* view = coordinator.statusView();

    bool ok = true;
    // Takes one picture: applies the state, opens the menu by a click on the help button, checks
    // it while open, then checks what is left after it closes. A failed check is printed and
    // remembered in ok, and the next picture is still taken.
    const auto shoot = [&](const char* name, State newState, Type expectedType) {
        state = newState;
        coordinator.apply(Factory::configuration(state, std::string("Berlin #4")));
        gallery::settleUntil([&] { return !coordinator.statusViewStateChangeApplier()->performingChange(); }, 800);
        gallery::settle(200);

        const auto expected = TroubleshootTopicsProvider::group(expectedType);
        bool shown = false, placed = false, topics = false, drawn = false;
        const std::size_t eventsBefore = events.size();
        // Replaces the coordinator's way of opening the menu. popup() returns at once, unlike
        // exec(), so the open menu can be measured and grabbed here. The lambda refers to locals
        // of this call, so each call to shoot installs its own before clicking.
        coordinator.troubleshootCoordinator().popUpMenu = [&](QMenu& menu, const QPoint& position) {
            menu.popup(position);
            gallery::settleUntil([&] { return menu.windowHandle() && menu.windowHandle()->isExposed(); }, 5000);
            gallery::settle(300);
            shown = menu.isVisible();
            const QRect viewRect(view->mapToGlobal(QPoint(0, 0)), view->size());
            const QRect menuRect = menu.geometry();
            // QRect::bottom() is the last row inside, top + height - 1, hence the + 1 before the 8
            // px gap. A view at y 50 and 30 high has bottom 79, so the menu must start at 88.
            placed = menuRect.left() == viewRect.left() && menuRect.top() == viewRect.bottom() + 1 + 8 &&
                     menuRect.width() >= viewRect.width();
            std::vector<std::string> titles;
            for (const auto* action : menu.actions()) {
                if (!action->isSeparator() && action->isEnabled()) titles.push_back(action->text().toStdString());
            }
            std::vector<std::string> wanted;
            if (expected) {
                for (const auto& topic : expected->topics) wanted.push_back(" " + topic.title);
            }
            // An expected group that is missing or has no topics leaves wanted empty and fails,
            // rather than matching an empty menu. While the menu is open the close button must be
            // out of hiding.
            topics = !wanted.empty() && titles == wanted && !view->connectionHelpCloseButton->isHidden();

            const QRect area = window.frameGeometry().united(menuRect).adjusted(-12, -12, 12, 12);
            const QImage image =
                window.screen()->grabWindow(0, area.x(), area.y(), area.width(), area.height()).toImage();
            // The menu's face holds drawn text and icons, not one flat colour.
            std::set<QRgb> colours;
            const QRect inImage = menuRect.translated(-area.topLeft());
            for (int y = inImage.top(); y <= inImage.bottom(); y += 2) {
                for (int x = inImage.left(); x <= inImage.right(); x += 2) colours.insert(image.pixel(x, y));
            }
            drawn = colours.size() > 20;
            image.save(directory.filePath(QStringLiteral("troubleshooting-menu-%1.png").arg(name)));
            // Hidden last, since the visibility check, the geometry and the picture need it open.
            menu.hide();
        };
        view->connectionHelpButton->click();
        gallery::settleUntil([&] { return view->connectionHelpButton->isEnabled(); }, 3000);
        const bool back = view->connectionHelpButton->isEnabled() && !view->connectionHelpButton->isHidden();
        // Compares with the count before the click, so events of the earlier picture do not
        // matter, and a second event for the same click fails.
        const bool counted = events.size() == eventsBefore + 1 && events.back() == "connectionTroubleshoot/Open topics";
        const bool good = shown && placed && topics && drawn && back && counted;
        std::printf("%s %s: shown %d, placed %d, topics %d, drawn %d, help button back %d, event %d\n",
                    good ? "ok" : "FAILED", name, shown, placed, topics, drawn, back, counted);
        ok &= good;
    };
    shoot("connected", State::Case::connected, Type::connectivity);
    shoot("timeout", State::error(core::AppCoreError::timeout()), Type::timeout);
    return ok ? 0 : 1;
}
