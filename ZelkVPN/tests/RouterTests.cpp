/*
 * Drives Router and AppCoordinator with real Qt widgets and checks which windows open, what they
 * show and which analytics hits they send. RouterTest gives each test its own resource folder,
 * window registry and recording handler, installed through process-wide setters that TearDown
 * resets. Its tests open a route, look the window up by type and click its buttons.
 * AppCoordinatorTest adds a fake user session and an event filter, so that one launch yields an
 * ordered list of the windows shown. Remote flags come from a defaults file that a test rewrites,
 * first-run state from the stored defaults.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QTest>
#include <QTimer>

#include <map>
#include <string>
#include <vector>

#include "ZelkVPN/account/MFAOnboardingCoordinator.h"
#include "ZelkVPN/app/AppCoordinator.h"
#include "ZelkVPN/app/Router.h"
#include "ZelkVPN/app/WindowsFactory.h"
#include "ZelkVPN/base/DefaultsKeys.h"
#include "ZelkVPN/base/LocalizedStrings.h"
#include "ZelkVPN/preferences/MFAService.h"
#include "ZelkVPN/presets/PresetsIntroController.h"
#include "ZelkVPN/support/ContactUsCoordinator.h"
#include "ZelkVPN/tests/AnalyticsTestSupport.h"
#include "ZelkVPN/tests/ShellTestSupport.h"
#include "ZelkVPN/uikit/InformationScreens.h"
#include "tests/support/ScreenInk.h"

namespace zelk::app::testing {
namespace {

// Registered during static initialization, ahead of RUN_ALL_TESTS. GoogleTest takes ownership of
// the environment, so nothing here deletes it; the constant exists to make the call happen.
const auto* const qtEnvironment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

using Tab = PreferencesToolbarItem::Tab;
namespace fs = std::filesystem;

/// Every hit sent to it, as "category/action[/label]" or "screen <name>".
/// A session whose stored user and multi-factor answer the test sets.
class FakeUserSession final : public core::UserSession {
public:
    FakeUserSession() : UserSession(nullptr, nullptr, nullptr, nullptr) {}
    // Reads signedIn on each call, so a test can sign the user in or out between launches. The
    // signed-in user has an empty service list.
    std::optional<core::ZelkUser> user() const override {
        if (!signedIn) return std::nullopt;
        return core::ZelkUser(std::vector<core::UserService>{});
    }
    // Runs the completion before returning, so no event loop is needed to get the answer. An
    // mfaAnswer left unset is passed on as nullopt.
    void requestMFAStatus(std::function<void(std::optional<core::MFAStatus::StatusType>)> completion) override {
        ++mfaRequests;
        completion(mfaAnswer);
    }
    bool signedIn = false;
    std::optional<core::MFAStatus::StatusType> mfaAnswer;
    int mfaRequests = 0;
};

template <class W>
std::size_t windowsOf(const ChildWindowRegistry& registry) {
    std::size_t count = 0;
    for (const auto& window : registry.currentChildWindows()) count += dynamic_cast<W*>(window.get()) ? 1 : 0;
    return count;
}

/// The application's resources with remote-configuration defaults of the test's
/// choosing, a window registry, and analytics that record.
class RouterTest : public ShellFixture {
protected:
    // The staged strings and images are linked, not copied, while the remote defaults are a real
    // file in the test's own folder, which a test can rewrite without touching the staged
    // resources. The folder is filled before useBundle points the application at it.
    void SetUp() override {
        ShellFixture::SetUp();
        const fs::path staged = ZELK_TEST_APP_RESOURCES;
        fs::create_directories(resources);
        for (const char* folder : {"strings", "images"})
            fs::create_directory_symlink(staged / folder, resources / folder);
        setRemoteDefaults({});
        useBundle(resources, "2.2.2");
        ChildWindowRegistry::setCurrent(registry);
        // The last lambda holds its own copy of the shared pointer, so the recording handler lives
        // at least as long as the installed services. The state manager and database helper are
        // supplied as empty pointers.
        Router::setServices(
            {.appStateManager = [] { return core::AppStateManager::Ptr(); },
             .dbHelper = [] { return core::DBHelper::Ptr(); },
             .eventHandlers = [handler = handler] { return std::vector<AnalyticsTrackable::Ptr>{handler}; }});
        // The panes get no services of the application's.
        PreferencesPaneServices::setStandard(PreferencesPaneServices{});
    }
    // Windows are closed first, while the registry and services they may use are still installed.
    // Widgets given to deleteLater() wait for an event loop, and none is running here, so their
    // DeferredDelete events are sent by hand before the base fixture is torn down.
    void TearDown() override {
        closeAllWindows();
        ChildWindowRegistry::setCurrent(nullptr);
        Router::setServices({});
        PreferencesPaneServices::setStandard(std::nullopt);
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        ShellFixture::TearDown();
    }

    // Values are raw JSON text, so a string must bring its own quotes and a flag is written as
    // true without them. A size above 1 means an entry already follows the brace and a comma is
    // due; an empty map gives {}.
    void setRemoteDefaults(const std::map<std::string, std::string>& values) {
        std::string json = "{";
        for (const auto& [key, value] : values) json += (json.size() > 1 ? ", \"" : "\"") + key + "\": " + value;
        testsupport::writeFile(resources / "RemoteConfigDefaults.json", json + "}");
    }
    void closeAllWindows() {
        // A copy of the list, because closing a window takes it out of the registry while the loop
        // is running.
        const auto windows = registry->currentChildWindows();
        for (const auto& window : windows) window->close();
    }
    template <class W>
    std::size_t countOf() const {
        return windowsOf<W>(*registry);
    }
    // Searches the descendants of root but not root itself, and returns the first match or null.
    // The dynamic_cast also works for a V without its own Q_OBJECT, which findChildren<V*>() could
    // not tell from its base.
    template <class V>
    static V* findIn(QWidget* root) {
        for (auto* child : root->findChildren<QWidget*>()) {
            if (auto* typed = dynamic_cast<V*>(child)) return typed;
        }
        return nullptr;
    }
    static PreferencesController* openPreferences() {
        const auto window = existingChildWindow<PreferencesWindow>();
        return window ? dynamic_cast<PreferencesController*>(window->contentViewController()) : nullptr;
    }

    const fs::path resources = directory.path() / "resources";
    ChildWindowRegistry::Ptr registry = std::make_shared<ChildWindowRegistry>();
    std::shared_ptr<RecordingHits> handler = std::make_shared<RecordingHits>();
};

// ---- routes

TEST_F(RouterTest, EachRouteOpenedTwiceShowsOneWindow) {
    struct Case {
        const char* name;
        Router::Route route;
        std::size_t (*count)(const ChildWindowRegistry&);
    };
    const std::vector<Case> cases{
        {"preferences", Router::Route::preferences(), &windowsOf<PreferencesWindow>},
        {"zelkAuth", Router::Route::zelkAuth(), &windowsOf<ZelkAuthWindow>},
        {"rating", Router::Route::rating(), &windowsOf<RatingWindow>},
        {"sentrel", Router::Route::sentrel(), &windowsOf<SentrelWindow>},
        {"privacyDataConsent", Router::Route::privacyDataConsent(), &windowsOf<PrivacyDataWindow>},
        {"passwordExpired", Router::Route::passwordExpired(), &windowsOf<PasswordExpiredWindow>},
        {"presetsIntro", Router::Route::presetsIntro(), &windowsOf<PresetsIntroWindow>},
        {"appMove", Router::Route::appMove(), &windowsOf<AppMoveWindow>},
    };
    for (const auto& each : cases) {
        handler->hits.clear();
        Router::open(each.route);
        const auto first = registry->currentChildWindows();
        // The first opening goes through the static open() and the second through present() on
        // another Router, so both entry points must find the same window. Comparing the two window
        // lists catches a window that was replaced by a new one, which the count of 1 alone would
        // miss.
        Router().present(each.route);
        EXPECT_EQ(each.count(*registry), 1u) << each.name;
        ASSERT_EQ(registry->currentChildWindows().size(), 1u) << each.name;
        EXPECT_EQ(registry->currentChildWindows(), first) << each.name;
        EXPECT_TRUE(first.front()->isVisible()) << each.name;
        // Only a window that is built reports its screen, once.
        const std::map<Router::Route::Kind, std::vector<std::string>> screens{
            {Router::Route::Kind::preferences, {"screen Settings"}},
            {Router::Route::Kind::rating, {"screen Rating", "appRating/prompted/nil"}},
            {Router::Route::Kind::presetsIntro, {"screen Presets Introductory Screen"}},
            {Router::Route::Kind::sentrel, {"screen Sentrel Information"}}};
        // A route missing from the map is expected to send nothing at all, zelkAuth for example.
        const auto screen = screens.find(each.route.kind);
        EXPECT_EQ(handler->hits, screen == screens.end() ? std::vector<std::string>{} : screen->second) << each.name;
        // The windows whose title bar and taskbar entry would otherwise be blank carry their screen's title.
        const std::map<Router::Route::Kind, std::string> titles{
            {Router::Route::Kind::preferences, strings::preferencesTitle()},
            {Router::Route::Kind::zelkAuth, strings::zelkAuthPopUpTitle()},
            {Router::Route::Kind::privacyDataConsent, strings::appDataCollectionTitle()},
            {Router::Route::Kind::presetsIntro, strings::presetsIntroTitle()}};
        if (const auto title = titles.find(each.route.kind); title != titles.end()) {
            EXPECT_EQ(first.front()->windowTitle().toStdString(), title->second) << each.name;
            // A blank title on both sides would pass the comparison above.
            EXPECT_NE(title->second.find_first_not_of(' '), std::string::npos) << each.name;
        }
        closeAllWindows();
        EXPECT_TRUE(registry->currentChildWindows().empty()) << each.name;
    }
}

TEST(ChildWindows, TheContactAndMFAWindowsCanBeMinimisedAndShowTheirTitle) {
    // The masks 0x8007 and 0x8003 differ in bit 0x4 alone, and the minimise hint has to follow the
    // mask. Titles are trimmed before the comparison, so padding spaces in the window title are
    // ignored.
    const auto check = [](const ChildWindow& window, std::uint32_t mask, const QString& title) {
        EXPECT_EQ(window.styleMask(), mask);
        EXPECT_EQ(bool(window.QWidget::windowFlags() & Qt::WindowMinimizeButtonHint),
                  bool(mask & ChildWindow::miniaturizable));
        EXPECT_EQ(window.windowTitle().trimmed(), title);
    };
    check(ContactUsWindow(), 0x8007, "ZelkVPN");
    check(MFAOnboardingWindow(), 0x8007, "ZelkVPN");
    check(ZelkAuthWindow(), 0x8003, QString::fromStdString(strings::zelkAuthPopUpTitle()));
}

TEST_F(RouterTest, TheKeychainCloseActionOfTheFirstRequestStays) {
    std::vector<std::string> closed;
    QObject timers;  // ends both timers with the test
    // Router::open() below blocks in the modal session, so the work to be done while the window is
    // up is queued first. A zero timeout runs it once that session's event loop is turning.
    QTimer::singleShot(0, &timers, [&] {
        // Inside the first window's modal session: a second request comes back at once.
        Router::open(Router::Route::keychain([&] { closed.push_back("second"); }));
        EXPECT_EQ(countOf<KeychainWindow>(), 1u);
        const auto window = existingChildWindow<KeychainWindow>();
        ASSERT_NE(window, nullptr);
        EXPECT_TRUE(window->isRunningModal());
        auto* bottom = findIn<KeychainInfoScreenBottomView>(window.get());
        ASSERT_NE(bottom, nullptr);
        // Ends the modal session of the outer open(). The action from the first request alone may
        // run, which leaves closed with the single entry "first".
        bottom->button->click();
    });
    QTimer::singleShot(20000, &timers, [&] { closeAllWindows(); });  // a bound should the click fail
    Router::open(Router::Route::keychain([&] { closed.push_back("first"); }));
    EXPECT_EQ(closed, std::vector<std::string>{"first"});
    EXPECT_EQ(existingChildWindow<KeychainWindow>(), nullptr);
}

TEST_F(RouterTest, TheSentrelTextFollowsTheFlagWhenBuiltAndAnOpenWindowKeepsIt) {
    for (const bool sentrel : {false, true}) {
        defaults->set(sentrel, DefaultsKeys::sentrel().keyPath);
        std::unique_ptr<PopUpController> controller(Router::makeSentrelInfoController());
        EXPECT_EQ(controller->descriptionText,
                  sentrel ? strings::sentrelInfoDescriptionEnabled() : strings::sentrelInfoDescriptionDisabled());
        EXPECT_EQ(controller->titleText, strings::sentrelInfoTitle());
        EXPECT_EQ(controller->screenName, "sentrelInfo");
    }
    // If both texts were equal, neither the loop above nor the last check could tell one flag
    // value from the other.
    ASSERT_NE(strings::sentrelInfoDescriptionEnabled(), strings::sentrelInfoDescriptionDisabled());

    defaults->set(false, DefaultsKeys::sentrel().keyPath);
    Router::open(Router::Route::sentrel());
    // The flag changes while the window is open; opening the route again must bring back the
    // window with its old text.
    defaults->set(true, DefaultsKeys::sentrel().keyPath);
    Router::open(Router::Route::sentrel());
    const auto window = existingChildWindow<SentrelWindow>();
    ASSERT_NE(window, nullptr);
    auto* shown = dynamic_cast<PopUpController*>(window->contentViewController());
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->descriptionText, strings::sentrelInfoDescriptionDisabled());
}

TEST_F(RouterTest, TheSentrelPopUpReportsItsScreenAndItsButtonClosesAFixedWindow) {
    Router::open(Router::Route::sentrel());
    EXPECT_EQ(handler->hits, std::vector<std::string>{"screen Sentrel Information"});
    const auto window = existingChildWindow<SentrelWindow>();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->minimumSize(), window->maximumSize());

    auto* popUp = dynamic_cast<PopUpController*>(window->contentViewController());
    ASSERT_NE(popUp, nullptr);
    popUp->button->click();
    EXPECT_EQ(existingChildWindow<SentrelWindow>(), nullptr);
    EXPECT_EQ(handler->hits.size(), 1U);
}

TEST_F(RouterTest, APopUpInAResizableWindowFixesItsSizeOnceShownAndKeepsTheOtherFlags) {
    int taps = 0;
    for (const bool withAction : {false, true}) {
        std::function<void()> action;
        if (withAction) action = [&] { ++taps; };
        auto window = ChildWindow::make<ChildWindow>(
            ChildWindow::miniaturizableStyleMask, new PopUpController("Title", "Text", "Done", "sentrelInfo", action));
        // Kept for comparison because a window could also be made fixed by changing its flags, and
        // setWindowFlags() hides a window that is already visible.
        const auto before = window->QWidget::windowFlags();
        window->resize(500, 500);
        EXPECT_NE(window->minimumSize(), window->maximumSize());
        window->show();
        QApplication::processEvents();
        EXPECT_EQ(window->minimumSize(), window->maximumSize());
        EXPECT_EQ(window->QWidget::windowFlags(), before);

        auto* popUp = static_cast<PopUpController*>(window->contentViewController());
        popUp->button->click();
        EXPECT_FALSE(window->isVisible());
        // The click closes the window with or without an action. The count stays 0 after the first
        // pass and reaches 1 after the second.
        EXPECT_EQ(taps, withAction ? 1 : 0);
    }
    // Built without a way to report, a pop-up reports nothing.
    EXPECT_TRUE(handler->hits.empty());
}

TEST_F(RouterTest, TheContactFormComesFromTheApplicationsFactoriesAndAnOpenWindowShowsAFreshOne) {
    makeContactUsCoordinator()->start();
    const auto window = existingChildWindow<ContactUsWindow>();
    ASSERT_NE(window, nullptr);
    // QPointer becomes null once the widget is deleted. If the second start() frees the first
    // form, a new one placed at the same address cannot be mistaken for it, and the null check
    // further down keeps a missing form from passing as a fresh one.
    const QPointer<QWidget> first = window->contentViewController();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->objectName(), "ContactUsInitialViewController");

    makeContactUsCoordinator()->start();
    EXPECT_EQ(countOf<ContactUsWindow>(), 1U);
    EXPECT_EQ(existingChildWindow<ContactUsWindow>(), window);
    ASSERT_NE(window->contentViewController(), nullptr);
    EXPECT_NE(window->contentViewController(), first.data());
    EXPECT_EQ(window->contentViewController()->objectName(), "ContactUsInitialViewController");
}

TEST_F(RouterTest, EachConsentButtonStoresItsChoiceSendsItsLabelAndCloses) {
    struct Case {
        bool mainButton;
        const char* label;
        bool helpUsImprove;
    };
    for (const auto& each : {Case{true, "on", true}, Case{false, "off", false}}) {
        // Both stored values are set against the expected result: no consent yet, and the opposite
        // of helpUsImprove. A button that stores nothing fails the checks. With "off",
        // helpUsImprove goes from true to false, while the accepted flag turns true for either
        // button, because it records that the question was answered.
        defaults->set(std::nullopt, DefaultsKeys::appDataCollectionAccepted().keyPath);
        defaults->set(!each.helpUsImprove, DefaultsKeys::helpUsImprove().keyPath);
        handler->hits.clear();
        Router::open(Router::Route::privacyDataConsent());
        const auto window = existingChildWindow<PrivacyDataWindow>();
        ASSERT_NE(window, nullptr);
        auto* bottom = findIn<PrivacyInfoBottomView>(window.get());
        ASSERT_NE(bottom, nullptr);
        EXPECT_EQ(bottom->mainButton->text().toStdString(), strings::agree());
        if (each.mainButton) bottom->mainButton->click();
        else bottom->secondaryButton->click();

        EXPECT_EQ(handler->hits,
                  std::vector<std::string>{std::string("onboarding/data_consent_approve/") + each.label});
        EXPECT_EQ(defaults->bool_(DefaultsKeys::helpUsImprove().keyPath), each.helpUsImprove) << each.label;
        EXPECT_TRUE(defaults->bool_(DefaultsKeys::appDataCollectionAccepted().keyPath)) << each.label;
        EXPECT_EQ(existingChildWindow<PrivacyDataWindow>(), nullptr) << each.label;
    }
}

TEST_F(RouterTest, TheNewAppStoreLinkIsAnAppStreamLinkOfAPlainComponentID) {
    // The first member is raw JSON as setRemoteDefaults() writes it, and nullopt leaves the key
    // out. Letters, digits, dots, an underscore and an inner hyphen pass; an empty ID, a space, a
    // slash or a leading hyphen gives no link.
    const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases{
        {R"("com.zelkvpn.osx")", "appstream:com.zelkvpn.osx"},
        {R"("org.example.New_App-2")", "appstream:org.example.New_App-2"},
        {std::nullopt, std::nullopt},
        {R"("")", std::nullopt},
        {R"("com.zelkvpn.osx x")", std::nullopt},
        {R"("com.zelkvpn;rm -rf ~")", std::nullopt},
        {R"("../../etc/passwd")", std::nullopt},
        {R"("-oProxyCommand=x")", std::nullopt},
        {R"("https://evil.example/app")", std::nullopt},
    };
    for (const auto& [stored, expected] : cases) {
        if (stored) setRemoteDefaults({{"new_account_app_id", *stored}});
        else setRemoteDefaults({});
        // No new useBundle() call follows the rewritten file, so this counts on the defaults being
        // read from the file again each time.
        EXPECT_EQ(Router::newAppStorePageURL(), expected) << stored.value_or("(absent)");
    }
}

// ---- preferences

TEST_F(RouterTest, SelectableTabsAreTheSidebarsAccessibleOnes) {
    // No user is signed in.
    const std::vector<std::pair<PreferencesToolbarItem, bool>> cases{
        {{Tab::general}, true},         {PreferencesToolbarItem::presets(PresetsScreen::edit(std::nullopt)), true},
        {{Tab::account}, true},         {{Tab::superKillSwitch}, false},
        {{Tab::darkWebMonitor}, false}, {{Tab::referrals}, false},
    };
    // Being listed is not enough: the sidebar in the next test also contains darkWebMonitor, yet
    // it is refused here. Referrals is refused because SetUp leaves its remote flag unset.
    for (const auto& [item, selectable] : cases) {
        EXPECT_EQ(Router::isSelectable(item), selectable) << item.title();
    }
    EXPECT_TRUE(registry->currentChildWindows().empty()) << "asking opens no log-in prompt";
}

TEST_F(RouterTest, TheSidebarHasReferralsOnlyWhenTheRemoteFlagIsOn) {
    const auto tabsOf = [](PreferencesController* controller) {
        std::vector<Tab> tabs;
        for (const auto& item : controller->sidebarController->sidebarItems) tabs.push_back(item.tab);
        return tabs;
    };
    const std::vector<Tab> withoutReferrals{Tab::general,    Tab::autoConnect, Tab::presets,
                                            Tab::killSwitch, Tab::dns,         Tab::darkWebMonitor,
                                            Tab::appearance, Tab::otherApps,   Tab::account};
    std::unique_ptr<PreferencesController> controller(Router::makePreferencesController(std::nullopt));
    EXPECT_EQ(tabsOf(controller.get()), withoutReferrals);
    EXPECT_EQ(controller->toolbarItem.tab, Tab::general);
    EXPECT_EQ(controller->sidebarController->interactor, controller.get());
    EXPECT_EQ(controller->sidebarController->tableView->numberOfRows(), 9);

    setRemoteDefaults({{"referrals_enabled", "true"}});
    controller.reset(Router::makePreferencesController(std::nullopt));
    auto withReferrals = withoutReferrals;
    // Index 7 lies between appearance (6) and otherApps (7), so referrals pushes otherApps and
    // account down by one.
    withReferrals.insert(withReferrals.begin() + 7, Tab::referrals);
    EXPECT_EQ(tabsOf(controller.get()), withReferrals);
}

TEST_F(RouterTest, AnOpenPreferencesWindowSwitchesOnlyToSelectableTabs) {
    Router::open(Router::Route::preferences(PreferencesToolbarItem{Tab::killSwitch}));
    auto* controller = openPreferences();
    ASSERT_NE(controller, nullptr);
    EXPECT_EQ(controller->toolbarItem.tab, Tab::killSwitch);

    Router::open(Router::Route::preferences(PreferencesToolbarItem{Tab::dns}));
    ASSERT_EQ(openPreferences(), controller) << "the same window";
    EXPECT_EQ(controller->toolbarItem.tab, Tab::dns);
    // A switch made by the router, not by a click, must still move the sidebar highlight and the
    // header title. The row number comes from the data source and the label from that row's view,
    // so both have to agree with toolbarItem.
    const auto highlighted = controller->sidebarController->dataSource->selectedRow;
    ASSERT_TRUE(highlighted.has_value());
    auto* row =
        dynamic_cast<PreferencesSidebarItemView*>(controller->sidebarController->tableView->viewAtRow(*highlighted));
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->label->text().toStdString(), PreferencesToolbarItem{Tab::dns}.title());
    EXPECT_EQ(controller->contentContainer->headerTitle->text().toStdString(),
              PreferencesToolbarItem{Tab::dns}.title());

    // Neither tab can be selected here: superKillSwitch has no sidebar row and referrals needs its
    // flag. The open window keeps dns instead of falling back to another tab.
    for (const auto& refused : {PreferencesToolbarItem{Tab::superKillSwitch}, PreferencesToolbarItem{Tab::referrals}}) {
        Router::open(Router::Route::preferences(refused));
        EXPECT_EQ(controller->toolbarItem.tab, Tab::dns) << refused.title();
    }
    Router::open(Router::Route::preferences());
    EXPECT_EQ(controller->toolbarItem.tab, Tab::dns) << "no tab: only brought forward";
    EXPECT_EQ(countOf<PreferencesWindow>(), 1u);

    // A click in the sidebar goes through the controller.
    auto* table = controller->sidebarController->tableView;
    QTest::mouseClick(table->viewAtRow(0), Qt::LeftButton);
    EXPECT_EQ(controller->toolbarItem.tab, Tab::general);
}

TEST_F(RouterTest, SuperKillSwitchOpensANewWindowOnTheFirstSidebarTab) {
    // With no open window there is no current tab to keep, so the refused tab gives way to the
    // first sidebar row.
    Router::open(Router::Route::preferences(PreferencesToolbarItem{Tab::superKillSwitch}));
    auto* controller = openPreferences();
    ASSERT_NE(controller, nullptr);
    EXPECT_EQ(controller->toolbarItem.tab, Tab::general);
    EXPECT_EQ(controller->sidebarController->dataSource->selectedRow, 0);
}

TEST_F(RouterTest, ThePresetsIntroOpensThePresetsTab) {
    Router::open(Router::Route::presetsIntro());
    const auto intro = existingChildWindow<PresetsIntroWindow>();
    ASSERT_NE(intro, nullptr);
    auto* screen = findIn<PresetsIntroController>(intro.get());
    ASSERT_NE(screen, nullptr);
    EXPECT_EQ(intro->minimumSize(), intro->maximumSize()) << "the introduction can be resized";
    // One primary button: the open button on the primary blue, "not now" plain.
    const QImage image = screen->grab().toImage();
    // The limits on red and green rule out white and light grey, which have a high blue value as
    // well: white, at 255 in all three, fails on red.
    const auto blue = [](const QColor& c) { return c.blue() > 200 && c.red() < 130 && c.green() < 190; };
    const QRect open = testsupport::areaIn(screen, screen->openPresetsButton, image);
    const QRect dismiss = testsupport::areaIn(screen, screen->dismissButton, image);
    // More than half the area is enough, leaving room for the title and the corners: a 200 by 40
    // button needs over 4000 blue pixels.
    EXPECT_GT(testsupport::pixelsWhere(image, open, blue), open.width() * open.height() / 2);
    EXPECT_EQ(testsupport::pixelsWhere(image, dismiss, blue), 0);
    EXPECT_GT(testsupport::darkPixelsIn(image, dismiss), 20) << "no title on the dismiss button";
    screen->openPresetsButton->click();
    EXPECT_EQ(existingChildWindow<PresetsIntroWindow>(), nullptr);
    auto* controller = openPreferences();
    ASSERT_NE(controller, nullptr);
    EXPECT_EQ(controller->toolbarItem, PreferencesToolbarItem::presets(PresetsScreen::list()));
}

// ---- the coordinator

/// Writes every window that appears to `order`, by kind.
class ShownWindows final : public QObject {
public:
    // A filter on the application object sees the events of its widgets, so windows created later
    // are covered without being registered. The vector is held by reference and must outlive this
    // object.
    explicit ShownWindows(std::vector<std::string>& order) : order_(order) { qApp->installEventFilter(this); }
    ~ShownWindows() override { qApp->removeEventFilter(this); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        auto* widget = qobject_cast<QWidget*>(watched);
        // Child widgets get Show events too, and isWindow() keeps them out of the list. Returning
        // false lets the event go on to its receiver.
        if (event->type() != QEvent::Show || !widget || !widget->isWindow()) return false;
        if (dynamic_cast<AppWindow*>(widget)) order_.push_back("main");
        else if (dynamic_cast<PresetsIntroWindow*>(widget)) order_.push_back("presetsIntro");
        else if (dynamic_cast<MFAOnboardingWindow*>(widget)) order_.push_back("mfaOnboarding");
        else if (dynamic_cast<PrivacyDataWindow*>(widget)) order_.push_back("consent");
        else order_.push_back(widget->metaObject()->className());
        return false;
    }

private:
    std::vector<std::string>& order_;
};

class AppCoordinatorTest : public RouterTest {
protected:
    /// One launch of a new coordinator: the windows it showed and the location check, in order.
    std::vector<std::string> launch(bool withLocationCheck = true) {
        closeAllWindows();
        order.clear();
        AppCoordinator::Dependencies dependencies{.userSession = session};
        if (withLocationCheck) dependencies.checkAppLocation = [this] { order.push_back("location"); };
        coordinator = std::make_unique<AppCoordinator>(std::move(dependencies));
        // Installed just before start() and gone when launch() returns, so the windows listed are
        // those shown during the launch. The location check writes to the same vector, which puts
        // it in sequence with them.
        const ShownWindows shown(order);
        coordinator->start();
        EXPECT_TRUE(coordinator->window().isVisible());
        return order;
    }
    void TearDown() override {
        closeAllWindows();
        // The coordinator goes before RouterTest::TearDown() takes away the registry and services
        // it was started with.
        coordinator.reset();
        RouterTest::TearDown();
    }

    std::shared_ptr<FakeUserSession> session = std::make_shared<FakeUserSession>();
    std::vector<std::string> order;
    std::unique_ptr<AppCoordinator> coordinator;
};

TEST_F(AppCoordinatorTest, AFirstLaunchShowsTheMainWindowThenTheFirstRunScreensInOrder) {
    struct Case {
        const char* name;
        bool mfaFlag;
        bool signedIn;
        std::vector<std::string> order;
        std::vector<std::string> hits;
    };
    const std::vector<std::string> firstRunHits{"screen Presets Introductory Screen", "user/dataConsent"};
    // The onboarding needs both the remote flag and a signed-in user; each of the last two cases
    // lacks one of them and expects the same list without it.
    const std::vector<Case> cases{
        {"multi-factor on, signed in",
         true,
         true,
         {"main", "presetsIntro", "mfaOnboarding", "consent", "location"},
         {"screen Presets Introductory Screen", "onboarding/shown/MFAOnboardingView", "user/dataConsent"}},
        {"multi-factor off", false, true, {"main", "presetsIntro", "consent", "location"}, firstRunHits},
        {"signed out", true, false, {"main", "presetsIntro", "consent", "location"}, firstRunHits},
    };
    for (const auto& each : cases) {
        for (const auto* key : {"didShowPresetsIntro", "didShowMFAOnboarding", "appDataCollectionAccepted"}) {
            defaults->set(std::nullopt, key);
        }
        setRemoteDefaults({{"mfa_feature_enabled", each.mfaFlag ? "true" : "false"}});
        session->signedIn = each.signedIn;
        closeAllWindows();  // the last case's onboarding reports its close
        handler->hits.clear();

        EXPECT_EQ(launch(), each.order) << each.name;
        EXPECT_EQ(handler->hits, each.hits) << each.name;
        EXPECT_TRUE(defaults->bool_("didShowPresetsIntro")) << each.name;
        // Marked as shown only where it did appear, so that a user who signs in later still gets
        // it, as the next test checks.
        EXPECT_EQ(defaults->bool_("didShowMFAOnboarding"), each.mfaFlag && each.signedIn) << each.name;
        EXPECT_FALSE(defaults->bool_("appDataCollectionAccepted")) << each.name;
    }
}

TEST_F(AppCoordinatorTest, LaterLaunchesShowTheIntroOnceAndTheConsentUntilAnswered) {
    setRemoteDefaults({{"mfa_feature_enabled", "true"}});
    EXPECT_EQ(launch(), (std::vector<std::string>{"main", "presetsIntro", "consent", "location"}));

    // The defaults are reopened ahead of each later launch, so screens already seen have to be
    // recognised from stored values.
    reopenDefaults();
    EXPECT_EQ(launch(false), (std::vector<std::string>{"main", "consent"})) << "no location check: skipped";

    session->signedIn = true;  // the onboarding still waits for its first chance
    reopenDefaults();
    EXPECT_EQ(launch(), (std::vector<std::string>{"main", "mfaOnboarding", "consent", "location"}));

    const auto consent = existingChildWindow<PrivacyDataWindow>();
    ASSERT_NE(consent, nullptr);
    // Declining is an answer as well: after the secondary button the consent does not return, and
    // with the intro and onboarding already seen, the main window and the location check are all
    // that is left.
    findIn<PrivacyInfoBottomView>(consent.get())->secondaryButton->click();
    reopenDefaults();
    EXPECT_EQ(launch(), (std::vector<std::string>{"main", "location"}));
}

TEST_F(AppCoordinatorTest, TheMainWindowHoldsTheSplitViewWithTheSidebarBounds) {
    launch();
    auto* split = coordinator->splitViewController();
    ASSERT_NE(split, nullptr);
    EXPECT_EQ(coordinator->window().centralWidget(), split);
    // The splitter's first widget is the sidebar, whose width is held between 210 and 400 pixels.
    EXPECT_EQ(split->widget(0)->minimumWidth(), 210);
    EXPECT_EQ(split->widget(0)->maximumWidth(), 400);
    EXPECT_EQ(coordinator->autoConnectAdjuster(), coordinator->splitViewConfigurator()->autoConnectAdjuster);
}

}  // namespace
}  // namespace zelk::app::testing
