/*
 * Tests the menu bar popover, its main actions panel, its settings menu and the tray helper,
 * comparing texts, colours, button types and reported interactions with what each application
 * state calls for. MenuBarTest builds the controller over answers it controls: a test sets the
 * fields, calls refresh, then reads the widgets back through view(). Address requests wait in a
 * vector until a test answers them, and the resulting title change lands when the run loop is
 * drained. MenuBarSignInTest puts the helper over an AppStateManager instead, to show that sign-in
 * changes reach the panel without a refresh by hand.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <QTextDocument>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ZelkAppCore/account/UserSession.h"
#include "ZelkAppCore/connection/ConnectionHandler.h"
#include "ZelkAppCore/connection/VPNConfigProvider.h"
#include "ZelkVPN/account/ZelkAuthService.h"
#include "ZelkVPN/base/DefaultsKeys.h"
#include "ZelkVPN/base/LocalizedStrings.h"
#include "ZelkVPN/mainwindow/menubar/MainActionsView.h"
#include "ZelkVPN/mainwindow/menubar/MenuBarHelper.h"
#include "ZelkVPN/mainwindow/menubar/MenuBarPopoverViewController.h"
#include "ZelkVPN/sidebar/SidebarController.h"
#include "ZelkVPN/support/HelpMenu.h"
#include "ZelkVPN/tests/AnalyticsTestSupport.h"
#include "ZelkVPN/tests/ConnectionControlSupport.h"
#include "ZelkVPN/tests/SidebarTestSupport.h"
#include "ZelkVPN/tests/SignInTestSupport.h"
#include "ZelkVPN/uikit/Palette.h"
#include "platform/bundle/Bundle.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/dispatch/DispatchQueue.h"
#include "tests/support/QtTestEnvironment.h"
#include "tests/support/TestSupport.h"

namespace zelk::app {
namespace {

// Registration happens while the constant is initialised, before main runs the tests. GoogleTest
// takes ownership of the environment, so nothing here deletes it.
const auto* const qtEnvironment = ::testing::AddGlobalTestEnvironment(new testsupport::QtTestEnvironment);

using State = core::AppStateManagerConstants::AppState;
using Interaction = MainActionsView::Interaction;
using Type = MenuPopoverButtonActionType;
using Request = ZelkAuthRequest;

// Sets the name alone, the one part of a server that the expected titles use; the rest keeps its
// defaults.
core::Server server(const std::string& name) {
    core::Server made;
    made.name = name;
    return made;
}

// Reads the colour from the button's configuration, as "#rrggbb", so that it compares directly
// with the names of the palette colours. std::get throws if the contents are of another kind than
// OnlyTitle, which would fail the test.
QString titleColor(ZelkButton* button) {
    const auto& contents = std::get<ZelkButtonConfiguration::OnlyTitle>(button->configuration().contentsType);
    return contents.titleConfiguration.titleColor.name();
}

/// The application's strings and a defaults store of the test's; the updater's reach
/// into the application answered by fields, its address requests held until the test answers.
class MenuBarTest : public ::testing::Test {
protected:
    // The bundle and the standard defaults are installed before the controller is built, so that
    // whatever it looks up during construction already finds the test's strings and store.
    void SetUp() override {
        platform::Bundle::setMain(platform::Bundle::make({.identifier = "com.zelkvpn.tests.menubar",
                                                          .name = std::string("Tests"),
                                                          .resourceDirectory = ZELK_TEST_APP_RESOURCES}));
        // The store writes below the fixture's temporary directory, so no value set by one test is
        // there for the next.
        defaults = std::make_shared<platform::UserDefaults>("com.zelkvpn.osx", directory.path() / "config");
        platform::UserDefaults::setStandard(defaults);
        controller = std::make_unique<MenuBarPopoverViewController>(
            testing::detachedSidebarDataProvider(),
            [this](Interaction interaction, QRect rect) { reported.emplace_back(interaction, rect); }, auth,
            reachability, services());
    }
    // The controller goes first, then the drain runs work that is still queued while the fixture's
    // fields exist. The standard store is taken away last, so that this work can still read it.
    void TearDown() override {
        controller.reset();
        platform::RunLoop::drain();
        platform::UserDefaults::setStandard(nullptr);
    }

    // The lambdas read the fields when they are called, not when they are made. A test can
    // therefore change ruleActive or trusted between two refreshes and keep the same controller.
    MainActionsViewUpdater::Services services() {
        MainActionsViewUpdater::Services made;
        made.isAutoConnectRuleActive = [this] { return ruleActive; };
        made.isOnTrustedNetwork = [this] { return trusted; };
        // Requests are stored in order of arrival and not answered, so a test picks one by index
        // and decides when, and from which thread, the reply comes.
        made.requestISPDetails = [this](std::function<void(std::optional<core::ISPDetails>)> completion) {
            addressRequests.push_back(std::move(completion));
        };
        return made;
    }
    MainActionsView* view() { return controller->mainActionsView(); }
    void refresh(const State& state, const std::optional<core::Server>& target = std::nullopt) {
        controller->refreshMainActions(state, target);
    }
    // Returns an optional because that is what the completion takes; an empty one stands for a
    // reply without details.
    static std::optional<core::ISPDetails> address(const std::string& ip) {
        core::ISPDetails details;
        details.ipAddress = ip;
        return details;
    }
    // Gives the title as a reader sees it. Rich text is parsed and its markup dropped, so
    // "A&amp;B" reads as "A&B"; a label in another format is returned unchanged, since parsing it
    // as HTML would swallow a literal "<i>".
    QString shownTitle() {
        QTextDocument document;
        document.setHtml(view()->titleLabel()->text());
        return view()->titleLabel()->textFormat() == Qt::RichText ? document.toPlainText()
                                                                  : view()->titleLabel()->text();
    }

    // Declared before the store that writes into it, so it is destroyed after it.
    testsupport::TemporaryDirectory directory{"zelk-menubar"};
    platform::UserDefaults::Ptr defaults;
    // The controller is given this same object, so a test changes the sign-in state by setting a
    // request on it.
    std::shared_ptr<ZelkAuthService> auth = ZelkAuthService::make({.api = std::make_shared<testing::HeldAPI>()});
    std::shared_ptr<testing::SettableReachability> reachability = std::make_shared<testing::SettableReachability>();
    bool ruleActive = false;
    bool trusted = false;
    std::vector<std::function<void(std::optional<core::ISPDetails>)>> addressRequests;
    std::vector<std::pair<Interaction, QRect>> reported;
    // Its callbacks capture the fixture and use the fields above, so it is declared after them and
    // would be destroyed before them even without the reset in TearDown.
    std::unique_ptr<MenuBarPopoverViewController> controller;
};

// Each row sets the inputs, refreshes once and compares the whole panel. All rows share one
// controller, so a row also shows that nothing remains from the state before it.
TEST_F(MenuBarTest, MainActionsFollowTheState) {
    const QString red = AppColor::disconnectRed().name(), green = AppColor::connectedGreen().name(),
                  orange = AppColor::connectingOrange().name();
    struct Case {
        const char* name;
        State state;
        std::optional<core::Server> target;
        bool ruleActive, trusted;
        core::ConnectionType network;
        QString mainTitle;
        Type mainType;
        Interaction mainInteraction;
        // A title of "previous" means that the refresh must leave the label alone. The colour is
        // expected on both the status label and the bubble.
        QString title, status, color;
        bool secondaryShown;
    };
    // The two errors are kept apart because a timeout has its own title and an orange "ERROR"
    // status, while the generic error shows the red "Unprotected" one.
    const auto timeout = State::error(core::AppCoreError::timeout());
    const auto generic = State::error(core::AppCoreError::generic());
    const auto wifi = core::ConnectionType::wifi, ethernet = core::ConnectionType::ethernet;
    const std::optional<core::Server> none;
    // Some rows differ in a single input to show what decides. The two connected rows with a
    // server differ in ruleActive: false gives "Disconnect" with the disconnect interaction, true
    // gives "Disable" with adjustAutoConnect. Connecting without a server replaces the server's
    // name with "Finding the best server…". The two trusted network rows expect different titles,
    // one for Ethernet and one for Wi-Fi.
    const std::vector<Case> cases{
        {"session required", State::Case::requireSession, none, false, false, wifi, "Sign up", Type::primary,
         Interaction::signUp, "Action required to continue", "Unprotected", red, true},
        {"connecting to a server", State::Case::connecting, server("DE #1"), false, false, wifi, "Cancel", Type::normal,
         Interaction::cancel, "DE #1", "Connecting", orange, false},
        {"connecting, best server", State::Case::connecting, none, false, false, wifi, "Cancel", Type::normal,
         Interaction::cancel, "Finding the best server…", "Connecting", orange, false},
        {"connected", State::Case::connected, server("DE #1"), false, false, wifi, "Disconnect", Type::destructive,
         Interaction::disconnect, "previous", "Protected", green, false},
        {"connected under the rule", State::Case::connected, server("DE #1"), true, false, wifi, "Disable",
         Type::destructive, Interaction::adjustAutoConnect, "previous", "Protected", green, false},
        {"snoozed under the rule", State::Case::snoozed, server("DE #1"), true, false, wifi, "Disable", Type::normal,
         Interaction::adjustAutoConnect, "DE #1 VPN connection paused", "Unprotected", red, false},
        {"snoozed, no server", State::Case::snoozed, none, false, false, wifi, "Disconnect", Type::destructive,
         Interaction::disconnect, "The server you are connected to is under maintenance", "Unprotected", red, false},
        {"timed out", timeout, none, false, false, wifi, "Try again", Type::primary, Interaction::quickConnect,
         "Can't establish a connection", "ERROR", orange, false},
        {"other error", generic, none, false, false, wifi, "Quick Connect", Type::primary, Interaction::quickConnect,
         "Connect now", "Unprotected", red, false},
        {"disconnected, trusted Ethernet", State::Case::disconnected, none, false, true, ethernet, "Remove",
         Type::primary, Interaction::quickConnect, "You are on a trusted network", "Unprotected", red, false},
        {"disconnecting, trusted Wi-Fi", State::Case::disconnecting, none, false, true, wifi, "Remove", Type::primary,
         Interaction::quickConnect, "Auto-connect is off on trusted networks", "Unprotected", red, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The inputs must be in place before the refresh, which works out the panel from them.
        ruleActive = c.ruleActive;
        trusted = c.trusted;
        reachability->type = c.network;
        // A marker that makes both outcomes visible: the connected rows must keep it, as their
        // title waits for an address reply that never comes here, and the other rows must replace
        // it.
        view()->titleLabel()->setText("previous");
        refresh(c.state, c.target);
        const auto& model = view()->buttonsModel();
        EXPECT_EQ(view()->mainButton()->text(), c.mainTitle);
        EXPECT_EQ(model.mainButtonType, c.mainType);
        EXPECT_EQ(model.mainButtonInteraction, c.mainInteraction);
        // Compares two booleans, so it fails in both directions: a destructive button without a
        // red title, and a red title on any other type. For "Cancel", of type normal, both sides
        // are false.
        EXPECT_EQ(titleColor(view()->mainButton()) == red, c.mainType == Type::destructive);
        EXPECT_TRUE(view()->mainButton()->isEnabled());
        // Equal minimum and maximum heights pin the button at 26 pixels, whatever the layout
        // around it wants.
        EXPECT_EQ(view()->mainButton()->minimumHeight(), 26);
        EXPECT_EQ(view()->mainButton()->maximumHeight(), 26);
        EXPECT_EQ(shownTitle(), c.title);
        EXPECT_EQ(view()->statusLabel()->text(), c.status);
        EXPECT_EQ(view()->statusLabel()->palette().color(QPalette::WindowText).name(), c.color);
        EXPECT_EQ(view()->connectionStatusBubble()->palette().color(QPalette::Window).name(), c.color);
        // The popover is not shown in this test, so isVisible() would be false for every row.
        // isVisibleTo() asks whether the button would appear once the view does.
        EXPECT_EQ(view()->secondaryButton()->isVisibleTo(view()), c.secondaryShown);
    }
}

// The table above expects this button to be hidden when connected or snoozed. Its text, type and
// interaction are still kept up to date in those states, which is what is checked here.
TEST_F(MenuBarTest, SecondaryButtonOfEachState) {
    refresh(State::Case::requireSession);
    EXPECT_EQ(view()->secondaryButton()->text(), "Log in");
    EXPECT_EQ(view()->buttonsModel().secondaryButtonInteraction, Interaction::signIn);
    refresh(State::Case::connected, server("DE #1"));
    EXPECT_EQ(view()->secondaryButton()->text(), "Pause VPN connection");
    EXPECT_EQ(view()->buttonsModel().secondaryButtonInteraction, Interaction::snooze);
    refresh(State::Case::snoozed, server("DE #1"));
    EXPECT_EQ(view()->secondaryButton()->text(), "Resume VPN connection");
    EXPECT_EQ(view()->buttonsModel().secondaryButtonType, Type::primary);
    EXPECT_EQ(view()->buttonsModel().secondaryButtonInteraction, Interaction::resume);
}

// A request in progress does not disable the buttons by itself: waiting for the browser leaves
// both enabled, just as having no request does. Fetching the login URL and processing the login
// disable both.
TEST_F(MenuBarTest, SignInInProgressDisablesBothButtons) {
    const std::vector<std::pair<std::optional<Request>, bool>> cases{
        {std::nullopt, true},
        {Request{.isRegistration = false, .state = Request::State::gettingLoginURL}, false},
        {Request{.isRegistration = true, .state = Request::State::waitingForReturnFromBrowser}, true},
        {Request{.isRegistration = false, .state = Request::State::processingLogin}, false},
    };
    for (const auto& [request, enabled] : cases) {
        // The state is traced as its number; -1 marks the case without a request.
        SCOPED_TRACE(request ? static_cast<int>(request->state) : -1);
        auth->setCurrentRequest(request);
        // Refreshed by hand, because this fixture has no MenuBarHelper to pass a change of request
        // on to the panel.
        refresh(State::Case::requireSession);
        EXPECT_EQ(view()->mainButton()->isEnabled(), enabled);
        EXPECT_EQ(view()->secondaryButton()->isEnabled(), enabled);
    }
}

TEST_F(MenuBarTest, AddressReplyCompletesTheConnectedTitleOnTheMainQueue) {
    // The ampersand and the tags in the name would be altered or vanish if it went into the rich
    // text title without escaping.
    refresh(State::Case::connected, server("A&B <i>x</i>"));
    ASSERT_EQ(addressRequests.size(), 1u);
    // Replies from a thread of its own. The join ensures that the completion has returned before
    // the title is read, so the next check does not race with it.
    std::thread([&] { addressRequests[0](address("203.0.113.7")); }).join();
    // The reply has only queued its work so far, and the label still has the empty text it began
    // with.
    EXPECT_EQ(shownTitle(), "");
    // Runs the queued change on this thread, the one that owns the widgets.
    platform::RunLoop::drain();
    // The name is shown as typed, the address smaller and grey behind it.
    EXPECT_EQ(shownTitle(), "A&B <i>x</i> (203.0.113.7)");
    EXPECT_EQ(view()->titleLabel()->textFormat(), Qt::RichText);
    // The styling has to be looked for in the markup itself, since shownTitle() drops it.
    EXPECT_TRUE(view()->titleLabel()->text().contains("font-size:10px; color:rgba(86,86,86,0.8)"))
        << view()->titleLabel()->text().toStdString();

    // No details: nothing changes.
    refresh(State::Case::connected, server("FR #2"));
    // Index 1 is the request made by the refresh just above. The empty reply leaves the title from
    // the first reply in place.
    addressRequests[1](std::nullopt);
    platform::RunLoop::drain();
    EXPECT_EQ(shownTitle(), "A&B <i>x</i> (203.0.113.7)");
}

TEST_F(MenuBarTest, LateAddressReplyIsDropped) {
    refresh(State::Case::connected, server("DE #1"));
    refresh(State::Case::disconnected);
    // The reply belongs to a connection that has already ended, so its address must not replace
    // the disconnected title. at() checks the index, so a request that was never made fails the
    // test instead of reading past the end.
    addressRequests.at(0)(address("203.0.113.7"));
    platform::RunLoop::drain();
    EXPECT_EQ(shownTitle(), "Connect now");

    // Nor does the reply of an earlier connection overwrite the snoozed title.
    refresh(State::Case::connected, server("DE #1"));
    refresh(State::Case::snoozed, server("DE #1"));
    addressRequests.at(1)(address("203.0.113.7"));
    platform::RunLoop::drain();
    EXPECT_EQ(shownTitle(), "DE #1 VPN connection paused");

    // A reply after the panel is gone touches nothing.
    refresh(State::Case::connected, server("DE #1"));
    // The completion is still held in addressRequests when the panel is destroyed, so both the
    // call and the work it queues run without a panel. No expectation follows, as a crash is what
    // would fail here. TearDown resets the pointer again, which does nothing when it is empty.
    controller.reset();
    addressRequests.at(2)(address("203.0.113.7"));
    platform::RunLoop::drain();
}

TEST_F(MenuBarTest, PressReportsTheInteractionOfTheCurrentStateAndTheButtonsRectangle) {
    // The controller is shown and its events are processed before the first click, so that the
    // layout has given the button its real place and size.
    controller->show();
    // Replaced at once by the connected state, so a click that reported signUp would be using a
    // stale interaction.
    refresh(State::Case::requireSession);
    refresh(State::Case::connected, server("DE #1"));
    QApplication::processEvents();
    QTest::mouseClick(view()->mainButton(), Qt::LeftButton);
    // With the rule active, the snoozed state turns the same button into "Disable", so the second
    // click has to report another interaction than the first.
    ruleActive = true;
    refresh(State::Case::snoozed, server("DE #1"));
    QTest::mouseClick(view()->mainButton(), Qt::LeftButton);
    ASSERT_EQ(reported.size(), 2u);
    EXPECT_EQ(reported[0].first, Interaction::disconnect);
    EXPECT_EQ(reported[1].first, Interaction::adjustAutoConnect);

    auto* button = view()->mainButton();
    // The rectangle is expected in the controller's coordinates, so the button's own origin is
    // mapped up to the controller.
    const QRect expected(button->mapTo(controller.get(), QPoint(0, 0)), button->size());
    EXPECT_EQ(reported[1].second, expected);
    // Guards against a rectangle in the button's own coordinates, whose top would be 0.
    EXPECT_GT(expected.top(), 0);
}

TEST_F(MenuBarTest, PopoverKeepsItsSizeAndThePlaceholderFollowsTheMainActions) {
    controller->show();
    // Connecting shows the main button alone and requiring a session shows both, which gives two
    // heights to compare. Events are processed after each refresh, since the layout settles only
    // then.
    refresh(State::Case::connecting);
    QApplication::processEvents();
    const int single = controller->mainActionsPlaceholder()->height();
    refresh(State::Case::requireSession);
    QApplication::processEvents();
    const int both = controller->mainActionsPlaceholder()->height();
    EXPECT_GT(both, single);
    EXPECT_EQ(controller->size(), QSize(250, 640));
    // Every part of the main actions fits in the placeholder.
    const auto* secondary = view()->secondaryButton();
    // Maps the point just below the button into the placeholder, so the check covers its lower
    // edge and not only its origin.
    EXPECT_LE(secondary->mapTo(controller->mainActionsPlaceholder(), QPoint(0, secondary->height())).y(), both);
    EXPECT_EQ(view()->height(), both);
    EXPECT_TRUE(controller->sideBarController()->preferencesButton()->isVisibleTo(controller.get()));
    EXPECT_EQ(controller->sideBarController()->topViewConstraint(), 0);
}

TEST_F(MenuBarTest, SettingsMenu) {
    std::vector<std::string> ran;
    MenuBarPopoverSettingsMenu menu(
        {[&] { ran.push_back("preferences"); }, [&] { ran.push_back("main window"); }, [&] { ran.push_back("quit"); }},
        nullptr);
    QStringList texts;
    for (auto* action : menu.actions()) {
        texts << (action->isSeparator() ? "-" : action->text());
        EXPECT_TRUE(action->shortcut().isEmpty());
        // The separator is triggered as well and runs nothing: four actions leave three entries in
        // ran.
        action->trigger();
    }
    EXPECT_EQ(texts, (QStringList{"Open Preferences", "Show main window", "-", "Quit ZelkVPN"}));
    EXPECT_EQ(ran, (std::vector<std::string>{"preferences", "main window", "quit"}));

    // Each press of the gear makes a menu of its own.
    std::vector<QMenu*> made;
    // Replaces the factory with one that records each menu, so two presses can be told apart by
    // their pointers. The parent passed in owns the menus.
    controller->makeSettingsMenu = [&](QWidget* parent) {
        made.push_back(new QMenu(parent));
        return made.back();
    };
    controller->show();
    for (int press = 0; press < 2; ++press) controller->sideBarController()->preferencesButton()->click();
    ASSERT_EQ(made.size(), 2u);
    EXPECT_NE(made[0], made[1]);
    // Closes the menus so that no pop-up stays open when the controller is destroyed.
    for (auto* madeMenu : made) madeMenu->close();
}

TEST_F(MenuBarTest, TrayMenuIsRebuiltOnEveryOpening) {
    // With 0 stored the helper makes no status bar item, as checked below, but its context menu
    // exists and can still be opened.
    defaults->set(std::int64_t{0}, DefaultsKeys::appIcon().keyPath);
    int built = 0, quickConnects = 0, shown = 0;
    MenuBarHelper::Options options;
    options.makeDockMenu = [&] {
        auto* menu = new QMenu;
        ++built;
        // The number in the title tells which build the action comes from.
        menu->addAction(QStringLiteral("Quick Connect %1").arg(built), [&] { ++quickConnects; });
        return menu;
    };
    options.showMainWindow = [&] { ++shown; };
    options.quit = [] {};
    options.eventHandlers = [] { return std::vector<AnalyticsTrackable::Ptr>{}; };
    MenuBarHelper helper(controller.get(), nullptr, auth, options);
    EXPECT_EQ(helper.statusBarItem(), nullptr);
    // Emitting the signal stands in for opening the menu, which would need a real tray.
    for (int opening = 0; opening < 2; ++opening) Q_EMIT helper.contextMenu()->aboutToShow();
    QStringList texts;
    for (auto* action : helper.contextMenu()->actions()) texts << (action->isSeparator() ? "-" : action->text());
    // "Quick Connect 3" after two openings means one build before the first opening and one for
    // each opening: 1 + 2 = 3. A single set of items shows that a rebuild removes the earlier
    // ones.
    EXPECT_EQ(texts, (QStringList{"Quick Connect 3", "-", "Show main window", "Quit ZelkVPN"}));
    helper.contextMenu()->actions().at(0)->trigger();
    // Index 2, because the separator takes index 1.
    helper.contextMenu()->actions().at(2)->trigger();
    EXPECT_EQ(quickConnects, 1);
    EXPECT_EQ(shown, 1);
}

TEST_F(MenuBarTest, TrayMenuOffersTheHelpMenuWithTheProfileReset) {
    defaults->set(std::int64_t{0}, DefaultsKeys::appIcon().keyPath);
    int resets = 0;
    MenuBarHelper::Options options;
    options.makeHelpMenu = [&]() -> QMenu* {
        HelpMenu::Dependencies help;
        // Nobody is logged in, and the profile reset must be offered all the same.
        help.isUserLoggedIn = [] { return false; };
        help.resetVPNProfile = [&] { ++resets; };
        return new HelpMenu(help);
    };
    options.eventHandlers = [] { return std::vector<AnalyticsTrackable::Ptr>{}; };
    MenuBarHelper helper(controller.get(), nullptr, auth, options);
    Q_EMIT helper.contextMenu()->aboutToShow();
    const auto actions = helper.contextMenu()->actions();
    ASSERT_FALSE(actions.isEmpty());
    EXPECT_EQ(actions.front()->text().toStdString(), strings::help());
    QMenu* help = actions.front()->menu();
    ASSERT_NE(help, nullptr);
    // The submenu gets its own opening signal before its items are read; opening the tray menu
    // does not count as opening it.
    Q_EMIT help->aboutToShow();
    ASSERT_FALSE(help->actions().isEmpty());
    EXPECT_EQ(help->actions().back()->text().toStdString(), strings::clearVPNProfile());
    help->actions().back()->trigger();
    EXPECT_EQ(resets, 1);
}

TEST_F(MenuBarTest, PopoverClosedByTheSystemStopsTheOutsideClickMonitor) {
    defaults->set(std::int64_t{2}, DefaultsKeys::appIcon().keyPath);
    auto hits = std::make_shared<testing::RecordingHits>();
    MenuBarHelper::Options options;
    options.eventHandlers = [hits] { return std::vector<AnalyticsTrackable::Ptr>{hits}; };
    MenuBarHelper helper(controller.get(), nullptr, auth, options);
    // Runs whatever the construction queued, so that the next check covers that work too: the
    // popover must not open by itself.
    platform::RunLoop::drain();
    EXPECT_FALSE(helper.isPopoverShown());

    helper.togglePopover();
    ASSERT_TRUE(helper.isPopoverShown());
    EXPECT_TRUE(helper.eventMonitor().isRunning());
    // Closes the popover without going through togglePopover(), so the helper has to notice the
    // closing itself in order to stop its monitor.
    helper.popover()->close();  // what a click outside a pop-up does
    EXPECT_FALSE(helper.eventMonitor().isRunning());

    // Had the helper still believed the popover to be open, this call would close it instead of
    // opening it again.
    helper.togglePopover();
    EXPECT_TRUE(helper.isPopoverShown());
    helper.togglePopover();
    EXPECT_FALSE(helper.isPopoverShown());
    EXPECT_FALSE(helper.eventMonitor().isRunning());
    // Two openings give two hits; neither way of closing adds one.
    EXPECT_EQ(hits->hits, (std::vector<std::string>{"screen Menu Bar", "screen Menu Bar"}));
}

/// The tray over a real application state (a session is required at first) on a real store.
class MenuBarSignInTest : public testing::ConnectionControlFixture {
protected:
    // The base runs first because the store and the VPN object it prepares are passed on below.
    void SetUp() override {
        ConnectionControlFixture::SetUp();
        platform::Bundle::setMain(platform::Bundle::make(
            {.identifier = bundleId, .name = std::string("Tests"), .resourceDirectory = ZELK_TEST_APP_RESOURCES}));
        session = core::UserSession::make(nullptr, nullptr, db, nullptr);
        provider = std::make_shared<core::VPNConfigProvider>(nullptr, nullptr, nullptr, nullptr);
        manager =
            core::AppStateManager::make(std::make_shared<core::ConnectionHandler>(nullptr, vpn, provider, session, db));
    }
    // The manager is released and its queued work drained while the base's objects still exist;
    // only then does the base tear them down.
    void TearDown() override {
        manager.reset();
        platform::RunLoop::drain();
        ConnectionControlFixture::TearDown();
    }

    core::UserSession::Ptr session;
    std::shared_ptr<core::VPNConfigProvider> provider;
    core::AppStateManager::Ptr manager;
};

TEST_F(MenuBarSignInTest, SignInChangesRefreshThePanel) {
    defaults->set(std::int64_t{0}, DefaultsKeys::appIcon().keyPath);
    auto auth = ZelkAuthService::make({.api = std::make_shared<testing::HeldAPI>()});
    // The interaction callback and the services are left empty, since no button is pressed here.
    MenuBarPopoverViewController content(testing::detachedSidebarDataProvider(), {}, auth,
                                         std::make_shared<testing::SettableReachability>(), {});
    MenuBarHelper::Options options;
    options.eventHandlers = [] { return std::vector<AnalyticsTrackable::Ptr>{}; };
    // The helper gets a plain pointer to the panel, so the panel is declared first and outlives
    // it. A unique_ptr lets the test destroy the helper halfway through.
    auto helper = std::make_unique<MenuBarHelper>(&content, manager, auth, options);
    auto* mainButton = content.mainActionsView()->mainButton();

    // No refresh follows: the helper has to hear of the change and update the panel. The text
    // "Sign up" comes from the manager's state, which requires a session.
    auth->setCurrentRequest(Request{.isRegistration = false, .state = Request::State::processingLogin});
    EXPECT_EQ(mainButton->text(), "Sign up");
    EXPECT_FALSE(mainButton->isEnabled());
    auth->setCurrentRequest(std::nullopt);
    EXPECT_TRUE(mainButton->isEnabled());

    // Gone helpers are no longer told.
    helper.reset();
    // The same request disabled the button earlier. With the helper gone it must stay enabled,
    // which also shows that the panel does not follow the requests on its own.
    auth->setCurrentRequest(Request{.isRegistration = false, .state = Request::State::processingLogin});
    EXPECT_TRUE(mainButton->isEnabled());
}

}  // namespace
}  // namespace zelk::app
