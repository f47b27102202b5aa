/*
 * Tests the two halves of the auto-connect pane, each alone, over a fake model that writes to a
 * real store and to the user defaults. A test opens a half, presses its controls or changes the
 * stored data, then reads back rows, menus, recorded calls and analytics events. Changes reach a
 * pane by two paths: callbacks that the fake calls directly, and store observations that need the
 * run loop drained. The router's services and the window registry are shared by the process, so
 * the fixture sets them before each test and clears them after it, once the pane is gone.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QGraphicsOpacityEffect>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "ZelkAppCore/database/tests/ServerEntries.h"
#include "ZelkVPN/app/Router.h"
#include "ZelkVPN/base/AppIdentifiers.h"
#include "ZelkVPN/base/DefaultsKeys.h"
#include "ZelkVPN/base/LocalizedStrings.h"
#include "ZelkVPN/preferences/PreferencesAutoConnectStatusViewController.h"
#include "ZelkVPN/preferences/PreferencesTrustedNetworksViewController.h"
#include "ZelkVPN/tests/AnalyticsTestSupport.h"
#include "ZelkVPN/tests/DropdownTestSupport.h"
#include "ZelkVPN/uikit/ChildWindow.h"
#include "ZelkVPN/uikit/Palette.h"
#include "tests/support/QtTestEnvironment.h"

namespace zelk::app::testing {
namespace {

// Initialising this variable registers the environment while the program starts, before GoogleTest
// runs the tests; GoogleTest owns the object from then on.
const auto* const qtEnvironment = ::testing::AddGlobalTestEnvironment(new testsupport::QtTestEnvironment);

using core::AutoConnectRule;
using core::ConnectionTarget;
using State = PreferencesAutoConnectViewState;

/// A session over the test's store: signed in while the store holds a user.
class StoreSession final : public core::UserSession {
public:
    explicit StoreSession(core::DBHelper::Ptr db) : UserSession(nullptr, nullptr, std::move(db), nullptr) {}
};

/// The auto-connect model as the panes see it, writing what its handlers are told to the
/// real store and defaults, the way the application's model does, and recording it.
class FakeAutoConnectModel final : public PreferencesAutoConnectStatusViewModelType,
                                   public PreferencesTrustedNetworksViewModelType {
public:
    explicit FakeAutoConnectModel(core::DBHelper::Ptr db) : db_(std::move(db)) {}

    // ---- the status half
    std::function<void(bool)> autoConnectRuleChangeHandler() override {
        return [this](bool on) {
            calls.push_back(on ? "rule on" : "rule off");
            auto config = db_->autoConnectConfig();
            config.connectRule = on ? AutoConnectRule::onWiFiAndEthernet : AutoConnectRule::off;
            db_->updateAutoConnectConfig(config);
            // Called after the store is written, so a listener that reads the configuration back
            // sees the new rule.
            if (ruleChanged) ruleChanged(config.connectRule);
        };
    }
    std::function<void(const ConnectionTarget&)> autoConnectTargetChangeHandler() override {
        return [this](const ConnectionTarget& target) {
            calls.push_back(target.primaryKey());
            // No callback follows a new target, unlike a new rule, so the pane has to rebuild its
            // rows on its own after a choice.
            store(DefaultsKeys::currentVPNProtocol().rawValue(), target);
        };
    }
    const core::DBHelper::Ptr& dbHelper() const override { return db_; }
    void setAutoConnectRuleChanged(std::function<void(AutoConnectRule)> changed) override {
        ruleChanged = std::move(changed);
    }

    // ---- the trusted-networks half
    std::function<void()> trustCurrentNetworkHandler() override {
        // Acts on the last `state` and switches trust over by what the store holds: with Home
        // connected and trusted, one call removes it and the next adds it. Without a connection
        // the call is recorded and nothing is stored.
        return [this] {
            calls.push_back("trust current");
            if (state.stateCase == State::Case::ethernetConnected) {
                setEthernetTrusted(!db_->autoConnectConfig().isEthernetTrusted);
            } else if (state.stateCase == State::Case::wifiConnected) {
                isWifiTrusted(state.ssid) ? untrust(state.ssid) : trust(state.ssid);
            }
        };
    }
    std::function<void()> untrustEthernetHandler() override {
        return [this] {
            calls.push_back("untrust ethernet");
            setEthernetTrusted(false);
        };
    }
    std::function<void(const std::string&)> untrustWifiNetworkHandler() override {
        return [this](const std::string& ssid) {
            calls.push_back("untrust " + ssid);
            untrust(ssid);
        };
    }
    // The fake keeps this callback and hands it back through trustedWifiNetworksChanged, but trust
    // and untrust do not call it. A change of the list reaches the pane through the store's
    // observation, which is why the tests settle after a press.
    void setTrustedWifiNetworksChanged(std::function<void(const std::vector<std::string>&)> changed) override {
        trustedChanged = std::move(changed);
    }
    std::function<void(const std::vector<std::string>&)> trustedWifiNetworksChanged() const override {
        return trustedChanged;
    }
    void setNetworkStateChanged(std::function<void(const State&)> changed) override {
        networkChanged = std::move(changed);
    }
    void setEthernetTrustedChanged(std::function<void(bool)> changed) override { ethernetChanged = std::move(changed); }
    bool isWifiTrusted(const std::string& ssid) const override {
        const auto names = db_->autoConnectConfig().wifiExceptionSSIDs;
        return std::find(names.begin(), names.end(), ssid) != names.end();
    }
    // Hands out `state` as it stands, so a test sets that field first. Until a callback has been
    // set, the call does nothing.
    void updateNetworkState() override {
        if (networkChanged) networkChanged(state);
    }

    // ---- the test's side
    static void store(const std::string& protocol, const ConnectionTarget& target) {
        const auto& key = DefaultsKeys::autoConnectOnLaunchConnectionTarget().keyPath;
        // Starts from what is stored, so targets of several protocols can stand side by side; with
        // nothing stored it starts from an empty dictionary.
        auto targets = DefaultsKeys::userDefaults()->dictionary(key).value_or(platform::DefaultsDictionary{});
        targets[protocol] = target.primaryKey();
        DefaultsKeys::userDefaults()->set(targets, key);
    }
    void trust(const std::string& ssid) {
        auto config = db_->autoConnectConfig();
        // Adds without looking for the name first, so trusting a name twice stores it twice.
        config.wifiExceptionSSIDs.push_back(ssid);
        db_->updateAutoConnectConfig(config);
    }
    /// Removes every entry of the name, as the application's adjuster does.
    void untrust(const std::string& ssid) {
        auto config = db_->autoConnectConfig();
        std::erase(config.wifiExceptionSSIDs, ssid);
        db_->updateAutoConnectConfig(config);
    }
    void setEthernetTrusted(bool trusted) {
        auto config = db_->autoConnectConfig();
        config.isEthernetTrusted = trusted;
        db_->updateAutoConnectConfig(config);
        // Called even when the flag keeps its value; telling a real change from a repeat is left
        // to the pane.
        if (ethernetChanged) ethernetChanged(trusted);
    }

    State state = State::noConnection();
    std::vector<std::string> calls;
    std::function<void(AutoConnectRule)> ruleChanged;
    std::function<void(const std::vector<std::string>&)> trustedChanged;
    std::function<void(const State&)> networkChanged;
    std::function<void(bool)> ethernetChanged;

private:
    core::DBHelper::Ptr db_;
};

/// A real store with two protocols' worth of locations: Germany (Frankfurt and Berlin,
/// standard and P2P servers), Switzerland (one city, standard) and France (P2P only);
/// the application's strings and images; a session over the store; analytics recorded.
class AutoConnectPaneTest : public core::testing::ServerStoreFixture {
protected:
    void SetUp() override {
        ServerStoreFixture::SetUp();
        platform::Bundle::setMain(platform::Bundle::make(
            {.identifier = bundleId, .name = std::string("Tests"), .resourceDirectory = ZELK_TEST_APP_RESOURCES}));
        using core::testing::Entry;
        // The ids matter: p2p() looks its category up by 15, and the group decides which menus a
        // server appears in.
        const std::pair<std::int64_t, std::string> standard{11, "Standard VPN servers"}, p2p{15, "P2P"};
        const auto entry = [&](std::int64_t id, const char* name, const char* country, const char* code,
                               std::int64_t countryID, const char* city, std::int64_t cityID,
                               std::pair<std::int64_t, std::string> group) {
            Entry made{.id = id,
                       .name = name,
                       .countryName = country,
                       .code = code,
                       .countryID = countryID,
                       .cityName = city,
                       .cityID = cityID,
                       .groups = {group}};
            // Both protocols get the same servers, so in the protocol test a difference between
            // the menus comes from the stored target.
            made.technologies = {"openvpn_udp", "openvpn_tcp"};
            return made;
        };
        const auto servers = core::testing::decodables({
            entry(1, "Germany #1", "Germany", "DE", 81, "Frankfurt", 2, standard),
            entry(2, "Germany #2", "Germany", "DE", 81, "Berlin", 3, standard),
            entry(3, "Germany #3", "Germany", "DE", 81, "Frankfurt", 2, p2p),
            entry(4, "Switzerland #1", "Switzerland", "CH", 209, "Zurich", 4, standard),
            entry(5, "France #1", "France", "FR", 74, "Paris", 5, p2p),
        });
        db->replaceLocations(servers);
        db->replaceServers(servers);
        // Pairs of server id and load. They make the order by load differ from the order by id:
        // among the standard servers Germany #2 at 10 comes before #1 at 40, and within P2P France
        // #1 at 20 comes before Germany #3 at 30.
        db->updateServersLoad({{1, 40}, {2, 10}, {3, 30}, {4, 5}, {5, 20}});
        model = std::make_shared<FakeAutoConnectModel>(db);
        session = std::make_shared<StoreSession>(db);
        ChildWindowRegistry::setCurrent(registry);
        Router::setServices({.appStateManager = [] { return core::AppStateManager::Ptr(); },
                             .dbHelper = [db = db] { return core::DBHelper::Ptr(db); },
                             .eventHandlers = [hits = hits] { return std::vector<AnalyticsTrackable::Ptr>{hits}; },
                             .userSession = [session = session] { return session; }});
    }
    void TearDown() override {
        // Goes over a copy, because closing a window can take it out of the list being walked.
        for (const auto& window : std::vector(registry->currentChildWindows())) window->close();
        ChildWindowRegistry::setCurrent(nullptr);
        Router::setServices({});
        // Widgets marked with deleteLater are destroyed now, while the model, the session and the
        // store still exist; outside a running event loop Qt would keep them waiting.
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        model.reset();
        session.reset();
        ServerStoreFixture::TearDown();
    }

    // These lookups are dereferenced without a check, so they suit the names and ids that SetUp
    // has stored.
    ConnectionTarget germany() { return ConnectionTarget::country(*db->country("de")); }
    core::Country france() { return *db->country("fr"); }
    core::Server server(const char* name) { return *db->findServer(std::string(name)); }
    core::ZelkServerCategory p2p() { return *db->category(15); }
    ConnectionTarget city(const char* name) {
        for (const auto& each : db->cities()) {
            if (each.name == name) return ConnectionTarget::city(each);
        }
        // A fatal assertion cannot be used in a method that returns a value, so the failure is
        // recorded and the test goes on with the quick connection.
        ADD_FAILURE() << "no city " << name;
        return ConnectionTarget::quick();
    }

    std::shared_ptr<FakeAutoConnectModel> model;
    std::shared_ptr<RecordingHits> hits = std::make_shared<RecordingHits>();
    std::shared_ptr<StoreSession> session;
    ChildWindowRegistry::Ptr registry = std::make_shared<ChildWindowRegistry>();
};

// ---- the auto-connect half

class AutoConnectStatusPane : public AutoConnectPaneTest {
protected:
    // The pane goes before the base clears the services and releases the model that its handlers
    // come from.
    void TearDown() override {
        pane.reset();
        AutoConnectPaneTest::TearDown();
    }
    /// Opens the half on screen with the target stored for OpenVPN over UDP (none: nothing stored).
    void open(const std::optional<ConnectionTarget>& stored) {
        // With none, an earlier target stays in the defaults, so a caller that wants nothing
        // stored has to remove the key first.
        if (stored) FakeAutoConnectModel::store("openvpn_udp", *stored);
        pane = std::make_unique<PreferencesAutoConnectStatusViewController>(model);
        pane->resize(520, 400);
        pane->show();
        QApplication::processEvents();
    }
    int rows() const { return pane->tableView->numberOfRows(); }
    /// The class names of the rows' views, from their identifiers.
    std::vector<std::string> rowKinds() const {
        std::vector<std::string> kinds;
        for (const auto& item : pane->dataSource()->cellItems) kinds.push_back(item->cellIdentifier());
        return kinds;
    }
    std::vector<int> rowHeights() const {
        std::vector<int> heights;
        // Takes a height as the distance between two tops, so the last row needs the top one past
        // the end, the bottom of the table. Heights 44, 62 and 32 come from tops at 0, 44, 106 and
        // 138.
        for (int row = 0; row < rows(); ++row)
            heights.push_back(pane->tableView->rowTop(row + 1) - pane->tableView->rowTop(row));
        return heights;
    }
    Dropdown& dropdown(int row) {
        auto* view = dynamic_cast<Dropdown*>(pane->tableView->viewAtRow(row));
        // The method returns a reference and cannot report a missing row by null; the exception
        // fails the test and names the row.
        if (!view) throw std::runtime_error("no dropdown in row " + std::to_string(row));
        return *view;
    }
    SwitchControl& switchControl() {
        auto* cell = dynamic_cast<CheckboxCell*>(pane->tableView->viewAtRow(0));
        if (!cell) throw std::runtime_error("no switch row");
        return *cell->switchOrCheckbox;
    }
    std::string selected(int row) { return dropdown(row).dropdownButton->currentText().toStdString(); }

    std::unique_ptr<PreferencesAutoConnectStatusViewController> pane;
};

TEST_F(AutoConnectStatusPane, RowsAndMenusFollowTheStoredTarget) {
    const std::string recommendedServer = strings::settingsRecommendedServer();
    // Written the way menuOf is expected to report a menu: a heading in brackets, a dash for a
    // separator.
    const std::string countries = "[" + strings::serversListCountries() + "]";
    const std::string regions = "[" + strings::serversListRegions() + "]";
    const std::string servers = "[" + strings::serversListServers() + "]";
    struct Case {
        const char* name;
        std::optional<ConnectionTarget> stored;
        std::string firstSelected;
        /// The narrowing menu; empty: no narrowing row.
        std::vector<std::string> narrowing;
        std::string narrowingSelected;
    };
    // For Germany, two cities give a regions section, and Germany #3 is missing from the servers
    // because it is in P2P. With a server as the target, the first dropdown shows its country and
    // the second the server itself.
    const std::vector<Case> cases{
        {"nothing stored", std::nullopt, strings::settingsRecommendedCountry(), {}, ""},
        {"quick", ConnectionTarget::quick(), strings::settingsRecommendedCountry(), {}, ""},
        // Cities only when there are more than one; the standard servers by load.
        {"country",
         germany(),
         "Germany",
         {recommendedServer, "-", regions, "Berlin", "Frankfurt", "-", servers, "Germany #2", "Germany #1"},
         recommendedServer},
        {"country of one city",
         ConnectionTarget::country(*db->country("ch")),
         "Switzerland",
         {recommendedServer, "-", servers, "Switzerland #1"},
         recommendedServer},
        {"server",
         ConnectionTarget::server(server("Germany #1")),
         "Germany",
         {recommendedServer, "-", regions, "Berlin", "Frankfurt", "-", servers, "Germany #2", "Germany #1"},
         "Germany #1"},
        // A category's countries and servers, whatever their country.
        {"category",
         ConnectionTarget::category(p2p()),
         "P2P",
         {recommendedServer, "-", countries, "France", "Germany", "-", servers, "France #1", "Germany #3"},
         recommendedServer},
        {"category country",
         ConnectionTarget::categoryCountry(p2p(), france()),
         "P2P",
         {recommendedServer, "-", countries, "France", "Germany", "-", servers, "France #1", "Germany #3"},
         "France"},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        // Makes "nothing stored" true whatever was stored before, so the cases do not depend on
        // their order.
        DefaultsKeys::userDefaults()->removeObject(DefaultsKeys::autoConnectOnLaunchConnectionTarget().keyPath);
        open(each.stored);
        // An empty menu in the case means three rows, not an empty dropdown; asking for
        // dropdown(2) there would throw, since row 2 is the separator.
        if (each.narrowing.empty()) {
            EXPECT_EQ(rowKinds(), (std::vector<std::string>{"CheckboxCell", "DropdownLeftTitle", "SeparatorCell"}));
            EXPECT_EQ(rowHeights(), (std::vector<int>{44, 62, 32}));
        } else {
            EXPECT_EQ(rowKinds(), (std::vector<std::string>{"CheckboxCell", "DropdownLeftTitle", "DropdownLeftTitle",
                                                            "SeparatorCell"}));
            EXPECT_EQ(rowHeights(), (std::vector<int>{44, 62, 34, 32}));
            EXPECT_EQ(menuOf(dropdown(2)), each.narrowing);
            EXPECT_EQ(selected(2), each.narrowingSelected);
        }
        EXPECT_EQ(selected(1), each.firstSelected);
        EXPECT_EQ(dropdown(1).titleLabel->text().toStdString(), strings::autoConnectConnectTo());
        EXPECT_TRUE(dynamic_cast<SeparatorCell*>(pane->tableView->viewAtRow(rows() - 1)));
    }
    // The first menu: the recommended country, the specialty categories of the protocol, the standard countries.
    EXPECT_EQ(menuOf(dropdown(1)), (std::vector<std::string>{strings::settingsRecommendedCountry(), "-",
                                                             "[" + strings::sideBarSpecialtyServers() + "]", "P2P", "-",
                                                             countries, "Germany", "Switzerland"}));
}

TEST_F(AutoConnectStatusPane, ChoosingACountryFadesTheNarrowingRowInAtIndexTwoAndTheRecommendedOneOut) {
    open(ConnectionTarget::quick());
    ASSERT_EQ(rows(), 3);
    // The same view must be found at row 3 and later at row 2 again, so the table has to insert
    // and remove one row and not build its views anew.
    auto* separator = pane->tableView->viewAtRow(2);

    choose(dropdown(1), "Germany");
    EXPECT_EQ(model->calls, std::vector<std::string>{germany().primaryKey()});
    ASSERT_EQ(rows(), 4);
    // The effect sits on the view while it fades, so finding one straight after the choice shows
    // that the change is animated.
    EXPECT_TRUE(dynamic_cast<QGraphicsOpacityEffect*>(dropdown(2).graphicsEffect())) << "not faded in";
    EXPECT_EQ(pane->tableView->viewAtRow(3), separator);
    EXPECT_EQ(selected(2), strings::settingsRecommendedServer());
    // Index 4 follows from the menu's order: recommended 0, separator 1, regions heading 2, Berlin
    // 3, Frankfurt 4.
    EXPECT_EQ(menuOf(dropdown(2)).at(4), "Frankfurt");

    // Fetched before the choice, because afterwards row 2 is the separator. The removed view has
    // to exist while it fades out, and the last check looks at it through this pointer.
    auto* narrowing = pane->tableView->viewAtRow(2);
    choose(dropdown(1), strings::settingsRecommendedCountry());
    EXPECT_EQ(model->calls.back(), ConnectionTarget::quick().primaryKey());
    EXPECT_EQ(rows(), 3);
    EXPECT_EQ(pane->tableView->viewAtRow(2), separator);
    EXPECT_TRUE(dynamic_cast<QGraphicsOpacityEffect*>(narrowing->graphicsEffect())) << "not faded out";
}

TEST_F(AutoConnectStatusPane, ANarrowingChoiceStoresTheTargetItNarrowsTo) {
    struct Case {
        const char* name;
        ConnectionTarget stored;
        std::string chosen;
        ConnectionTarget expected;
    };
    const std::string recommended = strings::settingsRecommendedServer();
    // A choice in the second dropdown stays within the first one's: France chosen under P2P gives
    // the category and country together, not the country alone. Going back to the recommended
    // server drops the city or server and keeps the country or category.
    const std::vector<Case> cases{
        {"recommended keeps the country", germany(), recommended, germany()},
        {"a server of the country", germany(), "Germany #2", ConnectionTarget::server(server("Germany #2"))},
        {"a city of the country", germany(), "Berlin", city("Berlin")},
        {"recommended after a server: its country", ConnectionTarget::server(server("Germany #1")), recommended,
         germany()},
        {"recommended after a city: its country", city("Frankfurt"), recommended, germany()},
        {"a category's country", ConnectionTarget::category(p2p()), "France",
         ConnectionTarget::categoryCountry(p2p(), france())},
        {"a category's server", ConnectionTarget::categoryCountry(p2p(), france()), "Germany #3",
         ConnectionTarget::categoryServer(p2p(), server("Germany #3"))},
        {"recommended within a category", ConnectionTarget::categoryServer(p2p(), server("France #1")), recommended,
         ConnectionTarget::category(p2p())},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        model->calls.clear();
        open(each.stored);
        ASSERT_EQ(rows(), 4);
        choose(dropdown(2), each.chosen);
        EXPECT_EQ(model->calls, std::vector<std::string>{each.expected.primaryKey()});
        // The rows come from the new target at once.
        ASSERT_EQ(rows(), 4);
        // When the data source names no item for the target, the dropdown has to show the
        // recommended server.
        const auto shown = PreferencesAutoConnectStatusDataSource::secondDropdownSelectedItem(each.expected);
        EXPECT_EQ(selected(2), shown.value_or(recommended));
    }
}

TEST_F(AutoConnectStatusPane, AProtocolChangeRebuildsBothDropdownsForTheNewProtocol) {
    // Stored first; open then adds the target for openvpn_udp, and because store merges the two,
    // each protocol has a target of its own.
    FakeAutoConnectModel::store("openvpn_tcp", ConnectionTarget::category(p2p()));
    open(germany());
    ASSERT_EQ(selected(1), "Germany");

    const auto changeProtocol = [](const char* protocol) {
        // Written before the notification is posted, because the notification carries no protocol
        // here and a listener has to find the new one in the defaults.
        DefaultsKeys::userDefaults()->set(std::string(protocol), DefaultsKeys::vpnProtocol().keyPath);
        platform::NotificationCenter::defaultCenter()->post(NotificationNames::vpnProtocolDidChangeNotification());
    };
    changeProtocol("openvpn_tcp");
    ASSERT_EQ(rows(), 4);
    EXPECT_EQ(selected(1), "P2P");
    // Index 2 holds the first heading: countries for a category, where Germany's menu has regions.
    EXPECT_EQ(menuOf(dropdown(2)).at(2), "[" + strings::serversListCountries() + "]");

    changeProtocol("ikev2");  // nothing stored for it
    EXPECT_EQ(rows(), 3);
    EXPECT_EQ(selected(1), strings::settingsRecommendedCountry());

    changeProtocol("openvpn_udp");
    ASSERT_EQ(rows(), 4);
    EXPECT_EQ(selected(1), "Germany");
    // In the P2P menu index 4 is Germany, so Frankfurt shows that the second dropdown was rebuilt
    // too.
    EXPECT_EQ(menuOf(dropdown(2)).at(4), "Frankfurt");
}

TEST_F(AutoConnectStatusPane, TheSwitchAsksForASignInBeforeTurningAutoConnectOn) {
    struct Case {
        const char* name;
        bool signedIn;
        AutoConnectRule rule;
        std::vector<std::string> calls;
        ControlState shown;
        std::size_t signInWindows;
    };
    // Turning auto-connect off needs no account, so a signed-out user is stopped in one direction
    // only: the refused click calls no handler, leaves the switch at off and opens one sign-in
    // window.
    const std::vector<Case> cases{
        {"signed out, on", false, AutoConnectRule::off, {}, ControlState::off, 1},
        {"signed out, off", false, AutoConnectRule::onWiFiAndEthernet, {"rule off"}, ControlState::off, 0},
        {"signed in, on", true, AutoConnectRule::off, {"rule on"}, ControlState::on, 0},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        model->calls.clear();
        if (each.signedIn) {
            db->saveUser(core::ZelkUser(std::vector<core::UserService>{}));
        } else {
            db->removeUser();
        }
        auto config = db->autoConnectConfig();
        config.connectRule = each.rule;
        db->updateAutoConnectConfig(config);
        open(std::nullopt);
        // The click below toggles, so the switch must first show the stored rule; otherwise the
        // case would test the wrong direction.
        ASSERT_EQ(switchControl().state(), each.rule == AutoConnectRule::off ? ControlState::off : ControlState::on);

        switchControl().click();
        EXPECT_EQ(model->calls, each.calls);
        EXPECT_EQ(switchControl().state(), each.shown);
        EXPECT_EQ(registry->currentChildWindows().size(), each.signInWindows);
        if (each.signInWindows) {
            EXPECT_TRUE(existingChildWindow<ZelkAuthWindow>());
        }
        // Closed within the loop so that the next case counts its windows from zero.
        for (const auto& window : std::vector(registry->currentChildWindows())) window->close();
    }
}

// ---- the trusted-networks half

class TrustedNetworksPane : public AutoConnectPaneTest {
protected:
    void TearDown() override {
        pane.reset();
        AutoConnectPaneTest::TearDown();
    }
    void open() {
        pane = std::make_unique<PreferencesTrustedNetworksViewController>(model);
        pane->resize(520, 400);
        pane->show();
        settle();
    }
    /// Lets the store's observations and the main-queue updates through.
    void settle() {
        platform::RunLoop::drain();
        QApplication::processEvents();
    }
    // The state has to be in place before updateNetworkState, which passes it on; settle then runs
    // what the pane has put off.
    void report(State state) {
        model->state = std::move(state);
        model->updateNetworkState();
        settle();
    }
    PreferencesTrustedNetworkCellView& currentRow() {
        std::vector<PreferencesTrustedNetworkCellView*> rows;
        // Looks at direct children and insists on one row, so a row left behind by an earlier
        // network fails the test as clearly as a missing one.
        for (auto* child : pane->currentNetworkContainer->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
            if (auto* row = dynamic_cast<PreferencesTrustedNetworkCellView*>(child)) rows.push_back(row);
        }
        if (rows.size() != 1) throw std::runtime_error("current rows: " + std::to_string(rows.size()));
        return *rows.front();
    }
    PreferencesTrustedNetworkCellView& listRow(int row) {
        auto* view = dynamic_cast<PreferencesTrustedNetworkCellView*>(pane->tableView->viewAtRow(row));
        if (!view) throw std::runtime_error("no list row " + std::to_string(row));
        return *view;
    }
    std::vector<std::string> listTexts() {
        std::vector<std::string> texts;
        for (int row = 0; row < pane->tableView->numberOfRows(); ++row) texts.push_back(listRow(row).dto().text);
        return texts;
    }
    // The click can lead to new rows, and settle lets that happen, so the tests fetch a row again
    // instead of using `row` after this.
    void press(PreferencesTrustedNetworkCellView& row) {
        row.actionButton->click();
        settle();
    }
    static QImage image(const char* name) {
        // Loaded at the size the row uses, since two QImages of different sizes do not compare
        // equal.
        const int size = PreferencesTrustedNetworkCellView::imageSize;
        return imageNamed(name, {size, size});
    }

    std::unique_ptr<PreferencesTrustedNetworksViewController> pane;
};

TEST_F(TrustedNetworksPane, TheCurrentNetworkRowOffersWhatTheNetworkAllows) {
    model->trust("Home");
    open();
    struct Case {
        const char* name;
        State state;
        bool ethernetTrusted;
        std::string text;
        const char* networkImage;
        /// Empty: no button.
        std::string button;
        const char* buttonImage;
    };
    const std::vector<Case> cases{
        {"trusted Ethernet", State::ethernetConnected(), true, strings::settingsAutoConnectEthernet(),
         "SettingsEthernetIconActive", strings::autoConnectUntrustCurrentNetwork(), "SettingsRemoveIconActive"},
        {"Ethernet", State::ethernetConnected(), false, strings::settingsAutoConnectEthernet(),
         "SettingsEthernetIconActive", strings::autoConnectTrustCurrentNetwork(), "SettingsAddIconActive"},
        {"trusted Wi-Fi", State::wifiConnected("Home"), false, "Home", "SettingsWifiIconActive",
         strings::autoConnectUntrustCurrentNetwork(), "SettingsRemoveIconActive"},
        {"Wi-Fi", State::wifiConnected("Cafe"), false, "Cafe", "SettingsWifiIconActive",
         strings::autoConnectTrustCurrentNetwork(), "SettingsAddIconActive"},
        {"no connection", State::noConnection(), false, strings::settingsAutoNoConnection(), "SettingsWifiIconActive",
         "", nullptr},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        auto config = db->autoConnectConfig();
        config.isEthernetTrusted = each.ethernetTrusted;
        // Stored before the report, so the flag is in place when the row is filled for the new
        // network.
        db->updateAutoConnectConfig(config);
        report(each.state);
        auto& row = currentRow();
        EXPECT_EQ(row.textLabel->text().toStdString(), each.text);
        EXPECT_EQ(row.dto().textColor, ThemeColor::linkBlue());
        EXPECT_EQ(row.dto().networkImage, image(each.networkImage));
        // An empty string in the case means no button. The last case follows one with a button, so
        // hiding it is not enough: its old text must go as well.
        EXPECT_EQ(row.actionButton->isHidden(), each.button.empty());
        EXPECT_EQ(row.actionButton->text().toStdString(), each.button);
        if (each.buttonImage) {
            EXPECT_EQ(row.dto().actionButtonImage, image(each.buttonImage));
        }
    }
    EXPECT_EQ(pane->currentSSID(), "Cafe");  // kept after leaving the Wi-Fi

    report(State::wifiConnected("Cafe"));
    press(currentRow());
    EXPECT_EQ(model->calls, std::vector<std::string>{"trust current"});
    EXPECT_EQ(currentRow().actionButton->text().toStdString(), strings::autoConnectUntrustCurrentNetwork());
}

TEST_F(TrustedNetworksPane, EachChangeOfTheTrustedListSendsItsEventButTheFirstList) {
    model->trust("Home");
    model->trust("Cafe");
    open();
    EXPECT_EQ(listTexts(), (std::vector<std::string>{"Home", "Cafe"}));
    EXPECT_TRUE(hits->hits.empty()) << "the first list is no change";
    // Makes Home the current Wi-Fi, so that removing Cafe and removing Home send different events.
    report(State::wifiConnected("Home"));

    struct Step {
        const char* name;
        std::function<void()> act;
        std::vector<std::string> list;
        std::string event;
    };
    // The steps build on each other and cannot be reordered. At first row 1 is Cafe; once Ethernet
    // is trusted it stands above the Wi-Fi names, so row 0 is Ethernet. The sixth step changes the
    // network as well and must still send one event, so the report alone sends none.
    const std::vector<Step> steps{
        {"remove another name", [&] { press(listRow(1)); }, {"Home"}, "remove_any_trust_wifi"},
        {"untrust the current Wi-Fi", [&] { press(currentRow()); }, {}, "remove_current_trust_wifi"},
        {"trust the current Wi-Fi", [&] { press(currentRow()); }, {"Home"}, "add_trust_wifi"},
        {"trust Ethernet", [&] { model->setEthernetTrusted(true); }, {"Ethernet", "Home"}, "add_trust_ethernet"},
        {"remove Ethernet from the list", [&] { press(listRow(0)); }, {"Home"}, "remove_trust_ethernet"},
        {"trust Ethernet from the current row",
         [&] {
             report(State::ethernetConnected());
             press(currentRow());
         },
         {"Ethernet", "Home"},
         "add_trust_ethernet"},
        {"untrust it there", [&] { press(currentRow()); }, {"Home"}, "remove_trust_ethernet"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        hits->hits.clear();
        step.act();
        auto expected = step.list;
        std::replace(expected.begin(), expected.end(), std::string("Ethernet"), strings::settingsAutoConnectEthernet());
        EXPECT_EQ(listTexts(), expected);
        EXPECT_EQ(hits->hits, std::vector<std::string>{std::string("settings_auto_connect/") + step.event});
    }
    // A flag that does not change sends nothing.
    hits->hits.clear();
    // The last step left the flag false. The model calls its callback all the same, so the silence
    // has to come from the pane.
    model->setEthernetTrusted(false);
    EXPECT_TRUE(hits->hits.empty());
}

TEST_F(TrustedNetworksPane, ANameStoredTwiceGoesAtOnceAndCountsAsCurrentAfterLeavingIt) {
    struct Case {
        const char* name;
        std::vector<State> reports;
        std::string event;
    };
    // The pane keeps the last Wi-Fi name after the connection ends. With Office reported, Home is
    // some other name; with Home reported and then no connection, Home still counts as the current
    // one.
    const std::vector<Case> cases{
        {"on another Wi-Fi", {State::wifiConnected("Office")}, "remove_any_trust_wifi"},
        {"after leaving it", {State::wifiConnected("Home"), State::noConnection()}, "remove_current_trust_wifi"},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        auto config = db->autoConnectConfig();
        // Set again for each case, because the press in the case before removed both entries of
        // Home.
        config.wifiExceptionSSIDs = {"Home", "Cafe", "Home"};
        db->updateAutoConnectConfig(config);
        hits->hits.clear();
        model->calls.clear();
        open();
        for (const auto& state : each.reports) report(state);
        ASSERT_EQ(listTexts(), (std::vector<std::string>{"Home", "Cafe", "Home"}));

        // Row 2 is the second Home. Removal goes by name, so one press takes rows 0 and 2 together
        // and leaves Cafe, with one call and one event.
        press(listRow(2));
        EXPECT_EQ(model->calls, std::vector<std::string>{"untrust Home"});
        EXPECT_EQ(listTexts(), std::vector<std::string>{"Cafe"});
        EXPECT_EQ(hits->hits, std::vector<std::string>{"settings_auto_connect/" + each.event});
    }
}

}  // namespace
}  // namespace zelk::app::testing
