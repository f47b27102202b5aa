/*
 * Drives the sidebar, its search and the server-list popover as real widgets over a store filled
 * with known servers. The fixture hands them their services as closures, which record analytics
 * hits, connection requests and server-list observers for the tests to read. Data goes from the
 * store through the providers to the rows, partly on other threads, so tests change the store or
 * post a notification and then wait with settleUntil. Debounced search runs on a virtual clock
 * that a test installs before it makes the sidebar. Some tests skip the sidebar and build search
 * rows or a popover directly.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QScrollBar>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ZelkAppCore/api/JSONCodable.h"
#include "ZelkAppCore/connection/ConnectionHistoryAppStateObserver.h"
#include "ZelkAppCore/database/tests/ServerEntries.h"
#include "ZelkAppCore/servers/ServerManager.h"
#include "ZelkVPN/base/AppBundle.h"
#include "ZelkVPN/base/AppIdentifiers.h"
#include "ZelkVPN/base/DefaultsKeys.h"
#include "ZelkVPN/base/LocalizedStrings.h"
#include "ZelkVPN/connection/PrebundledServersService.h"
#include "ZelkVPN/sidebar/FavoriteServers.h"
#include "ZelkVPN/sidebar/ServerListItemView.h"
#include "ZelkVPN/sidebar/ServerListProviders.h"
#include "ZelkVPN/sidebar/ServerListViewController.h"
#include "ZelkVPN/sidebar/SidebarController.h"
#include "ZelkVPN/sidebar/SidebarRecents.h"
#include "ZelkVPN/sidebar/SidebarRowViews.h"
#include "ZelkVPN/tests/AnalyticsTestSupport.h"
#include "ZelkVPN/tests/ConnectionControlSupport.h"
#include "ZelkVPN/uikit/CountryFlags.h"
#include "platform/bundle/Bundle.h"
#include "platform/dispatch/Clock.h"
#include "tests/fixtures/ServerListGenerator.h"
#include "tests/support/QtTestEnvironment.h"
#include "tests/support/TestSupport.h"

namespace zelk::app {
namespace {

// Registering from a namespace-scope initializer puts the Qt environment in place before the tests
// run. GoogleTest takes ownership of the object, so nothing here deletes it.
const auto* const qtEnvironment = ::testing::AddGlobalTestEnvironment(new testsupport::QtTestEnvironment);

using core::testing::Entry;
using Rows = std::vector<std::shared_ptr<SidebarItemProtocol>>;
using StateCase = core::AppStateManagerConstants::AppState::Case;

std::vector<std::string> titles(const Rows& rows) {
    std::vector<std::string> all;
    for (const auto& row : rows) all.push_back(row->title());
    return all;
}

/// A real store of two German cities, France and twenty more countries, the state
/// manager over the fake back end, and the sidebar's services over both.
class SidebarControllerTest : public core::testing::ServerStoreFixture {
protected:
    void SetUp() override {
        ServerStoreFixture::SetUp();
        platform::Bundle::setMain(
            platform::Bundle::make({.identifier = applicationBundleIdentifier,
                                    .resourceDirectory = std::filesystem::path(ZELK_TEST_APP_RESOURCES)}));
        // The first entry gives only an id and a name; the defaults of Entry place it in
        // Frankfurt, Germany, which the popover tests rely on for the country's second region.
        std::vector<Entry> entries = {
            Entry{.id = 1, .name = "Germany #1"},
            Entry{.id = 2, .name = "Germany #2", .cityName = "Berlin", .cityID = 3},
            Entry{.id = 3,
                  .name = "France #1",
                  .countryName = "France",
                  .code = "FR",
                  .countryID = 73,
                  .cityName = "Paris",
                  .cityID = 4},
        };
        // Servers are told apart by number and countries by letter: i = 0 gives server 100, "Land
        // 0 #1", in "Land A" with code QA, and i = 19 gives server 119 in "Land T" with code QT.
        // The ids start at 100, 200 and 300 to keep clear of the three entries above.
        for (int i = 0; i < 20; ++i) {
            entries.push_back(Entry{.id = 100 + i,
                                    .name = "Land " + std::to_string(i) + " #1",
                                    .countryName = "Land " + std::string(1, static_cast<char>('A' + i)),
                                    .code = std::string("Q") + static_cast<char>('A' + i),
                                    .countryID = 200 + i,
                                    .cityName = "Town " + std::to_string(i),
                                    .cityID = 300 + i});
        }
        // This assignment replaces the whole group list, so the P2P group has to be added after
        // it.
        for (auto& entry : entries) entry.groups = {{11, "Standard VPN servers"}};
        // P2P in two countries.
        entries[0].groups.push_back({15, "P2P"});
        // Index 2 is France #1 and index 0 is Germany #1, so the P2P category covers two countries
        // with one server each.
        entries[2].groups.push_back({15, "P2P"});
        const auto list = core::testing::decodables(entries);
        db->replaceLocations(list);
        db->replaceServers(list);
        handler = std::make_shared<core::ConnectionHandler>(
            nullptr, vpn, std::make_shared<core::VPNConfigProvider>(nullptr, nullptr, nullptr, nullptr),
            core::UserSession::make(nullptr, nullptr, db, nullptr), db);
        manager = core::AppStateManager::make(handler);
        // The closures capture the fixture and read its members when called, so a service asked
        // for the manager after TearDown has reset it gets null.
        services.dbHelper = [this] { return db; };
        services.appStateManager = [this] { return manager; };
        services.notificationCenter = center;
        services.eventHandlers = [this] { return std::vector<AnalyticsTrackable::Ptr>{hits}; };
        services.connect = [this](const core::ConnectionTarget& target, ConnectSource) {
            connects.push_back(target.primaryKey());
        };
        // Observers are only collected here, so no server manager tells the sidebar of changes to
        // the store; a test calls the sidebar or posts a notification itself, or puts a real
        // manager in place of this closure.
        services.observeServerList = [this](core::ServersUpdatable::Ptr observer) {
            serverObservers.push_back(observer);
        };
    }
    void TearDown() override {
        // The sidebar goes first, and the drain then runs what it had queued while the manager,
        // the handler and the store still exist.
        sidebar.reset();
        platform::RunLoop::drain();
        manager.reset();
        handler.reset();
        ServerStoreFixture::TearDown();
    }

    /// The main window's sidebar, shown: its first full reload arrived.
    void makeSidebar(bool bottomHidden = true) {
        const auto place = ComponentContainmentType::mainWindow;
        // The recents provider is kept in a member as well, because one test has to register it
        // with the state manager.
        recents = std::make_shared<RecentsProvider>(place, services);
        auto provider = std::make_shared<SidebarDataProvider>(
            std::make_shared<FavoriteServersHelper>(place, services), recents, nullptr,
            std::make_shared<SidebarConnectionInteractionResolver>(place), services);
        sidebar = std::make_unique<SidebarController>(provider, bottomHidden);
        sidebar->resize(260, 400);
        sidebar->show();
        // The first reload arrives later than show(), so a test that read the rows without this
        // wait could find an empty table.
        ASSERT_TRUE(settleUntil([&] { return sidebar->tableView()->numberOfRows() > 0; }));
    }
    static bool settleUntil(const std::function<bool()>& done,
                            std::chrono::milliseconds bound = std::chrono::seconds(20)) {
        // Each pass serves both the platform's run loop and Qt's event queue before it asks
        // `done`, since a reload may need work from either. The result is false if the bound runs
        // out first.
        return platform::RunLoop::runUntil(
            [&] {
                QApplication::processEvents();
                return done();
            },
            bound);
    }
    Rows rows() const { return sidebar->dataSource()->items(); }
    core::ConnectionIntent favourite(std::int64_t id) const {
        // The lookup result is dereferenced unchecked, so the id must be one the fixture stored: 1
        // to 3 or 100 to 119.
        return core::ConnectionIntent(core::ConnectionTarget::server(*db->findServer(id)));
    }

    SidebarServices services;
    std::shared_ptr<testing::RecordingVPN> vpn = std::make_shared<testing::RecordingVPN>();
    core::ConnectionHandler::Ptr handler;
    core::AppStateManager::Ptr manager;
    platform::NotificationCenter::Ptr center = std::make_shared<platform::NotificationCenter>();
    std::shared_ptr<testing::RecordingHits> hits = std::make_shared<testing::RecordingHits>();
    std::vector<std::string> connects;
    std::vector<core::ServersUpdatable::Ptr> serverObservers;
    std::shared_ptr<RecentsProvider> recents;
    std::unique_ptr<SidebarController> sidebar;
};

TEST_F(SidebarControllerTest, SectionsComeAndGoAtTheirPlaceAndKeepTheVisibleRowsWhereTheyWere) {
    makeSidebar();
    EXPECT_EQ(rows().front()->title(), localizedString("sideBarCountryList")) << "no recents, presets or favourites";
    EXPECT_EQ(serverObservers.size(), 1U);

    auto* bar = sidebar->tableView()->verticalScrollBar();
    // The table is scrolled away from the top first, so that rows inserted above the visible ones
    // have a position to disturb.
    bar->setValue(100);
    db->favoriteAdd(favourite(1));
    center->post(NotificationNames::reloadFavorites());
    // Index 1 is in range even before the favourite arrives, as the country list alone has a
    // header and 22 rows.
    ASSERT_TRUE(settleUntil([&] { return dynamic_cast<SideBarFavoriteItem*>(rows().at(1).get()) != nullptr; }));
    EXPECT_TRUE(dynamic_cast<SidebarHeaderItem*>(rows().at(0).get())) << "its header at 0";
    // The favourite brings its section header with it, so the bar has to grow by two row heights
    // for the same rows to stay under the user's eyes.
    EXPECT_EQ(bar->value(), 100 + 2 * SidebarController::rowHeight) << "two rows came above";

    sidebar->reloadFavorites();
    platform::RunLoop::drain();
    EXPECT_EQ(bar->value(), 100 + 2 * SidebarController::rowHeight) << "no change, no scroll";

    // Removing the only favourite must take both rows away and give the two row heights back,
    // which ends at the 100 set at the start.
    db->favoriteRemove(favourite(1));
    sidebar->reloadFavorites();
    platform::RunLoop::drain();
    EXPECT_EQ(rows().front()->title(), localizedString("sideBarCountryList")) << "the header went with its row";
    EXPECT_EQ(bar->value(), 100);

    // A recent comes before everything.
    core::DBHelper::ConnectionHistory(db->realmHelper()).add(favourite(3));
    // The rows are read straight after this call with no turn of the run loop between, so the
    // update must be complete when it returns.
    sidebar->recentsDidUpdate();
    ASSERT_TRUE(dynamic_cast<SidebarRecentItem*>(rows().at(1).get()));
    EXPECT_EQ(rows().at(0)->title(), localizedString("sideBarRecentsServers"));
}

TEST_F(SidebarControllerTest, OnlyTheCountryRowsShownDrawTheirFlags) {
    testsupport::TemporaryDirectory flags{"zelk-sidebar-flags"};
    std::vector<std::string> codes{"de", "fr"};
    // Together with "de" and "fr" this makes 22 codes, one for each country in the store. The
    // files are named in lower case although the entries carry upper-case codes.
    for (char letter = 'a'; letter < 'a' + 20; ++letter) codes.push_back(std::string("q") + letter);
    for (const auto& code : codes) {
        testsupport::writeFile(flags.path() / (code + ".svg"),
                               R"(<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16">)"
                               R"(<rect width="16" height="16" fill="#00aa00"/></svg>)");
    }
    // The bundle that names the flags folder must be the main one before the sidebar is shown,
    // because the visible rows draw their flags then.
    platform::Bundle::setMain(
        platform::Bundle::make({.identifier = applicationBundleIdentifier,
                                .resourceDirectory = std::filesystem::path(ZELK_TEST_APP_RESOURCES),
                                .extraInfo = {{countryFlagsFolderInfoKey, flags.path().string()}}}));
    // Only differences from this value are compared, so flags drawn by earlier tests don't matter.
    const auto before = drawnCountryFlagCount();
    makeSidebar();
    QApplication::processEvents();
    const auto drawnAtFirst = drawnCountryFlagCount() - before;
    EXPECT_GT(drawnAtFirst, 0U);
    // There is one flag for each of the 22 countries, so a count below 22 means that some rows
    // have not drawn theirs yet.
    EXPECT_LT(drawnAtFirst, codes.size()) << "the rows out of view drew theirs";

    // Null stands for two cases: no row has the title, or the row exists but has no country view
    // at the moment because it is out of view. The checks on "Land T" use the second.
    const auto countryView = [&](const std::string& title) -> SidebarItemView* {
        const auto all = titles(rows());
        const auto found = std::find(all.begin(), all.end(), title);
        if (found == all.end()) return nullptr;
        return dynamic_cast<SidebarItemView*>(sidebar->tableView()->viewAtRow(static_cast<int>(found - all.begin())));
    };
    auto* germany = countryView("Germany");
    ASSERT_NE(germany, nullptr);
    EXPECT_EQ(germany->connectButton->image().pixelColor(16, 16), QColor(0, 0xAA, 0));
    EXPECT_EQ(countryView("Land T"), nullptr) << "the last country is out of view";

    auto* bar = sidebar->tableView()->verticalScrollBar();
    bar->setValue(bar->maximum());
    QApplication::processEvents();
    auto* last = countryView("Land T");
    ASSERT_NE(last, nullptr);
    EXPECT_FALSE(last->connectButton->image().isNull());
    // The rows scrolled into view add their flags to those drawn at first; an equal count would
    // mean that all had been drawn before the scroll.
    EXPECT_GT(drawnCountryFlagCount() - before, drawnAtFirst);
}

TEST_F(SidebarControllerTest, AConnectionThatCameUpShowsAmongTheRecentsOnceTheHistoryHasWrittenIt) {
    makeSidebar();
    manager->registerAppStateDelegate(recents);
    // The history's writes are held back until after the state has become connected.
    const auto history = handler->connectionHistoryState();
    // The gate is queued among the history's writes, so the write that the connection causes has
    // to wait behind it. share() gives a future that can be copied along with the closure holding
    // it.
    std::promise<void> gate;
    history->afterWrites([held = gate.get_future().share()] { held.wait(); });
    history->connectionHistory = favourite(3);
    manager->setState(StateCase::connected, db->findServer(std::int64_t{3}));
    // The connected state is delivered while the gate is still shut. Recents that read the history
    // only at this moment would miss the new entry, and the wait below would run out.
    platform::RunLoop::drain();
    QApplication::processEvents();
    gate.set_value();
    ASSERT_TRUE(settleUntil([&] { return dynamic_cast<SidebarRecentItem*>(rows().at(1).get()) != nullptr; }));
    // A recent server is titled by its country with the number in brackets, so "France #1" turns
    // into "France (#1)".
    EXPECT_EQ(rows().at(1)->title(), "France (#1)");
}

TEST_F(SidebarControllerTest, AFullReloadOfEqualCountKeepsPositionAndSelectionAndAProtocolChangeRebuilds) {
    makeSidebar();
    auto* bar = sidebar->tableView()->verticalScrollBar();
    bar->setValue(60);
    const int count = sidebar->tableView()->numberOfRows();
    // The store has not changed, so the reload brings the same number of rows and must leave the
    // bar at 60.
    sidebar->serverListUpdated();
    ASSERT_TRUE(settleUntil([&] { return sidebar->dataSource()->items().size() == static_cast<std::size_t>(count); }));
    platform::RunLoop::drain();
    EXPECT_EQ(bar->value(), 60);

    // Only a TCP server in a new country: it shows once the protocol is TCP.
    const auto list = core::testing::decodables({Entry{.id = 500,
                                                       .name = "Japan #1",
                                                       .countryName = "Japan",
                                                       .code = "JP",
                                                       .countryID = 108,
                                                       .cityName = "Tokyo",
                                                       .cityID = 500,
                                                       .groups = {{11, "Standard VPN servers"}},
                                                       .technologies = {"openvpn_tcp"}}});
    // Both replacements drop what the fixture stored, which leaves one Japanese server that
    // supports only openvpn_tcp. Under another protocol there is nothing to list for it.
    db->replaceLocations(list);
    db->replaceServers(list);
    // The new protocol is stored before the notification goes out, so a rebuild that the
    // notification starts finds it in place.
    DefaultsKeys::userDefaults()->set(std::string("openvpn_tcp"), DefaultsKeys::vpnProtocol().keyPath);
    center->post(NotificationNames::vpnProtocolDidChange());
    ASSERT_TRUE(settleUntil([&] {
        const auto all = titles(rows());
        return std::find(all.begin(), all.end(), "Japan") != all.end();
    }));
}

TEST_F(SidebarControllerTest, SearchShowsOverTheTableAndClearingBringsItBack) {
    // The clock must be virtual before the sidebar exists, so that the search delay is measured on
    // it and the steps below are exact.
    platform::ScopedVirtualClock clock;
    makeSidebar();
    auto* field = sidebar->searchField();
    // The keys come at 0, 100 and 200 ms and the loop ends at 300 ms. A delay counted from the
    // first key would have run out by then, so the empty result shows that each key starts it
    // afresh.
    for (const char* text : {"g", "ge", "ger"}) {
        field->setText(text);
        clock->advance(std::chrono::milliseconds(100));
        platform::RunLoop::drain();
    }
    SearchController* search = sidebar->currentSearchController();
    ASSERT_TRUE(search);
    EXPECT_TRUE(search->isVisible());
    EXPECT_TRUE(search->searchItems().empty()) << "0.1 s after the last key: nothing yet";
    // This makes 160 ms since the last key, so the search delay lies above 100 ms and at most at
    // 160 ms.
    clock->advance(std::chrono::milliseconds(60));
    // The clock only starts the search; the rows come from another queue in real time, which is
    // why this waits instead of reading them at once.
    ASSERT_TRUE(settleUntil([&] { return !search->searchItems().empty(); }));
    const auto found = titles(search->searchItems());
    EXPECT_EQ(found, (std::vector<std::string>{localizedString("sideBarCountryList"), "Germany"}));
    // Nothing of the browsing list under the results shows above their first row.
    QApplication::processEvents();
    QWidget* firstRow = search->tableView()->viewAtRow(0);
    ASSERT_TRUE(firstRow);
    // The grab paints the sidebar with its children, so a piece of the table below that showed
    // through would be in the image.
    const QImage shown = sidebar->grab().toImage();
    const QPoint top = search->mapTo(sidebar.get(), QPoint(0, 0));
    const int rowTop = firstRow->mapTo(sidebar.get(), QPoint(0, 0)).y();
    // There must be a strip between the top of the results and their first row, or the loop below
    // would count no pixels and pass without checking anything.
    ASSERT_GT(rowTop, top.y());
    int foreign = 0;
    for (int y = top.y(); y < rowTop; ++y) {
        // The comparison adds 1 for each pixel that isn't white, so the sum is the number of
        // pixels that don't belong there.
        for (int x = top.x(); x < top.x() + search->width(); ++x) foreign += shown.pixelColor(x, y) != Qt::white;
    }
    EXPECT_EQ(foreign, 0) << "pixels not of the results above their first row";

    // Clearing takes effect at once: the checks below run without moving the clock or the run
    // loop.
    field->clear();
    EXPECT_FALSE(sidebar->currentSearchController());
    EXPECT_FALSE(search->isVisible());
    EXPECT_TRUE(search->searchItems().empty());
    clock->advance(std::chrono::seconds(2));
    platform::RunLoop::drain();
    // The three keys leave one keyword hit, for the text they ended in; "g" and "ge" are not
    // reported. The hit is there although the field was cleared in the meantime.
    EXPECT_EQ(hits->hits, (std::vector<std::string>{"screen Search", "appUsage/searchKeyword/ger"}));

    field->setText("zzzz");
    // Closing the search hides the controller without destroying it, so the pointer taken earlier
    // remains valid and can be compared here.
    EXPECT_EQ(sidebar->currentSearchController(), search) << "the same controller serves the next search";
    clock->advance(std::chrono::milliseconds(200));
    ASSERT_TRUE(settleUntil([&] { return !search->searchItems().empty(); }));
    EXPECT_EQ(titles(search->searchItems()), std::vector<std::string>{localizedString("searchNoResultsFound")});
}

TEST(SearchController, ServerResultsNeedAHashOrADigitOfAnyScript) {
    // U+0663 is the Arabic-Indic digit three, which a check for '0' to '9' alone would miss.
    // Quotes and wildcard characters don't count, and neither does empty text.
    for (const auto& [text, shows] : std::vector<std::pair<std::string, bool>>{
             {"#507", true}, {"germany", false}, {"\u0663", true}, {"de 1", true}, {"", false}, {"%_'\"", false}})
        EXPECT_EQ(SearchController::showsServerResults(text), shows) << text;
}

TEST_F(SidebarControllerTest, ScrollingClosesTheRowsPopoverAndTheBottomBarIsThePanelsOnly) {
    makeSidebar(false);
    EXPECT_GE(sidebar->bottomView()->height(), 28);
    // Row 0 is the section header, so this is the first row with a button on its right side.
    // Nothing below depends on which country it shows.
    const int germanyRow = 1;
    auto* germany = dynamic_cast<SidebarItemView*>(sidebar->tableView()->viewAtRow(germanyRow));
    ASSERT_TRUE(germany && germany->rightSideButtonAction);
    // Calling the action stands for a click on the button. The row is selected separately, so that
    // the scroll has both a popover and a selection to undo.
    germany->rightSideButtonAction(germany, germany);
    germany->selectRowAction();
    ASSERT_TRUE(sidebar->popover && sidebar->popover->isVisible());
    EXPECT_EQ(sidebar->tableView()->selectedRow(), germanyRow);

    // Unlike setValue, triggerAction also emits actionTriggered, as a scroll by the user does.
    sidebar->tableView()->verticalScrollBar()->triggerAction(QAbstractSlider::SliderSingleStepAdd);
    EXPECT_FALSE(sidebar->popover);
    EXPECT_EQ(sidebar->tableView()->selectedRow(), -1);

    // A second sidebar over the same data provider, this time with the bottom bar hidden: the bar
    // then takes no height, where the first one gives it at least 28.
    SidebarController mainWindowSidebar(sidebar->dataProvider(), true);
    EXPECT_EQ(mainWindowSidebar.bottomView()->height(), 0);
}

// ---- the server-list popover's content

class ServerListPopoverTest : public SidebarControllerTest {
protected:
    std::unique_ptr<ServerListViewController> open(std::shared_ptr<const ServerListDataProviding> provider,
                                                   std::optional<core::DBHelperServerCategory> category = {}) {
        auto controller = std::make_unique<ServerListViewController>(
            ServerListDTO{.listTitle = "Germany", .category = category, .dataProvider = std::move(provider)}, [] {},
            manager);
        // EXPECT_TRUE rather than ASSERT_TRUE, because GoogleTest's fatal assertions can only be
        // used in functions that return void. If the wait runs out, the test gets a controller
        // without rows.
        EXPECT_TRUE(settleUntil([&] { return !controller->items().empty(); }));
        return controller;
    }
    std::shared_ptr<const SidebarConnectionInteractionResolver> resolver =
        std::make_shared<SidebarConnectionInteractionResolver>(ComponentContainmentType::mainWindow);
};

TEST_F(ServerListPopoverTest, ACountryOpensOnItsRegionsAndCountsItsServers) {
    auto germany = open(std::make_shared<ServerListCountryDataProvider>(*db->country("de"), resolver, services),
                        core::DBHelperServerCategory(core::DBHelperServerCategory::standard));
    ASSERT_EQ(germany->segmentedControlSegments().size(), 2U);
    EXPECT_EQ(germany->segmentedControl->segments(),
              (std::vector<std::string>{localizedString("serversListRegions"), localizedString("serversListServers")}));
    std::vector<std::string> shown;
    for (const auto& item : germany->items()) shown.push_back(item->title());
    // The regions come sorted by name: Berlin belongs to server 2 and Frankfurt to server 1, so
    // the order of the store would be the reverse.
    EXPECT_EQ(shown, (std::vector<std::string>{"Berlin", "Frankfurt"}));
    // The server count arrives separately from the rows, so rows that are present don't mean it
    // has been set.
    ASSERT_TRUE(settleUntil([&] { return !germany->serverCount->text().isEmpty(); }));
    EXPECT_EQ(germany->serverCount->text().toStdString(), "2 " + localizedString("sideBarServers"));

    germany->segmentChanged(1);
    // The region list has two rows as well, so the size alone would be met before the switch; the
    // first title tells the two lists apart.
    ASSERT_TRUE(
        settleUntil([&] { return germany->items().size() == 2 && germany->items()[0]->title() == "Germany #1"; }));
    // An index outside the two segments clears the rows at once, without a wait.
    germany->segmentChanged(7);
    EXPECT_TRUE(germany->items().empty()) << "no such segment: no rows";

    // One region: the servers alone, in one segment.
    auto france = open(std::make_shared<ServerListCountryDataProvider>(*db->country("fr"), resolver, services),
                       core::DBHelperServerCategory(core::DBHelperServerCategory::standard));
    EXPECT_EQ(france->segmentedControl->segments(), std::vector<std::string>{localizedString("serversListServers")});
}

TEST_F(ServerListPopoverTest, TheConnectedServersRowsShowTheBubbleAfterTheReload) {
    auto germany = open(std::make_shared<ServerListCountryDataProvider>(*db->country("de"), resolver, services),
                        core::DBHelperServerCategory(core::DBHelperServerCategory::standard));
    germany->resize(280, 380);
    // The list has to be on screen: the table gives views for the rows it displays, and
    // isVisible() is false for a child of a hidden window.
    germany->show();
    QApplication::processEvents();
    const auto bubbles = [&] {
        std::vector<std::string> shown;
        for (int row = 0; row < germany->tableView->numberOfRows(); ++row) {
            auto* view = dynamic_cast<ServerListItemView*>(germany->tableView->viewAtRow(row));
            if (view && view->connectionStatusBubble->isVisible()) shown.push_back(view->title->text().toStdString());
        }
        return shown;
    };
    EXPECT_TRUE(bubbles().empty());
    // Server 2 is the only one in Berlin. The popover is still on its regions, so the bubble
    // belongs on that region's row and not on Frankfurt's.
    manager->setState(StateCase::connected, db->findServer(std::int64_t{2}));
    platform::RunLoop::drain();
    EXPECT_EQ(bubbles(), std::vector<std::string>{"Berlin"});
}

TEST_F(ServerListPopoverTest, ACategoryOverCountriesOpensOnTheCountriesAndCountsTheCategorysServers) {
    auto p2p =
        open(std::make_shared<ServerListCategoryDataProvider>(core::ZelkServerCategory{15, "P2P"}, resolver, services),
             core::DBHelperServerCategory(core::DBHelperServerCategory::p2p));
    EXPECT_EQ(p2p->segmentedControl->segments(), (std::vector<std::string>{localizedString("serversListCountries"),
                                                                           localizedString("serversListServers")}));
    std::vector<std::string> shown;
    for (const auto& item : p2p->items()) shown.push_back(item->title());
    // Only Germany #1 and France #1 carry the P2P group, so both the country rows and the count
    // come to 2 out of the 23 stored servers.
    EXPECT_EQ(shown, (std::vector<std::string>{"France", "Germany"}));
    ASSERT_TRUE(settleUntil([&] { return !p2p->serverCount->text().isEmpty(); }));
    EXPECT_EQ(p2p->serverCount->text().toStdString(), "2 " + localizedString("sideBarServers"));
}

/// Answers servers at once, regions once the test lets them through, countries with nothing.
class GatedProvider final : public ServerListDataProviding {
public:
    GatedProvider(ServerListItems servers, bool holdRegions) : servers_(std::move(servers)), held_(holdRegions) {}
    // The callback is never called, so rows in a popover over this provider come from readItems.
    void items(const ServerListDataType&, std::function<void(std::optional<ServerListItems>)>) const override {}
    // A region read blocks the thread it is made on until the gate opens. The test carries on
    // meanwhile, so the popover must read away from the main thread, and a held region read must
    // not hold up a server read.
    std::optional<ServerListItems> readItems(const ServerListDataType& type) const override {
        switch (type.kind) {
            case ServerListDataType::Kind::server: return servers_;
            case ServerListDataType::Kind::country: ++countryReads; return std::nullopt;
            case ServerListDataType::Kind::region: break;
        }
        std::unique_lock lock(mutex_);
        // The wait gives up the mutex while it sleeps. Its condition covers a release that came
        // before the wait, which then returns at once, and wake-ups without a release.
        released_.wait(lock, [&] { return !held_; });
        return ServerListItems{std::make_shared<RegionCountryListItem>("Berlin", nullptr, nullptr),
                               std::make_shared<RegionCountryListItem>("Hamburg", nullptr, nullptr)};
    }
    void releaseRegions() const {
        std::lock_guard lock(mutex_);
        // The flag changes under the mutex that the waiting read checks it with, so the
        // notification can't fall between that check and the sleep.
        held_ = false;
        released_.notify_all();
    }
    // The reading thread adds to this while the test polls it, hence atomic; mutable because the
    // provider's interface is const.
    mutable std::atomic<int> countryReads{0};

private:
    ServerListItems servers_;
    mutable std::mutex mutex_;
    mutable std::condition_variable released_;
    mutable bool held_;
};

TEST_F(ServerListPopoverTest, EveryListAnswerReplacesTheRowsAsItArrivesAndNothingNeverEmptiesThem) {
    const auto dto = [](std::shared_ptr<const ServerListDataProviding> provider) {
        return ServerListDTO{.listTitle = "Germany", .dataProvider = std::move(provider)};
    };
    {
        // A provider without servers must still give the count a text, "0" and the word, so that
        // an empty answer can be told from one that hasn't come.
        ServerListViewController none(
            dto(std::make_shared<GatedProvider>(ServerListItems{}, false)), [] {}, manager);
        ASSERT_TRUE(settleUntil([&] { return !none.serverCount->text().isEmpty(); }));
        EXPECT_EQ(none.serverCount->text().toStdString(), "0 " + localizedString("sideBarServers"));
    }

    const auto provider = std::make_shared<GatedProvider>(
        ServerListItems{std::make_shared<RegionCountryListItem>("Germany #1", nullptr, nullptr)}, true);
    ServerListViewController popover(
        dto(provider), [] {}, manager);
    const auto shown = [&] {
        std::vector<std::string> all;
        for (const auto& item : popover.items()) all.push_back(item->title());
        return all;
    };
    // The regions are asked for first but answered last, which separates the order of the requests
    // from the order of the answers.
    popover.loadItems(ServerListDataType::region());  // held back
    popover.loadItems(ServerListDataType::server());
    ASSERT_TRUE(settleUntil([&] { return shown() == std::vector<std::string>{"Germany #1"}; }));
    EXPECT_TRUE(popover.segmentedControlSegments().empty()) << "the segments wait for the regions";

    provider->releaseRegions();
    // The regions take the place of the server row because their answer came later, even though
    // they were asked for before it.
    ASSERT_TRUE(settleUntil([&] {
        return shown() == std::vector<std::string>{"Berlin", "Hamburg"};
    })) << "the later answer replaced the earlier one";
    ASSERT_TRUE(settleUntil([&] { return popover.segmentedControlSegments().size() == 2; }));

    popover.loadItems(ServerListDataType::country());
    // The counter proves that the countries were read; without it, unchanged rows could mean that
    // nobody had asked yet. The drain and the Qt pass then give the empty answer its chance to
    // reach the popover.
    ASSERT_TRUE(settleUntil([&] { return provider->countryReads.load() == 1; }));
    platform::RunLoop::drain();
    QApplication::processEvents();
    EXPECT_EQ(shown(), (std::vector<std::string>{"Berlin", "Hamburg"})) << "an answer of nothing leaves the rows";
}

// ---- search

/// The search's rows for a text, read as the search queue reads them.
class SearchRows : public SearchController {
public:
    // Building the rows in the calling thread spares the tests the search delay and the wait for
    // the queue. The second half of the result holds the rows.
    static Rows of(const std::string& text, const SidebarServices& services) {
        return buildSearchItems(
                   text, nullptr,
                   std::make_shared<SidebarConnectionInteractionResolver>(ComponentContainmentType::mainWindow),
                   services)
            .second;
    }
};

TEST_F(SidebarControllerTest, SearchTextIsMatchedLiterallyInSectionsOrOneNoResultsRow) {
    const std::string noResults = localizedString("searchNoResultsFound");
    const std::string countries = localizedString("sideBarCountryList");
    const std::string regions = localizedString("serversListRegions");
    const std::string serversTitle = localizedString("searchServersSectionTitle");
    const std::string specialty = localizedString("sideBarSpecialtyServers");
    // The row that says nothing was found is a header item as well, so its title is collected like
    // a section's and {noResults} can stand as an expected list.
    struct Case {
        std::string text;
        std::vector<std::string> headers;  // the section titles in order; {noResults}: the one row
    };
    // Sections follow what matches: "r" is in Germany and France and also in Berlin, Frankfurt and
    // Paris, while "1" is in no country name but in "Town 1" and in server names. With '_' read as
    // a wildcard, "Land _" would find "Land A" and "Germany #_" would find "Germany #1". The text
    // with a NUL is built with its length of 8; cut at the NUL it would be "ger" and find Germany.
    const std::vector<Case> cases{
        {"ger", {countries}},
        {"r", {countries, regions}},
        {"1", {regions, serversTitle}},
        {"#1", {serversTitle}},
        {"p2p", {specialty}},
        {"%", {noResults}},
        {"_", {noResults}},
        {"Land _", {noResults}},
        {"Germany #_", {noResults}},
        {"'", {noResults}},
        {"\"; DROP TABLE servers; --", {noResults}},
        {std::string("ger\0many", 8), {noResults}},
        {std::string(10000, 'g'), {noResults}},
        {"\u0623\u0644\u0645\u0627\u0646\u064A\u0627", {noResults}},
        {"\U0001F1E9\U0001F1EA", {noResults}},
    };
    for (const auto& c : cases) {
        const auto rows = SearchRows::of(c.text, services);
        std::vector<std::string> headers;
        for (const auto& row : rows) {
            if (dynamic_cast<SidebarHeaderItem*>(row.get())) headers.push_back(row->title());
        }
        // The message quotes only the first 20 bytes, as one of the texts is 10000 characters
        // long.
        EXPECT_EQ(headers, c.headers) << c.text.substr(0, 20);
        if (c.headers == std::vector<std::string>{noResults}) {
            // The header titles alone would not show ordinary rows that followed the message, so
            // the size is checked too.
            EXPECT_EQ(rows.size(), 1U) << c.text.substr(0, 20);
        }
    }
    // One header and 22 servers: Germany #1, France #1 and the twenty "Land" servers. Germany #2
    // is the only one left out.
    EXPECT_EQ(titles(SearchRows::of("#1", services)).size(), 1U + 22U) << "every server named with #1";
    // These services have no closures set, so the search has to check for a store before it asks
    // for one.
    EXPECT_EQ(titles(SearchRows::of("ger", {})), std::vector<std::string>{noResults}) << "no store: the one row";
}

TEST_F(SidebarControllerTest, ScrollingTheResultsDeselectsAndRunsOnScrollAndTheCursorLandsAfterAnEmoji) {
    SearchController search(
        std::make_shared<SidebarConnectionInteractionResolver>(ComponentContainmentType::mainWindow), services);
    search.resize(260, 200);
    // These are 23 rows in a view 200 high, which leaves the scroll bar room for the step below.
    search.setSearchItems(SearchRows::of("#1", services));
    search.show();
    QApplication::processEvents();
    search.tableView()->selectRow(2);
    int scrolled = 0;
    search.onScroll = [&] { ++scrolled; };
    search.tableView()->verticalScrollBar()->triggerAction(QAbstractSlider::SliderSingleStepAdd);
    EXPECT_EQ(search.tableView()->selectedRow(), -1);
    // One step of the bar must run the callback exactly once.
    EXPECT_EQ(scrolled, 1);

    QLineEdit field;
    field.setText(QString::fromUtf8("de \xF0\x9F\x87\xA9\xF0\x9F\x87\xAA"));
    // setText leaves the cursor at the end, so it is moved to the front; otherwise the check below
    // would hold even if the helper did nothing.
    field.setCursorPosition(0);
    field.show();
    focusWithCursorAtEnd(&field);
    // Positions count UTF-16 units. The emoji is two code points of two units each, so after "de "
    // the end is 3 + 4 = 7, and a count of visible characters would land inside it.
    EXPECT_EQ(field.cursorPosition(), field.text().size());
}

TEST_F(SidebarControllerTest, TheShippedListSavedAfterTheSidebarLoadedFillsIt) {
    // The sidebar follows a real server manager; the store holds what the fixture stored.
    const auto serverManager =
        core::ServerManager::make(nullptr, db, manager, core::ServersUpdateAgePolicy::defaultAges, nullptr, nullptr);
    // The replacement has to be set before makeSidebar, since the sidebar registers its observer
    // while it is being made. The closure holds a reference to the manager, which keeps it alive
    // as long as the services have it.
    services.observeServerList = [serverManager](core::ServersUpdatable::Ptr observer) {
        serverManager->register_(std::move(observer));
    };
    makeSidebar();
    const auto shows = [&](const std::string& title) {
        const auto all = titles(rows());
        return std::find(all.begin(), all.end(), title) != all.end();
    };
    // Checked beforehand, so that Spain appearing later can only come from the shipped list.
    ASSERT_FALSE(shows("Spain"));

    testsupport::TemporaryDirectory resources{"zelkvpn-shipped"};
    testsupport::writeFile(resources.path() / "preBundleServers.json", zelk::testing::serverListJSON(60));
    const auto bundle = platform::Bundle::make({.identifier = applicationBundleIdentifier,
                                                .shortVersion = std::string("9.9.9"),
                                                .resourceDirectory = resources.path()});
    // The service gets its bundle as an argument, so the main bundle set by the fixture stays as
    // it is.
    PrebundledServersService(serverManager, db, bundle, nullptr).save(nullptr);
    // Both halves are needed: Spain alone would also appear if the shipped servers had been added
    // to the stored ones instead of replacing them.
    EXPECT_TRUE(settleUntil([&] { return shows("Spain") && !shows("Land A"); }))
        << "the shipped list's countries replace the stored ones without another reload";
}

TEST_F(SidebarControllerTest, HashOverSixThousandServersListsEveryOneWithFewRowWidgets) {
    const auto list =
        core::JSONCodable::decodeString<std::vector<core::ServerDecodable>>(zelk::testing::serverListJSON(6000), false);
    db->replaceLocations(list);
    db->replaceServers(list);
    platform::ScopedVirtualClock clock;
    makeSidebar();
    // The taller window shows many more rows at a time, which cuts the number of pages to scroll
    // through below.
    sidebar->resize(260, 1400);
    QApplication::processEvents();
    // A bare "#" is enough to ask for server results and matches each server with a number in its
    // name.
    sidebar->searchField()->setText("#");
    clock->advance(std::chrono::milliseconds(200));
    SearchController* search = sidebar->currentSearchController();
    ASSERT_TRUE(search);
    // Under the sanitizers the search over 6,000 servers takes seconds alone, and several times that
    // beside the other suites: the bound only stops a search that never ends.
    ASSERT_TRUE(settleUntil([&] { return !search->searchItems().empty(); }, std::chrono::seconds(120)));
    // The store is asked with the same text and a protocol, because generated servers without that
    // protocol are not listed; the total of 6000 would be the wrong number to expect. The lower
    // bound makes sure that the list is still a long one.
    const auto expected = db->servers(xpc::VPNProtocol("openvpn_udp"), {}, "#").size();
    ASSERT_GT(expected, 3000U);
    const auto results = search->searchItems();
    EXPECT_EQ(results.front()->title(), localizedString("searchServersSectionTitle"));
    // One more than the servers, for the section header in front of them.
    EXPECT_EQ(results.size(), expected + 1);

    TableView* table = search->tableView();
    QApplication::processEvents();
    auto* bar = table->verticalScrollBar();
    int most = 0;
    std::set<int> seen;
    // The table is paged by the height of its viewport and the last step is cut to the end of the
    // bar. With a height of 1000 and a maximum of 2500 the stops are 0, 1000, 2000 and 2500, so no
    // row is jumped over.
    for (int value = 0;; value += table->viewport()->height()) {
        bar->setValue(std::min(value, bar->maximum()));
        QApplication::processEvents();
        for (int row = table->rowAt(0); row >= 0 && row <= table->rowAt(table->viewport()->height() - 1); ++row) {
            // Rows on the border of two pages are met twice; the set counts them once, so its size
            // can be compared with the number of results.
            if (table->viewAtRow(row)) seen.insert(row);
        }
        // Keeps the largest surplus of live row views over visible rows met at any stop, so views
        // that pile up during the scroll are noticed even if they are gone at the end.
        most = std::max(most, table->liveRowViewCount() - table->visibleRowCount());
        if (value >= bar->maximum()) break;
    }
    EXPECT_EQ(seen.size(), results.size()) << "every row was shown once scrolled to";
    EXPECT_LE(most, 2);
    int cells = 0;
    // findChildren also returns hidden widgets, so server rows that were scrolled away and kept
    // instead of reused would be counted here.
    for (QWidget* widget : table->viewport()->findChildren<QWidget*>()) {
        if (dynamic_cast<SidebarItemView*>(widget)) ++cells;
    }
    EXPECT_LE(cells, table->visibleRowCount() + 3) << "server rows are made once and reused";
}

}  // namespace
}  // namespace zelk::app
