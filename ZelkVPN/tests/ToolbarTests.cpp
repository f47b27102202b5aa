/*
 * Runs the toolbar in a shown main window and checks which buttons each application state brings,
 * what the status item's host is given and where a click leads. The fixture connects the toolbar
 * to a store of auto-connect rules, a settable network and services that write to a journal. A
 * typical test stores a rule, refreshes with a state, clicks an item and then reads the journal,
 * the analytics hits or the store. A refresh replaces the buttons, so widgets are looked up again
 * after it. Replaced buttons are deleted later, and tests that depend on their end flush the
 * deferred deletions themselves.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QMainWindow>
#include <QMenu>
#include <QTest>
#include <QWidgetAction>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ZelkVPN/analytics/AuthenticationEventsTracker.h"
#include "ZelkVPN/analytics/ConnectionEventTracker.h"
#include "ZelkVPN/base/LocalizedStrings.h"
#include "ZelkVPN/connection/AutoConnectOperations.h"
#include "ZelkVPN/mainwindow/toolbar/ToolbarItems.h"
#include "ZelkVPN/mainwindow/toolbar/ZelkToolbar.h"
#include "ZelkVPN/tests/AnalyticsTestSupport.h"
#include "ZelkVPN/tests/ConnectionControlSupport.h"
#include "ZelkVPN/tests/RecordingConnectionActions.h"
#include "ZelkVPN/tests/SignInTestSupport.h"
#include "platform/bundle/Bundle.h"
#include "tests/support/QtTestEnvironment.h"

namespace zelk::app::testing {
namespace {

/// Offscreen Qt over the application's strings and images.
class ToolbarEnvironment : public testsupport::QtTestEnvironment {
public:
    // This bundle is there for tests without a fixture. ToolbarTest installs another one, under
    // its store's identifier, before each of its own tests.
    void SetUp() override {
        platform::Bundle::setMain(platform::Bundle::make({.identifier = "com.zelkvpn.tests.zelktoolbar",
                                                          .name = std::string("Tests"),
                                                          .resourceDirectory = ZELK_TEST_APP_RESOURCES}));
        testsupport::QtTestEnvironment::SetUp();
    }
};
const auto* const qtEnvironment = ::testing::AddGlobalTestEnvironment(new ToolbarEnvironment);

using State = core::AppStateManagerConstants::AppState;
namespace Factory = ToolbarStatusViewConfigurationFactory;

/// What tells two status configurations apart.
std::string describe(const ToolbarStatusViewConfiguration& configuration) {
    // Connected to Berlin gives the protected word, then "|Berlin|help". Without a status part the
    // first field is "-", and without the help button nothing follows the last bar. Images and
    // colours are not part of the text, so two configurations that differ only there look the
    // same.
    return (configuration.centerViewAppearance ? configuration.centerViewAppearance->statusText : "-") + "|" +
           configuration.serverText + "|" + (configuration.helpButtonVisible ? "help" : "");
}

/// Stands in for the status view's coordinator: one item, the configurations recorded.
class RecordingStatusHost final : public ToolbarStatusItemHosting {
public:
    RecordingStatusHost() {
        // ToolbarTest::shown finds actions by object name, so the name has to equal the raw value
        // of the status item.
        item_->setObjectName("statusView");
        // The action takes ownership of the widget.
        item_->setDefaultWidget(new QWidget);
        item_->defaultWidget()->setFixedSize(300, 40);
    }
    // Hands out the same action each time and keeps ownership, so a toolbar that is rebuilt must
    // take the action out without deleting it.
    QWidgetAction* statusToolbarItem() override { return item_.get(); }
    void apply(const ToolbarStatusViewConfiguration& configuration) override {
        applied.push_back(describe(configuration));
    }

    std::vector<std::string> applied;
    // Created without a parent, so this pointer is its only owner. The initialiser runs before the
    // constructor's body, which already uses the item.
    std::unique_ptr<QWidgetAction> item_ = std::make_unique<QWidgetAction>(nullptr);
};

/// A toolbar in a main window over a real store, a settable network and Wi-Fi name,
/// with its reach into the application recorded in `journal`.
class ToolbarTest : public ConnectionControlFixture {
protected:
    void SetUp() override {
        ConnectionControlFixture::SetUp();
        // The store's bundle, with the application's strings and images.
        platform::Bundle::setMain(platform::Bundle::make(
            {.identifier = bundleId, .name = std::string("Tests"), .resourceDirectory = ZELK_TEST_APP_RESOURCES}));
        // These services are global and the closure captures this fixture, so TearDown has to
        // clear them. There is no connection control: the closure returns a null pointer.
        AutoConnectServices::set(
            {.dbHelper = [this] { return db; }, .connectionControl = [] { return ConnectionControlling::Ptr(); }});
        // Both trackers below write to this one recorder, so connection and sign-in events appear
        // in a single list in the order they happened.
        hits = std::make_shared<RecordingHits>();
        tracker = ConnectionEventTracker::make({hits}, vpn, log);
        // The callback does nothing but write to the journal. The number of "sign-in page" entries
        // therefore tells how many sign-in attempts got as far as their page.
        auth = ZelkAuthService::make({.api = std::make_shared<testing::HeldAPI>(
                                          [this](const std::string&) { journal.push_back("sign-in page"); })});
        auth->eventsTracker = std::make_shared<AuthenticationEventsTracker>(std::vector<AnalyticsTrackable::Ptr>{hits});

        ZelkToolbar::Services services;
        // Assigns only the ConnectionActions base of the services; the toolbar's own callbacks are
        // filled in below. The recorded actions write to the journal and deliver the menu and its
        // position into shownMenu and shownAt.
        static_cast<ConnectionActions&>(services) = recordingConnectionActions(journal, tracker, shownMenu, shownAt);
        services.openPreferences = [this] { journal.push_back("preferences"); };
        services.connectToResolvedTarget = [this] { journal.push_back("connect auto-connect target"); };
        // Read through the fixture on each call, so a test can change ruleActive at any time
        // before it refreshes.
        services.isAutoConnectRuleActive = [this] { return ruleActive; };
        services.showLoginError = [this](const core::ResponseError&, QWidget*) { journal.push_back("login error"); };
        services.dbHelper = db;
        services.logger = log;

        window = std::make_unique<QMainWindow>();
        window->resize(870, 560);
        auto host = std::make_unique<RecordingStatusHost>();
        // The plain pointer is taken before ownership moves into the toolbar. It stays valid only
        // as long as the toolbar does.
        status = host.get();
        toolbar = new ZelkToolbar(window.get(), std::move(host), wifi,
                                  std::make_shared<ZelkToolbarItemConfiguration>(nullptr, nullptr), reachability,
                                  nullptr, auth, services);
        window->addToolBar(toolbar);
        // The window is really shown because the tests read laid-out sizes and visibility and send
        // mouse clicks.
        window->show();
    }
    void TearDown() override {
        // The order matters. The menu and the window go first, while the journal, the store and
        // the services that their closures refer to still exist.
        shownMenu.reset();
        window.reset();
        // Destroys what was handed to deleteLater now, and not during a later test when this
        // fixture is gone.
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // Drops the closure over this fixture before the base class takes down the store it
        // returns.
        AutoConnectServices::set({});
        ConnectionControlFixture::TearDown();
    }

    /// A refresh, laid out.
    void refresh(const State& state, const std::optional<core::Server>& server) {
        // Processing events lets the layout run, so the sizes and positions read afterwards are
        // those of the new buttons.
        toolbar->update(state, server);
        QApplication::processEvents();
    }
    /// The identifiers after the fixed start.
    std::vector<std::string> buttons() const {
        // The identifiers begin with the configured default items, and the buttons for the state
        // come after them. This checks the start and returns the rest.
        const auto all = toolbar->itemIdentifiers();
        const auto& start = toolbar->itemConfiguration()->defaultItems;
        // The size is tested first so that std::equal cannot read beyond a list shorter than the
        // fixed start.
        EXPECT_TRUE(all.size() >= start.size() && std::equal(start.begin(), start.end(), all.begin()))
            << ::testing::PrintToString(all);
        // The failed check above does not stop the function, so the smaller size is used: a list
        // that is too short gives an empty result and no iterator past the end.
        return {all.begin() + static_cast<std::ptrdiff_t>(std::min(start.size(), all.size())), all.end()};
    }
    // Matches on the action's object name, which is the item's raw value. Gives null if the
    // toolbar does not show the item at present.
    QAction* shown(ZelkToolbarItem item) const {
        for (QAction* action : toolbar->actions())
            if (action->objectName().toStdString() == rawValue(item)) return action;
        return nullptr;
    }
    // The widget the toolbar holds for the action. A refresh replaces it, so the pointer should
    // not be kept across one.
    QWidget* view(ZelkToolbarItem item) const {
        QAction* action = shown(item);
        return action ? toolbar->widgetForAction(action) : nullptr;
    }
    // Sends a real mouse click, so a disabled button swallows it as it would for a user;
    // toolbar->handle goes past the button. If the item is missing the ASSERT leaves only this
    // helper and the test continues.
    void click(ZelkToolbarItem item) {
        auto* button = qobject_cast<QAbstractButton*>(view(item));
        ASSERT_NE(button, nullptr) << rawValue(item);
        QTest::mouseClick(button, Qt::LeftButton);
    }
    // Separators become "-", which keeps each text at the index of its action. Without a menu the
    // list is empty.
    std::vector<std::string> menuTexts() const {
        std::vector<std::string> texts;
        if (shownMenu)
            for (const QAction* action : shownMenu->actions())
                texts.push_back(action->isSeparator() ? "-" : action->text().toStdString());
        return texts;
    }

    std::shared_ptr<SettableReachability> reachability = std::make_shared<SettableReachability>();
    std::shared_ptr<SettableWiFiName> wifi = std::make_shared<SettableWiFiName>();
    std::shared_ptr<RecordingHits> hits;
    ConnectionEventTracker::Ptr tracker;
    std::shared_ptr<ZelkAuthService> auth;
    bool ruleActive = false;
    std::unique_ptr<QMainWindow> window;
    // Owned by the window, so it dangles once a test has reset the window.
    ZelkToolbar* toolbar = nullptr;
    RecordingStatusHost* status = nullptr;
    std::vector<std::string> journal;
    // The last menu the toolbar asked to have shown. It is kept here and not run, so tests trigger
    // its entries directly and must reset it before checking that no new one came.
    std::unique_ptr<QMenu> shownMenu;
    QPoint shownAt;
};

TEST(ZelkToolbarItem, RawValuesRoundTripAndOthersGiveNoItem) {
    // Covers the whole enumeration as long as its values are contiguous from 0 and heightItem
    // stays last.
    for (int index = 0; index <= static_cast<int>(ZelkToolbarItem::heightItem); ++index) {
        const auto item = static_cast<ZelkToolbarItem>(index);
        EXPECT_EQ(zelkToolbarItem(rawValue(item)), item);
    }
    // The match is exact: an empty string, a different capital and a trailing space all give no
    // item.
    for (const char* other : {"", "flexibleSpace", "QuickConnect", "snooze "}) EXPECT_FALSE(zelkToolbarItem(other));
}

TEST_F(ToolbarTest, EachStateShowsItsButtonsAndHandsTheStatusOver) {
    const auto timeout = State::error(core::AppCoreError::timeout());
    const auto generic = State::error(core::AppCoreError::generic());
    const core::Server server = [] {
        core::Server s;
        s.name = "Berlin";
        return s;
    }();
    // The buttons are those after the fixed start, and the status is the text made by describe.
    struct Case {
        const char* name;
        State state;
        bool trusted;
        bool rule;
        core::ConnectionType network;
        std::vector<std::string> buttons;
        std::string status;
    };
    const std::string trustedWifi = describe(Factory::trustedNetworkConfiguration(true));
    const std::string trustedEthernet = describe(Factory::trustedNetworkConfiguration(false));
    // The status expected when neither a trusted network nor an active rule takes over: just the
    // factory's configuration for the state and the server name.
    const auto plain = [&server](const State& state) { return describe(Factory::configuration(state, server.name)); };
    const auto onWifi = core::ConnectionType::wifi;
    const auto onEthernet = core::ConnectionType::ethernet;
    // The rows fix an order of precedence. A trusted network wins over everything, even a required
    // sign-in or an active rule, and leaves "untrust" as the only button. An active rule comes
    // next, but it changes only connected and snoozed, so connecting still offers "cancel".
    // Otherwise the state decides; among the errors only the timeout offers "tryAgain", while the
    // generic one falls back to "quickConnect".
    const std::vector<Case> cases{
        {"connecting", State::Case::connecting, false, false, onWifi, {"cancel"}, plain(State::Case::connecting)},
        {"connected", State::Case::connected, false, false, onWifi, {"disconnect"}, plain(State::Case::connected)},
        {"disconnected",
         State::Case::disconnected,
         false,
         false,
         onWifi,
         {"quickConnect"},
         plain(State::Case::disconnected)},
        {"disconnecting",
         State::Case::disconnecting,
         false,
         false,
         onWifi,
         {"quickConnect"},
         plain(State::Case::disconnecting)},
        {"timeout", timeout, false, false, onWifi, {"tryAgain"}, plain(timeout)},
        {"other error", generic, false, false, onWifi, {"quickConnect"}, plain(generic)},
        {"requireSession",
         State::Case::requireSession,
         false,
         false,
         onWifi,
         {"login", "signup"},
         plain(State::Case::requireSession)},
        {"snoozed",
         State::Case::snoozed,
         false,
         false,
         onWifi,
         {"unSnooze", "disconnect"},
         plain(State::Case::snoozed)},
        {"connected, rule",
         State::Case::connected,
         false,
         true,
         onWifi,
         {"adjustAutoConnect"},
         describe(Factory::autoConnectConfiguration("Berlin", false))},
        {"snoozed, rule",
         State::Case::snoozed,
         false,
         true,
         onWifi,
         {"unSnooze", "adjustAutoConnect"},
         describe(Factory::autoConnectConfiguration("Berlin", true))},
        {"rule, but connecting",
         State::Case::connecting,
         false,
         true,
         onWifi,
         {"cancel"},
         plain(State::Case::connecting)},
        {"trusted, connected", State::Case::connected, true, true, onWifi, {"untrust"}, trustedWifi},
        {"trusted, requireSession", State::Case::requireSession, true, false, onWifi, {"untrust"}, trustedWifi},
        {"trusted, snoozed", State::Case::snoozed, true, true, onWifi, {"untrust"}, trustedWifi},
        {"trusted Ethernet, disconnected",
         State::Case::disconnected,
         true,
         false,
         onEthernet,
         {"untrust"},
         trustedEthernet},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reachability->type = c.network;
        wifi->name = "Home";
        // A trusted row stores both kinds of trust, the name "Home" and the Ethernet flag. The
        // current network then decides which one applies, and with it which of the two trusted
        // texts is expected.
        storeRule(core::AutoConnectRule::onWiFiAndEthernet,
                  c.trusted ? std::vector<std::string>{"Home"} : std::vector<std::string>{}, c.trusted);
        ruleActive = c.rule;
        // Emptied just before the refresh, so the comparison below also proves that one refresh
        // hands over exactly one configuration.
        status->applied.clear();
        refresh(c.state, server);
        EXPECT_EQ(buttons(), c.buttons);
        EXPECT_EQ(status->applied, std::vector<std::string>{c.status});
        // The host's own item, never one of the toolbar's making.
        EXPECT_EQ(shown(ZelkToolbarItem::statusView), status->statusToolbarItem());
    }
    // No server: no name on the status line, and nothing borrowed from the last one.
    storeRule(core::AutoConnectRule::off, {});
    // The network and the rule flag are still as the last row left them, Ethernet and false. With
    // the stored rule off, this is an ordinary connected state.
    refresh(State::Case::connected, std::nullopt);
    EXPECT_EQ(status->applied.back(), describe(Factory::configuration(State::Case::connected, std::nullopt)));
}

TEST_F(ToolbarTest, RebuildingKeepsTheStatusItemAndDropsTheOldButtons) {
    refresh(State::Case::disconnected, std::nullopt);
    // A QPointer turns null when its object is destroyed, so it can be asked safely after the
    // action is gone.
    QPointer<QAction> first = shown(ZelkToolbarItem::quickConnect);
    // Repeated refreshes with the same state would pile up buttons if a rebuild only added new
    // ones.
    for (int i = 0; i < 3; ++i) refresh(State::Case::connecting, std::nullopt);
    // Replaced items are deleted through deleteLater, which takes effect only when these events
    // are delivered.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(first.isNull());
    // Four refreshes leave six actions in all, the single cancel button among them.
    EXPECT_EQ(toolbar->actions().size(), 6);
    // The status widget has to outlive the rebuilds that destroyed the buttons, still visible and
    // still a child of the toolbar.
    QWidget* statusWidget = status->statusToolbarItem()->defaultWidget();
    EXPECT_TRUE(statusWidget->isVisible());
    EXPECT_EQ(statusWidget->parentWidget(), toolbar);
}

TEST_F(ToolbarTest, SignInButtonsWaitWhileARequestIsBeingMadeOrProcessed) {
    using RequestState = ZelkAuthRequest::State;
    struct Case {
        std::optional<RequestState> request;
        bool enabled;
    };
    // Only the two phases in which the application itself is busy block the buttons. While the
    // user is away in the browser both stay enabled, so a new attempt can be started.
    for (const auto& c : std::vector<Case>{{std::nullopt, true},
                                           {RequestState::gettingLoginURL, false},
                                           {RequestState::processingLogin, false},
                                           {RequestState::waitingForReturnFromBrowser, true}}) {
        SCOPED_TRACE(c.request ? static_cast<int>(*c.request) : -1);
        auth->setCurrentRequest(c.request ? std::optional(ZelkAuthRequest{false, *c.request}) : std::nullopt);
        refresh(State::Case::requireSession, std::nullopt);
        for (const auto item : {ZelkToolbarItem::login, ZelkToolbarItem::signup}) {
            ASSERT_NE(view(item), nullptr);
            EXPECT_EQ(view(item)->isEnabled(), c.enabled) << rawValue(item);
            // Widget and action are checked separately, since either could be left behind in the
            // wrong state.
            EXPECT_EQ(shown(item)->isEnabled(), c.enabled) << rawValue(item);
        }
    }
    // A disabled button does not reach its action.
    auth->setCurrentRequest(ZelkAuthRequest{false, RequestState::processingLogin});
    refresh(State::Case::requireSession, std::nullopt);
    // Cleared so that the check after the clicks sees only what those two clicks caused.
    hits->hits.clear();
    click(ZelkToolbarItem::login);
    click(ZelkToolbarItem::signup);
    EXPECT_TRUE(journal.empty());
    EXPECT_TRUE(hits->hits.empty());
}

TEST_F(ToolbarTest, ItemsHaveTheirSizesColoursAndLabels) {
    refresh(State::Case::requireSession, std::nullopt);
    // static_cast checks nothing at run time: it relies on the toolbar building its text and image
    // items as ZelkButton.
    auto* login = static_cast<ZelkButton*>(view(ZelkToolbarItem::login));
    ASSERT_NE(login, nullptr);
    EXPECT_EQ(login->height(), ZelkToolbar::itemHeight);
    EXPECT_FALSE(login->isBordered());
    // The button's own border is off; the outline is drawn by a child widget of this name, which
    // has to cover the button.
    const auto* border = login->findChild<QWidget*>("borderLayer");
    ASSERT_NE(border, nullptr);
    EXPECT_EQ(border->size(), login->minimumSize());
    EXPECT_EQ(login->accessibleName().toStdString(), localizedString("accessibilityLogin"));
    const auto& loginTitle = std::get<ZelkButtonConfiguration::OnlyTitle>(login->configuration().contentsType);
    // Black at 65 % opacity: 0.65 * 255 is 165.75, rounded to 166.
    EXPECT_EQ(loginTitle.titleConfiguration.titleColor, QColor(0, 0, 0, 166));
    EXPECT_EQ(loginTitle.titleConfiguration.title, localizedString("signInText"));

    refresh(State::Case::connected, std::nullopt);
    auto* disconnect = static_cast<ZelkButton*>(view(ZelkToolbarItem::disconnect));
    ASSERT_NE(disconnect, nullptr);
    // A short title still gets the full width, and its border covers it.
    EXPECT_EQ(disconnect->size(), QSize(ZelkToolbar::minimumItemWidth, ZelkToolbar::itemHeight));
    EXPECT_EQ(disconnect->findChild<QWidget*>("borderLayer")->geometry(), disconnect->rect());

    refresh(State::Case::disconnected, std::nullopt);
    auto* quick = static_cast<ZelkButton*>(view(ZelkToolbarItem::quickConnect));
    ASSERT_NE(quick, nullptr);
    // At least the minimum, not exactly it, because a longer title in another language may need
    // more room.
    EXPECT_GE(quick->width(), ZelkToolbar::minimumItemWidth);
    EXPECT_EQ(quick->height(), ZelkToolbar::itemHeight);
    EXPECT_EQ(
        std::get<ZelkButtonConfiguration::OnlyTitle>(quick->configuration().contentsType).titleConfiguration.titleColor,
        QColor(Qt::white));
    EXPECT_EQ(view(ZelkToolbarItem::preferences)->accessibleName().toStdString(),
              localizedString("accessibilityPreferences"));

    // The untitled resume button shows its image only, drawn black at 65 %.
    refresh(State::Case::snoozed, std::nullopt);
    auto* resume = static_cast<ZelkButton*>(view(ZelkToolbarItem::unSnooze));
    ASSERT_NE(resume, nullptr);
    const auto& image = std::get<ZelkButtonConfiguration::OnlyImage>(resume->configuration().contentsType).image;
    ASSERT_FALSE(image.isNull());
    // Counts the pixels that are not fully transparent. Without this count an entirely empty image
    // would pass the colour check, as no pixel would ever be compared.
    int inked = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            if (pixel.alpha() == 0) continue;
            ++inked;
            // rgb() carries an opaque alpha in its top byte. The mask removes it, so 0 means pure
            // black however transparent the pixel is.
            EXPECT_EQ(pixel.rgb() & 0xFFFFFF, 0u);
        }
    EXPECT_GT(inked, 10);
    EXPECT_TRUE(resume->text().isEmpty());
}

TEST_F(ToolbarTest, ButtonsConnectDisconnectOpenAndSignIn) {
    const std::string quick = "connect quick ";
    // Each button exists only in certain states, so the toolbar is refreshed into the right one
    // before the click.
    const auto run = [this](State state, ZelkToolbarItem item) {
        refresh(state, std::nullopt);
        click(item);
    };
    run(State::Case::disconnected, ZelkToolbarItem::quickConnect);
    run(State::error(core::AppCoreError::timeout()), ZelkToolbarItem::tryAgain);
    run(State::Case::connecting, ZelkToolbarItem::cancel);
    run(State::Case::connected, ZelkToolbarItem::disconnect);
    run(State::Case::connected, ZelkToolbarItem::preferences);
    // Trusting "Home" is what makes the "untrust" button appear in place of "disconnect".
    storeRule(core::AutoConnectRule::onWiFiAndEthernet, {"Home"});
    run(State::Case::connected, ZelkToolbarItem::untrust);
    // The button connects to the auto-connect target but leaves the stored list alone: "Home" is
    // still an exception afterwards.
    EXPECT_EQ(db->autoConnectConfig().wifiExceptionSSIDs, std::vector<std::string>{"Home"});
    // Back to no rule, because a trusted network would hide the sign-in buttons even when a
    // session is required.
    storeRule(core::AutoConnectRule::off, {});
    run(State::Case::requireSession, ZelkToolbarItem::login);
    // The attempt gets its page: both sign-in items wait; once it is gone, sign-up works.
    auth->setCurrentRequest(std::nullopt);
    run(State::Case::requireSession, ZelkToolbarItem::signup);
    // Quick connect and try again take the same path and differ only in the source they report.
    // The two "disconnect" entries come from cancel and from disconnect.
    EXPECT_EQ(journal,
              (std::vector<std::string>{quick + rawValue(ConnectSource::quickConnect),
                                        quick + rawValue(ConnectSource::tryAgain), "disconnect", "disconnect",
                                        "preferences", "connect auto-connect target", "sign-in page", "sign-in page"}));
    EXPECT_EQ(hits->hits,
              (std::vector<std::string>{"login/login_intent/zelkaccount", "onboarding/sign_up_intent/zelkaccount"}));

    // Refused by the auth service: no flow, the intent still counts.
    journal.clear();
    hits->hits.clear();
    auth->setCurrentRequest(ZelkAuthRequest{true, ZelkAuthRequest::State::gettingLoginURL});
    // Called directly because a refresh during this request would disable the button, and a click
    // would then never reach the auth service.
    toolbar->handle(ZelkToolbarItem::signup);
    EXPECT_TRUE(journal.empty());
    EXPECT_EQ(hits->hits, std::vector<std::string>{"onboarding/sign_up_intent/zelkaccount"});
}

TEST_F(ToolbarTest, PausingAndResuming) {
    // The pause hits need the connection's intent.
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
    // The start date is set before the state is announced, so anyone who reacts to the
    // announcement already finds it.
    vpn->connectionStartDate = std::chrono::system_clock::now();
    vpn->notifier->set(testing::vpnState(testing::State::connected));
    // Runs the work that the announcement queued, so the connection counts as up before the pause
    // is tried.
    platform::RunLoop::drain();
    refresh(State::Case::connected, std::nullopt);
    // No list shows the pause button: the menu has no anchor, so it stays closed.
    toolbar->handle(ZelkToolbarItem::snooze);
    EXPECT_FALSE(shownMenu);
    ASSERT_FALSE(log->lines().empty());
    EXPECT_EQ(log->lines().back().level, "error");
    EXPECT_EQ(log->lines().back().message, "can't find specified item for auto connect menu");
    // The event for showing the pause choices is recorded even though no menu could open.
    ASSERT_EQ(hits->hits.size(), 1u);
    // rfind with position 0 tests for a prefix: it can match only at the very start. The rest of
    // the event varies and is not compared.
    EXPECT_EQ(hits->hits[0].rfind("snooze_shown/", 0), 0u) << hits->hits[0];

    // Chooses the duration directly, as there is no open menu to pick it from.
    toolbar->snoozeSelected(SnoozeDuration::oneHour);
    EXPECT_EQ(journal, std::vector<std::string>{"snooze hour"});
    EXPECT_EQ(hits->hits.back().rfind("snooze_intent/hour=", 0), 0u) << hits->hits.back();

    refresh(State::Case::snoozed, std::nullopt);
    click(ZelkToolbarItem::unSnooze);
    EXPECT_EQ(journal.back(), "resume");
    EXPECT_EQ(hits->hits.back().rfind("snooze_cancel/unknown=", 0), 0u) << hits->hits.back();
}

TEST_F(ToolbarTest, AdjustingAutoConnectFollowsTheKindOfNetwork) {
    // An active rule while connected replaces the disconnect button with the one that adjusts
    // auto-connect.
    ruleActive = true;
    refresh(State::Case::connected, std::nullopt);
    QWidget* button = view(ZelkToolbarItem::adjustAutoConnect);
    ASSERT_NE(button, nullptr);
    // The menu should open at the lower left corner of the button, in screen coordinates. The
    // toolbar is not refreshed before the click, so this is still the button that gets clicked.
    const QPoint underButton = button->mapToGlobal(QPoint(0, button->height()));

    reachability->type = core::ConnectionType::ethernet;
    click(ZelkToolbarItem::adjustAutoConnect);
    ASSERT_TRUE(shownMenu);
    EXPECT_EQ(shownAt, underButton);
    // The positions matter below: action 0 trusts the current network, 1 is the separator and 2
    // turns auto-connect off.
    EXPECT_EQ(menuTexts(), (std::vector<std::string>{strings::trustEthernet(), "-", strings::autoConnectDisable()}));
    shownMenu->actions().at(0)->trigger();
    EXPECT_TRUE(db->autoConnectConfig().isEthernetTrusted);

    reachability->type = core::ConnectionType::wifi;
    wifi->name = "Cafe";
    click(ZelkToolbarItem::adjustAutoConnect);
    // The first entry follows the network at the time of the click, so each change of network
    // needs a new click to get a new menu.
    EXPECT_EQ(menuTexts().front(), strings::trustCurrentWiFi());
    shownMenu->actions().at(0)->trigger();
    EXPECT_EQ(db->autoConnectConfig().wifiExceptionSSIDs, std::vector<std::string>{"Cafe"});
    // Without a name there is nothing to trust.
    wifi->name.reset();
    click(ZelkToolbarItem::adjustAutoConnect);
    shownMenu->actions().at(0)->trigger();
    // Still one entry, the "Cafe" added before: neither an empty name nor a second copy was
    // stored.
    EXPECT_EQ(db->autoConnectConfig().wifiExceptionSSIDs.size(), 1u);
    // So far only the store has changed. Trusting a network neither connects nor disconnects by
    // itself.
    EXPECT_TRUE(journal.empty());

    // Disable: the rule goes off, the trusted networks stay, the tunnel goes down at once.
    storeRule(core::AutoConnectRule::onWiFiAndEthernet, {"Cafe"}, true);
    click(ZelkToolbarItem::adjustAutoConnect);
    shownMenu->actions().at(2)->trigger();
    EXPECT_EQ(db->autoConnectConfig().connectRule, core::AutoConnectRule::off);
    EXPECT_EQ(db->autoConnectConfig().wifiExceptionSSIDs, std::vector<std::string>{"Cafe"});
    // The forced disconnect is a separate action from the plain "disconnect" that the toolbar
    // button causes.
    EXPECT_EQ(journal, std::vector<std::string>{"disconnect forced"});

    // No network or a mobile one: off at once, no menu.
    for (const auto type : {core::ConnectionType::none, core::ConnectionType::cellular}) {
        journal.clear();
        // The menu from the steps above would otherwise still be there and make the check for no
        // menu fail.
        shownMenu.reset();
        storeRule(core::AutoConnectRule::onWiFiAndEthernet, {});
        reachability->type = type;
        click(ZelkToolbarItem::adjustAutoConnect);
        EXPECT_FALSE(shownMenu);
        EXPECT_EQ(db->autoConnectConfig().connectRule, core::AutoConnectRule::off);
        EXPECT_EQ(journal, std::vector<std::string>{"disconnect forced"});
    }
}

TEST_F(ToolbarTest, AClickThatRebuildsTheToolbarIsSafe) {
    refresh(State::Case::connected, std::nullopt);
    // The state change of a disconnect arrives while the button's click is still running.
    auto* button = qobject_cast<QAbstractButton*>(view(ZelkToolbarItem::disconnect));
    ASSERT_NE(button, nullptr);
    // Rebuilds the toolbar from within the clicked signal, so the button is replaced while its own
    // mouse handling is still on the stack. It may be taken out at once but must not be destroyed
    // before that handling returns.
    QObject::connect(button, &QAbstractButton::clicked, toolbar,
                     [this] { toolbar->update(State::Case::disconnected, std::nullopt); });
    QTest::mouseClick(button, Qt::LeftButton);
    // Only now may the old button go. The checks that follow show that the new button is in place
    // and that the click disconnected exactly once.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(buttons(), std::vector<std::string>{"quickConnect"});
    EXPECT_EQ(journal, std::vector<std::string>{"disconnect"});
}

TEST_F(ToolbarTest, AClickAfterTheToolbarIsGoneDoesNothing) {
    refresh(State::Case::connected, std::nullopt);
    auto* item = dynamic_cast<TextButtonToolbarItem*>(shown(ZelkToolbarItem::disconnect));
    ASSERT_NE(item, nullptr);
    // A copy, because the item and the callback inside it are destroyed together with the window.
    const auto interaction = item->interaction;
    window.reset();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // The callback outlives the toolbar here, so it has to notice that the toolbar is gone instead
    // of using it. The empty journal shows that neither call reached the services.
    interaction(ZelkToolbarItem::disconnect);
    interaction(ZelkToolbarItem::quickConnect);
    EXPECT_TRUE(journal.empty());
}

}  // namespace
}  // namespace zelk::app::testing
