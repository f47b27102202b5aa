/*
 * Drives the preferences window through routes and clicks in its sidebar, and checks the tab,
 * pane, frame and highlighted row that result. The fixture installs its own window registry,
 * session, resources and pane services in holders shared by the whole process, and clears them
 * after each test. open() sends a route and finds the window through that registry, click()
 * presses a sidebar row, and closeWindows() has to run before a case that needs a new window. The
 * referrals flag lives in a file of the test's resource directory, so it must be written before
 * the window opens.
 */
#include <gtest/gtest.h>

#include <QTest>

#include <map>
#include <string>
#include <vector>

#include "ZelkAppCore/account/ZelkUser.h"
#include "ZelkVPN/account/darkwebmonitor/DarkWebMonitorCoordinator.h"
#include "ZelkVPN/analytics/PresetEventsTracker.h"
#include "ZelkVPN/app/Router.h"
#include "ZelkVPN/preferences/PreferencesAccountViewModel.h"
#include "ZelkVPN/preferences/PreferencesAppearanceController.h"
#include "ZelkVPN/preferences/PreferencesAutoConnectContainerController.h"
#include "ZelkVPN/preferences/PreferencesController.h"
#include "ZelkVPN/preferences/PreferencesGeneralController.h"
#include "ZelkVPN/preferences/PreferencesReferralsController.h"
#include "ZelkVPN/presets/PreferencesPresetsContainerController.h"
#include "ZelkVPN/presets/PreferencesPresetsEditController.h"
#include "ZelkVPN/presets/PreferencesPresetsMainController.h"
#include "ZelkVPN/tests/ConnectionControlSupport.h"
#include "ZelkVPN/tests/ReferralsTestSupport.h"

namespace zelk::app::testing {
namespace {

using Tab = PreferencesToolbarItem::Tab;
using Layout = PreferencesContentContainerView::Layout;
namespace fs = std::filesystem;

// No test here stores a preset under this id; the route to the editor has to carry it through all
// the same, and the screens are compared by it.
const core::UUID presetID = *core::UUID::fromString("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");

/// The window over the application's resources with the remote-configuration defaults of the
/// test's choosing, a user who signs in when asked, and the panes' services given.
class PreferencesWindowTest : public ReferralsFixture {
protected:
    void SetUp() override {
        ReferralsFixture::SetUp();
        const fs::path staged = ZELK_TEST_APP_RESOURCES;
        fs::create_directories(resources);
        // The entries are linked one by one instead of linking the whole directory. That leaves
        // room for a real RemoteConfigDefaults.json next to them, which setReferralsFlag can
        // rewrite without touching the staged resources.
        for (const char* each : {"strings", "images", "ReferralsSettings.json"}) {
            fs::create_symlink(staged / each, resources / each);
        }
        setReferralsFlag(false);
        platform::Bundle::setMain(platform::Bundle::make({.identifier = applicationBundleIdentifier,
                                                          .name = std::string(applicationName),
                                                          .shortVersion = std::string("2.2.2"),
                                                          .resourceDirectory = resources}));
        // The result is not kept: the call sets up the session over this test's database, and the
        // monitor's services below reach it through UserSession::current().
        core::UserSession::make(nullptr, nullptr, db, nullptr);
        ChildWindowRegistry::setCurrent(registry);
        // The captures copy the members instead of holding `this`, so the services do not depend
        // on the fixture object.
        Router::setServices({.appStateManager = [] { return core::AppStateManager::Ptr(); },
                             .dbHelper = [db = db] { return core::DBHelper::Ptr(db); },
                             .eventHandlers = [hits = hits] { return std::vector<AnalyticsTrackable::Ptr>{hits}; }});
        // The first three services answer null, so the panes have to open without an icon loader,
        // a rule manager or a preset tracker.
        PreferencesPaneServices::setStandard(PreferencesPaneServices{
            .iconLoadManager = [] { return std::shared_ptr<core::IconLoadManager>(); },
            .autoConnectRulesManager = [] { return std::shared_ptr<core::AutoConnectRulesManager>(); },
            .presetEventsTracker = [] { return PresetEventsTracker::Ptr(); },
            .viewControllersFactory =
                [api = api, hits = hits] {
                    DarkWebMonitorScreenServices screens;
                    screens.api = [api]() -> core::API::Ptr { return api; };
                    // The session is looked up when a screen asks for it, not when the services
                    // are put together.
                    screens.userSession = [] { return core::UserSession::current(); };
                    screens.eventHandlers = [hits] { return std::vector<AnalyticsTrackable::Ptr>{hits}; };
                    screens.resourceDownloader = [] {
                        return std::make_shared<core::ResourceDownloader>(
                            platform::CachePolicy::returnCacheDataElseLoad);
                    };
                    // Swallows the address, so no test opens a browser.
                    screens.openURL = [](const std::string&) {};
                    return std::make_shared<DarkWebMonitorViewControllers>(screens);
                },
            .referralsService = [service = referrals] { return service; },
            .referralsTracker = [tracker = tracker] { return tracker; },
            .referralsCoordinator = [mail = mail] { return PreferencesReferralsCoordinating::Ptr(mail); },
        });
        // The other panes over this test's parts instead of the application's.
        PreferencesAutoConnectContainerController::setStandard([db = db] {
            // The network's kind and name come from settable objects, which keeps the pane
            // independent of the machine the test runs on.
            PreferencesAutoConnectViewModel::Options options;
            options.wifiNameProvider = std::make_shared<SettableWiFiName>();
            return PreferencesAutoConnectViewModel::create(
                std::make_shared<SettableReachability>(), db,
                std::make_shared<core::VPNConfigProvider>(nullptr, nullptr, nullptr, nullptr), nullptr, options);
        });
        PreferencesAccountServices::setStandard([] { return PreferencesAccountServices{}; });
        // The monitor's tab finds it off.
        service().setRoutes(
            {linkAnswer("https://zelk.test/r/ann"),
             {.method = "GET", .path = "/v1/breach-scanner/subscriptions", .json = nlohmann::json::array()}});
    }
    void TearDown() override {
        // The windows go first, while the registry that lists them and the services their panes
        // were built over are still in place. The holders after that outlive the fixture, and what
        // stays in them would leak into the next test.
        closeWindows();
        ChildWindowRegistry::setCurrent(nullptr);
        Router::setServices({});
        PreferencesPaneServices::setStandard(std::nullopt);
        PreferencesAutoConnectContainerController::setStandard(nullptr);
        PreferencesAccountServices::setStandard(nullptr);
        core::UserSession::make(nullptr, nullptr, nullptr, nullptr);
        ReferralsFixture::TearDown();
    }

    void setReferralsFlag(bool on) {
        // Replaces the whole file, for example with {"referrals_enabled": true}. A window that is
        // already open has its list of tabs built, so call this before open().
        testsupport::writeFile(resources / "RemoteConfigDefaults.json",
                               std::string("{\"referrals_enabled\": ") + (on ? "true" : "false") + "}");
    }
    // Signing in means nothing more than a user saved in the database. There is no way back within
    // a test, so signed-out checks have to come first.
    void signIn() {
        core::ZelkUser user{std::vector<core::UserService>{}};
        user.id = 1;
        user.username = "alice";
        db->saveUser(user);
    }
    void closeWindows() {
        // The loop runs over a copy of the list, because closing a window may take it out of the
        // registry.
        const auto windows = registry->currentChildWindows();
        for (const auto& window : windows) window->close();
        // Qt holds back deleteLater() until an event loop gets to it, and no loop runs in a test.
        // Sending these events by hand destroys the closed windows and their panes now.
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    template <class W>
    std::size_t windowsOf() const {
        std::size_t count = 0;
        for (const auto& window : registry->currentChildWindows()) count += dynamic_cast<W*>(window.get()) ? 1 : 0;
        return count;
    }
    // Takes the same way as the application: a route, then the window found in the registry. Null
    // means that no window opened or that it holds another controller, so callers assert on it
    // first. Without a tab the route leaves the choice to the window.
    static PreferencesController* open(std::optional<PreferencesToolbarItem> tab) {
        Router::open(Router::Route::preferences(std::move(tab)));
        const auto window = existingChildWindow<PreferencesWindow>();
        return window ? dynamic_cast<PreferencesController*>(window->contentViewController()) : nullptr;
    }
    static void click(PreferencesController& controller, int row) {
        // A real mouse click on the row's view, so the table's own selection handling takes part.
        // The row must exist: rowOf() gives -1 for a tab that is not listed.
        QTest::mouseClick(controller.sidebarController->tableView->viewAtRow(row), Qt::LeftButton);
    }
    // The row is searched for because it depends on the flag: with the referrals tab at row 7 of
    // ten, the two tabs after it sit at 8 and 9, and without it at 7 and 8.
    static int rowOf(const PreferencesController& controller, Tab tab) {
        const auto& items = controller.sidebarController->sidebarItems;
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (items[i].tab == tab) return static_cast<int>(i);
        }
        return -1;
    }

    const fs::path resources = root.path() / "window-resources";
    ChildWindowRegistry::Ptr registry = std::make_shared<ChildWindowRegistry>();
};

TEST_F(PreferencesWindowTest, TheReferralsTabNeedsTheFlagToBeListedAndAUserToOpen) {
    struct Case {
        bool flag;
        bool signedIn;
        std::size_t tabs;
        Tab shown;
        std::optional<int> highlighted;
    };
    // Signing in lasts: the signed-out cases come first.
    const std::vector<Case> cases{
        {false, false, 9, Tab::general, 0},
        {true, false, 10, Tab::general, 0},
        {false, true, 9, Tab::referrals, std::nullopt},
        {true, true, 10, Tab::referrals, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.flag ? "flag on" : "flag off") + (c.signedIn ? ", signed in" : ", signed out"));
        // Flag and user are set before the route, since the window reads them while it is being
        // built.
        setReferralsFlag(c.flag);
        if (c.signedIn) signIn();
        auto* controller = open(PreferencesToolbarItem{Tab::referrals});
        ASSERT_NE(controller, nullptr);
        EXPECT_EQ(controller->sidebarController->sidebarItems.size(), c.tabs);
        EXPECT_EQ(controller->toolbarItem.tab, c.shown);
        EXPECT_EQ(controller->sidebarController->dataSource->selectedRow, c.highlighted);
        // Ties the pane to the tab, so a window that names one tab and shows the pane of another
        // fails.
        EXPECT_EQ(dynamic_cast<PreferencesReferralsController*>(controller->contentViewController) != nullptr,
                  c.shown == Tab::referrals);
        EXPECT_EQ(windowsOf<ZelkAuthWindow>(), 0u) << "a route never asks for a sign-in";
        closeWindows();
    }
}

TEST_F(PreferencesWindowTest, RoutesToTabsNotOfferedOpenOnGeneralButAClickOnTheMonitorAsksForSignIn) {
    // A route falls back to the general tab without asking anything, here for the system-wide kill
    // switch and for the monitor while nobody is signed in.
    for (const Tab tab : {Tab::superKillSwitch, Tab::darkWebMonitor}) {
        SCOPED_TRACE(PreferencesToolbarItem{tab}.title());
        auto* controller = open(PreferencesToolbarItem{tab});
        ASSERT_NE(controller, nullptr);
        EXPECT_EQ(controller->toolbarItem.tab, Tab::general);
        EXPECT_NE(dynamic_cast<PreferencesGeneralController*>(controller->contentViewController), nullptr);
        EXPECT_EQ(windowsOf<ZelkAuthWindow>(), 0u);
        closeWindows();
    }
    auto* controller = open(std::nullopt);
    ASSERT_NE(controller, nullptr);
    // Remembered to show that a refused click leaves the very same pane in place, not a new one of
    // the same kind.
    QWidget* const pane = controller->contentViewController;
    click(*controller, rowOf(*controller, Tab::darkWebMonitor));
    EXPECT_EQ(windowsOf<ZelkAuthWindow>(), 1u);
    EXPECT_EQ(controller->toolbarItem.tab, Tab::general);
    EXPECT_EQ(controller->contentViewController, pane);
    // The click itself may move the highlight, so it has to be back on row 0, where the tab still
    // shown is.
    EXPECT_EQ(controller->sidebarController->dataSource->selectedRow, 0);

    // Signed in, the same click shows the monitor in the frame without a header.
    signIn();
    // The window stays open across the sign-in, so the controller has to look for the user at the
    // time of the click.
    click(*controller, rowOf(*controller, Tab::darkWebMonitor));
    EXPECT_EQ(controller->toolbarItem.tab, Tab::darkWebMonitor);
    EXPECT_NE(dynamic_cast<DarkWebMonitorViewController*>(controller->contentViewController), nullptr);
    EXPECT_EQ(controller->contentContainer->layout, Layout::fullHeight);
}

TEST_F(PreferencesWindowTest, ThePresetsRowHandsItsItemToAListPaneAndRebuildsAnEditorOpenedByARoute) {
    auto* controller = open(PreferencesToolbarItem::presets(PresetsScreen::list()));
    ASSERT_NE(controller, nullptr);
    auto* container = dynamic_cast<PreferencesPresetsContainerController*>(controller->contentViewController);
    ASSERT_NE(container, nullptr);
    // The row clicked again hands the pane the item it shows: nothing changes.
    QWidget* const list = container->currentScreen();
    ASSERT_NE(dynamic_cast<PreferencesPresetsMainController*>(list), nullptr);
    // Shown item and row item are equal here, both the presets list, so container and inner screen
    // must keep their addresses.
    click(*controller, rowOf(*controller, Tab::presets));
    EXPECT_EQ(controller->contentViewController, container);
    EXPECT_FALSE(container->screen().isEdit());
    EXPECT_EQ(container->currentScreen(), list);
    EXPECT_EQ(controller->sidebarController->dataSource->selectedRow, rowOf(*controller, Tab::presets));
    closeWindows();

    // The second window starts on the editor. The sidebar has one row for all preset screens, so
    // that row is highlighted although its own item is the list.
    controller = open(PreferencesToolbarItem::presets(PresetsScreen::edit(presetID)));
    ASSERT_NE(controller, nullptr);
    container = dynamic_cast<PreferencesPresetsContainerController*>(controller->contentViewController);
    ASSERT_NE(container, nullptr);
    auto* editor = dynamic_cast<PreferencesPresetsEditController*>(container->currentScreen());
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(container->screen(), PresetsScreen::edit(presetID));
    EXPECT_EQ(controller->sidebarController->dataSource->selectedRow, rowOf(*controller, Tab::presets));
    // The row stands for the list while the editor is shown. The items differ, so the whole
    // container is replaced and the user lands on the list.
    click(*controller, rowOf(*controller, Tab::presets));
    auto* rebuilt = dynamic_cast<PreferencesPresetsContainerController*>(controller->contentViewController);
    ASSERT_NE(rebuilt, nullptr);
    EXPECT_NE(rebuilt, container);
    EXPECT_NE(dynamic_cast<PreferencesPresetsMainController*>(rebuilt->currentScreen()), nullptr);
    EXPECT_EQ(controller->toolbarItem, PreferencesToolbarItem::presets(PresetsScreen::list()));
    EXPECT_EQ(controller->sidebarController->dataSource->selectedRow, rowOf(*controller, Tab::presets));
}

TEST_F(PreferencesWindowTest, TheTabShownAgainKeepsItsPane) {
    signIn();
    for (const Tab tab : {Tab::general, Tab::referrals}) {
        SCOPED_TRACE(PreferencesToolbarItem{tab}.title());
        // The log is emptied for each tab, so the count below covers this window alone.
        service().clearLog();
        auto* controller = open(PreferencesToolbarItem{tab});
        ASSERT_NE(controller, nullptr);
        QWidget* const pane = controller->contentViewController;
        auto* const frame = controller->contentContainer;
        // The same tab is asked for twice more, once directly and once by a route to the open
        // window. Pane and frame must survive both.
        controller->select(PreferencesToolbarItem{tab});
        Router::open(Router::Route::preferences(PreferencesToolbarItem{tab}));
        EXPECT_EQ(controller->contentViewController, pane);
        EXPECT_EQ(controller->contentContainer, frame);
        // Lets queued work run first; a second request still waiting in the queue would otherwise
        // go unnoticed. The limit of one also holds for the general tab, which has no need of the
        // link.
        platform::RunLoop::drain();
        EXPECT_LE(service().requests(referralsPath).size(), 1u) << "no second request";
        closeWindows();
    }
}

TEST_F(PreferencesWindowTest, EverySwitchLeavesTheSidebarTheDividerAndOneFramedPane) {
    // The flag has to be on before the window opens, so that all ten tabs are listed and the row
    // arithmetic below holds.
    setReferralsFlag(true);
    signIn();
    auto* controller = open(std::nullopt);
    ASSERT_NE(controller, nullptr);
    const auto& items = controller->sidebarController->sidebarItems;
    ASSERT_EQ(items.size(), 10u);
    // Each tab's pane, by its own class where it is built, in its frame.
    const std::map<Tab, std::pair<const char*, Layout>> panes{
        {Tab::general, {"preferencesGeneralController", Layout::standard}},
        {Tab::autoConnect, {"preferencesAutoConnectContainerController", Layout::standard}},
        {Tab::presets, {"preferencesPresetsContainerController", Layout::extended}},
        {Tab::killSwitch, {"preferencesKillSwitchController", Layout::standard}},
        {Tab::dns, {"preferencesDnsController", Layout::standard}},
        {Tab::darkWebMonitor, {"darkWebMonitorViewController", Layout::fullHeight}},
        {Tab::appearance, {"preferencesPane", Layout::standard}},
        {Tab::referrals, {"preferencesReferralsController", Layout::extended}},
        {Tab::otherApps, {"preferencesOtherAppsController", Layout::standard}},
        {Tab::account, {"preferencesAccountController", Layout::extended}},
    };
    // 200 switches: every row in turn, twenty times (the first row is shown at the start).
    for (int step = 1; step <= 200; ++step) {
        // Step 1 goes to row 1, step 9 to row 9, step 10 back to row 0. Each step therefore
        // changes the tab, and step 200 ends on row 0, the general tab.
        const int row = step % 10;
        const auto& item = items[static_cast<std::size_t>(row)];
        SCOPED_TRACE(item.title());
        click(*controller, row);
        ASSERT_EQ(controller->toolbarItem.tab, item.tab);
        const auto arranged = controller->arrangedSubviews();
        // A switch that added its new frame without removing the old one would leave four views
        // here.
        ASSERT_EQ(arranged.size(), 3u);
        EXPECT_EQ(arranged[0], controller->sidebarController);
        EXPECT_EQ(arranged[1]->objectName(), QStringLiteral("preferencesDivider"));
        EXPECT_EQ(arranged[2], controller->contentContainer);
        // The first ten steps visit each row once and check its pane in full; the other 190 only
        // look for leftovers in the window's structure.
        if (step > 10) continue;
        EXPECT_EQ(arranged[1]->width(), 1);
        EXPECT_EQ(arranged[1]->palette().color(QPalette::Window), QColor(0xED, 0xEF, 0xF1));
        EXPECT_EQ(controller->contentViewController->objectName().toStdString(), panes.at(item.tab).first);
        EXPECT_EQ(controller->contentContainer->layout, panes.at(item.tab).second);
        EXPECT_EQ(controller->contentContainer->headerTitle->text().toStdString(), item.title());
        // The pane must sit inside the frame's content area, not merely be known to the
        // controller.
        EXPECT_EQ(controller->contentViewController->parentWidget(), controller->contentContainer->contentView);
        EXPECT_EQ(controller->sidebarController->dataSource->selectedRow, row);
    }
    // Replaced frames and panes may still be waiting for their deletion. Without this they would
    // be found as children and counted.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    int frames = 0;
    int referralPanes = 0;
    // The search goes down through all levels, so a pane left behind anywhere in the window is
    // found.
    for (auto* child : controller->findChildren<QWidget*>()) {
        frames += dynamic_cast<PreferencesContentContainerView*>(child) ? 1 : 0;
        referralPanes += dynamic_cast<PreferencesReferralsController*>(child) ? 1 : 0;
    }
    EXPECT_EQ(frames, 1);
    EXPECT_EQ(referralPanes, 0) << "the last switch showed " << controller->toolbarItem.title();
    // Row 7, the referrals tab, comes up at steps 7, 17 and so on to 197, twenty times in all, and
    // each visit builds a new pane that asks for the link. The requests arrive later than the
    // clicks, hence the wait of up to 30 seconds.
    ASSERT_TRUE(platform::RunLoop::runUntil([&] { return service().requests(referralsPath).size() >= 20; },
                                            std::chrono::seconds(30)));
}

}  // namespace
}  // namespace zelk::app::testing
