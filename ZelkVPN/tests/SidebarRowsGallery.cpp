// Shows the sidebar's rows of every kind in a sidebar table over a real store
// and the application's state manager, connected and then connecting, the
// server-list rows and the sidebar's chrome, and saves each as a PNG:
//   zelkvpn-sidebar-gallery OUTPUT-DIRECTORY
// Exits 1 when a window did not show, the hovered row is not highlighted
// (#F2F2F2), the connected row has no green bubble (#37A31B), a header draws
// no grey text (#707274), a row spills out of the table or a star is missing.
#include <QApplication>
#include <QDir>
#include <QEnterEvent>
#include <QHBoxLayout>
#include <QImage>
#include <QVBoxLayout>
#include <QWindow>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "ZelkAppCore/connection/AppStateManager.h"
#include "ZelkAppCore/connection/LastConnectionIntent.h"
#include "ZelkAppCore/database/tests/ServerEntries.h"
#include "ZelkVPN/base/AppBundle.h"
#include "ZelkVPN/sidebar/PresetRowViews.h"
#include "ZelkVPN/sidebar/ServerListItemView.h"
#include "ZelkVPN/sidebar/SidebarChrome.h"
#include "ZelkVPN/sidebar/SidebarRowViews.h"
#include "ZelkVPN/sidebar/SidebarTableDataSource.h"
#include "ZelkVPN/tests/GallerySupport.h"
#include "ZelkVPN/tests/StoreGallerySupport.h"
#include "ZelkVPN/uikit/Palette.h"
#include "ZelkVPN/uikit/ViewHelpers.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/dispatch/qt/MainQueuePump.h"
#include "tests/support/ScreenInk.h"
#include "tests/support/TestSupport.h"

using namespace zelk;
using namespace zelk::app;
using StateCase = core::AppStateManagerConstants::AppState::Case;
using Rows = std::vector<std::shared_ptr<SidebarItemProtocol>>;

namespace {

// Delivers an enter event straight to the widget, so its hover look can be drawn without the real
// pointer. The event is handled before the call returns, but what it changes still needs a settle
// before a grab. No leave event follows, which is why two rows can be hovered in the same picture.
void hover(QWidget* widget) {
    QEnterEvent enter(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
    QApplication::sendEvent(widget, &enter);
}

// Builds a plain row whose connect and dots actions do nothing. Callers may hand the same image to
// several rows, since it is shared and const. With withDots false the right-hand button
// configuration stays unset.
std::shared_ptr<SidebarItem> row(const std::string& title, std::shared_ptr<const HighlightableImage> image,
                                 bool withDots = true) {
    SidebarRowFields fields{.title = title, .connectButtonAction = [] {}, .highlightableImage = std::move(image)};
    if (withDots)
        fields.rightSideButtonConfiguration =
            RightSideButtonConfiguration{imageNamed("dots"), [](SidebarItemViewSelectable*, QWidget*) {}};
    return std::make_shared<SidebarItem>(std::move(fields));
}

// Turns each link into one shortcut, in the order given, with an icon drawn from the link itself.
// An empty list is valid and gives a preset with no shortcuts. The uuid matters: setState in main
// stores the one of "Work" as the intended preset.
std::shared_ptr<SidebarPresetItem> preset(const core::UUID& uuid, const std::string& name,
                                          const std::vector<std::string>& links) {
    std::vector<SidebarPresetItem::Shortcut> shortcuts;
    for (const auto& link : links)
        shortcuts.push_back({SidebarPresetItem::Shortcut::drawLetterIcon(link), link, false, [] {}});
    return std::make_shared<SidebarPresetItem>([](const QRect&) {}, uuid, name, std::move(shortcuts));
}

/// How a check went, printed; false when it failed.
bool report(bool ok, const char* what, int value) {
    // The measured value is printed for passes too, so a count that drifts towards its threshold
    // shows in the log before the check fails.
    std::printf("%s %s: %d\n", ok ? "ok" : "FAILED", what, value);
    return ok;
}

// Counts the pixels in the area within 2 of the colour on every channel. For #F2F2F2, which is 242
// per channel, 240 to 244 counts, while the white page at 255 does not. The narrow band leaves out
// text edges blended with their background.
int pixelsOf(const QImage& image, const QRect& area, const QColor& colour) {
    return testsupport::pixelsWhere(image, area, [&](const QColor& c) {
        return std::abs(c.red() - colour.red()) <= 2 && std::abs(c.green() - colour.green()) <= 2 &&
               std::abs(c.blue() - colour.blue()) <= 2;
    });
}

// A widget has no window handle until its native window exists, so the null test must come first.
bool exposed(QWidget& window) { return window.windowHandle() && window.windowHandle()->isExposed(); }

}  // namespace

// Returns 2 when no output directory could be had, 1 when at least one check failed and 0 when all
// passed.
int main(int argc, char** argv) {
    const auto output = gallery::outputDirectory(argc, argv);
    if (!output) return 2;
    const QDir& directory = *output;
    // Declared ahead of the handler, manager and data source, so it is destroyed after them. The
    // db below is a reference into it, not a copy.
    gallery::StoreGallery setUp(argc, argv, "zelk-sidebar-gallery");
    const auto& db = setUp.db;
    // The same single entry fills both locations and servers. Its name, "Germany #12", is repeated
    // by the favourite row and by the intended server.
    const auto servers = core::testing::decodables({core::testing::Entry{.id = 12, .name = "Germany #12"}});
    db->replaceLocations(servers);
    db->replaceServers(servers);
    // Built mostly from null collaborators, because nothing here makes a real connection: the
    // states come from manager->setState.
    auto handler = std::make_shared<core::ConnectionHandler>(
        nullptr, nullptr, std::make_shared<core::VPNConfigProvider>(nullptr, nullptr, nullptr, nullptr),
        core::UserSession::make(nullptr, nullptr, db, nullptr), db);
    auto manager = core::AppStateManager::make(handler);

    // ---- the sidebar's rows
    QWidget* sidebar = gallery::whitePage(new QWidget);
    sidebar->setWindowTitle("Sidebar rows");
    auto* table = new TableView(sidebar);
    auto* column = new QVBoxLayout(sidebar);
    column->setContentsMargins(0, 8, 0, 8);
    column->addWidget(table);
    const core::UUID work;
    const core::UUID streaming;
    core::Country germany;
    germany.name = "Germany";
    germany.code = "de";
    // Has to equal the title of the favourite row, where the connecting check expects a spinner.
    core::Server intended;
    intended.name = "Germany #12";
    const auto good = std::make_shared<ServerLoadImage>(ServerLoadImage::Case::good);
    const auto region = std::make_shared<ListItemImage>();
    // The order is fixed by the row numbers in the enum below. The very long title checks that a
    // row keeps its width, and its tags are there to be seen as literal text in the picture.
    Rows rows = {
        std::make_shared<SidebarHeaderItem>("Recents"),
        std::make_shared<SidebarRecentItem>(core::ConnectionTarget::country(germany)),
        std::make_shared<SidebarRecentItem>(core::ConnectionTarget::quick()),
        std::make_shared<SidebarHeaderItem>("Presets"),
        preset(work, "Work", {"https://www.mail.example", "https://calendar.example", "https://docs.example"}),
        preset(streaming, "Streaming", {}),
        std::make_shared<SidebarHeaderItem>("Favourites"),
        std::make_shared<SideBarFavoriteItem>(SidebarRowFields{.title = "Germany #12", .highlightableImage = good}),
        std::make_shared<SidebarHeaderItem>("Countries"),
        row("Germany", region),
        row("France", region),
        row("Japan", region),
        row(std::string(10000, 'W') + " <b>not bold</b>", region),
        std::make_shared<SidebarHeaderItem>("Specialty servers"),
        row("P2P", std::make_shared<SidebarSpecialtyItemImage>(SidebarSpecialtyItemImage::Case::p2p)),
        row("Double VPN", std::make_shared<SidebarSpecialtyItemImage>(SidebarSpecialtyItemImage::Case::doubleVPN)),
    };
    // Positions in rows, counting from 0 with headers included: "Recents" is 0, its two recents 1
    // and 2, "Presets" 3, so "Work" is 4. Adding or moving a row means renumbering these.
    enum { recentRow = 1, workRow = 4, favouriteRow = 7, germanyRow = 9, franceRow = 10, japanRow = 11, longRow = 12 };
    auto dataSource = SidebarTableViewDataSource::make(table, manager, db);
    dataSource->setItems(rows);
    sidebar->resize(280, 560);
    sidebar->show();

    // Puts the table into one state, ready to be grabbed. The intent is stored before the state
    // changes, so code that reacts to the change can already read it. Hovering and selecting come
    // after reloadData, so they act on the views the table holds then.
    const auto setState = [&](StateCase state, std::optional<core::Server> server) {
        core::LastConnectionIntent intent;
        intent.countryCode = "de";
        intent.presetUUID = work;
        core::LastConnectionIntent::setCurrent(intent);
        manager->setState(state, std::move(server));
        gallery::settle(100);
        table->reloadData();
        // The pointer over France and a recent row, Japan's server list open.
        hover(table->viewAtRow(franceRow));
        hover(table->viewAtRow(recentRow));
        // A view of another type, or one without a select action, is passed over here; the
        // selected-row check would then report it.
        if (auto* japan = dynamic_cast<SidebarItemView*>(table->viewAtRow(japanRow)); japan && japan->selectRowAction)
            japan->selectRowAction();
        gallery::settle(300);
    };

    bool ok = true;
    // Looks the view up on each call, so it stays right after a reload has changed the table's
    // views.
    const auto area = [&](const QImage& grab, int index) {
        return testsupport::areaIn(sidebar, table->viewAtRow(index), grab);
    };
    // No server is passed, so Germany and the Work preset are named only by the stored intent.
    setState(StateCase::connected, std::nullopt);
    QImage grab = sidebar->grab().toImage();
    grab.save(directory.filePath("sidebar-rows-connected.png"));
    // Using &= rather than && keeps every report running after a failure, so one run prints all
    // results.
    ok &= report(exposed(*sidebar), "sidebar window exposed", 1);
    // The threshold only has to tell a filled background from stray matches: 500 pixels is less
    // than two full lines of a 280-wide window at scale 1.
    const int hoverPixels = pixelsOf(grab, area(grab, franceRow), AppColor::serverRowHover());
    ok &= report(hoverPixels > 500, "hovered France row in #F2F2F2", hoverPixels);
    const int selectedPixels = pixelsOf(grab, area(grab, japanRow), AppColor::serverRowHover());
    ok &= report(selectedPixels > 500, "selected Japan row in #F2F2F2", selectedPixels);
    const int bubblePixels = pixelsOf(grab, area(grab, germanyRow), AppColor::connectedGreen());
    ok &= report(bubblePixels > 10, "connected Germany row's bubble in #37A31B", bubblePixels);
    // Two conditions share this report but only the bubble count is printed. A failure with a
    // count above 10 therefore points to the height, which is in widget units, not image pixels.
    const int presetBubble = pixelsOf(grab, area(grab, workRow), AppColor::connectedGreen());
    ok &= report(presetBubble > 10 && table->viewAtRow(workRow)->height() == 58,
                 "connected preset expanded with its bubble", presetBubble);
    const int headerInk = testsupport::inkIn(grab, area(grab, 0), AppColor::sectionHeaderText()).pixels;
    ok &= report(headerInk > 30, "header text in #707274", headerInk);
    const auto* longView = dynamic_cast<SidebarItemView*>(table->viewAtRow(longRow));
    // Measured on the widget, because a part cut off by the viewport would not show in the image.
    // A missing view gives -1 and fails the check.
    const int longWidth = longView ? longView->connectButton->width() : -1;
    ok &= report(longWidth > 0 && longWidth <= table->viewport()->width(), "10,000-character title kept in its row",
                 longWidth);

    setState(StateCase::connecting, intended);
    grab = sidebar->grab().toImage();
    grab.save(directory.filePath("sidebar-rows-connecting.png"));
    // Fetched again because setState has reloaded the table. Germany is expected to spin as the
    // intended country, the favourite as the intended server.
    const auto* germanyView = dynamic_cast<SidebarItemView*>(table->viewAtRow(germanyRow));
    const auto* favouriteView = dynamic_cast<SidebarItemView*>(table->viewAtRow(favouriteRow));
    ok &= report(germanyView && germanyView->spinner->isAnimating() && favouriteView &&
                     favouriteView->spinner->isAnimating() && !germanyView->connectionStatusBubble->isVisible(),
                 "spinners on Germany and on the intended server while connecting", 1);

    // ---- the server-list rows
    QWidget* list = gallery::whitePage(new QWidget);
    list->setWindowTitle("Server-list rows");
    auto* listColumn = new QVBoxLayout(list);
    listColumn->setContentsMargins(8, 8, 8, 8);
    listColumn->setSpacing(0);
    // Same order as listItems: 1 is the favourite server, 2 the one that is not. The layout gives
    // the views to list as their parent, so these pointers do not own them.
    std::vector<ServerListItemView*> listRows;
    const std::vector<std::shared_ptr<ListItemPresentable>> listItems = {
        std::make_shared<RegionCountryListItem>("Berlin", region, [] {}),
        std::make_shared<ServerListItem>(
            "Germany #12", good, true, [] {}, [] {}),
        std::make_shared<ServerListItem>(
            "Germany #13", std::make_shared<ServerLoadImage>(ServerLoadImage::Case::medium), false, [] {}, [] {}),
        std::make_shared<ServerListItem>(
            std::string(10000, 'W'), std::make_shared<ServerLoadImage>(ServerLoadImage::Case::bad), false, [] {},
            [] {}),
    };
    for (const auto& item : listItems) {
        auto* view = fromNib<ServerListItemView>();
        view->configure(*item);
        // Four rows of 26 with no spacing make 104, and the margins of 8 bring it to 120, which
        // fits the window height of 130.
        view->setFixedHeight(26);
        listColumn->addWidget(view);
        listRows.push_back(view);
    }
    // Shown by hand, since no state manager drives these rows. It is there for the picture; no
    // check counts it.
    listRows[1]->connectionStatusBubble->show();
    list->resize(260, 130);
    list->show();
    gallery::settle(200);
    hover(listRows[2]);
    gallery::settle(200);
    grab = list->grab().toImage();
    grab.save(directory.filePath("server-list-rows.png"));
    // Yellow is high in red and low in blue. White and the hover grey are high in both, so the
    // background adds nothing.
    const int starOn = testsupport::pixelsWhere(grab, testsupport::areaIn(list, listRows[1]->favouriteButton, grab),
                                                [](const QColor& c) { return c.red() > 200 && c.blue() < 100; });
    // This row is also the hovered one. Its #F2F2F2 background has a lightness of 242, above the
    // limit of 220, so only the darker star counts.
    const int starOff = testsupport::pixelsWhere(grab, testsupport::areaIn(list, listRows[2]->favouriteButton, grab),
                                                 [](const QColor& c) { return c.lightness() < 220; });
    ok &= report(starOn > 40, "the favourite's yellow star", starOn);
    ok &= report(starOff > 10, "the other server's grey star", starOff);
    ok &= report(pixelsOf(grab, testsupport::areaIn(list, listRows[2], grab), AppColor::serverRowHover()) > 500,
                 "hovered server row in #F2F2F2", 1);

    // ---- the chrome
    QWidget* chrome = gallery::whitePage(new QWidget);
    chrome->setWindowTitle("Sidebar chrome");
    auto* chromeColumn = new QVBoxLayout(chrome);
    // Fields and preferences buttons come in pairs, one left at rest and one changed after the
    // window is up, so a single picture shows both looks.
    auto* idle = new SidebarSearchField;
    auto* editing = new SidebarSearchField;
    chromeColumn->addWidget(idle);
    chromeColumn->addWidget(editing);
    auto* buttons = new QHBoxLayout;
    auto* preferences = new SidebarPreferencesButton;
    auto* hovered = new SidebarPreferencesButton;
    auto* help = new SidebarContextHelpButton;
    buttons->addWidget(preferences);
    buttons->addWidget(hovered);
    // Takes up the spare width, which pushes the help button to the right edge.
    buttons->addStretch(1);
    buttons->addWidget(help);
    chromeColumn->addLayout(buttons);
    chrome->resize(280, 120);
    chrome->show();
    gallery::settle(200);
    editing->setText("Germ");
    editing->clicked();
    hover(hovered);
    gallery::settle(200);
    grab = chrome->grab().toImage();
    grab.save(directory.filePath("sidebar-chrome.png"));
    const int blueTitle =
        testsupport::inkIn(grab, testsupport::areaIn(chrome, hovered, grab), AppColor::sidebarButtonHover()).pixels;
    ok &= report(blueTitle > 30, "hovered preferences button in #257AF1", blueTitle);

    return ok ? 0 : 1;
}
