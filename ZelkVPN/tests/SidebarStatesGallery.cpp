// The main window's sidebar and the tray panel over a real store and the
// application's state manager, as a user meets them, with recents of five kinds: disconnected, connecting to
// Germany, connected, connected through a preset with shortcuts; the search for
// "ger" and for "#12"; Germany's server-list popover with its regions. Saves each
// as a PNG:
//   zelkvpn-sidebar-states-gallery OUTPUT-DIRECTORY
// Exits 1 when a country row is missing, the connected Germany row has no green
// bubble (#37A31B), the connecting one no spinner, a search misses its rows or
// the popover does not open on Germany's regions.
#include <QApplication>
#include <QDir>
#include <QImage>
#include <QPainter>
#include <QScreen>
#include <QVBoxLayout>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ZelkAppCore/connection/AppStateManager.h"
#include "ZelkAppCore/connection/LastConnectionIntent.h"
#include "ZelkAppCore/database/tests/ServerEntries.h"
#include "ZelkVPN/account/ZelkAuthService.h"
#include "ZelkVPN/base/AppBundle.h"
#include "ZelkVPN/base/LocalizedStrings.h"
#include "ZelkVPN/mainwindow/menubar/MenuBarPopoverViewController.h"
#include "ZelkVPN/presets/ShortcutOpener.h"
#include "ZelkVPN/sidebar/FavoriteServers.h"
#include "ZelkVPN/sidebar/ServerListViewController.h"
#include "ZelkVPN/sidebar/SidebarController.h"
#include "ZelkVPN/sidebar/SidebarRecents.h"
#include "ZelkVPN/sidebar/SidebarRowViews.h"
#include "ZelkVPN/tests/ConnectionControlSupport.h"
#include "ZelkVPN/tests/GallerySupport.h"
#include "ZelkVPN/tests/SignInTestSupport.h"
#include "ZelkVPN/tests/StoreGallerySupport.h"
#include "ZelkVPN/uikit/Palette.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/dispatch/qt/MainQueuePump.h"
#include "tests/support/ScreenInk.h"
#include "tests/support/TestSupport.h"

using namespace zelk;
using namespace zelk::app;
using State = core::AppStateManagerConstants::AppState;
using StateCase = State::Case;
using core::testing::abroad;
using core::testing::Entry;

namespace {

// Prints the outcome and hands it back, so that main can fold it into its result with &=. That
// operator does not cut short: a failed check does not keep the later ones from running and
// printing. The value is there for the reader of the output and does not affect the result.
bool report(bool ok, const char* what, int value) {
    std::printf("%s %s: %d\n", ok ? "ok" : "FAILED", what, value);
    return ok;
}

// Counts the pixels of the area whose three channels each lie within 3 of the palette's connected
// green. For #37A31B that is red 52 to 58, green 160 to 166 and blue 24 to 30, so small rendering
// differences pass while blended edge pixels drop out.
int greenPixels(const QImage& image, const QRect& area) {
    const QColor green = AppColor::connectedGreen();
    return testsupport::pixelsWhere(image, area, [&](const QColor& c) {
        return std::abs(c.red() - green.red()) <= 3 && std::abs(c.green() - green.green()) <= 3 &&
               std::abs(c.blue() - green.blue()) <= 3;
    });
}

/// The row of the table titled `title`, among those in view, or -1.
int rowTitled(SidebarController& sidebar, const std::string& title) {
    // A title alone is not enough: an item whose row has no view is passed over, and the search
    // goes on to later rows. Of several rows with the same title the uppermost one that has a view
    // is answered.
    const auto& items = sidebar.dataSource()->items();
    for (std::size_t row = 0; row < items.size(); ++row) {
        if (items[row]->title() == title && sidebar.tableView()->viewAtRow(static_cast<int>(row)))
            return static_cast<int>(row);
    }
    return -1;
}

// The servers behind every check below. Number 12 exists in Germany and in the Netherlands and the
// United Kingdom has a #120, which the search for "#12" needs. Two German servers share Berlin,
// which must still make one region. Germany #1 names no city, and the popover check counts on
// Entry's default for the third region, Frankfurt.
std::vector<Entry> catalogue() {
    const std::vector<std::pair<std::int64_t, std::string>> standard{{11, "Standard VPN servers"}};
    // Group 15 is the P2P category that one of the recents below refers to by number, and group 1
    // on server 30 is the Double VPN one. Changing either number here means changing the recents'
    // keys too.
    const std::vector<std::pair<std::int64_t, std::string>> p2p{{11, "Standard VPN servers"}, {15, "P2P"}};
    return {
        Entry{.id = 1, .name = "Germany #1", .groups = p2p},
        Entry{.id = 12, .name = "Germany #12", .cityName = "Berlin", .cityID = 3, .groups = standard},
        Entry{.id = 13, .name = "Germany #13", .cityName = "Berlin", .cityID = 3, .groups = p2p},
        Entry{.id = 14, .name = "Germany #14", .cityName = "Hamburg", .cityID = 4, .groups = standard},
        abroad(20, "France #3", {"France", "FR", 74}, {"Paris", 20}, standard),
        abroad(21, "Netherlands #12", {"Netherlands", "NL", 153}, {"Amsterdam", 21}, standard),
        abroad(22, "Spain #5", {"Spain", "ES", 202}, {"Madrid", 22}, standard),
        abroad(23, "Sweden #8", {"Sweden", "SE", 208}, {"Stockholm", 23}, standard),
        abroad(24, "Switzerland #2", {"Switzerland", "CH", 209}, {"Zurich", 24}, standard),
        abroad(25, "United Kingdom #120", {"United Kingdom", "GB", 227}, {"London", 25}, standard),
        abroad(26, "Japan #4", {"Japan", "JP", 108}, {"Tokyo", 26}, standard),
        Entry{.id = 30,
              .name = "Netherlands #99",
              .countryName = "Netherlands",
              .code = "NL",
              .countryID = 153,
              .cityName = "Amsterdam",
              .cityID = 21,
              .groups = {{1, "Double VPN"}}},
    };
}

}  // namespace

// Fills the store, builds both views on it, then takes them through the connection states, the
// searches and the popover. The order matters: each part works on the views as the part before
// left them, and the state set last stays in force during the searches and the popover.
int main(int argc, char** argv) {
    const auto output = gallery::outputDirectory(argc, argv);
    // A missing output directory gives 2, which keeps it apart from the 1 of a failed check.
    if (!output) return 2;
    const QDir& directory = *output;
    // Declared ahead of the store's users, so it is destroyed after them: locals go in reverse
    // order, the two views first.
    gallery::StoreGallery setUp(argc, argv, "zelk-sidebar-states");
    const auto& db = setUp.db;
    const auto servers = core::testing::decodables(catalogue());
    // Locations and servers are filled from the same decoded list, so a country or city row cannot
    // name a place that has no server here.
    db->replaceLocations(servers);
    db->replaceServers(servers);
    std::vector<core::Shortcut> shortcuts;
    // Both optionals are dereferenced without a test, which holds because the three links are
    // fixed, well-formed literals. A link added here must parse as well.
    for (const char* link : {"https://mail.example/", "https://calendar.example/", "https://docs.example/"})
        shortcuts.push_back(*core::Shortcut::init(std::nullopt, *platform::URL::make(link), std::nullopt));
    // Kept in a variable because shoot later needs its uuid to mark this preset as the one
    // connected through. Its three shortcuts are what makes the connected row taller; the second
    // preset below has none.
    const core::Preset work("Work", core::Preset::Suggestion::custom, std::nullopt, "de", false, shortcuts);
    db->write(work, false);
    db->write(core::Preset("Streaming", core::Preset::Suggestion::custom, std::nullopt, "", false, std::nullopt),
              false);
    const auto vpn = std::make_shared<zelk::app::testing::RecordingVPN>();
    auto handler = std::make_shared<core::ConnectionHandler>(
        nullptr, vpn, std::make_shared<core::VPNConfigProvider>(nullptr, nullptr, nullptr, nullptr),
        core::UserSession::make(nullptr, nullptr, db, nullptr), db);
    auto manager = core::AppStateManager::make(handler);

    SidebarServices services;
    services.dbHelper = [db] { return db; };
    services.appStateManager = [manager] { return manager; };
    services.notificationCenter = std::make_shared<platform::NotificationCenter>();
    services.eventHandlers = [] { return std::vector<AnalyticsTrackable::Ptr>{}; };
    // Choosing a row asks for a connection through this callback, which does nothing, so a row's
    // action cannot disturb the state that shoot has set.
    services.connect = [](const core::ConnectionTarget&, ConnectSource) {};
    services.observeServerList = [](core::ServersUpdatable::Ptr) {};
    // Builds a fresh set of providers for one place. The sidebar and the panel thus have lists of
    // their own, yet read the same store and the same state manager through the shared services.
    const auto provider = [&](ComponentContainmentType place) {
        return std::make_shared<SidebarDataProvider>(
            std::make_shared<FavoriteServersHelper>(place, services),
            std::make_shared<RecentsProvider>(place, services),
            std::make_shared<PresetsProvider>(PresetsProvider{place, db, std::make_shared<ShortcutOpener>()}),
            std::make_shared<SidebarConnectionInteractionResolver>(place), services);
    };
    // Recent connections of five kinds (a category with a server, a category, a country, a city
    // and a server) and a favourite, as a user who has been here before has them.
    core::DBHelper::ConnectionHistory history(db->realmHelper());
    // A key has five fields: the kind, country, city, category and server, with "-" for a field
    // the kind does not use. "categoryServer:-:-:1:30" is server 30 in category 1 and later shows
    // as "Double VPN (NL #99)"; "category:-:-:15:-" shows as "P2P".
    for (const char* key : {"categoryServer:-:-:1:30", "category:-:-:15:-", "country:jp:-:-:-", "city:-:Berlin:-:-"}) {
        history.add(core::ConnectionIntent(core::ConnectionTargetFactory::create(key, *db)));
    }
    // The lookups here and in the next line are dereferenced at once, so servers 20 and 21 have to
    // stay in the catalogue.
    history.add(core::ConnectionIntent(core::ConnectionTarget::server(*db->findServer(std::int64_t{20}))));
    db->favoriteAdd(core::ConnectionIntent(core::ConnectionTarget::server(*db->findServer(std::int64_t{21}))));

    // ---- the main window's sidebar and the tray panel
    SidebarController sidebar(provider(ComponentContainmentType::mainWindow), true);
    gallery::whitePage(&sidebar);
    sidebar.setWindowTitle("Sidebar");
    // The height is part of the test: rowTitled passes over rows without a view, so the countries,
    // presets, favourite and recents checked below must fit in the window together.
    sidebar.resize(260, 800);
    sidebar.move(10, 10);
    sidebar.show();
    auto auth = ZelkAuthService::make({.api = std::make_shared<app::testing::HeldAPI>()});
    MainActionsViewUpdater::Services panelServices;
    panelServices.isAutoConnectRuleActive = [] { return false; };
    panelServices.isOnTrustedNetwork = [] { return false; };
    // The completion runs within the call itself, so the panel has its connection details without
    // a network request and the pictures do not depend on when an answer arrives.
    panelServices.requestISPDetails = [](std::function<void(std::optional<core::ISPDetails>)> completion) {
        core::ISPDetails details;
        details.ipAddress = "203.0.113.7";
        completion(details);
    };
    MenuBarPopoverViewController panel(
        provider(ComponentContainmentType::menuBar), [](MainActionsView::Interaction, QRect) {}, auth,
        std::make_shared<zelk::app::testing::SettableReachability>(), panelServices);
    panel.setWindowTitle("Panel");
    // The sidebar covers 10 to 270 across, so starting at 300 leaves the panel clear of it.
    panel.move(300, 10);
    panel.show();
    // Each list reads its rows on a queue of its own: both are waited for.
    gallery::settleUntil(
        [&] { return rowTitled(sidebar, "Germany") >= 0 && rowTitled(*panel.sideBarController(), "Germany") >= 0; },
        10000);

    bool ok = true;
    const auto germany = db->findServer(std::int64_t{12});
    // Puts both views into one state, saves a picture of each and returns the sidebar's picture
    // for the pixel checks. Disconnected gets an empty intent and no server; the other states get
    // Germany's code, and the preset's uuid where asked.
    const auto shoot = [&](const char* name, StateCase state, bool viaPreset) {
        core::LastConnectionIntent intent;
        intent.countryCode = "de";
        if (viaPreset) intent.presetUUID = work.uuid();
        // The intent is stored before the state changes, so whatever reacts to the new state
        // already finds the country or preset it belongs to.
        core::LastConnectionIntent::setCurrent(state == StateCase::disconnected ? core::LastConnectionIntent{}
                                                                                : intent);
        manager->setState(state, state == StateCase::disconnected ? std::nullopt : germany);
        // The panel's main actions are refreshed by hand, since the manager's change alone is not
        // relied on for them. Here the server is passed in the disconnected state too.
        panel.refreshMainActions(State(state), germany);
        // Rows and actions update through the event loop; a picture taken without this pause could
        // still show the previous state.
        gallery::settle(400);
        const QImage main = sidebar.grab().toImage();
        main.save(directory.filePath(QStringLiteral("main-%1.png").arg(name)));
        panel.grab().toImage().save(directory.filePath(QStringLiteral("panel-%1.png").arg(name)));
        return main;
    };

    QImage grab = shoot("disconnected", StateCase::disconnected, false);
    for (const char* country : {"Germany", "France", "Japan", "United Kingdom"})
        ok &= report(rowTitled(sidebar, country) >= 0, country, 1);
    ok &= report(rowTitled(*panel.sideBarController(), "Germany") >= 0, "the panel's Germany row", 1);
    ok &= report(rowTitled(sidebar, "Work") >= 0 && rowTitled(sidebar, "Netherlands #12") >= 0,
                 "a preset and a favourite", 1);
    // These are the titles the five history entries take: a server by its country and number, a
    // city in brackets after its country, a country or category by its own name, and a category's
    // server with its country code and number.
    for (const char* recent : {"France (#3)", "Germany (Berlin)", "Japan", "P2P", "Double VPN (NL #99)"})
        ok &= report(rowTitled(sidebar, recent) >= 0, recent, 1);

    grab = shoot("connecting-germany", StateCase::connecting, false);
    // The row is looked up again after the state change instead of keeping an earlier pointer. A
    // view of another type makes the cast null, which the check below reports as a failure.
    const auto* connecting =
        dynamic_cast<SidebarItemView*>(sidebar.tableView()->viewAtRow(rowTitled(sidebar, "Germany")));
    ok &= report(connecting && connecting->spinner->isAnimating(), "the spinner on Germany while connecting", 1);

    grab = shoot("connected", StateCase::connected, false);
    const int germanyRow = rowTitled(sidebar, "Germany");
    // A missing row counts as no green at all. Otherwise the row's area is converted to the
    // picture's coordinates, so the count stays within Germany's row, and more than ten pixels are
    // asked for so that a few stray ones cannot pass.
    const int bubble =
        germanyRow < 0
            ? 0
            : greenPixels(grab, testsupport::areaIn(&sidebar, sidebar.tableView()->viewAtRow(germanyRow), grab));
    ok &= report(bubble > 10, "the connected Germany row's bubble in #37A31B", bubble);

    grab = shoot("connected-preset", StateCase::connected, true);
    const int workRow = rowTitled(sidebar, "Work");
    // The shortcuts are detected by height: a row showing them must be taller than the plain row
    // height. The index is tested first, which keeps the view lookup from running with -1.
    ok &= report(workRow >= 0 && sidebar.tableView()->viewAtRow(workRow)->height() > SidebarController::rowHeight,
                 "the connected preset shows its shortcuts", workRow);

    // ---- the search
    const auto search = [&](const char* text, const char* name) -> std::vector<std::string> {
        // Remembers the first result of the earlier search by its address alone. It is compared
        // and not dereferenced, as the item may be gone once the new results are in. It stays null
        // for the first search, so the first results to arrive count as new.
        const SidebarItemProtocol* before = nullptr;
        if (auto* results = sidebar.currentSearchController(); results && !results->searchItems().empty())
            before = results->searchItems().front().get();
        sidebar.searchField()->setText(QString::fromUtf8(text));
        gallery::settleUntil(
            [&] {
                // The rows of this text: the earlier text's are still shown until they come.
                auto* results = sidebar.currentSearchController();
                // Having new items is not enough for the picture: the table must also show as many
                // rows as there are items. A text that finds nothing waits until the time limit,
                // and the titles present at that moment are returned.
                return results && !results->searchItems().empty() && results->searchItems().front().get() != before &&
                       results->tableView()->numberOfRows() == static_cast<int>(results->searchItems().size());
            },
            5000);
        gallery::settle(300);
        sidebar.grab().toImage().save(directory.filePath(QStringLiteral("main-search-%1.png").arg(name)));
        std::vector<std::string> titles;
        if (auto* results = sidebar.currentSearchController())
            for (const auto& row : results->searchItems()) titles.push_back(row->title());
        return titles;
    };
    // Compares whole titles, so "Germany #12" is not mistaken for "Germany" in the check that
    // "ger" brings no servers.
    const auto has = [](const std::vector<std::string>& titles, const std::string& title) {
        return std::find(titles.begin(), titles.end(), title) != titles.end();
    };
    const auto ger = search("ger", "ger");
    ok &= report(has(ger, "Germany") && !has(ger, "Germany #12"), "\"ger\" finds Germany, no servers", int(ger.size()));
    const auto twelve = search("#12", "hash12");
    // United Kingdom #120 belongs here because its number starts with the same characters. The
    // section's heading is a row among the results too, so the printed count is higher than the
    // number of servers.
    ok &= report(has(twelve, localizedString("searchServersSectionTitle")) && has(twelve, "Germany #12") &&
                     has(twelve, "Netherlands #12") && has(twelve, "United Kingdom #120"),
                 "\"#12\" lists its servers", int(twelve.size()));
    // Emptying the field ends the search before the popover part, which starts from Germany's row
    // in the sidebar's own table.
    sidebar.searchField()->clear();
    gallery::settle(200);

    // ---- Germany's server-list popover, over the sidebar on the screen
    auto* germanyView = dynamic_cast<SidebarItemView*>(sidebar.tableView()->viewAtRow(rowTitled(sidebar, "Germany")));
    // The row's own actions are called directly instead of sending mouse events, so no pointer
    // position is involved. Either may be unset, and an empty std::function would throw when
    // called.
    if (germanyView && germanyView->rightSideButtonAction) {
        germanyView->rightSideButtonAction(germanyView, germanyView);
        if (germanyView->selectRowAction) germanyView->selectRowAction();
    }
    // Stays null when no popover opened. The wait below then runs to its limit and the last check
    // fails, instead of the program ending without a report.
    auto* content = sidebar.popover ? sidebar.popover->findChild<ServerListViewController*>() : nullptr;
    gallery::settleUntil([&] { return content && !content->items().empty(); }, 5000);
    gallery::settle(300);
    // Uniting with an empty rectangle leaves the sidebar's frame as it is, so a picture is saved
    // even without a popover. The popover is a window of its own, which is why the screen is
    // captured here and not the widget.
    const QRect both = sidebar.frameGeometry().united(sidebar.popover ? sidebar.popover->frameGeometry() : QRect());
    sidebar.screen()
        ->grabWindow(0, both.x(), both.y(), both.width() + 10, both.height())
        .save(directory.filePath("main-popover-germany.png"));
    std::vector<std::string> regions;
    if (content)
        for (const auto& item : content->items()) regions.push_back(item->title());
    // The vectors are compared in order, so the regions must also come sorted by name, and Berlin
    // once although two servers are there.
    ok &= report(content && content->segmentedControl->segments().size() == 2 &&
                     regions == std::vector<std::string>{"Berlin", "Frankfurt", "Hamburg"},
                 "Germany's popover opens on its three regions", int(regions.size()));
    // Closed and given a moment in the event loop while the sidebar it belongs to still exists.
    if (sidebar.popover) sidebar.popover->close();
    gallery::settle(100);
    return ok ? 0 : 1;
}
