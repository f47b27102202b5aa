/*
 * Checks what the application, View, snooze and auto-connect menus contain and what their items
 * do, along with the About panel. describe() flattens a menu into strings, so one comparison
 * covers order, names, titles, shortcuts and visibility. AppMenusTest puts two menus into a
 * window's menu bar and records the application actions by name, so that pressing the quit
 * shortcut ends nothing. The adjust menus need no window, as they hand the chosen value to a
 * callback.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QMainWindow>
#include <QMenuBar>
#include <QMessageBox>
#include <QPointer>
#include <QTest>

#include <optional>
#include <string>
#include <vector>

#include "ZelkVPN/base/DefaultsKeys.h"
#include "ZelkVPN/base/LocalizedStrings.h"
#include "ZelkVPN/mainwindow/menus/AdjustMenus.h"
#include "ZelkVPN/mainwindow/menus/AppMenus.h"
#include "ZelkVPN/tests/ShellTestSupport.h"

namespace zelk::app::testing {
namespace {

const auto* const qtEnvironment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

using Names = std::vector<std::string>;

/// Each item as "name title shortcut", "-" for a separator, "(hidden)" after an invisible item.
Names describe(const QMenu& menu) {
    Names items;
    for (const QAction* action : menu.actions()) {
        if (action->isSeparator()) {
            items.emplace_back("-");
            continue;
        }
        // The space before the shortcut is added even when there is none, so such items end in a
        // space and a hidden one has two before "(hidden)". PortableText keeps "Ctrl+H" the same
        // on every platform and in every language.
        std::string item = action->objectName().toStdString() + " " + action->text().toStdString() + " " +
                           action->shortcut().toString(QKeySequence::PortableText).toStdString();
        if (!action->isVisible()) item += " (hidden)";
        items.push_back(item);
    }
    return items;
}

/// A main window whose menu bar holds the application and View menus, the
/// application menu's actions recorded.
class AppMenusTest : public ShellFixture {
protected:
    void SetUp() override {
        ShellFixture::SetUp();
        ZelkVPNMenu::Actions actions;
        actions.showAbout = [this] { calls.emplace_back("about"); };
        actions.openPreferences = [this] { calls.emplace_back("preferences"); };
        actions.hideApplication = [this] { calls.emplace_back("hide"); };
        actions.terminate = [this] { calls.emplace_back("quit"); };
        // The window owns the menu bar and the menu bar owns both menus through the parent given
        // to them; addMenu() alone would not take ownership.
        window.setMenuBar(new QMenuBar(&window));
        appMenu = new ZelkVPNMenu(actions, window.menuBar());
        viewMenu = new ViewMenu(window.menuBar());
        window.menuBar()->addMenu(appMenu);
        window.menuBar()->addMenu(viewMenu);
    }
    // Qt delivers shortcuts to the active window, so tests that press keys wait here until the
    // window has become active.
    void showActive() {
        window.show();
        window.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    }

    QMainWindow window;
    ZelkVPNMenu* appMenu = nullptr;
    ViewMenu* viewMenu = nullptr;
    Names calls;
};

TEST_F(AppMenusTest, ItemsShortcutsAndTheHiddenUpdateCheck) {
    EXPECT_EQ(appMenu->title().toStdString(), "ZelkVPN");
    EXPECT_EQ(describe(*appMenu),
              (Names{"orderFrontStandardAboutPanel " + strings::aboutZelkVPNLocalizedText() + " ", "-",
                     "openPreferences " + strings::preferencesTitleThreeDots() + " Ctrl+,", "-",
                     "checkForUpdates " + strings::checkForUpdatesLocalizedText() + "  (hidden)", "-",
                     "hide " + strings::hideZelkVPNLocalizedText() + " Ctrl+H", "-",
                     "performCloseActions " + strings::quitZelkVPNLocalizedText() + " Ctrl+Q"}));
    EXPECT_EQ(viewMenu->title().toStdString(), strings::viewMenuTitle());
    EXPECT_EQ(describe(*viewMenu), Names{"toggleFullScreen " + strings::enterFullScreen() + " F11"});
}

TEST_F(AppMenusTest, ShortcutsReachTheirActions) {
    showActive();
    const struct {
        int key;
        const char* action;
    } cases[] = {{Qt::Key_Comma, "preferences"}, {Qt::Key_H, "hide"}, {Qt::Key_Q, "quit"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        // Cleared in each round, so the comparison also fails if one key press runs two actions.
        calls.clear();
        QTest::keyClick(&window, static_cast<Qt::Key>(c.key), Qt::ControlModifier);
        EXPECT_EQ(calls, Names{c.action});
    }
    // The About item has no shortcut and is found by its object name. calls still holds "quit"
    // from the last round, hence the two entries below.
    appMenu->findChild<QAction*>("orderFrontStandardAboutPanel")->trigger();
    EXPECT_EQ(calls, (Names{"quit", "about"}));
}

TEST_F(AppMenusTest, AboutPanelShowsTheBundleVersionUnderAWholeTitle) {
    useBundle(ZELK_TEST_APP_RESOURCES, "7.3.1");
    // A QPointer turns null when its object is deleted, which the last check relies on.
    QPointer<QMessageBox> panel = ZelkVPNMenu::makeAboutPanel(&window);
    panel->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(panel));
    EXPECT_EQ(panel->text(), "ZelkVPN 7.3.1");
    EXPECT_EQ(panel->windowTitle().toStdString(), "About ZelkVPN");
    // The title, twice over, fits: a title bar's buttons and margins take the rest.
    const int title = panel->fontMetrics().horizontalAdvance(panel->windowTitle());
    // A title 90 pixels wide, for example, asks for a panel of at least 90 * 2 + 100 = 280.
    EXPECT_GE(panel->width(), title * 2 + 100);
    panel->close();
    // Closing only schedules the deletion. No event loop runs here to carry it out, so the
    // deferred deletes are sent by hand.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(panel);
}

TEST_F(AppMenusTest, QuitOnlyHidesWhenTheAppLivesInTheMenuBar) {
    showActive();
    // Only a stored 1 turns quitting into hiding. An absent value and the unknown 7 both quit, so
    // a damaged setting cannot leave the user without a way out.
    const struct {
        std::optional<std::int64_t> appIcon;
        const char* action;
    } cases[] = {{std::nullopt, "quit"}, {0, "quit"}, {1, "hide"}, {2, "quit"}, {7, "quit"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.appIcon ? std::to_string(*c.appIcon) : "absent");
        if (c.appIcon) {
            defaults->set(*c.appIcon, DefaultsKeys::appIcon().keyPath);
        } else {
            // Removes what an earlier round may have stored, so that the key is really absent.
            defaults->removeObject(DefaultsKeys::appIcon().keyPath);
        }
        calls.clear();
        QTest::keyClick(&window, Qt::Key_Q, Qt::ControlModifier);
        EXPECT_EQ(calls, Names{c.action});
    }
}

TEST_F(AppMenusTest, TheApplicationsHideLeavesItRunningWithEveryWindowHidden) {
    showActive();
    // A second window outside the fixture, to show that hiding reaches more than the window with
    // the menu bar.
    QWidget other;
    other.show();
    // Uses the application's own actions here, not the recording ones from SetUp.
    ZelkVPNMenu::applicationActions().hideApplication();
    EXPECT_FALSE(window.isVisible());
    EXPECT_FALSE(other.isVisible());
}

// ViewMenu was given only the menu bar, so it has to reach the window through it. The second press
// shows that the item toggles and does not merely enter full screen.
TEST_F(AppMenusTest, F11TogglesTheMenuBarsWindowInAndOutOfFullScreen) {
    showActive();
    QTest::keyClick(&window, Qt::Key_F11);
    EXPECT_TRUE(window.isFullScreen());
    QTest::keyClick(&window, Qt::Key_F11);
    EXPECT_FALSE(window.isFullScreen());
}

TEST(AdjustMenusTest, SnoozeMenuOffersTheThreeDurationsInOrder) {
    std::vector<SnoozeDuration> chosen;
    SnoozeAdjustMenu menu([&](SnoozeDuration duration) { chosen.push_back(duration); });
    EXPECT_EQ(describe(menu), (Names{"firstItem " + strings::snoozeFor5minutes() + " ", "-",
                                     "secondItem " + strings::snoozeFor30mins() + " ", "-",
                                     "thirdItem " + strings::snoozeFor1hour() + " "}));
    // Triggered in another order than the menu's, so each duration must come from its own item and
    // not from its turn.
    for (const char* name : {"thirdItem", "firstItem", "secondItem"}) menu.findChild<QAction*>(name)->trigger();
    EXPECT_EQ(chosen, (std::vector<SnoozeDuration>{SnoozeDuration::oneHour, SnoozeDuration::fiveMinutes,
                                                   SnoozeDuration::thirtyMinutes}));
}

TEST(AdjustMenusTest, AdjustMenusFirstItemNamesTheNetworkKind) {
    const struct {
        AutoConnect kind;
        std::string firstTitle;
    } cases[] = {{AutoConnect::editOnWifiRule, strings::trustCurrentWiFi()},
                 {AutoConnect::editOnEthernetRule, strings::trustEthernet()}};
    // The kind changes the first item's title only; the second item and both reported actions are
    // the same for Wi-Fi and Ethernet.
    for (const auto& c : cases) {
        std::vector<AutoConnectAdjustAction> chosen;
        AutoConnectAdjustMenu menu(c.kind, [&](AutoConnectAdjustAction action) { chosen.push_back(action); });
        EXPECT_EQ(describe(menu),
                  (Names{"firstItem " + c.firstTitle + " ", "-", "secondItem " + strings::autoConnectDisable() + " "}));
        // The second item goes first, so that swapped actions would show up in the recorded order.
        menu.findChild<QAction*>("secondItem")->trigger();
        menu.findChild<QAction*>("firstItem")->trigger();
        EXPECT_EQ(chosen, (std::vector<AutoConnectAdjustAction>{AutoConnectAdjustAction::disableAutoConnect,
                                                                AutoConnectAdjustAction::addToTrusted}));
    }
}

}  // namespace
}  // namespace zelk::app::testing
