/*
 * Builds the dock menu from values the fixture holds, checks its items as text, then triggers
 * items and checks what they asked for. The state, the rule flag, the defaults and the store are
 * set first, makeMenu() comes next, and the menu or the calls list is read last. An item's effect
 * arrives in calls as a line of text, so order and arguments are compared together.
 */
#include <gtest/gtest.h>

#include <QAction>

#include <string>
#include <vector>

#include "ZelkVPN/base/DefaultsKeys.h"
#include "ZelkVPN/base/LocalizedStrings.h"
#include "ZelkVPN/tests/DockMenuTestSupport.h"

namespace zelk::app::testing {
namespace {

using Names = std::vector<std::string>;

/// The top-level items as "name title"; the recents submenu as "recents <title> <count>".
Names describe(const DockMenu& menu) {
    Names items;
    for (const QAction* action : menu.actions()) {
        const std::string title = action->text().toStdString();
        if (const QMenu* submenu = action->menu()) {
            items.push_back("recents " + title + " " + std::to_string(submenu->actions().size()));
        } else {
            items.push_back(action->objectName().toStdString() + " " + title);
        }
    }
    return items;
}

/// The titles of the recents submenu's items, all of them "connectAction".
Names recentTitles(const DockMenu& menu) {
    Names titles;
    for (const QAction* action : menu.actions()) {
        if (!action->menu()) continue;
        for (const QAction* recent : action->menu()->actions()) {
            // EXPECT, because an ASSERT returns without a value and does not compile in a function
            // that returns one.
            EXPECT_EQ(recent->objectName(), "connectAction");
            EXPECT_TRUE(recent->shortcut().isEmpty());
            titles.push_back(recent->text().toStdString());
        }
    }
    return titles;
}

class DockMenuTest : public DockMenuFixture {};

TEST_F(DockMenuTest, StateItemsFollowTheStateAndTheAutoConnectRule) {
    const std::string quick = "quickConnectAction " + strings::quickConnectButtonTitle();
    const std::string stop = "disconnectAction " + strings::disconnect();
    const std::string disable = "disableAutoConnect " + strings::autoConnectDisable();
    const std::string resume = "resumeVPNConnection " + strings::resumeVPNConnection();
    // An active rule puts the disable item in place of the disconnect item, while resume stays:
    // snoozed gives {stop, resume} without the rule and {disable, resume} with it. While
    // disconnecting, even an active rule adds nothing. No connection is recorded here, so no
    // recents submenu follows.
    const struct {
        // A whole AppState and not just its case, since an error carries its cause.
        core::AppStateManagerConstants::AppState state;
        bool ruleActive;
        Names items;
    } cases[] = {
        {AppStateCase::disconnected, false, {quick}},
        {core::AppStateManagerConstants::AppState::error(core::AppCoreError::timeout()), false, {quick}},
        {AppStateCase::connected, false, {stop}},
        {AppStateCase::connecting, false, {stop}},
        {AppStateCase::connected, true, {disable}},
        {AppStateCase::snoozed, false, {stop, resume}},
        {AppStateCase::snoozed, true, {disable, resume}},
        {AppStateCase::requireSession, false, {}},
        {AppStateCase::disconnecting, true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state.description() + (c.ruleActive ? " with the rule" : ""));
        state = c.state;
        ruleActive = c.ruleActive;
        const auto menu = makeMenu();
        EXPECT_EQ(describe(*menu), c.items);
        for (const QAction* action : menu->actions()) EXPECT_TRUE(action->shortcut().isEmpty());
    }
}

TEST_F(DockMenuTest, EachStateItemAsksTheConnectionForItsAction) {
    const struct {
        AppStateCase state;
        const char* item;
        std::optional<std::string> snoozedName;
        Names calls;
    } cases[] = {
        {AppStateCase::disconnected,
         "quickConnectAction",
         {},
         {"connect " + core::ConnectionTarget::quick().primaryKey() + " " + rawValue(ConnectSource::dockIconBest)}},
        {AppStateCase::connected, "disconnectAction", {}, {"disconnect"}},
        {AppStateCase::snoozed, "resumeVPNConnection", "half_hour", {"resume", "snooze cancel half_hour dockIcon"}},
        {AppStateCase::snoozed, "resumeVPNConnection", {}, {"resume", "snooze cancel unknown dockIcon"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.item);
        state = c.state;
        // The defaults outlast a case, so a case without a name has to remove the key: otherwise
        // the last one would still find "half_hour" and not report "unknown".
        const auto& snoozedNameKey = DefaultsKeys::vpnSnoozedName().keyPath;
        if (c.snoozedName) {
            DefaultsKeys::userDefaults()->set(*c.snoozedName, snoozedNameKey);
        } else {
            DefaultsKeys::userDefaults()->removeObject(snoozedNameKey);
        }
        // Drops the calls of the case before, which would otherwise add up.
        calls.clear();
        const auto menu = makeMenu();
        ASSERT_NE(menu->item(c.item), nullptr);
        menu->item(c.item)->trigger();
        EXPECT_EQ(calls, c.calls);
    }
}

TEST_F(DockMenuTest, TurningAutoConnectOffKeepsTheTrustedNetworksAndDisconnectsAtOnce) {
    // Two networks and the Ethernet flag are stored so that a handler writing a bare config with
    // the rule off would lose them and fail below.
    db->updateAutoConnectConfig(core::AutoConnectConfig{.connectRule = core::AutoConnectRule::onWiFiAndEthernet,
                                                        .wifiExceptionSSIDs = {"Home", "Office"},
                                                        .isEthernetTrusted = true});
    state = AppStateCase::connected;
    ruleActive = true;
    const auto menu = makeMenu();
    ASSERT_NE(menu->item("disableAutoConnect"), nullptr);
    menu->item("disableAutoConnect")->trigger();

    // Unlike the plain disconnect item, which records "disconnect", this one forces it.
    EXPECT_EQ(calls, Names{"disconnect force"});
    const auto stored = db->autoConnectConfig();
    EXPECT_EQ(stored.connectRule, core::AutoConnectRule::off);
    // The extra parentheses keep the preprocessor from splitting the macro's arguments at the
    // comma inside the braces.
    EXPECT_EQ(stored.wifiExceptionSSIDs, (Names{"Home", "Office"}));
    EXPECT_TRUE(stored.isEthernetTrusted);
}

// The protocol filter comes before the limit of five: with 9 excluded under WireGuard, 3 moves up
// to fill the list instead of leaving four.
TEST_F(DockMenuTest, RecentsListTheFiveNewestOfTheCurrentProtocol) {
    for (std::int64_t id = 1; id <= 7; ++id) connectedTo(id);
    connectedTo(9);  // Double VPN: OpenVPN only, the newest of all

    const auto menu = makeMenu();
    const std::string recents = "recents " + strings::sideBarRecentsServers() + " 5";
    EXPECT_EQ(describe(*menu), (Names{"quickConnectAction " + strings::quickConnectButtonTitle(), recents}));
    EXPECT_EQ(recentTitles(*menu),
              (Names{"Germany (#9)", "Germany (#7)", "Germany (#6)", "Germany (#5)", "Germany (#4)"}));

    // The recents come last, and their first entry is the newest, server 9.
    ASSERT_NE(menu->actions().back()->menu(), nullptr);
    menu->actions().back()->menu()->actions().front()->trigger();
    EXPECT_EQ(calls, Names{"connect " + serverKey(9) + " " + rawValue(ConnectSource::dockIconRecents)});

    DefaultsKeys::userDefaults()->set(xpc::VPNProtocol::wireguard.rawValue(), DefaultsKeys::vpnProtocol().keyPath);
    EXPECT_EQ(recentTitles(*makeMenu()),
              (Names{"Germany (#7)", "Germany (#6)", "Germany (#5)", "Germany (#4)", "Germany (#3)"}));
}

// With no connection recorded, the submenu is left out altogether and not shown empty; one
// connection brings it in even without a session.
TEST_F(DockMenuTest, SignedOutOnlyTheRecentsRemain) {
    state = AppStateCase::requireSession;
    EXPECT_TRUE(makeMenu()->actions().empty());

    connectedTo(2);
    EXPECT_EQ(describe(*makeMenu()), Names{"recents " + strings::sideBarRecentsServers() + " 1"});
}

}  // namespace
}  // namespace zelk::app::testing
