// Shows the two-row connection-target selector in a scroll area over a real store, as a
// settings block does: with a city chosen in its second row, with its first row's menu
// open, and with a name far too long for its row; saves each as a PNG:
//   zelkvpn-target-selector-gallery OUTPUT-DIRECTORY
// Exits 1 when a row is missing, clipped or out of line, draws no choice, or the menu did not open.
#include <QAbstractItemView>
#include <QApplication>
#include <QIcon>
#include <QLabel>
#include <QScreen>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QWindow>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "ZelkAppCore/database/tests/ServerEntries.h"
#include "ZelkVPN/base/AppBundle.h"
#include "ZelkVPN/base/LocalizedStrings.h"
#include "ZelkVPN/sidebar/ConnectionTargetSelectController.h"
#include "ZelkVPN/tests/GallerySupport.h"
#include "ZelkVPN/tests/StoreGallerySupport.h"
#include "ZelkVPN/uikit/ViewHelpers.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/dispatch/qt/MainQueuePump.h"
#include "tests/support/ScreenInk.h"
#include "tests/support/TestSupport.h"

using namespace zelk;
using namespace zelk::app;

namespace {

/// Whether both rows show, 34 high, their menus in one column inside the window, the
/// first row's label unclipped, and each visible menu drawing its choice.
bool rowsLookRight(QWidget& window, const QImage& image, const ConnectionTargetSelectController& selector) {
    const Dropdown* rows[] = {selector.firstDropdown, selector.secondDropdown};
    bool ok = true;
    for (const auto* row : rows) {
        // A hidden second row, as with the recommended choice, is not judged, since it has no
        // button on screen to measure.
        if (!row->isVisible()) continue;
        const QRect button(row->dropdownButton->mapTo(&window, QPoint(0, 0)), row->dropdownButton->size());
        // The button's area is looked up in the picture, so the ink counted is what this row
        // itself drew.
        const int ink = testsupport::darkPixelsIn(image, testsupport::areaIn(&window, row->dropdownButton, image));
        const bool inside = window.rect().contains(button);
        // The precision in %.40s cuts the printed choice at 40 bytes, so a name of 10000 letters
        // does not flood the output.
        std::printf("  row %s: \"%.40s\" at x %d, width %d, height %d, ink %d\n", qPrintable(row->objectName()),
                    qPrintable(row->dropdownButton->currentText()), button.x(), button.width(), row->height(), ink);
        // Results are gathered with &= rather than returned early, so every visible row still
        // prints its measurements after one has failed.
        ok &= row->height() == 34 && inside && ink > 30;
    }
    // Both buttons are mapped to window coordinates before their left edges are compared, because
    // each position is otherwise relative to its own row. With the second row hidden there is
    // nothing to line up.
    const bool aligned = !selector.secondDropdown->isVisible() ||
                         selector.firstDropdown->dropdownButton->mapTo(&window, QPoint(0, 0)).x() ==
                             selector.secondDropdown->dropdownButton->mapTo(&window, QPoint(0, 0)).x();
    const auto* label = selector.firstDropdown->titleLabel;
    // A layout that squeezes the label gives it less than its size hint, and its text would then
    // be cut.
    const bool labelWhole = label->width() >= label->sizeHint().width();
    return ok && aligned && labelWhole;
}

}  // namespace

int main(int argc, char** argv) {
    const auto output = gallery::outputDirectory(argc, argv);
    // Exit code 2 keeps a missing output directory apart from 1, which means a failed check.
    if (!output) return 2;
    const QDir& directory = *output;
    // This must come before the first widget, because Qt needs its application object by then and
    // main makes none itself. It must also live to the end, since db refers to its member.
    gallery::StoreGallery setUp(argc, argv, "zelk-selector-gallery");
    const auto& db = setUp.db;
    const std::pair<std::int64_t, std::string> standard{11, "Standard VPN servers"}, p2p{15, "P2P"},
        doubleVPN{1, "Double VPN"}, onion{3, "Onion Over VPN"};
    const std::string longName(10000, 'W');
    using core::testing::Entry;
    // The entries cover a country with several servers, one server in each specialty group, and a
    // country whose name is 10000 letters long. The code XW of that last country is the one
    // expected to have no flag.
    const auto servers = core::testing::decodables({
        Entry{.id = 1, .name = "Germany #1", .groups = {standard}},
        Entry{.id = 2, .name = "Germany #2", .cityName = "Berlin", .cityID = 3, .groups = {standard}},
        Entry{.id = 3, .name = "Germany #3", .groups = {p2p}},
        Entry{.id = 4,
              .name = "Switzerland #1",
              .countryName = "Switzerland",
              .code = "CH",
              .countryID = 209,
              .cityName = "Zurich",
              .cityID = 4,
              .groups = {standard}},
        Entry{.id = 5,
              .name = "Netherlands #1",
              .countryName = "Netherlands",
              .code = "NL",
              .countryID = 153,
              .cityName = "Amsterdam",
              .cityID = 6,
              .groups = {doubleVPN}},
        Entry{.id = 6,
              .name = "Sweden #1",
              .countryName = "Sweden",
              .code = "SE",
              .countryID = 202,
              .cityName = "Stockholm",
              .cityID = 7,
              .groups = {onion}},
        Entry{.id = 7,
              .name = longName + " #1",
              .countryName = longName,
              .code = "XW",
              .countryID = 500,
              .cityName = "Far",
              .cityID = 9,
              .groups = {standard}},
    });
    // Locations and servers are filled from one list, so the cities and servers looked up later
    // belong to the same countries. Both are in place before the selector is built over the store.
    db->replaceLocations(servers);
    db->replaceServers(servers);

    QWidget window;
    window.setWindowTitle("Connection target");
    gallery::whitePage(&window);
    auto* page = new QVBoxLayout(&window);
    page->setContentsMargins(0, 0, 0, 0);
    auto* area = new QScrollArea;
    area->setFrameShape(QFrame::NoFrame);
    // The content follows the viewport's width but is not shrunk below its minimum, so a row that
    // demanded more room would run past the window and fail the inside check.
    area->setWidgetResizable(true);
    auto* content = gallery::whitePage(new QWidget);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(24, 20, 24, 20);
    column->setSpacing(8);
    auto* heading = new QLabel(QStringLiteral("Preset connection"));
    heading->setFont(systemFont(13, QFont::Bold));
    column->addWidget(heading);
    // Declared after the window, the selector is destroyed before it, while the rows it points to
    // are still alive in the page.
    auto selector =
        std::make_unique<ConnectionTargetSelectController>(std::make_shared<ConnectionTargetDropdownItemProvider>(
            db, xpc::VPNProtocol::ovpn(xpc::VPNProtocol::CommunicationProtocol::udp)));
    column->addWidget(selector->firstDropdown);
    column->addWidget(selector->secondDropdown);
    // The stretch takes the spare height, so the rows keep their own instead of being spread over
    // the window.
    column->addStretch(1);
    area->setWidget(content);
    page->addWidget(area);
    window.setGeometry(40, 40, 520, 200);
    window.show();
    // The window handle may be null until the native window exists, so it is tested first. The
    // limit keeps a window that is never exposed from hanging the run.
    gallery::settleUntil([&] { return window.windowHandle() && window.windowHandle()->isExposed(); }, 5000);
    gallery::settle(200);

    bool ok = true;
    // Settles, grabs, saves and judges one state, so the selection must be made before the call.
    // The name goes into the file name: second-row gives target-selector-second-row.png.
    const auto shoot = [&](const char* name) {
        gallery::settle(200);
        const QImage image = window.grab().toImage();
        image.save(directory.filePath(QStringLiteral("target-selector-%1.png").arg(name)));
        const bool good = rowsLookRight(window, image, *selector);
        std::printf("%s %s\n", good ? "ok" : "FAILED", name);
        ok &= good;
    };

    // The city is taken from the store, so it carries the stored ids. If Berlin were absent
    // nothing would be selected, and the check of the second row below would fail.
    for (const auto& city : db->cities()) {
        if (city.name == "Berlin") selector->select(core::ConnectionTarget::city(city), true);
    }
    const bool secondShown = selector->secondDropdown->isVisible() &&
                             selector->secondDropdown->dropdownButton->currentText() == QStringLiteral("Berlin");
    std::printf("%s second row shows the city\n", secondShown ? "ok" : "FAILED");
    ok &= secondShown;
    shoot("second-row");

    // The first row's menu, open over the window: grabbed from the screen.
    auto* button = selector->firstDropdown->dropdownButton;
    // Each country carries its flag from the system's flags package; a code without one shows none.
    const auto iconOf = [button](const QString& title) {
        // findText gives -1 for a title not in the menu, which becomes a null icon here.
        const int index = button->findText(title);
        return index < 0 ? QIcon() : button->itemIcon(index);
    };
    // A null icon alone could also mean that the long-named country is not listed, so its presence
    // is checked separately.
    const bool flags = !iconOf(QStringLiteral("Germany")).isNull() && !iconOf(QStringLiteral("Switzerland")).isNull() &&
                       button->findText(QString::fromStdString(longName)) >= 0 &&
                       iconOf(QString::fromStdString(longName)).isNull();
    std::printf("%s flags beside the countries, none for a code without one\n", flags ? "ok" : "FAILED");
    ok &= flags;
    button->showPopup();
    // The popup is a window of its own around the view, so it has its own handle to wait for and
    // its own place on the screen.
    QWidget* popup = button->view()->window();
    gallery::settleUntil([&] { return popup->windowHandle() && popup->windowHandle()->isExposed(); }, 5000);
    gallery::settle(300);
    const QRect menuRect = popup->geometry();
    // Covers the window and the menu together with a margin of 12 on each side, because the menu
    // may reach below the window.
    const QRect shot = window.frameGeometry().united(menuRect).adjusted(-12, -12, 12, 12);
    // Grabbing the window widget would leave out the menu, which is a separate window, so the
    // screen is read instead.
    const QImage screen = window.screen()->grabWindow(0, shot.x(), shot.y(), shot.width(), shot.height()).toImage();
    screen.save(directory.filePath(QStringLiteral("target-selector-open-menu.png")));
    // The menu's rectangle is in screen coordinates and the picture starts at the corner of shot,
    // so the corner is subtracted: with shot at x 28, a menu at x 40 starts at 12 in the picture.
    const int menuInk = testsupport::darkPixelsIn(screen, menuRect.translated(-shot.topLeft()));
    // A name far too long for the menu elides in it instead of widening it.
    const bool opened = popup->isVisible() && menuInk > 200 && menuRect.width() <= window.width() &&
                        menuRect.left() == button->mapToGlobal(QPoint(0, 0)).x();
    std::printf("%s open menu: %dx%d, ink %d\n", opened ? "ok" : "FAILED", menuRect.width(), menuRect.height(),
                menuInk);
    ok &= opened;
    // Closed again so that the open menu does not stay over the window while the next state is
    // selected and shot.
    button->hidePopup();

    // A name far too long for the row elides in it.
    selector->select(core::ConnectionTarget::server(*db->findServer(longName + " #1")), true);
    // A server shows its country in the first row and its own name in the second, so both rows
    // hold an overlong text in this shot.
    shoot("long-name");
    return ok ? 0 : 1;
}
