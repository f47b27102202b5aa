/*
 * Drives the general preferences pane in a shown window and checks what a click leaves behind:
 * stored defaults, analytics hits, recorded protocol switches, alerts and change notifications. A
 * single fixture puts the process-wide pieces in place before each test and takes them back
 * afterwards. A test stores its defaults and connection state first, since the pane is built over
 * them, then builds the pane, acts on a row and settles the queues before checking. The protocol
 * tests work through the dropdown and a switcher whose question is answered in code; the others
 * work through the switches of the checkbox rows.
 */
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ZelkAppCore/connection/LastConnectionIntent.h"
#include "ZelkVPN/app/Router.h"
#include "ZelkVPN/base/AppIdentifiers.h"
#include "ZelkVPN/base/DefaultsKeys.h"
#include "ZelkVPN/base/LocalizedStrings.h"
#include "ZelkVPN/base/RemoteConfigHelper.h"
#include "ZelkVPN/installation/LaunchAgentManager.h"
#include "ZelkVPN/preferences/PreferencesGeneralController.h"
#include "ZelkVPN/tests/AnalyticsTestSupport.h"
#include "ZelkVPN/tests/ConnectionControlSupport.h"
#include "ZelkVPN/tests/StartupTestSupport.h"
#include "ZelkVPN/uikit/ChildWindow.h"
#include "platform/bundle/Bundle.h"
#include "platform/desktop/DesktopServices.h"
#include "platform/dispatch/qt/MainQueuePump.h"
#include "tests/fixtures/dbus/PrivateBuses.h"
#include "tests/support/QtTestEnvironment.h"

namespace zelk::app::testing {
namespace {

namespace fs = std::filesystem;
using StateCase = core::AppStateManagerConstants::AppState::Case;
using testsupport::runEventsUntil;

// Registered while statics are initialised, because GoogleTest needs its environments before
// RUN_ALL_TESTS starts. GoogleTest owns and deletes the object, so the pointer exists only to give
// the registration a place to run.
[[maybe_unused]] const auto* const qtEnvironment =
    ::testing::AddGlobalTestEnvironment(new testsupport::QtTestEnvironment);

// Zero-based index into the seven rows that SevenRowsWithTheirHeightsAndAScreenView lists, where
// row 4 is the DropdownLeftTitle. It has to move along when a row is added above it.
constexpr int protocolRow = 4;

/// Runs Qt's events and everything queued on the main queue.
void settle() {
    // Events go first because their handlers may queue work on the main queue, and again after the
    // drain because that work may post new events.
    QApplication::processEvents();
    platform::RunLoop::drain();
    QApplication::processEvents();
}

/// The visible alerts on a window.
std::vector<QMessageBox*> openAlerts(QWidget* window) {
    // The search covers children at every depth and also finds boxes that were closed but not yet
    // deleted, hence the visibility check.
    std::vector<QMessageBox*> open;
    for (auto* alert : window->findChildren<QMessageBox*>()) {
        if (alert->isVisible()) open.push_back(alert);
    }
    return open;
}

/// The general pane in a shown window over a real store, the test's defaults, the real state
/// manager on a recording back end and a switcher whose question the test answers.
class GeneralPaneTest : public ConnectionControlFixture {
protected:
    void SetUp() override {
        ConnectionControlFixture::SetUp();
        platform::Bundle::setMain(platform::Bundle::make(
            {.identifier = "com.zelkvpn.osx", .resourceDirectory = std::filesystem::path(ZELK_TEST_APP_RESOURCES)}));
        // Built only from the inherited vpn and db, the other collaborators being null; the base
        // SetUp therefore has to run before this.
        handler = std::make_shared<core::ConnectionHandler>(
            nullptr, vpn, std::make_shared<core::VPNConfigProvider>(nullptr, nullptr, nullptr, nullptr),
            core::UserSession::make(nullptr, nullptr, db, nullptr), db);
        manager = core::AppStateManager::make(handler);
        ChildWindowRegistry::setCurrent(registry);
        // Both callbacks capture this fixture and read the manager when called, so TearDown has to
        // replace them before the fixture goes away.
        Router::setServices({.appStateManager = [this] { return manager; },
                             .eventHandlers = [this] { return std::vector<AnalyticsTrackable::Ptr>{hits}; }});
        ::setenv("XDG_CONFIG_HOME", (root.path() / "config").c_str(), 1);
        ::setenv("XDG_DATA_DIRS", (root.path() / "system").c_str(), 1);
        // Makes root/app/ZelkVPN the running program's own path. A desktop entry naming a
        // different program then counts as another installed copy.
        LaunchAgentManager::setEnvironment(LaunchAgentManager::Environment{.bundlePath = root.path() / "app/ZelkVPN"});
        // Two observers, as the main window's and the tray's sidebars observe the change.
        for (int i = 0; i < 2; ++i) {
            // The index is captured by value, so each observer counts in its own slot of reloads.
            // That tells one notification reaching both observers apart from two reaching one.
            sidebars.push_back(platform::NotificationCenter::defaultCenter()->addObserver(
                NotificationNames::vpnProtocolDidChange(), nullptr,
                [this, i](const platform::Notification&) { ++reloads[i]; }));
        }
    }
    void TearDown() override {
        // The window goes first and deletes the pane, its child, while the manager, registry and
        // services that the pane was built on are still in place.
        window.reset();
        // Has to happen before the registry is taken away two steps later, since the window is
        // looked up as a registered child window.
        if (const auto sentrel = existingChildWindow<SentrelWindow>()) sentrel->close();
        settle();
        ChildWindowRegistry::setCurrent(nullptr);
        sidebars.clear();
        LaunchAgentManager::setEnvironment(std::nullopt);
        for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_DIRS"}) ::unsetenv(name);
        // The intent is process-wide and setState fills it in; left alone, a preset from one test
        // would carry over into the next.
        core::LastConnectionIntent::setCurrent(std::nullopt);
        Router::setServices({});
        manager.reset();
        handler.reset();
        platform::Bundle::setMain(nullptr);
        ConnectionControlFixture::TearDown();
    }

    // Copies revealFile as it is at this moment, so a test that wants its own has to assign it
    // before makePane.
    PreferencesGeneralServices services() {
        PreferencesGeneralServices made;
        made.appStateManager = manager;
        made.eventHandlers = {hits};
        made.makeProtocolSwitcher = [this] {
            // The last argument takes the place of showing the question: it notes the text,
            // answers at once and lets the box be destroyed on return. continueSwitch is read at
            // that moment, so a test can change the answer without rebuilding the pane.
            return std::make_shared<const VPNProtocolSwitcher>(
                manager, vpn, std::make_shared<JournalControl>(journal),
                [this](std::unique_ptr<QMessageBox> alert, std::function<void(int)> response) {
                    questions.push_back(alert->text().toStdString());
                    response(continueSwitch ? VPNProtocolSwitcher::alertFirstButtonReturn
                                            : VPNProtocolSwitcher::alertSecondButtonReturn);
                });
        };
        made.revealFile = revealFile;
        made.logger = [this] { return log; };
        return made;
    }

    /// Builds the pane in a shown window; what it reported on building is cleared.
    PreferencesGeneralController& makePane() {
        // Assigning a new window destroys the previous one together with its pane, so pointers to
        // an earlier pane's dropdowns, switches or alerts are dead after a second call.
        window = std::make_unique<QWidget>();
        pane = new PreferencesGeneralController(services(), window.get());
        window->resize(540, 480);
        pane->resize(540, 480);
        window->show();
        settle();
        // Building reports the view "screen Settings"; without this, tests comparing the whole hit
        // list would have to include it.
        hits->hits.clear();
        return *pane;
    }
    void setState(StateCase state, bool throughPreset = false) {
        // The intent is in place before the state changes, so whoever reacts to the change already
        // finds the matching one. Having a presetUUID is what marks the connection as made through
        // a preset.
        core::LastConnectionIntent intent;
        if (throughPreset) intent.presetUUID = core::UUID();
        core::LastConnectionIntent::setCurrent(intent);
        manager->setState(state, std::nullopt);
        settle();
    }
    // No value means the key is absent, which is how the Recommended choice is kept; there is no
    // stored word for it.
    void storeProtocol(const std::optional<std::string>& rawValue) {
        if (rawValue) {
            defaults->set(*rawValue, DefaultsKeys::vpnProtocol().keyPath);
        } else {
            defaults->removeObject(DefaultsKeys::vpnProtocol().keyPath);
        }
    }
    std::optional<std::string> storedProtocol() const { return defaults->string(DefaultsKeys::vpnProtocol().keyPath); }

    // Looked up afresh on each call, so it follows a rebuilt pane. The reference cast throws
    // std::bad_cast when the row holds another kind of view, which fails the test instead of
    // reading a wrong object.
    Dropdown& protocolDropdown() { return dynamic_cast<Dropdown&>(*pane->tableView->viewAtRow(protocolRow)); }
    QStringList menuTitles() {
        QStringList titles;
        auto* button = protocolDropdown().dropdownButton;
        for (int i = 0; i < button->count(); ++i) titles << button->itemText(i);
        return titles;
    }
    /// Opens the protocol menu and picks the item at `index`, as the user does.
    void choose(int index) {
        auto* button = protocolDropdown().dropdownButton;
        // The pop-up opens while the old item is still current, as it does for a user. A declined
        // switch has to come back to that item.
        button->showPopup();
        button->setCurrentIndex(index);
        button->hidePopup();
        // QComboBox sends activated only for a user's choice, not for setCurrentIndex, so it is
        // sent by hand.
        Q_EMIT button->activated(index);
        settle();
    }
    SwitchControl& switchOfRow(int row) {
        QWidget* view = pane->tableView->viewAtRow(row);
        // Row 0 is a plain CheckboxCell, while rows 2 and 6 are CheckboxCellSubtitle. The first
        // cast may fail quietly; the second throws for other rows, such as separators.
        if (auto* cell = dynamic_cast<CheckboxCell*>(view)) return *cell->switchOrCheckbox;
        return *dynamic_cast<CheckboxCellSubtitle&>(*view).switchOrCheckbox;
    }

    std::shared_ptr<RecordingHits> hits = std::make_shared<RecordingHits>();
    ChildWindowRegistry::Ptr registry = std::make_shared<ChildWindowRegistry>();
    std::shared_ptr<core::ConnectionHandler> handler;
    core::AppStateManager::Ptr manager;
    std::shared_ptr<Journal> journal = std::make_shared<Journal>();
    std::vector<std::string> questions;
    bool continueSwitch = true;
    std::function<void(const fs::path&)> revealFile;
    std::vector<platform::NotificationObservation> sidebars;
    int reloads[2] = {0, 0};
    platform::MainQueuePump pump;
    std::unique_ptr<QWidget> window;
    // Not owned: the window is its parent and deletes it.
    PreferencesGeneralController* pane = nullptr;
};

// ---- the protocol menu

using ProtocolSelection = GeneralPaneTest;

TEST_F(ProtocolSelection, OffersRecommendedThenUDPThenTCPWithTheStoredOneSelected) {
    const std::vector<std::pair<std::optional<std::string>, QString>> cases{
        {std::nullopt, "Recommended"},
        {"openvpn_udp", "OpenVPN (UDP)"},
        {"openvpn_tcp", "OpenVPN (TCP)"},
        // Hand-edited or from an older version: never offered; the start-up check removes it.
        {"ikev2", "Recommended"},
    };
    // A new pane is built per case, because the selection under test is the one it starts with.
    // For example "openvpn_tcp" must start on the third title, and "ikev2", which matches no
    // title, on the first.
    for (const auto& [stored, selected] : cases) {
        storeProtocol(stored);
        makePane();
        EXPECT_EQ(menuTitles(), (QStringList{"Recommended", "OpenVPN (UDP)", "OpenVPN (TCP)"}));
        EXPECT_EQ(protocolDropdown().dropdownButton->currentText(), selected) << stored.value_or("(none)");
    }
    // One fewer than the menu's three titles, because Recommended is the absence of a protocol and
    // not a protocol itself.
    EXPECT_EQ(selectableVPNProtocols().size(), 2U);
}

TEST_F(ProtocolSelection, ChoosingTheChosenItemAgainChangesNothing) {
    for (const auto& [stored, index] :
         std::vector<std::pair<std::optional<std::string>, int>>{{std::nullopt, 0}, {"openvpn_tcp", 2}}) {
        storeProtocol(stored);
        makePane();
        choose(index);
        EXPECT_EQ(storedProtocol(), stored);
        EXPECT_EQ(protocolDropdown().dropdownButton->currentIndex(), index);
    }
    EXPECT_TRUE(hits->hits.empty());
    EXPECT_TRUE(vpn->switches.empty());
    // The counters and the recorded switches are never reset between the two rounds, so these
    // zeros cover both.
    EXPECT_EQ(reloads[0] + reloads[1], 0);
}

TEST_F(ProtocolSelection, RecommendedWhileTCPIsStoredRemovesTheKeyAndSwitchesToUDP) {
    storeProtocol("openvpn_tcp");
    makePane();
    // Index 0 is Recommended. Three outcomes differ here: the key disappears, the back end is told
    // "openvpn_udp", since that is what Recommended stands for, and the hit says "recommended".
    choose(0);
    EXPECT_EQ(storedProtocol(), std::nullopt);
    EXPECT_EQ(vpn->switches, std::vector<std::string>{"openvpn_udp"});
    EXPECT_EQ(hits->hits, std::vector<std::string>{"settings_general/technology_change/recommended"});
    EXPECT_TRUE(questions.empty()) << "no tunnel: nothing to ask";
    // Both sidebars rebuild, once each.
    EXPECT_EQ(reloads[0], 1);
    EXPECT_EQ(reloads[1], 1);

    // Picked in the same pane without a rebuild, so hits and counters go on from the first choice:
    // the newest hit is the last one and the first observer reaches 2.
    choose(2);
    EXPECT_EQ(storedProtocol(), "openvpn_tcp");
    EXPECT_EQ(hits->hits.back(), "settings_general/technology_change/openvpn_tcp");
    EXPECT_EQ(reloads[0], 2);
}

TEST_F(ProtocolSelection, WhileConnectedItAsksAndADeclineKeepsThePreviousItem) {
    setState(StateCase::connected);
    makePane();
    // The answer becomes the second button. The question must then be the only trace: the menu
    // returns to index 0, and nothing is stored, switched, reported or notified.
    continueSwitch = false;
    choose(2);
    EXPECT_EQ(questions, std::vector<std::string>{localizedString("vpnProtocolSwitchTitle")});
    EXPECT_EQ(protocolDropdown().dropdownButton->currentIndex(), 0);
    EXPECT_EQ(storedProtocol(), std::nullopt);
    EXPECT_TRUE(vpn->switches.empty());
    EXPECT_TRUE(hits->hits.empty());
    EXPECT_EQ(reloads[0], 0);

    // The same choice again, now accepted, shows that the decline left the pane usable. With a
    // live tunnel the protocol is stored and switched, and the journal shows a new quick connect
    // as well.
    continueSwitch = true;
    choose(2);
    EXPECT_EQ(storedProtocol(), "openvpn_tcp");
    EXPECT_EQ(vpn->switches, std::vector<std::string>{"openvpn_tcp"});
    EXPECT_EQ(journal->lines(), std::vector<std::string>{"quick connect"});
    EXPECT_EQ(reloads[1], 1);
}

TEST_F(ProtocolSelection, ConnectedThroughAPresetStoresAtOnceAndShowsThePresetAlert) {
    setState(StateCase::connected, true);
    makePane();
    // Goes from no stored value to "openvpn_udp". Although Recommended also uses UDP, an explicit
    // choice counts as a change: it is stored, reported and notified.
    choose(1);
    EXPECT_EQ(storedProtocol(), "openvpn_udp");
    EXPECT_TRUE(questions.empty());
    EXPECT_TRUE(vpn->switches.empty()) << "the preset keeps its own protocol";
    EXPECT_EQ(hits->hits, std::vector<std::string>{"settings_general/technology_change/openvpn_udp"});
    EXPECT_EQ(reloads[0], 1);
    const auto alerts = openAlerts(window.get());
    // Stops here on a wrong count, since the checks below index the first alert.
    ASSERT_EQ(alerts.size(), 1U);
    EXPECT_EQ(alerts[0]->text().toStdString(), localizedString("alertPresetOverridesTitle"));
    EXPECT_EQ(alerts[0]->buttons().size(), 1);
}

TEST_F(ProtocolSelection, AnotherDropdownOpeningIsNotTakenForTheProtocolMenu) {
    setState(StateCase::connected);
    makePane();
    protocolDropdown().dropdownButton->showPopup();
    protocolDropdown().dropdownButton->hidePopup();
    // A pop-up of another row opens in between, its selection elsewhere.
    Dropdown other;
    // Three items, so that index 2 exists in both menus. If the pane took this pop-up for its own,
    // a declined switch could return to 2, where 0 is right.
    other.dropdownButton->addItems({"a", "b", "c"});
    other.dropdownButton->setCurrentIndex(2);
    other.dropdownButton->showPopup();
    other.dropdownButton->hidePopup();
    continueSwitch = false;
    auto* button = protocolDropdown().dropdownButton;
    // The choice is sent without opening the protocol menu again, unlike in choose, so that the
    // other dropdown's pop-up stays the latest one to have opened.
    button->setCurrentIndex(1);
    Q_EMIT button->activated(1);
    settle();
    EXPECT_EQ(button->currentIndex(), 0);
    EXPECT_EQ(other.dropdownButton->currentIndex(), 2);
}

// ---- the pane

using GeneralPane = GeneralPaneTest;

TEST_F(GeneralPane, SevenRowsWithTheirHeightsAndAScreenView) {
    // Built by hand because makePane clears the hits, and the screen view sent during construction
    // is what is checked first.
    window = std::make_unique<QWidget>();
    pane = new PreferencesGeneralController(services(), window.get());
    EXPECT_EQ(hits->hits, std::vector<std::string>{"screen Settings"});
    // The position in this list is the row number that the other tests pass to switchOfRow: 0 is
    // start at login, 2 is Sentrel and 6 is the consent.
    const std::vector<std::pair<std::string, double>> rows{
        {"CheckboxCell", compactCheckboxCellHeight},
        {"SeparatorCell", 28},
        {"CheckboxCellSubtitle", 52},
        {"SeparatorCell", 24},
        {"DropdownLeftTitle", 56},
        {"SeparatorCell", 18},
        {"CheckboxCellSubtitle", 80},
    };
    const auto& items = pane->dataSource->cellItems;
    ASSERT_EQ(items.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(items[i]->cellIdentifier(), rows[i].first) << i;
        EXPECT_EQ(items[i]->cellHeight(), rows[i].second) << i;
    }
    window->show();
    settle();
    EXPECT_EQ(pane->tableView->numberOfRows(), 7);
}

TEST_F(GeneralPane, StartAtLoginWithAnotherCopyInstalledAsksAndRevealsIt) {
    testsupport::PrivateBuses buses;
    ASSERT_TRUE(buses.startFakes());
    platform::DesktopServices desktop("ZelkVPN", buses.session());
    // Assigned before makePane, which copies it into the pane's services. It goes to the fake
    // desktop on the private session bus, so no real file manager is involved.
    revealFile = [&desktop](const fs::path& path) { desktop.revealFile(path); };
    // A second XDG data directory holds our desktop entry, for another program.
    fs::create_directories(root.path() / "system/applications");
    // The quoted path contains a space and is followed by the %u field code. Both matter later:
    // the revealed address must drop the quotes and the code and write the space as %20.
    testsupport::writeFile(root.path() / "system/applications/com.zelkvpn.osx.desktop",
                           "[Desktop Entry]\nType=Application\nName=ZelkVPN\nExec=\"/opt/Other Zelk/ZelkVPN\" %u\n");
    const fs::path launcherEntry = root.path() / "config/autostart/com.zelkvpn.osx.ZelkVPNLauncher.desktop";
    makePane();

    // The other copy blocks turning on: no autostart file, no hit, and the switch goes back to off
    // while the alert asks.
    switchOfRow(0).click();
    settle();
    EXPECT_FALSE(LaunchAgentManager::isStartOnBootEnabled());
    EXPECT_FALSE(fs::exists(launcherEntry));
    EXPECT_EQ(switchOfRow(0).state(), ControlState::off);
    EXPECT_TRUE(hits->hits.empty());
    auto alerts = openAlerts(window.get());
    ASSERT_EQ(alerts.size(), 1U);
    EXPECT_EQ(alerts[0]->informativeText().toStdString(), localizedString("startOnBootTooManyApps"));
    EXPECT_EQ(alerts[0]->icon(), QMessageBox::Critical);
    auto* yes = alerts[0]->findChild<QAbstractButton*>("secondButton");
    ASSERT_TRUE(yes);
    EXPECT_EQ(yes->text().toStdString(), localizedString("yes"));
    yes->click();
    // The request travels over D-Bus, so events have to run until the fake has recorded it. Before
    // that the argument list is empty, and value(0) yields an empty string list instead of
    // failing.
    ASSERT_TRUE(runEventsUntil(
        [&] { return !buses.control(QStringLiteral("ShownItems")).arguments().value(0).toStringList().isEmpty(); }));
    EXPECT_EQ(buses.control(QStringLiteral("ShownItems")).arguments().value(0).toStringList(),
              QStringList{QStringLiteral("file:///opt/Other%20Zelk/ZelkVPN")});

    // Turning it off works with the other copy still there.
    ASSERT_TRUE(LaunchAgentManager::setStartOnBoot(true));
    makePane();
    EXPECT_EQ(switchOfRow(0).state(), ControlState::on);
    switchOfRow(0).click();
    settle();
    EXPECT_FALSE(LaunchAgentManager::isStartOnBootEnabled());
    EXPECT_TRUE(openAlerts(window.get()).empty());
    EXPECT_EQ(hits->hits, std::vector<std::string>{"settings_general/start_on_startup/off"});
}

TEST_F(GeneralPane, StartAtLoginAloneIsWrittenAndAFailedWriteStaysOff) {
    makePane();
    switchOfRow(0).click();
    settle();
    EXPECT_TRUE(LaunchAgentManager::isStartOnBootEnabled());
    EXPECT_EQ(hits->hits, std::vector<std::string>{"settings_general/start_on_startup/on"});
    switchOfRow(0).click();
    settle();
    EXPECT_FALSE(LaunchAgentManager::isStartOnBootEnabled());

    // An autostart folder that cannot be written (a file in its place).
    fs::remove_all(root.path() / "config/autostart");
    // A regular file where the folder belongs makes the write fail whichever user runs the tests;
    // removed permissions would not stop root.
    testsupport::writeFile(root.path() / "config/autostart", "not a folder");
    hits->hits.clear();
    switchOfRow(0).click();
    settle();
    EXPECT_FALSE(LaunchAgentManager::isStartOnBootEnabled());
    // A failed write must leave the switch telling the truth: back to off, with no hit, and only
    // the log saying why.
    EXPECT_EQ(switchOfRow(0).state(), ControlState::off);
    EXPECT_TRUE(hits->hits.empty());
    EXPECT_TRUE(log->mentions("Could not turn start at login on."));
}

TEST_F(GeneralPane, SentrelIsStoredInEveryStateWithTheStatesOwnNotice) {
    struct Case {
        StateCase state;
        bool throughPreset;
        bool alert;
        bool information;
    };
    // One case per notice: a preset connection gets an alert on the pane's window, a direct
    // connection gets the Sentrel window, and no connection gets neither. The setting is stored in
    // all three.
    for (const auto& c : std::vector<Case>{{StateCase::connected, true, true, false},
                                           {StateCase::connected, false, false, true},
                                           {StateCase::disconnected, false, false, false}}) {
        // The last digit of the trace tells the two connected cases apart: 1 with a preset, 0
        // without.
        SCOPED_TRACE(static_cast<int>(c.state) * 10 + c.throughPreset);
        // Closes the window that the direct connection opened; otherwise the disconnected case
        // after it would still find one.
        if (const auto sentrel = existingChildWindow<SentrelWindow>()) sentrel->close();
        setState(c.state, c.throughPreset);
        // Put back to false before the pane is built, so the click turns the setting on in every
        // round.
        defaults->set(false, DefaultsKeys::sentrel().keyPath);
        makePane();
        switchOfRow(2).click();
        settle();
        EXPECT_TRUE(defaults->bool_(DefaultsKeys::sentrel().keyPath));
        EXPECT_EQ(openAlerts(window.get()).size(), c.alert ? 1U : 0U);
        const auto information = existingChildWindow<SentrelWindow>();
        EXPECT_EQ(information && information->isVisible(), c.information);
        EXPECT_EQ(hits->hits.back(), "settings_general/sentrel/on");
    }
}

TEST_F(GeneralPane, ConsentOffIsReportedThenStored) {
    // The switch starts on through the registered default alone, as the test stores no consent.
    // Registration therefore has to come before the pane is built.
    DefaultsKeys::registerDefaults();
    makePane();
    EXPECT_EQ(switchOfRow(6).state(), ControlState::on) << "helpUsImprove is registered as true";
    switchOfRow(6).click();
    settle();
    // Withdrawing consent still leaves its own hit, under settings_advanced and not
    // settings_general. Afterwards helpUsImprove reads false, while appDataCollectionAccepted
    // reads true.
    EXPECT_EQ(hits->hits, std::vector<std::string>{"settings_advanced/collectData/off"});
    EXPECT_EQ(defaults->value<bool>(DefaultsKeys::helpUsImprove().keyPath), false);
    EXPECT_EQ(defaults->value<bool>(DefaultsKeys::appDataCollectionAccepted().keyPath), true);
}

}  // namespace
}  // namespace zelk::app::testing
