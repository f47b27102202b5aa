/*
 * Tests the preset editor, the preset list and the adding of the default presets against a real
 * store, while connecting, disconnecting and routing are only written down. The fixture builds
 * store, session, handler and state manager in that order and gives the screens services that
 * append to a journal. Tests then read the journal, the analytics hits and the menus to learn what
 * a click asked for. setState() names the preset in use before it changes the state, and Qt events
 * have to be processed after a change of rows before a cell is fetched.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ZelkAppCore/connection/LastConnectionIntent.h"
#include "ZelkAppCore/database/tests/ServerEntries.h"
#include "ZelkVPN/base/AppIdentifiers.h"
#include "ZelkVPN/base/DefaultsKeys.h"
#include "ZelkVPN/base/LocalizedStrings.h"
#include "ZelkVPN/connection/ConnectHelper.h"
#include "ZelkVPN/presets/DefaultPresets.h"
#include "ZelkVPN/presets/PreferencesPresetsEditController.h"
#include "ZelkVPN/presets/PreferencesPresetsMainController.h"
#include "ZelkVPN/tests/AnalyticsTestSupport.h"
#include "ZelkVPN/tests/ConnectionControlSupport.h"
#include "platform/bundle/Bundle.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/objectstore/FaultInjection.h"
#include "tests/support/QtTestEnvironment.h"
#include "tests/support/TestSupport.h"

namespace zelk::app::testing {
namespace {

// The offscreen application comes from the shortcuts tests of this binary.

using Case = core::AppStateManagerConstants::AppState::Case;
using Suggestion = core::Preset::Suggestion;
using Transport = xpc::VPNProtocol::CommunicationProtocol;
const xpc::VPNProtocol udp = xpc::VPNProtocol::ovpn(Transport::udp);
const xpc::VPNProtocol tcp = xpc::VPNProtocol::ovpn(Transport::tcp);
// The key of a target that names no place. It is the target of presets stored without one and the
// fallback expected when a wanted target does not exist.
const std::string quick = core::ConnectionTarget::quick().primaryKey();

// The text must be a well-formed address that makes a shortcut, since both results are
// dereferenced.
core::Shortcut link(const std::string& text) {
    return *core::Shortcut::init(std::nullopt, *platform::URL::make(text), std::nullopt);
}

/// A real store of standard and P2P servers over OpenVPN, the application's strings, a
/// state manager over a recording handler, the virtual clock, and services that record
/// what the screens ask of the application.
class PresetScreensTest : public core::testing::ServerStoreFixture {
protected:
    void SetUp() override {
        ServerStoreFixture::SetUp();
        platform::Bundle::setMain(platform::Bundle::make(
            {.identifier = bundleId, .name = std::string("Tests"), .resourceDirectory = ZELK_TEST_APP_RESOURCES}));
        // The servers go in before the session and the screens are made, so the P2P category is
        // there for the editor's suggestions.
        storeServers(true);
        session = core::UserSession::make(nullptr, nullptr, db, nullptr);
        handler = std::make_shared<RecordingHandler>(vpn, provider, session, db, journal);
        manager = core::AppStateManager::make(handler);
        // Nothing is connected: the journal gets a line such as "connect First clicked on
        // preferences preset item", made of the preset's name and the place of the click.
        services.connectPreset = [this](const core::Preset& preset, ConnectSource source) {
            journal.push_back("connect " + preset.name + " " + rawValue(source));
        };
        services.disconnect = [this](bool force) { journal.push_back(force ? "disconnect forced" : "disconnect"); };
        services.showConnectError = [this](QWidget*, const std::exception&, const core::Preset&) {
            journal.push_back("error alert");
        };
        // Reads the member at each call, so a test can turn the rule on and off while a pane is
        // open.
        services.isAutoConnectRuleActive = [this] { return ruleActive; };
        // The adjuster works over the fixture's network and Wi-Fi name, which tests change between
        // clicks, but writes to the real store.
        services.makeAutoConnectAdjuster = [this](core::AutoConnectRulesManager::Ptr, core::DBHelper::Ptr store) {
            return std::make_shared<AutoConnectAdjuster>(wifi, nullptr, network, std::move(store));
        };
        services.preferredConnectionTechnologies = [] { return std::vector<xpc::VPNProtocol>{udp, tcp}; };
        // The menu is not shown, which would block the test. Its first entry is kept as a sample
        // of the wording, an empty string if it has none, and the menu is deleted here because
        // this callback takes it over.
        services.popUpMenu = [this](QMenu* menu, QPoint) {
            menus.push_back(menu->actions().empty() ? "" : menu->actions().front()->text().toStdString());
            delete menu;
        };
        services.openRoute = [this](const Route& route) {
            // The route must carry a tab with a presets screen. An edit screen with an id is an
            // existing preset, one without an id a new one, and the rest is the list.
            const auto& screen = route.tab->presetsScreen;
            journal.push_back(!screen.isEdit() ? "route list" : screen.presetID() ? "route edit" : "route new");
        };
        // Runs what the set-up has queued, so it does not arrive in the middle of a test.
        platform::RunLoop::drain();
    }
    void TearDown() override {
        // An injected failure that a test did not use up would otherwise hit the next write to a
        // store.
        platform::ObjectStoreFaults::reset();
        core::LastConnectionIntent::setCurrent(std::nullopt);
        // The reconnect question outlives its editor and stays a top-level window, so no parent
        // deletes it. A box left over would be found by openAlert() in the next test.
        for (QWidget* window : QApplication::topLevelWidgets()) {
            if (qobject_cast<QMessageBox*>(window)) delete window;
        }
        // Released in the reverse order of their making. The queue is drained after that, while
        // the database is still there for work that needs it.
        manager.reset();
        handler.reset();
        session.reset();
        platform::RunLoop::drain();
        ServerStoreFixture::TearDown();
    }
    // Replaces the whole list. Without P2P, two standard servers remain and the P2P category no
    // longer has a server, which takes the target away from the downloads suggestion.
    void storeServers(bool withP2P) {
        const std::pair<std::int64_t, std::string> standard{11, "Standard VPN servers"}, p2p{15, "P2P"};
        std::vector<core::testing::Entry> entries{
            {.id = 1, .name = "Germany #1", .groups = {standard}, .technologies = {"openvpn_udp", "openvpn_tcp"}},
            core::testing::abroad(2, "France #2", {"France", "FR", 74}, {"Paris", 5}, {standard}),
        };
        if (withP2P) {
            entries.push_back(core::testing::Entry{
                .id = 3, .name = "Germany #3", .groups = {p2p}, .technologies = {"openvpn_udp", "openvpn_tcp"}});
        }
        const auto list = core::testing::decodables(entries);
        db->replaceLocations(list);
        db->replaceServers(list);
    }
    // Writes a preset with a hand-picked suggestion over UDP and returns it with the id the store
    // knows it by. A failed write is reported but does not stop the test, since gtest's ASSERT
    // macros need a function without a result.
    core::Preset stored(const std::string& name, std::vector<core::Shortcut> shortcuts = {},
                        std::string target = quick) {
        core::Preset preset(name, Suggestion::custom, udp, std::move(target), false, std::move(shortcuts));
        EXPECT_TRUE(db->write(preset, false));
        return preset;
    }
    void setState(Case state, const std::optional<core::Preset>& through) {
        // The intent tells the screens which preset the connection belongs to, so it has to be in
        // place before the state changes. Without a preset it stands for a connection made some
        // other way. Draining then delivers the change to the screens.
        core::LastConnectionIntent intent;
        if (through) intent.presetUUID = through->uuid();
        core::LastConnectionIntent::setCurrent(intent);
        manager->setState(state, std::nullopt);
        platform::RunLoop::drain();
    }
    // Without a preset the editor creates a new one, with a preset it edits that one.
    std::unique_ptr<PreferencesPresetsEditController> editor(std::optional<core::Preset> preset) {
        return std::make_unique<PreferencesPresetsEditController>(std::move(preset), manager, db, tracker, nullptr,
                                                                  services);
    }
    std::unique_ptr<PreferencesPresetsMainController> pane() {
        return std::make_unique<PreferencesPresetsMainController>(manager, db, nullptr, tracker, nullptr, nullptr,
                                                                  services);
    }
    static std::vector<std::string> rowTitles(PreferencesPresetsMainController& list) {
        // Reads the data source and not the cells, so it works without a layout. The preset shown
        // as connected is not part of it.
        std::vector<std::string> titles;
        for (const auto& preset : list.dataSource()->notConnectedPresets()) titles.push_back(preset.name);
        return titles;
    }
    /// The row's cell, laid out in a shown pane.
    static PreferencesPresetCellView* cell(PreferencesPresetsMainController& list, int row) {
        // The result is null for a row the table has no view for, so show the pane and process
        // events first.
        return dynamic_cast<PreferencesPresetCellView*>(list.listTable->viewAtRow(row));
    }
    static QMessageBox* openAlert() {
        // Skips hidden boxes, because one that was answered may still exist. Null means that no
        // question is open.
        for (QWidget* window : QApplication::topLevelWidgets()) {
            if (auto* alert = qobject_cast<QMessageBox*>(window); alert && alert->isVisible()) return alert;
        }
        return nullptr;
    }

    // Declared first, so the virtual time starts before the other members of this class exist and
    // ends after they are gone.
    platform::ScopedVirtualClock clock;
    std::vector<std::string> journal;
    std::vector<std::string> menus;
    bool ruleActive = false;
    std::shared_ptr<RecordingVPN> vpn = std::make_shared<RecordingVPN>();
    core::VPNConfigProvider::Ptr provider =
        std::make_shared<core::VPNConfigProvider>(nullptr, nullptr, nullptr, core::VPNConfigProvider::DNSHandler{});
    core::UserSession::Ptr session;
    std::shared_ptr<RecordingHandler> handler;
    core::AppStateManager::Ptr manager;
    std::shared_ptr<SettableReachability> network = std::make_shared<SettableReachability>();
    std::shared_ptr<SettableWiFiName> wifi = std::make_shared<SettableWiFiName>();
    std::shared_ptr<RecordingHits> hits = std::make_shared<RecordingHits>();
    PresetEventsTracker::Ptr tracker =
        std::make_shared<PresetEventsTracker>(std::vector<AnalyticsTrackable::Ptr>{hits});
    PresetsServices services;
};

// ---- the editor

TEST_F(PresetScreensTest, SuggestionsPresetProtocolAndTargetAndAHandPickedOneTurnsThemCustom) {
    auto screen = editor(std::nullopt);
    auto& selector = *screen->connectionTargetSelectController;
    // The key is taken from the stored servers instead of being written out, so it follows
    // whatever id the category has there.
    const std::string p2p =
        core::ConnectionTarget::category(db->categoriesFrom({core::DBHelperServerCategory::p2p}).front()).primaryKey();
    // Segment 3 means downloads: TCP and the P2P category. Segment 2 means UDP to any place, while
    // 1 and 0 leave the protocol open. Segment 3 comes again at the end because the checks after
    // the loop start from its state.
    const struct {
        int segment;
        std::optional<xpc::VPNProtocol> technology;
        std::string target;
    } cases[] = {{3, tcp, p2p}, {2, udp, quick}, {1, std::nullopt, quick}, {0, std::nullopt, quick}, {3, tcp, p2p}};
    for (const auto& [segment, technology, target] : cases) {
        SCOPED_TRACE(segment);
        screen->suggestionSegments->setSelectedIndex(segment);
        // The segment is set from code, so the suggestion is applied by hand to carry protocol and
        // target over to the selector.
        screen->applySuggestion();
        EXPECT_EQ(selector.selectedTechnology(), technology);
        EXPECT_EQ(selector.selectedConnectionTarget().primaryKey(), target);
        EXPECT_EQ(selector.firstDropdown->isHidden(), !technology) << "target rows follow the protocol";
    }
    // The same protocol chosen again changes nothing; another one, or a target, turns the suggestion custom.
    selector.protocolDropdownChanged(tcp);
    EXPECT_EQ(screen->suggestionSegments->selectedIndex(), 3);
    // UDP replaces the TCP of segment 3. The suggestion drops to custom (0), and the P2P target
    // chosen for the old protocol gives way to the quick one.
    selector.protocolDropdownChanged(udp);
    EXPECT_EQ(screen->suggestionSegments->selectedIndex(), 0);
    EXPECT_EQ(selector.selectedConnectionTarget().primaryKey(), quick);
    // Puts a suggestion back, so that the next step can show that a target alone also turns it
    // custom.
    screen->suggestionSegments->setSelectedIndex(2);
    selector.firstDropdownChanged(DropdownPresentable(*db->country("fr")));
    EXPECT_EQ(screen->suggestionSegments->selectedIndex(), 0);
    EXPECT_EQ(selector.selectedConnectionTarget().primaryKey(),
              core::ConnectionTarget::country(*db->country("fr")).primaryKey());
    // Without a protocol there is no list of targets to choose from, so the country picked before
    // is given up.
    selector.protocolDropdownChanged(std::nullopt);
    EXPECT_EQ(selector.selectedConnectionTarget().primaryKey(), quick);

    // Without a P2P category the downloads suggestion connects anywhere.
    storeServers(false);
    // A new editor over the reduced store: the protocol of the suggestion stays TCP, and only the
    // target falls back.
    auto other = editor(std::nullopt);
    other->suggestionSegments->setSelectedIndex(3);
    other->applySuggestion();
    EXPECT_EQ(other->connectionTargetSelectController->selectedTechnology(), tcp);
    EXPECT_EQ(other->connectionTargetSelectController->selectedConnectionTarget().primaryKey(), quick);
}

TEST_F(PresetScreensTest, TheNameEnablesSavingAndSixShortcutsDisableBothAddButtons) {
    auto screen = editor(std::nullopt);
    EXPECT_FALSE(screen->saveButton->isEnabled());
    // Blanks and tabs alone are no name, while " x " counts because something is left after
    // trimming.
    screen->nameInput->setText(" \t ");
    EXPECT_FALSE(screen->saveButton->isEnabled());
    screen->nameInput->setText(" x ");
    EXPECT_TRUE(screen->saveButton->isEnabled());
    const std::string title = localizedString("settingsAddShortcutTitle");
    // With no shortcut the title stands alone, and the count appears from the first one on.
    EXPECT_EQ(screen->addShortcutTitle->text().toStdString(), title);
    for (int i = 1; i <= 6; ++i) {
        screen->shortcutsListDataSource->add(link("https://site" + std::to_string(i) + ".example.com"));
        EXPECT_EQ(screen->addShortcutTitle->text().toStdString(), title + " (" + std::to_string(i) + "/6)");
        // After the fifth shortcut the title ends in (5/6) and both buttons still work; the sixth
        // makes it (6/6) and disables them. Programs and links share the one limit.
        EXPECT_EQ(screen->addShortcutAppButton->isEnabled(), i < 6) << i;
        EXPECT_EQ(screen->addShortcutWebButton->isEnabled(), i < 6) << i;
    }
}

TEST_F(PresetScreensTest, SavingWritesReportsAndReturnsAndAnEmptyLinkRowCountsAsAddedAndRemoved) {
    auto screen = editor(std::nullopt);
    // The name is long enough to show that nothing cuts it on its way into the store. The two
    // blanks at each end must be gone afterwards.
    const std::string longName(10000, 'n');
    screen->nameInput->setText(QString::fromStdString("  " + longName + "  "));
    screen->suggestionSegments->setSelectedIndex(3);
    screen->applySuggestion();
    // Opens a link row and leaves it empty. Saving drops the row, so the preset ends with no
    // shortcuts, yet the hits report one link added and one removed.
    screen->shortcutsListDataSource->add(std::nullopt);
    screen->saveClicked();
    // The only thing asked of the application is the way back to the list; a new preset is not
    // connected.
    EXPECT_EQ(journal, (std::vector<std::string>{"route list"}));
    const auto presets = db->presets(true);
    ASSERT_EQ(presets.size(), 1u);
    EXPECT_EQ(presets[0].name, longName);
    EXPECT_EQ(presets[0].usedSuggestion, Suggestion::downloads);
    EXPECT_EQ(presets[0].technology->rawValue(), tcp.rawValue());
    EXPECT_TRUE(presets[0].shortcuts->empty());
    // The order is part of the check: the preset first, then the shortcuts added, then those
    // removed.
    EXPECT_EQ(hits->hits, (std::vector<std::string>{"create_new_preset/category/downloads",
                                                    "preset_shortcuts/add_link_preset/downloads=1",
                                                    "preset_shortcuts/remove_link_preset/downloads=1"}));

    // A link under edit that is no link blocks the save.
    journal.clear();
    auto again = editor(presets[0]);
    again->shortcutsListDataSource->add(std::nullopt);
    // Text that is no address is treated differently from an empty row: the editor stays open with
    // the field marked, so the user's input is not lost without a word.
    again->shortcutsListDataSource->editingCell()->textField->setText("word");
    again->saveClicked();
    EXPECT_TRUE(journal.empty());
    EXPECT_TRUE(again->shortcutsListDataSource->editingCell()->isError());
}

TEST_F(PresetScreensTest, AWriteTheStoreRefusesKeepsTheEditorFilledAndReportsNothing) {
    const auto preset = stored("Work", {link("https://a.example.com")});
    // The preset is in use and the switch below changes its connection, so a successful save would
    // bring up the question about reconnecting. That gives its absence a meaning.
    setState(Case::connected, preset);
    QWidget window;
    // The window takes over the editor through setParent(). It is needed because isVisible() is
    // true only when the parents are shown as well.
    auto* screen = editor(db->preset(preset.uuid())).release();
    screen->setParent(&window);
    window.show();
    screen->nameInput->setText("Renamed");
    screen->sentrelSwitch->onCheckboxValueChange(true);
    // Makes the coming commit fail. The second save works without a reset, so the failure is used
    // up by the first.
    platform::ObjectStoreFaults::failCommit();
    screen->saveClicked();
    EXPECT_TRUE(journal.empty()) << "left the editor";
    EXPECT_TRUE(hits->hits.empty());
    EXPECT_EQ(openAlert(), nullptr) << "a reconnect prompt for a preset that was not saved";
    EXPECT_TRUE(screen->saveErrorLabel->isVisible());
    EXPECT_EQ(screen->nameInput->text(), "Renamed");
    // The store must still hold the old values, since a refused commit may not leave half a change
    // behind.
    EXPECT_EQ(db->preset(preset.uuid())->name, "Work");

    // Saving again works and clears the message.
    screen->saveClicked();
    EXPECT_EQ(db->preset(preset.uuid())->name, "Renamed");
    // The hit comes only with the save that worked, so a user who tries twice is counted once.
    EXPECT_EQ(hits->hits.front(), "edit_preset/fastest/custom");
    EXPECT_FALSE(screen->saveErrorLabel->isVisible());
}

TEST_F(PresetScreensTest, OnlyTheConnectedPresetsConnectionFieldsAskToReconnectAndTheAnswerOutlivesTheEditor) {
    const auto inUse = stored("Home");
    const auto other = stored("Other");
    setState(Case::connected, inUse);
    QWidget window;
    window.show();
    const auto save = [this, &window](const core::Preset& preset,
                                      const std::function<void(PreferencesPresetsEditController&)>& edit) {
        // Each call reads the preset again from the store, so an edit is compared with what the
        // save before it left there and not with the original.
        auto* screen = editor(db->preset(preset.uuid())).release();
        screen->setParent(&window);
        screen->show();
        edit(*screen);
        screen->saveClicked();
        // Deleting the editor before looking for the box shows that the question does not belong
        // to it. A box that was its child would be gone by now.
        delete screen;  // the list replaces the editor at once
        return openAlert();
    };
    // The edits up to the suggestion leave the running connection as it is and bring up no
    // question. The new name sticks, which is why the journal reads "Home 2" at the end.
    EXPECT_EQ(save(inUse, [](auto& screen) { screen.nameInput->setText("Home 2"); }), nullptr) << "the name alone";
    EXPECT_EQ(save(other, [](auto& screen) { screen.sentrelSwitch->onCheckboxValueChange(true); }), nullptr)
        << "a preset not in use";
    EXPECT_EQ(save(inUse, [](auto& screen) { screen.suggestionSegments->setSelectedIndex(1); }), nullptr)
        << "the suggestion alone";

    auto* later = save(inUse, [](auto& screen) { screen.sentrelSwitch->onCheckboxValueChange(true); });
    ASSERT_NE(later, nullptr);
    // The last button puts the reconnect off. It also closes this box, so the next search finds
    // the new question and not the old one.
    later->buttons().back()->click();
    auto* reconnect =
        save(inUse, [](auto& screen) { screen.connectionTargetSelectController->protocolDropdownChanged(tcp); });
    ASSERT_NE(reconnect, nullptr);
    EXPECT_EQ(reconnect->text().toStdString(), localizedString("alertPresetReconnectTitle"));
    // Removes the routes back to the list that the saves have written.
    journal.clear();
    // The first button reconnects. Its handler runs after the editor is gone, so it must not rely
    // on it.
    reconnect->buttons().front()->click();
    platform::RunLoop::drain();
    EXPECT_EQ(journal, (std::vector<std::string>{"connect Home 2 clicked on preferences preset item"}));
}

// ---- the list

TEST_F(PresetScreensTest, TheConnectedPresetLeavesTheListForItsViewAndTheStateDecidesTheRows) {
    const auto first = stored("First", {link("https://a.example.com"), link("https://b.example.com")});
    const auto second = stored("Second");
    // The key points to a country the store does not know. Such a preset stays in the list with an
    // empty subtitle.
    const auto third = stored("Third", {}, "country:atlantis");
    auto list = pane();
    // Given a size and shown, because the table lays out its cells only for a visible area.
    list->resize(600, 500);
    list->show();
    QApplication::processEvents();
    // The store's order, newest first.
    EXPECT_EQ(rowTitles(*list), (std::vector<std::string>{"Third", "Second", "First"}));
    EXPECT_TRUE(list->presetView->isHidden());

    // The connected preset moves from the rows to the view above them: Third and Second stay as
    // rows 0 and 1, and First is shown with its two shortcuts.
    setState(Case::connected, first);
    EXPECT_EQ(rowTitles(*list), (std::vector<std::string>{"Third", "Second"}));
    ASSERT_FALSE(list->presetView->isHidden());
    EXPECT_EQ(list->presetView->nameLabel->text(), "First");
    EXPECT_EQ(list->presetView->height(), PreferencesConnectedPresetView::heightWithShortcuts);
    EXPECT_EQ(list->presetView->shortcutButtons().size(), 2u);
    EXPECT_EQ(list->presetView->disconnectButton->text().toStdString(), localizedString("disconnect"));
    QApplication::processEvents();
    ASSERT_NE(cell(*list, 1), nullptr);
    EXPECT_EQ(cell(*list, 0)->subtitleLabel->text(), "") << "a target that no longer exists";
    EXPECT_EQ(cell(*list, 1)->subtitleLabel->text().toStdString(), localizedString("settingsRecommendedCountry"));
    // A plain disconnect, not a forced one: no auto-connect rule is active yet.
    list->presetView->disconnectButton->click();
    EXPECT_EQ(journal, (std::vector<std::string>{"disconnect"}));

    // Set before the state change, since the view chooses between "disconnect" and "disable" when
    // it is updated. Second has no shortcuts, so the view is also lower now.
    ruleActive = true;
    setState(Case::connected, second);
    EXPECT_EQ(list->presetView->height(), PreferencesConnectedPresetView::heightWithoutShortcuts);
    EXPECT_EQ(list->presetView->disconnectButton->text().toStdString(), localizedString("disable"));
    ruleActive = false;

    journal.clear();
    // While connecting, the preset stays among the rows and its own button turns into "cancel".
    // The others can still be connected.
    setState(Case::connecting, third);
    EXPECT_EQ(rowTitles(*list), (std::vector<std::string>{"Third", "Second", "First"}));
    EXPECT_TRUE(list->presetView->isHidden());
    QApplication::processEvents();
    EXPECT_EQ(cell(*list, 0)->connectButton->text().toStdString(), localizedString("cancel"));
    EXPECT_EQ(cell(*list, 2)->connectButton->text().toStdString(), localizedString("connect"));
    // Cancelling forces the disconnect, while row 2, which is First, starts a connection of its
    // own.
    cell(*list, 0)->connectButton->click();
    cell(*list, 2)->connectButton->click();
    EXPECT_EQ(journal,
              (std::vector<std::string>{"disconnect forced", "connect First clicked on preferences preset item"}));

    // The intent still names First in both states, but without a running connection it must not be
    // set apart from the others.
    for (const Case state : {Case::snoozed, Case::disconnected}) {
        setState(state, first);
        EXPECT_EQ(rowTitles(*list).size(), 3u);
        EXPECT_TRUE(list->presetView->isHidden());
        QApplication::processEvents();
        for (int row = 0; row < 3; ++row) {
            EXPECT_EQ(cell(*list, row)->connectButton->text().toStdString(), localizedString("connect")) << row;
        }
    }
}

TEST_F(PresetScreensTest, DeletingTheSecondOfThreeAsksThenRecoloursTheRestAndReports) {
    stored("First");
    const auto second = stored("Second");
    stored("Third");
    auto list = pane();
    list->resize(600, 500);
    list->show();
    QApplication::processEvents();
    // Newest first, the rows are Third, Second and First, so row 1 is the one in the middle.
    cell(*list, 1)->deleteButton->click();
    auto* alert = openAlert();
    ASSERT_NE(alert, nullptr);
    // The last button cancels and the first one deletes. The store is asked afterwards because the
    // rows alone would not show a delete that came too early.
    alert->buttons().back()->click();
    EXPECT_EQ(db->presets(false).size(), 3u) << "cancelled";
    cell(*list, 1)->deleteButton->click();
    alert = openAlert();
    ASSERT_NE(alert, nullptr);
    alert->buttons().front()->click();
    QApplication::processEvents();
    EXPECT_EQ(rowTitles(*list), (std::vector<std::string>{"Third", "First"}));
    EXPECT_EQ(db->presets(false).size(), 2u);
    // The background follows the position, not the preset: First moves up from row 2 to row 1 and
    // has to take the tint of an odd row.
    EXPECT_EQ(cell(*list, 0)->palette().color(QPalette::Window), QColor(Qt::white));
    EXPECT_EQ(cell(*list, 1)->palette().color(QPalette::Window), QColor(0xF9, 0xFA, 0xF9));
    EXPECT_EQ(hits->hits, (std::vector<std::string>{"delete_preset/fastest/custom"}));

    // A preset the store no longer holds changes nothing.
    list->dataSource()->deletePreset(second.uuid());
    EXPECT_EQ(rowTitles(*list).size(), 2u);
    // The count stays at one, so a delete that finds nothing is not reported either.
    EXPECT_EQ(hits->hits.size(), 1u);
}

TEST_F(PresetScreensTest, DisconnectingWithTheAutoConnectRuleAsksOnWiFiOrEthernetAndSwitchesItOffOtherwise) {
    const auto preset = stored("Work");
    // Changes a copy of the stored configuration and writes it back, which keeps the fields not
    // named here.
    auto config = db->autoConnectConfig();
    config.connectRule = core::AutoConnectRule::onWiFiAndEthernet;
    config.wifiExceptionSSIDs = {"Cafe"};
    db->updateAutoConnectConfig(config);
    ruleActive = true;
    auto list = pane();
    setState(Case::connected, preset);
    // Changed after the pane exists: the kind of network has to be read at the click, not when the
    // pane is built.
    network->type = core::ConnectionType::ethernet;
    list->presetView->disconnectButton->click();
    network->type = core::ConnectionType::wifi;
    list->presetView->disconnectButton->click();
    ASSERT_EQ(menus.size(), 2u);
    EXPECT_NE(menus[0], menus[1]) << "the Ethernet and Wi-Fi wordings";
    // With a menu up nothing is disconnected yet, because the user has to choose first.
    EXPECT_TRUE(journal.empty());

    // Neither kind has a menu to offer, so the click disconnects at once, by force, and turns the
    // rule off. The list of trusted networks is kept for the day the rule is switched on again.
    for (const auto type : {core::ConnectionType::cellular, core::ConnectionType::none}) {
        network->type = type;
        list->presetView->disconnectButton->click();
    }
    EXPECT_EQ(journal, (std::vector<std::string>{"disconnect forced", "disconnect forced"}));
    EXPECT_EQ(db->autoConnectConfig().connectRule, core::AutoConnectRule::off);
    EXPECT_EQ(db->autoConnectConfig().wifiExceptionSSIDs, (std::vector<std::string>{"Cafe"}));
}

// ---- the default presets

TEST_F(PresetScreensTest, DefaultPresetsComeOnceIntoAnEmptyStoreAndDownloadsWithoutP2PGoesAnywhere) {
    const auto& used = DefaultsKeys::isDefaultPresetsUsed().keyPath;
    const auto store = std::shared_ptr<core::DBHelper>(db);
    // A store that already holds a preset gets none of the defaults, and the mark that they were
    // used stays unset.
    stored("Restored");
    addDefaultPresetsIfNeeded(store);
    EXPECT_EQ(db->presets(false).size(), 1u);
    EXPECT_FALSE(DefaultsKeys::userDefaults()->bool_(used));

    // Now the store is empty and the mark unset, so the defaults may come.
    db->remove(db->presets(false).front().uuid());
    storeServers(false);
    addDefaultPresetsIfNeeded(store);
    // The second call meets the mark and adds nothing: three presets remain, not six.
    addDefaultPresetsIfNeeded(store);
    const auto presets = db->presets(false);
    ASSERT_EQ(presets.size(), 3u);
    EXPECT_TRUE(DefaultsKeys::userDefaults()->bool_(used));
    for (const auto& preset : presets) {
        SCOPED_TRACE(preset.name);
        if (preset.usedSuggestion == Suggestion::downloads) {
            // Without a P2P server the downloads preset keeps TCP but connects to any place, as
            // the editor's suggestion does.
            EXPECT_EQ(preset.connectionTargetPrimaryKey, quick);
            EXPECT_EQ(preset.technology->rawValue(), tcp.rawValue());
        } else {
            EXPECT_NE(preset.connectionTargetPrimaryKey, quick) << "standard servers exist";
        }
    }
}

}  // namespace
}  // namespace zelk::app::testing
