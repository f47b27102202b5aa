/*
 * Drives a SplitViewStackConfigurator the way the window and the tray popover would: by
 * interactions, state changes and preset reloads, and through the split view built on it. The
 * fixture hands it a real settings store, a network and Wi-Fi name the tests can set, and actions
 * that write to a journal instead of touching a connection. A test performs an interaction, then
 * reads the journal, the analytics hits, the stored auto-connect rule or the widgets. Menus are
 * not run; they are kept in the fixture, and a test picks an item by triggering its action. Work
 * posted to the main queue needs a drain before its result can be checked.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QTest>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ZelkVPN/analytics/AuthenticationEventsTracker.h"
#include "ZelkVPN/analytics/ConnectionEventTracker.h"
#include "ZelkVPN/base/DefaultsKeys.h"
#include "ZelkVPN/base/LocalizedStrings.h"
#include "ZelkVPN/connection/AutoConnectOperations.h"
#include "ZelkVPN/mainwindow/menubar/MenuBarHelper.h"
#include "ZelkVPN/mainwindow/menubar/MenuBarPopoverViewController.h"
#include "ZelkVPN/mainwindow/window/SplitViewController.h"
#include "ZelkVPN/mainwindow/window/SplitViewStackConfigurator.h"
#include "ZelkVPN/presets/ShortcutOpener.h"
#include "ZelkVPN/tests/AnalyticsTestSupport.h"
#include "ZelkVPN/tests/ConnectionControlSupport.h"
#include "ZelkVPN/tests/RecordingConnectionActions.h"
#include "ZelkVPN/tests/ShellTestSupport.h"
#include "ZelkVPN/tests/SignInTestSupport.h"
#include "platform/dispatch/DispatchQueue.h"

namespace zelk::app::testing {
namespace {

// Initialising this constant registers the environment before the tests run. Googletest takes
// ownership of the object, so nothing here deletes it.
const auto* const qtEnvironment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

using Interaction = MainActionsView::Interaction;

// Separators are listed as "-" and keep their place, so a position in this list is also the index
// that trigger() takes.
std::vector<std::string> actionTexts(const QMenu& menu) {
    std::vector<std::string> texts;
    for (const QAction* action : menu.actions())
        texts.push_back(action->isSeparator() ? "-" : action->text().toStdString());
    return texts;
}

/// The configurator over a real store, a settable network and Wi-Fi name, with
/// its reach into the application recorded in `journal`.
class SplitViewStackTest : public ConnectionControlFixture {
protected:
    // The base fixture goes first because the steps below use its db, vpn and log.
    void SetUp() override {
        ConnectionControlFixture::SetUp();
        // This setting outlives the fixture object while its lambda holds `this`, so TearDown has
        // to replace it.
        AutoConnectServices::set(
            {.dbHelper = [this] { return db; }, .connectionControl = [] { return ConnectionControlling::Ptr(); }});
        hits = std::make_shared<RecordingHits>();
        tracker = ConnectionEventTracker::make({hits}, vpn, log);
        // Asking the API for its page adds a journal line, so the start of a sign-in flow shows up
        // among the connection actions.
        auth = ZelkAuthService::make({.api = std::make_shared<testing::HeldAPI>(
                                          [this](const std::string&) { journal.push_back("sign-in page"); })});
        // Both trackers report into the same hits, so connection and sign-in events form one list
        // in the order they were sent.
        auth->eventsTracker = std::make_shared<AuthenticationEventsTracker>(std::vector<AnalyticsTrackable::Ptr>{hits});
        adjuster = std::make_shared<AutoConnectAdjuster>(wifi, nullptr, reachability, db);

        SplitViewStackConfigurator::Services services;
        // The cast assigns just the ConnectionActions part of the services; the members that
        // Services adds are filled in separately. The recorded actions write to the fixture's
        // journal, shownMenu and shownAt.
        static_cast<ConnectionActions&>(services) = recordingConnectionActions(journal, tracker, shownMenu, shownAt);
        // Builds the real popover controller but fixes what it asks of its surroundings: no active
        // rule, no trusted network, and a request for provider details that is never answered. Its
        // contents then depend on the test alone.
        services.makeMenuBarViewController = [this](std::shared_ptr<SidebarDataProvider> provider,
                                                    std::function<void(Interaction, QRect)> handler,
                                                    std::shared_ptr<ZelkAuthService> service) {
            MainActionsViewUpdater::Services fixed;
            fixed.isAutoConnectRuleActive = [] { return false; };
            fixed.isOnTrustedNetwork = [] { return false; };
            fixed.requestISPDetails = [](auto) {};
            return new MenuBarPopoverViewController(std::move(provider), std::move(handler), std::move(service),
                                                    reachability, fixed);
        };
        configurator = SplitViewStackConfigurator::make(adjuster, db, nullptr, auth, std::make_shared<ShortcutOpener>(),
                                                        nullptr, services);
    }
    // The menu goes before the configurator that opened it. The global services are emptied before
    // the base fixture is taken down, since their lambda reads this fixture's db.
    void TearDown() override {
        shownMenu.reset();
        configurator.reset();
        AutoConnectServices::set({});
        ConnectionControlFixture::TearDown();
    }
    // Picks a menu item by its index, separators included. A failed ASSERT returns from this
    // helper but not from the calling test, which goes on to its next line.
    void trigger(int index) {
        ASSERT_TRUE(shownMenu);
        ASSERT_LT(index, shownMenu->actions().size());
        shownMenu->actions().at(index)->trigger();
    }

    // The adjuster shares both of these and the popover shares the reachability, so a test changes
    // what they see by writing `type` or `name` before the next interaction.
    std::shared_ptr<SettableReachability> reachability = std::make_shared<SettableReachability>();
    std::shared_ptr<SettableWiFiName> wifi = std::make_shared<SettableWiFiName>();
    std::shared_ptr<RecordingHits> hits;
    ConnectionEventTracker::Ptr tracker;
    std::shared_ptr<ZelkAuthService> auth;
    std::shared_ptr<AutoConnectAdjuster> adjuster;
    std::shared_ptr<SplitViewStackConfigurator> configurator;
    std::vector<std::string> journal;
    std::unique_ptr<QMenu> shownMenu;
    QPoint shownAt;
};

// Cancel and disconnect end in the same action, and sign-up and sign-in open the same page; those
// two differ in the intent they report. The hits hold the two intents and nothing else, so the
// connection buttons add none here.
TEST_F(SplitViewStackTest, PopoverButtonsConnectDisconnectAndSignIn) {
    configurator->handle(Interaction::quickConnect, {});
    configurator->handle(Interaction::cancel, {});
    configurator->handle(Interaction::disconnect, {});
    configurator->handle(Interaction::signUp, {});
    configurator->handle(Interaction::signIn, {});
    EXPECT_EQ(journal, (std::vector<std::string>{"connect quick " + rawValue(ConnectSource::statusBarQuickConnect),
                                                 "disconnect", "disconnect", "sign-in page", "sign-in page"}));
    EXPECT_EQ(hits->hits,
              (std::vector<std::string>{"onboarding/sign_up_intent/zelkaccount", "login/login_intent/zelkaccount"}));

    // A sign-in that is being processed starts no flow; the intent is still sent.
    journal.clear();
    // Journal and hits are both emptied, so the checks below see the next press alone.
    hits->hits.clear();
    auth->setCurrentRequest(ZelkAuthRequest{false, ZelkAuthRequest::State::processingLogin});
    configurator->handle(Interaction::signIn, {});
    EXPECT_TRUE(journal.empty());
    EXPECT_EQ(hits->hits, std::vector<std::string>{"login/login_intent/zelkaccount"});
}

TEST_F(SplitViewStackTest, AdjustingAutoConnectFollowsTheKindOfNetwork) {
    // "Cafe" is stored beforehand to show that trusting another network adds to the list and does
    // not replace it.
    storeRule(core::AutoConnectRule::off, {"Cafe"});
    reachability->type = core::ConnectionType::ethernet;
    configurator->handle(Interaction::adjustAutoConnect, QRect(10, 20, 120, 26));
    EXPECT_EQ(actionTexts(*shownMenu),
              (std::vector<std::string>{strings::trustEthernet(), "-", strings::autoConnectDisable()}));
    // The menu reads trust, separator, disable, so index 0 trusts the current network and index 2
    // turns the rule off.
    trigger(0);
    EXPECT_TRUE(db->autoConnectConfig().isEthernetTrusted);

    reachability->type = core::ConnectionType::wifi;
    wifi->name = "Home";
    configurator->handle(Interaction::adjustAutoConnect, QRect(10, 20, 120, 26));
    EXPECT_EQ(actionTexts(*shownMenu).front(), strings::trustCurrentWiFi());
    trigger(0);
    EXPECT_EQ(db->autoConnectConfig().wifiExceptionSSIDs, (std::vector<std::string>{"Cafe", "Home"}));

    // Without a name there is nothing to trust.
    wifi->name.reset();
    // The menu still opens and its first item can still be triggered, but the list stays at the
    // two names "Cafe" and "Home".
    configurator->handle(Interaction::adjustAutoConnect, QRect(10, 20, 120, 26));
    trigger(0);
    EXPECT_EQ(db->autoConnectConfig().wifiExceptionSSIDs.size(), 2u);
    // The rule was off during all three picks, and none of them touched the connection.
    EXPECT_TRUE(journal.empty());

    // The second item turns the rule off, keeps the trusted networks and disconnects at once.
    storeRule(core::AutoConnectRule::onWiFiAndEthernet, {"Cafe"}, true);
    // The network is still Wi-Fi with no name, which does not keep the rule from being turned off.
    configurator->handle(Interaction::adjustAutoConnect, QRect(10, 20, 120, 26));
    trigger(2);
    EXPECT_EQ(db->autoConnectConfig().connectRule, core::AutoConnectRule::off);
    EXPECT_EQ(db->autoConnectConfig().wifiExceptionSSIDs, std::vector<std::string>{"Cafe"});
    EXPECT_TRUE(db->autoConnectConfig().isEthernetTrusted);
    EXPECT_EQ(journal, std::vector<std::string>{"disconnect forced"});

    // No network: off at once, without a menu.
    journal.clear();
    // The menu from the step before is dropped here, as otherwise the check that none was opened
    // would find the old one.
    shownMenu.reset();
    storeRule(core::AutoConnectRule::onWiFiAndEthernet, {});
    reachability->type = core::ConnectionType::none;
    configurator->handle(Interaction::adjustAutoConnect, QRect(10, 20, 120, 26));
    EXPECT_FALSE(shownMenu);
    EXPECT_EQ(db->autoConnectConfig().connectRule, core::AutoConnectRule::off);
    EXPECT_EQ(journal, std::vector<std::string>{"disconnect forced"});
}

TEST_F(SplitViewStackTest, TheSnoozeMenuOpensAtTheButtonAndPausesForTheChosenTime) {
    // Takes the tracker through a whole connection: the intent, the picker's strategy, then the
    // connected state.
    tracker->setConnectionIntentEvent(
        ConnectingIntentEvent{core::ConnectionConfig(core::ConnectionTarget::quick(), xpc::VPNProtocol::ike, false,
                                                     core::ConnectTrigger::user, false),
                              std::nullopt,
                              ConnectSource::quickConnect,
                              ConnectionInitiation::manual,
                              {},
                              false});
    // A server was picked and the back end reports the connection up.
    tracker->pickerStrategyChanged()(core::ServerPickerStrategy::recommended);
    // The start time is in place before the state goes out, so whatever reacts to the connection
    // can already read it.
    vpn->connectionStartDate = std::chrono::system_clock::now();
    vpn->notifier->set(testing::vpnState(testing::State::connected));
    platform::RunLoop::drain();
    const QRect button(12, 300, 180, 26);
    QWidget* panel = configurator->menuBarHelper()->popover();
    // Moving the panel away from the screen's origin makes local and global positions differ, so a
    // menu opened at the unmapped button corner (12, 300) would fail the check on shownAt.
    panel->move(500, 100);
    configurator->handle(Interaction::snooze, button);
    ASSERT_TRUE(shownMenu);
    EXPECT_GE(shownMenu->minimumWidth(), button.width());
    EXPECT_EQ(shownAt, panel->mapToGlobal(button.topLeft()));
    EXPECT_EQ(actionTexts(*shownMenu),
              (std::vector<std::string>{strings::snoozeFor5minutes(), "-", strings::snoozeFor30mins(), "-",
                                        strings::snoozeFor1hour()}));
    // Separators sit at 1 and 3, so index 2 is the second choice, thirty minutes.
    trigger(2);
    EXPECT_EQ(journal, std::vector<std::string>{"snooze half_hour"});
    // One hit comes from opening the menu and one from choosing in it; the connection set up above
    // added none.
    ASSERT_EQ(hits->hits.size(), 2u);
    // rfind with position 0 can match at the very start only, which makes it a test for a prefix.
    // The rest of the hit is left open.
    EXPECT_EQ(hits->hits[0].rfind("snooze_shown/", 0), 0u) << hits->hits[0];
    EXPECT_EQ(hits->hits[1].rfind("snooze_intent/half_hour=", 0), 0u) << hits->hits[1];

    // Resuming with no pause name stored reports "unknown".
    configurator->handle(Interaction::resume, {});
    EXPECT_EQ(journal.back(), "resume");
    EXPECT_EQ(hits->hits.back().rfind("snooze_cancel/unknown=", 0), 0u) << hits->hits.back();
}

TEST_F(SplitViewStackTest, EachStateReachesTheTrayIconAndThePanel) {
    defaults->set(std::int64_t{2}, DefaultsKeys::appIcon().keyPath);
    using State = core::AppStateManagerConstants::AppState;
    core::Server server;
    server.name = "Germany #12";
    configurator->appStateChange(State::Case::connected, server);
    EXPECT_EQ(configurator->menuBarHelper()->statusImageName(), MenuBarHelper::connectedImageName);
    EXPECT_EQ(configurator->menuBarViewController()->mainActionsView()->statusLabel()->text().toStdString(),
              localizedString("protected"));
    // While connecting, the tray shows the same image as when disconnected, so the label in the
    // panel is what tells the user that something is under way.
    configurator->appStateChange(State::Case::connecting, server);
    EXPECT_EQ(configurator->menuBarHelper()->statusImageName(), MenuBarHelper::disconnectedImageName);
    EXPECT_EQ(configurator->menuBarViewController()->mainActionsView()->statusLabel()->text().toStdString(),
              localizedString("connecting"));
}

TEST_F(SplitViewStackTest, APresetChangeReloadsBothSidebarsOnTheMainQueue) {
    SidebarController* main = configurator->sideBarController();
    SidebarController* popover = configurator->menuBarViewController()->sideBarController();
    // Collects the titles of preset rows and skips rows of other types, so the checks do not
    // depend on what else a sidebar lists.
    const auto presetRows = [](SidebarController* sidebar) {
        std::vector<std::string> titles;
        for (const auto& row : sidebar->dataSource()->items()) {
            if (dynamic_cast<const SidebarPresetItem*>(row.get())) titles.push_back(row->title());
        }
        return titles;
    };
    db->write(core::Preset("Work", core::Preset::Suggestion::custom, std::nullopt, "quick", false, std::nullopt),
              false);
    // The call merely posts the reload. The preset is already in the store, yet the rows stay as
    // they were until the queue is drained.
    configurator->reloadPresetRows();
    EXPECT_TRUE(presetRows(main).empty()) << "not before the main queue runs";
    platform::RunLoop::drain();
    EXPECT_EQ(presetRows(main), std::vector<std::string>{"Work"});
    EXPECT_EQ(presetRows(popover), std::vector<std::string>{"Work"});
}

TEST_F(SplitViewStackTest, TheSplitViewKeepsTheSidebarInRangeAndAClickBesideItDropsTheFocus) {
    QWidget window;
    window.resize(900, 500);
    // The window is the parent and deletes the split view when it goes out of scope.
    auto* split = new SplitViewController(configurator, &window);
    split->setGeometry(0, 0, 900, 500);
    window.show();
    // Showing and resizing take effect through events, so these are processed before a width is
    // read.
    QApplication::processEvents();
    QWidget* sidebar = configurator->sideBarController();
    EXPECT_EQ(sidebar->width(), 210);
    EXPECT_FALSE(split->childrenCollapsible());

    // Asks for 600 and then for 50; the sidebar stops at its limits of 400 and 210.
    split->setSizes({600, 300});
    EXPECT_LE(sidebar->width(), 400);
    split->setSizes({50, 850});
    EXPECT_GE(sidebar->width(), 210);

    // Growing the window grows the main pane, not the sidebar.
    split->setSizes({250, 650});
    // The window's extra 200 pixels all go to the other pane, and the sidebar keeps its 250.
    split->resize(1100, 500);
    QApplication::processEvents();
    EXPECT_EQ(sidebar->width(), 250);

    QLineEdit* field = configurator->sideBarController()->searchField();
    field->setFocus();
    QApplication::processEvents();
    // If the window is not active the field has no application focus, but the window still
    // remembers it as its focus widget, which is enough here.
    ASSERT_TRUE(field->hasFocus() || window.focusWidget() == field);
    // The sidebar's geometry is in the split view's coordinates, as the event needs. The press is
    // sent straight to the split view, so its own handler has to tell whether the point lies over
    // the sidebar.
    const QPoint inside(sidebar->geometry().center());
    QMouseEvent insidePress(QEvent::MouseButtonPress, inside, split->mapToGlobal(inside), Qt::LeftButton,
                            Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(split, &insidePress);
    EXPECT_EQ(window.focusWidget(), field);
    // A sidebar 250 wide that starts at 0 has its right edge at 249, so this point lies at 349,
    // well inside the main pane.
    const QPoint outside(sidebar->geometry().right() + 100, 200);
    QMouseEvent outsidePress(QEvent::MouseButtonPress, outside, split->mapToGlobal(outside), Qt::LeftButton,
                             Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(split, &outsidePress);
    EXPECT_EQ(window.focusWidget(), nullptr);
}

}  // namespace
}  // namespace zelk::app::testing
