/*
 * Runs a MainViewController over a real view model, state manager and database, and checks what
 * the connection state does to its touch bar, map pins, notifications and failure sheet. The
 * fixture builds from the bottom up: servers into the database, then session, manager, rules,
 * model and at last the controller, whose service callbacks write into vectors that the tests
 * read. Tests push a state in through updateUserStateView, and set it on the manager first where
 * the touch bar or the pins are checked. The pins are refreshed by queued work, so the run loop
 * has to be drained before they are read.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ZelkAppCore/account/UserSession.h"
#include "ZelkAppCore/connection/AutoConnectRulesManager.h"
#include "ZelkAppCore/connection/ConnectionHandler.h"
#include "ZelkAppCore/connection/VPNConfigProvider.h"
#include "ZelkAppCore/database/tests/ServerEntries.h"
#include "ZelkAppCore/servers/ServerFactory.h"
#include "ZelkVPN/base/DefaultsKeys.h"
#include "ZelkVPN/base/LocalizedStrings.h"
#include "ZelkVPN/mainwindow/main/MainViewController.h"
#include "ZelkVPN/tests/AnalyticsTestSupport.h"
#include "ZelkVPN/tests/ConnectionControlSupport.h"
#include "ZelkVPN/tests/ShellTestSupport.h"
#include "ZelkVPN/tests/SignInTestSupport.h"
#include "platform/bundle/Bundle.h"
#include "platform/dispatch/DispatchQueue.h"

namespace zelk::app::testing {
namespace {

// The initializer runs before main, which registers the environment ahead of the first test.
// GoogleTest takes ownership of the object, so it must not be deleted here.
const auto* const qtEnvironment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

using AppState = core::AppStateManagerConstants::AppState;
using StateCase = AppState::Case;

// Fills in the name and country and leaves the id and the other fields at their defaults, so the
// result is not one of the rows that SetUp stores.
core::Server server(const std::string& name, const std::string& countryCode, const std::string& countryName) {
    core::Server result;
    result.name = name;
    result.countryCode = countryCode;
    result.countryName = countryName;
    return result;
}

// The service callbacks capture this and use manager, db, hits, connects and notifications when
// they are called, so these members have to outlive the controller.
class MainViewControllerTest : public ConnectionControlFixture {
protected:
    void SetUp() override {
        ConnectionControlFixture::SetUp();
        // Two countries with servers of the default protocol, one of another protocol only.
        std::vector<core::ServerDecodable> servers;
        // An entry overrides just the fields it names. The first keeps the default country, which
        // the pin test reads back as "de".
        for (const auto& entry : {core::testing::Entry{.id = 1, .name = "DE #1"},
                                  core::testing::Entry{.id = 2,
                                  .name = "FR #2",
                                  .countryName = "France",
                                  .code = "FR",
                                  .countryID = 73,
                                  .cityName = "Paris",
                                  .cityID = 3},
                                  core::testing::Entry{.id = 3,
                                  .name = "JP #3",
                                  .countryName = "Japan",
                                  .code = "JP",
                                  .countryID = 108,
                                  .cityName = "Tokyo",
                                  .cityID = 4,
                                  .technologies = {"openvpn_tcp"}}}) {
            servers.push_back(entry.decodable());
        }
        // The items are made from the same decodables that replaceLocations gets below, so the
        // stored servers and the stored locations agree.
        db->saveServers([&] {
            std::vector<core::ServerItem> made;
            for (const auto& decodable : servers) made.push_back(core::ServerFactory::create(decodable));
            return made;
        }());
        db->replaceLocations(servers);
        session = core::UserSession::make(nullptr, nullptr, db, nullptr);
        provider = std::make_shared<core::VPNConfigProvider>(nullptr, nullptr, nullptr, nullptr);
        manager =
            core::AppStateManager::make(std::make_shared<core::ConnectionHandler>(nullptr, vpn, provider, session, db));
        rules = core::AutoConnectRulesManager::create(std::make_shared<SettableWiFiName>(),
                                                      std::make_shared<SettableReachability>(), provider, db, log);
        // A first state of connected: the model's start-up check stays out of these tests.
        vpn->notifier->current = vpnState(State::connected);
        // Made after the notifier's state is set, since the model's check acts on the first state
        // it gets from that notifier.
        model = MainViewModel::make(manager, session, rules, auth, log, db, std::make_shared<SettableReachability>(),
                                    vpn, nullptr);
        // Set before the controller exists, so the services are in place when it first builds a
        // touch bar. appState asks the manager at the time of the call, so it gives the manager's
        // state and not the one passed to updateUserStateView.
        model->touchBarServices = [this] {
            TouchBarManager::Services touchBar;
            touchBar.appState = [this] { return manager->appState(); };
            touchBar.isAutoConnectRuleActive = [] { return false; };
            touchBar.dbHelper = db;
            return touchBar;
        };

        MainViewController::Services services;
        services.eventHandlers = [this] { return std::vector<AnalyticsTrackable::Ptr>{hits}; };
        // Records the target's key and the source text, joined by a space, in place of opening a
        // connection.
        services.connect = [this](const core::ConnectionTarget& target, ConnectSource source) {
            connects.push_back(target.primaryKey() + " " + rawValue(source));
        };
        services.notify = [this](const std::string& title, const std::string& text) {
            notifications.push_back(title + ": " + text);
        };
        services.newAppStorePageURL = [] { return std::optional<std::string>(); };
        services.openURL = [](const std::string&) { return true; };
        // The parent widget owns the menu and deletes it with itself.
        services.makeHelpMenu = [](QWidget* parent) { return new QMenu(parent); };
        controller = std::make_unique<MainViewController>(model, std::move(services));
        controller->interactor = model;
        // The window gets a size but is not shown. It counts as closed until a test shows it, and
        // the failure test depends on that.
        controller->resize(800, 600);
        platform::RunLoop::drain();
    }
    // Releases from the top down, as the controller uses the model and the model uses the rules
    // and the manager. The drain then runs work that is still queued while the base fixture's
    // objects exist, so it has to come before the base TearDown.
    void TearDown() override {
        controller.reset();
        model.reset();
        rules.reset();
        manager.reset();
        platform::RunLoop::drain();
        ConnectionControlFixture::TearDown();
    }

    /// The pins on the map after the queued refresh ran.
    std::vector<MapPinPtr> shownPins() {
        platform::RunLoop::drain();
        return controller->mapView()->annotations();
    }
    // Drains the queue through shownPins, then compares codes exactly: "de" finds the German pin,
    // "DE" finds none. Returns null if no pin matches, so callers check before they use it.
    MapPinPtr shownPin(const std::string& code) {
        for (const auto& pin : shownPins()) {
            if (pin->country.code == code) return pin;
        }
        return nullptr;
    }

    core::UserSession::Ptr session;
    core::VPNConfigProvider::Ptr provider;
    core::AppStateManager::Ptr manager;
    core::AutoConnectRulesManager::Ptr rules;
    ZelkAuthService::Ptr auth = ZelkAuthService::make({.api = std::make_shared<testing::HeldAPI>()});
    MainViewModel::Ptr model;
    std::unique_ptr<MainViewController> controller;
    std::shared_ptr<RecordingHits> hits = std::make_shared<RecordingHits>();
    std::vector<std::string> connects;
    std::vector<std::string> notifications;
};

TEST_F(MainViewControllerTest, EachStateRebuildsTheTouchBarItsDefaultItems) {
    // The manager gets the state first because the touch bar's appState callback reads it there.
    // The drain lets the manager's queued work finish before the controller is told directly.
    const auto apply = [this](StateCase state) {
        manager->setState(state, std::nullopt);
        platform::RunLoop::drain();
        controller->updateUserStateView(state, std::nullopt);
    };
    apply(StateCase::disconnected);
    std::vector<std::string> shown;
    for (const auto& item : controller->touchBarItems()) shown.push_back(item.identifier);
    EXPECT_EQ(shown, (std::vector<std::string>{touchBarIdentifier(TouchBarSuffix::quickConnectOrDisconnect),
                                               touchBarIdentifier(TouchBarSuffix::defaultScrollView),
                                               touchBarIdentifier(TouchBarSuffix::search)}));
    EXPECT_EQ(controller->touchBarItems()[0].title, "connect");

    apply(StateCase::disconnecting);
    // The bar can be empty, so code that takes an item by index has to know the state first.
    EXPECT_TRUE(controller->touchBarItems().empty());

    // Signed out, the sign-in control follows the sign-in request as it changes.
    apply(StateCase::requireSession);
    // Gives nullopt if there is no sign item, else its enabled flag. A missing item therefore
    // fails the comparison with true and the one with false alike.
    const auto signControlEnabled = [this] {
        for (const auto& item : controller->touchBarItems()) {
            if (item.identifier == touchBarIdentifier(TouchBarSuffix::sign)) return std::optional<bool>(item.enabled);
        }
        return std::optional<bool>();
    };
    EXPECT_EQ(signControlEnabled(), true);
    // Neither a state update nor a drain follows, so the item has to change during this call or
    // when touchBarItems() is read.
    auth->setCurrentRequest(ZelkAuthRequest{false, ZelkAuthRequest::State::gettingLoginURL});
    EXPECT_EQ(signControlEnabled(), false);
    auth->setCurrentRequest(std::nullopt);
    EXPECT_EQ(signControlEnabled(), true);
}

TEST_F(MainViewControllerTest, ZoomButtonsStepWithoutRoundingAndStopAtTheEndsInSinglePrecision) {
    auto* map = controller->mapView();
    EXPECT_DOUBLE_EQ(map->currentZoomLevel, 2.3);
    controller->zoomInAction();
    controller->zoomInAction();
    // Each click adds 0.3 as a double: two steps from 2.3 give 2.8999999999999995 and not 2.9.
    // EXPECT_EQ compares exactly, so rounding to tenths in the step would fail here.
    EXPECT_EQ(map->currentZoomLevel, 2.8999999999999995);
    EXPECT_TRUE(controller->zoomInButton()->isEnabled());
    controller->zoomInAction();
    EXPECT_EQ(map->currentZoomLevel, 3.1999999999999993);
    // As a double, 3.1999999999999993 is still below the limit of 3.2, but as a float it equals
    // 3.2. Comparing in double would leave the button enabled with the map practically at its end.
    EXPECT_FALSE(controller->zoomInButton()->isEnabled());
    EXPECT_TRUE(controller->zoomOutButton()->isEnabled());

    // The range from 3.2 down to 1.7 takes five steps of 0.3, so ten steps run well past the lower
    // end. The tolerance below allows for the error that repeated subtraction builds up.
    for (int step = 0; step < 10; ++step) controller->zoomOutAction();
    EXPECT_LE(map->currentZoomLevel, 1.7 + 1e-9);
    EXPECT_FALSE(controller->zoomOutButton()->isEnabled());
}

TEST_F(MainViewControllerTest, AStoredLocationOpensClampedOnTheGridOfTenths) {
    // 5 and 1.234 lie outside the range of 1.7 to 3.2 and open at the nearer end. 2.46 lies inside
    // and goes to the nearest tenth, 2.5. Opening rounds, unlike the zoom buttons.
    const struct {
        double stored;
        double opened;
    } cases[] = {{5, 3.2}, {1.234, 1.7}, {2.46, 2.5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        // Has to be stored before the new controller is built, which picks it up while opening.
        model->setLastMapLocation({48.5, 11.25, c.stored});
        MainViewController::Services services;
        services.eventHandlers = [] { return std::vector<AnalyticsTrackable::Ptr>{}; };
        services.newAppStorePageURL = [] { return std::optional<std::string>(); };
        MainViewController fresh(model, services);
        fresh.interactor = model;
        fresh.resize(800, 600);
        fresh.show();
        EXPECT_EQ(fresh.mapView()->currentZoomLevel, c.opened);
        EXPECT_NEAR(fresh.mapView()->centerCoordinate().latitude, 48.5, 0.01);
        EXPECT_NEAR(fresh.mapView()->centerCoordinate().longitude, 11.25, 0.01);
    }
}

TEST_F(MainViewControllerTest, OnePinPerCountryOfTheProtocolAndAClickConnectsThatCountry) {
    // The controller built in SetUp has already recorded its screen by now, and just once.
    EXPECT_EQ(hits->hits, std::vector<std::string>{"screen Main Map View"});
    const auto pins = shownPins();
    std::vector<std::string> codes;
    for (const auto& shown : pins) codes.push_back(shown->country.code);
    EXPECT_EQ(codes, (std::vector<std::string>{"fr", "de"}));  // by name, lower-case codes, no "jp"
    const auto france = pins.front();
    EXPECT_NE(france->coordinate, Coordinate{});
    const auto pin = pins.back();
    ASSERT_TRUE(pin->title);
    EXPECT_EQ(*pin->title, pin->country.name);

    auto* view = controller->mapView()->view(pin);
    ASSERT_NE(view, nullptr);
    // Calls the click handler directly instead of sending a mouse event. The call ends in the
    // fixture's connect callback, which adds one entry to connects.
    view->connectAction(pin);
    ASSERT_EQ(connects.size(), 1u);
    EXPECT_EQ(connects[0], core::ConnectionTarget::country(pin->country).primaryKey() + " single click on map pin");
}

TEST_F(MainViewControllerTest, TheSelectedPinShowsTheStateAndTheConnectedOneLiesOnTop) {
    controller->assignCountriesAndServers();
    const auto pins = shownPins();
    ASSERT_FALSE(pins.empty());
    const auto code = pins.front()->country.code;
    // Pins are sorted by country name, so the front one is France. This server therefore carries
    // the code "fr", whatever its own name and the variable's say.
    const auto germany = server("DE #1", code, pins.front()->country.name);

    // The order of the rows matters: the last one follows a connected state and so shows that the
    // pin drops from 999 back to 100.
    const struct {
        StateCase state;
        const char* image;
        double z;
    } cases[] = {{StateCase::connecting, "pinConnecting", 100},
                 {StateCase::connected, "pinConnected", 999},
                 {StateCase::disconnected, "pinBlue", 100}};
    for (const auto& c : cases) {
        manager->setState(AppState(c.state), germany);
        controller->updateUserStateView(AppState(c.state), germany);
        // Looked up again for each state, because a refresh may put new pin objects on the map.
        const auto selected = shownPin(code);
        ASSERT_NE(selected, nullptr);
        EXPECT_TRUE(selected->selected);
        auto* view = controller->mapView()->view(selected);
        ASSERT_NE(view, nullptr);
        EXPECT_EQ(view->currentImageName(), c.image);
        EXPECT_EQ(view->layer().zPosition(), c.z);
    }
}

TEST_F(MainViewControllerTest, AFreshConnectionIsAnnouncedButNotTheFirstStateNorAResume) {
    const auto germany = server("DE #1", "de", "Germany");
    // A connected state is announced if another state came before it and that one was not snoozed.
    // So the first entry is silent, the third is announced after connecting, the fourth is
    // announced although it repeats connected, and the sixth is silent after the snooze.
    const std::vector<std::pair<StateCase, bool>> sequence{
        {StateCase::connected, false},   {StateCase::connecting, false}, {StateCase::connected, true},
        {StateCase::connected, true},    {StateCase::snoozed, false},    {StateCase::connected, false},
        {StateCase::disconnected, false}};
    std::size_t expected = 0;
    for (const auto& [state, announced] : sequence) {
        controller->updateUserStateView(AppState(state), germany);
        if (announced) ++expected;
        // The total is checked after every step, so a silent step fails too if it adds a
        // notification.
        EXPECT_EQ(notifications.size(), expected);
    }
    EXPECT_EQ(notifications.front(), "ZelkVPN: " + strings::mainConnectedTo() + " Germany");
}

TEST_F(MainViewControllerTest, ConnectedWithoutAServerWarnsAndAnnouncesNothing) {
    // Uses up the first state, which is silent in any case. Without it the empty list below would
    // prove nothing about the missing server.
    controller->updateUserStateView(AppState(StateCase::disconnected), std::nullopt);
    controller->updateUserStateView(AppState(StateCase::connected), std::nullopt);
    EXPECT_TRUE(notifications.empty());
    EXPECT_TRUE(log->mentions("State warning: Server object is nil"));
}

/// With the application's strings, for the picture: the process's string table is
/// read once, from the main bundle of the time, before the store's bundle replaces it.
class MainViewControllerWithStringsTest : public MainViewControllerTest {
protected:
    void SetUp() override {
        platform::Bundle::setMain(platform::Bundle::make({.identifier = "com.zelkvpn.tests.mainview",
                                                          .name = std::string("Tests"),
                                                          .resourceDirectory = ZELK_TEST_APP_RESOURCES}));
        LocalizedStringTable::main();
        MainViewControllerTest::SetUp();
    }
};

TEST_F(MainViewControllerWithStringsTest, ATunnelFailureIsToldWithItsReasonOnTheOpenWindowElseAsANotification) {
    // The bold tags are there to show that the text is not read as markup: they have to appear as
    // typed.
    const std::string reason = "The VPN helper could not be installed: <b>cannot run</b> /usr/bin/pkexec";
    const auto failed =
        AppState::error(core::AppCoreError::vpnTunnelConnecting(std::make_shared<const std::runtime_error>(reason)));
    const auto told = strings::cantEstablishConnection() + ": " + reason;
    // The window closed: a notification, once per failure; a time-out adds nothing
    // to what the status line says.
    for (const auto& state : {AppState(StateCase::connecting), failed, failed,
                              AppState::error(core::AppCoreError::timeout()), AppState(StateCase::disconnected)}) {
        // Five states go in and one notification comes out, from the first failure. The repeated
        // failure, the time-out and the two plain states add none.
        controller->updateUserStateView(state, std::nullopt);
    }
    EXPECT_EQ(notifications, std::vector<std::string>{told});

    // The window open: a sheet on it, its texts shown as they are.
    controller->show();
    // The loop ended with disconnected, so this failure does not directly repeat the last state
    // and is told again.
    controller->updateUserStateView(failed, std::nullopt);
    auto* alert = controller->findChild<QMessageBox*>();
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->text().toStdString(), strings::cantEstablishConnection());
    EXPECT_EQ(alert->informativeText().toStdString(), reason);
    // QMessageBox shows its texts in QLabel children, and a label left to detect the format could
    // render the tags as bold.
    for (auto* label : alert->findChildren<QLabel*>()) EXPECT_EQ(label->textFormat(), Qt::PlainText);
    // Still the one from the loop: with the window open the sheet takes the place of a
    // notification.
    EXPECT_EQ(notifications.size(), 1u);
    // Saving a pixmap does not create folders, so the target folder has to exist first. One that
    // already exists is no error.
    std::filesystem::create_directories(std::filesystem::path(ZELK_TEST_SCREENSHOT).parent_path());
    EXPECT_TRUE(alert->grab().save(ZELK_TEST_SCREENSHOT));
    alert->close();
}

}  // namespace
}  // namespace zelk::app::testing
