/*
 * Drives the toolbar's status view coordinator and the dropdown that opens its help menu, with the
 * application replaced by plain fields. A test sets the state, applies a configuration or triggers
 * a click, then reads the view's labels and buttons and what the fake recorded. Requests for ISP
 * details are only queued, so the test chooses when, from which thread and with what they are
 * answered. Menus go through a replaceable pop-up function, which lets a test inspect a menu while
 * it is up. The tests also fix lifetimes: what outlives the coordinator, and what goes with it.
 */
#include <gtest/gtest.h>

#include <QMainWindow>
#include <QTest>
#include <QToolBar>
#include <QWidgetAction>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ZelkVPN/base/LocalizedStrings.h"
#include "ZelkVPN/mainwindow/toolbar/ToolbarStatusViewCoordinator.h"
#include "ZelkVPN/uikit/ZelkButton.h"
#include "platform/dispatch/DispatchQueue.h"

// The binary's Qt application and bundle are set up in ToolbarStatusViewTests.cpp.

namespace zelk::app {
namespace {

using State = core::AppStateManagerConstants::AppState;
using Type = TroubleshootGroup::GroupType;
namespace Factory = ToolbarStatusViewConfigurationFactory;

/// What the coordinator reads of the application, as plain fields.
struct FakeApplication {
    // The functions capture this and read the fields on each call, so a test can change the state
    // after the coordinator is built. The object must therefore stay in place and outlive whatever
    // holds the services.
    ToolbarStatusViewCoordinator::Services services() {
        ToolbarStatusViewCoordinator::Services services;
        services.appState = [this] { return state; };
        services.hasUser = [this] { return signedIn; };
        services.requestISPDetails = [this](std::function<void(std::optional<core::ISPDetails>)> completion) {
            // Kept instead of answered. The list grows by one per request, so its size also tells
            // how often the coordinator asked.
            replies.push_back(std::move(completion));
        };
        services.sendAppUsageEvent = [this](Constants::Analytics::Event::Action action, const std::string& label) {
            // Stored as action, slash, label, for example "connectionTroubleshoot/Open topics", so
            // that tests can compare plain strings.
            events.push_back(rawValue(action) + "/" + label);
        };
        return services;
    }

    State state = State::Case::disconnected;
    bool signedIn = true;
    std::vector<std::function<void(std::optional<core::ISPDetails>)>> replies;
    std::vector<std::string> events;
};

core::ISPDetails details(const std::string& ip) {
    core::ISPDetails result;
    result.ipAddress = ip;
    return result;
}

/// The main window with a toolbar carrying the coordinator's item.
struct ToolbarFixture {
    // With shown false the window never appears. That is enough for tests that read label texts or
    // isHidden, which reports a widget's own hidden flag; isVisible would be false in a window
    // that is not shown.
    explicit ToolbarFixture(bool shown = true) {
        coordinator = std::make_unique<ToolbarStatusViewCoordinator>(&window, app.services());
        toolbar = window.addToolBar(QStringLiteral("main"));
        toolbar->addAction(coordinator->statusToolbarItem());
        window.resize(700, 200);
        if (shown) {
            window.show();
            EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
        }
        // Plain pointer to a view that goes away with the coordinator here, so it must not be used
        // after the coordinator is reset.
        view = coordinator->statusView();
    }

    /// Topic groups by type; `shows` the menus the coordinator pops up.
    void offerTopics(bool withGroups = true) {
        auto& dropdown = coordinator->troubleshootCoordinator();
        dropdown.topicsProvider = [this, withGroups](Type type) -> std::optional<TroubleshootGroup> {
            // Recorded before the choice below, so a request counts even when no group is
            // returned.
            requested.push_back(type);
            if (!withGroups) return std::nullopt;
            return TroubleshootGroup{type,
                                     {{"troubleshootWebsite", TroubleshootGroup::rawValue(type), "https://a.b/"}}};
        };
        // Runs in place of the real pop-up and copies what the tests need, because the menu does
        // not outlive the click. The record is stored before whileShown is called, so that
        // callback can already read its position from shows.back().
        dropdown.popUpMenu = [this](QMenu& menu, const QPoint& position) {
            Shown shown{position, menu.minimumWidth(), {}, view->connectionHelpButton->isHidden(), app.events.size()};
            for (const auto* action : menu.actions()) shown.titles.push_back(action->text().toStdString());
            shows.push_back(shown);
            if (whileShown) whileShown(menu);
        };
    }

    // In a shown window the button may become enabled some time after the menu has closed. The
    // wait ends as soon as it is enabled, or fails after 5000 ms.
    void waitForHelpButton() {
        EXPECT_TRUE(QTest::qWaitFor([this] { return view->connectionHelpButton->isEnabled(); }, 5000));
    }

    // The state of things at the moment a menu pops up. lookOpen is true when the help button was
    // hidden by then, and eventsBefore is the number of usage events already sent.
    struct Shown {
        QPoint position;
        int minimumWidth;
        std::vector<std::string> titles;
        bool lookOpen;
        std::size_t eventsBefore;
    };

    // The order of the fields matters: members are destroyed in reverse, so the coordinator goes
    // before the window and the application it refers to.
    FakeApplication app;
    QMainWindow window;
    QToolBar* toolbar = nullptr;
    std::unique_ptr<ToolbarStatusViewCoordinator> coordinator;
    ToolbarStatusView* view = nullptr;
    std::vector<Type> requested;
    std::vector<Shown> shows;
    std::function<void(QMenu&)> whileShown;
};

// ---- the IP line

TEST(ToolbarStatusViewCoordinator, OnlyAConnectedStateFillsTheIpLine) {
    ToolbarFixture fixture(false);
    // A known address is put in first, so that both clearing and overwriting it would show up in
    // the comparison below.
    fixture.view->connectionInfoIpLabel->setText("198.51.100.1");
    for (const State& state : {State(State::Case::disconnected), State(State::Case::connecting),
                               State::error(core::AppCoreError::timeout())}) {
        fixture.app.state = state;
        fixture.coordinator->apply(Factory::configuration(state, "Berlin"));
    }
    EXPECT_EQ(fixture.view->connectionInfoIpLabel->text(), "198.51.100.1");
    EXPECT_TRUE(fixture.app.replies.empty());
}

// Each connected configuration starts a new request and puts the label back to the loading text,
// even when an address is already shown. No details in the reply gives the error text.
TEST(ToolbarStatusViewCoordinator, WhileConnectedTheIpLineLoadsThenShowsTheAddressOrTheError) {
    ToolbarFixture fixture(false);
    fixture.app.state = State::Case::connected;
    const auto label = [&] { return fixture.view->connectionInfoIpLabel->text().toStdString(); };

    fixture.coordinator->apply(Factory::configuration(State::Case::connected, "Berlin"));
    EXPECT_EQ(label(), strings::loading());
    ASSERT_EQ(fixture.app.replies.size(), 1u);
    // A reply from another thread reaches the label on the main queue only.
    std::thread([reply = fixture.app.replies[0]] { reply(details("203.0.113.7")); }).join();
    // The thread has been joined, so the reply has certainly run. The label still shows the
    // loading text because the write waits for the main queue, which drain then empties.
    EXPECT_EQ(label(), strings::loading());
    platform::RunLoop::drain();
    EXPECT_EQ(label(), "203.0.113.7");

    fixture.coordinator->apply(Factory::configuration(State::Case::connected, "Berlin"));
    EXPECT_EQ(label(), strings::loading());
    ASSERT_EQ(fixture.app.replies.size(), 2u);
    // Answers the second request, at index 1; the first one has already been used.
    fixture.app.replies[1](std::nullopt);
    platform::RunLoop::drain();
    EXPECT_EQ(label(), strings::ipLoadError());
}

TEST(ToolbarStatusViewCoordinator, AReplyAfterTheCoordinatorIsGoneWritesNothing) {
    FakeApplication app;
    app.state = State::Case::connected;
    QWidget holder;  // keeps the view alive past its coordinator
    auto coordinator = std::make_unique<ToolbarStatusViewCoordinator>(nullptr, app.services());
    // Becomes null if the view is deleted, which lets the test tell a living view from a dangling
    // pointer.
    QPointer<ToolbarStatusView> view(coordinator->statusView());
    view->setParent(&holder);
    coordinator->apply(Factory::configuration(State::Case::connected, "Berlin"));
    ASSERT_EQ(app.replies.size(), 1u);
    // The queued reply is still held by the fake application, so it can be called after this
    // although its coordinator is gone.
    coordinator.reset();

    std::thread([reply = app.replies[0]] { reply(details("203.0.113.7")); }).join();
    platform::RunLoop::drain();
    // The check below means something only while the view exists: its label must still show the
    // loading text that apply wrote.
    ASSERT_TRUE(view);
    EXPECT_EQ(view->connectionInfoIpLabel->text().toStdString(), strings::loading());
}

// Both conditions are needed. Connected but signed out leaves the line alone, and so does signed
// in but in another state.
TEST(ToolbarStatusViewCoordinator, TheInfoPartTogglesTheIpLineOnlyWhenSignedInAndConnected) {
    struct Case {
        State state;
        bool signedIn;
        bool toggles;
    };
    const std::vector<Case> cases{
        {State::Case::connected, true, true},        {State::Case::connected, false, false},
        {State::Case::connecting, true, false},      {State::Case::disconnected, true, false},
        {State::Case::requireSession, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state.description());
        ToolbarFixture fixture(false);
        fixture.app.state = c.state;
        fixture.app.signedIn = c.signedIn;
        // The starting state is read, not assumed, so the expectation is either its opposite or no
        // change.
        const bool ipShown = !fixture.view->connectionInfoIpView->isHidden();
        fixture.view->clickedInfoButton();
        EXPECT_EQ(!fixture.view->connectionInfoIpView->isHidden(), c.toggles ? !ipShown : ipShown);
    }
}

// ---- the help button's menu

TEST(ToolbarStatusViewCoordinator, TheHelpMenuOffersConnectivityTopicsOnlyWhileConnected) {
    for (const State& state :
         {State(State::Case::connected), State(State::Case::connecting), State(State::Case::disconnected),
          State::error(core::AppCoreError::timeout()), State(State::Case::snoozed)}) {
        SCOPED_TRACE(state.description());
        ToolbarFixture fixture(false);
        fixture.offerTopics();
        fixture.app.state = state;
        fixture.view->clickedHelpButton();
        // Compares the case alone, since an error state also carries the error itself.
        const auto expected = state.stateCase() == State::Case::connected ? Type::connectivity : Type::timeout;
        EXPECT_EQ(fixture.requested, std::vector<Type>{expected});
        ASSERT_EQ(fixture.shows.size(), 1u);
        // The menu holds three entries: the heading, the topic's title indented by one space, and
        // one with an empty text.
        EXPECT_EQ(fixture.shows[0].titles, (std::vector<std::string>{strings::whatsYourProblem(),
                                                                     " " + TroubleshootGroup::rawValue(expected), ""}));
    }
}

TEST(ToolbarStatusViewCoordinator, TheMenuOpensBelowTheViewAndTheEventFollowsItsClosing) {
    ToolbarFixture fixture;
    fixture.offerTopics();
    fixture.app.state = State::Case::connected;
    fixture.coordinator->apply(Factory::configuration(State::Case::connected, "Berlin"));
    QPointer<QMenu> shownMenu;
    // Opens and closes a real menu inside the pop-up call, so everything the coordinator does on
    // closing happens before the click returns.
    fixture.whileShown = [&](QMenu& menu) {
        shownMenu = &menu;
        menu.popup(fixture.shows.back().position);
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&menu));
        menu.hide();
    };
    fixture.view->clickedHelpButton();

    ASSERT_EQ(fixture.shows.size(), 1u);
    const auto& shown = fixture.shows[0];
    // The view's height taken as y is the first point below it. With a view 36 high the menu
    // starts at y 44 in view coordinates, 8 further down.
    const QPoint viewBottomLeft = fixture.view->mapToGlobal(QPoint(0, fixture.view->height()));
    EXPECT_EQ(shown.position, viewBottomLeft + QPoint(0, 8));
    EXPECT_EQ(shown.minimumWidth, fixture.view->width());
    EXPECT_TRUE(shown.lookOpen);
    // No event had been sent when the menu popped up, and there is exactly one after the click, so
    // it is sent after the menu was shown.
    EXPECT_EQ(shown.eventsBefore, 0u);
    EXPECT_FALSE(shownMenu);  // built for this click only
    EXPECT_EQ(fixture.app.events, std::vector<std::string>{"connectionTroubleshoot/Open topics"});
    fixture.waitForHelpButton();
    EXPECT_FALSE(fixture.view->connectionHelpButton->isHidden());
    EXPECT_TRUE(fixture.view->connectionHelpCloseButton->isHidden());

    fixture.view->clickedHelpButton();  // once more: one more event
    EXPECT_EQ(fixture.app.events.size(), 2u);
}

// The help button has to be usable again even when no menu appears. Having no group still counts
// as opening the topics and sends the event, whereas having no window stops before any topics are
// requested.
TEST(ToolbarStatusViewCoordinator, WithoutAGroupOrAWindowTheHelpButtonComesBack) {
    {
        SCOPED_TRACE("no group, window shown");
        ToolbarFixture fixture;
        fixture.offerTopics(false);
        fixture.view->clickedHelpButton();
        EXPECT_TRUE(fixture.shows.empty());
        EXPECT_EQ(fixture.app.events, std::vector<std::string>{"connectionTroubleshoot/Open topics"});
        EXPECT_FALSE(fixture.view->connectionHelpButton->isHidden());
        fixture.waitForHelpButton();
    }
    {
        SCOPED_TRACE("no group, window not shown");
        ToolbarFixture fixture(false);
        fixture.offerTopics(false);
        fixture.view->clickedHelpButton();
        EXPECT_FALSE(fixture.view->connectionHelpButton->isHidden());
        EXPECT_TRUE(fixture.view->connectionHelpButton->isEnabled());  // at once
    }
    {
        SCOPED_TRACE("no window");
        FakeApplication app;
        ToolbarStatusViewCoordinator coordinator(nullptr, app.services());
        int asked = 0;
        coordinator.troubleshootCoordinator().topicsProvider = [&asked](Type) -> std::optional<TroubleshootGroup> {
            ++asked;
            return std::nullopt;
        };
        // Called on the coordinator directly, with a null window given at construction.
        coordinator.helpButtonClicked();
        EXPECT_EQ(asked, 0);
        EXPECT_TRUE(app.events.empty());
        EXPECT_FALSE(coordinator.statusView()->connectionHelpButton->isHidden());
        EXPECT_TRUE(coordinator.statusView()->connectionHelpButton->isEnabled());
    }
}

// The delegate is told once per showMenu call, however the menu ends. This includes a menu still
// open when the pop-up returns and one that never appeared, so a caller can rely on the call to
// restore its look.
TEST(TroubleshootDropdownCoordinator, TheDelegateHearsOnceOfEachShownMenu) {
    struct Counter final : TroubleshootDropdownCoordinatorDelegate {
        void troubleshootMenuDidClose() override { ++closed; }
        int closed = 0;
    };
    QWidget view;
    view.resize(200, 30);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    const std::vector<std::pair<const char*, std::function<void(QMenu&, const QPoint&)>>> popUps{
        {"shown and closed",
         [](QMenu& menu, const QPoint& position) {
             menu.popup(position);
             EXPECT_TRUE(QTest::qWaitForWindowExposed(&menu));
             menu.hide();
         }},
        {"closed twice",
         [](QMenu& menu, const QPoint& position) {
             menu.popup(position);
             EXPECT_TRUE(QTest::qWaitForWindowExposed(&menu));
             menu.hide();
             // Reopens and closes the same menu; this second closing must not reach the delegate
             // again.
             menu.popup(position);
             menu.close();
         }},
        {"left open", [](QMenu& menu, const QPoint& position) { menu.popup(position); }},
        {"never shown", [](QMenu&, const QPoint&) {}},
    };
    for (const auto& [name, popUp] : popUps) {
        SCOPED_TRACE(name);
        // Declared before the dropdown, which gets its plain address as delegate, so it is
        // destroyed after it.
        Counter counter;
        TroubleshootDropdownCoordinator dropdown;
        EXPECT_EQ(dropdown.yMenuOffset, 8);
        dropdown.delegate = &counter;
        dropdown.topicsProvider = [](Type type) {
            return std::optional<TroubleshootGroup>(
                TroubleshootGroup{type, {{"troubleshootSpeed", "Slow", "https://a.b/"}}});
        };
        dropdown.popUpMenu = popUp;
        EXPECT_TRUE(dropdown.showMenu(Type::timeout, &view, QRect(10, 0, 100, 30)));
        EXPECT_EQ(counter.closed, 1);
    }
}

// ---- the toolbar item

TEST(ToolbarStatusViewCoordinator, TheToolbarItemKeepsItsViewAcrossRemovalsFromTheToolbar) {
    ToolbarFixture fixture;
    QWidgetAction* item = fixture.coordinator->statusToolbarItem();
    EXPECT_EQ(item->objectName(), "statusView");
    EXPECT_EQ(item->defaultWidget(), fixture.view);
    // Asking again returns the same item and does not build a second one.
    EXPECT_EQ(fixture.coordinator->statusToolbarItem(), item);
    QPointer<ToolbarStatusView> view(fixture.view);
    EXPECT_TRUE(QTest::qWaitFor([&] { return view->isVisible(); }, 5000));

    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        fixture.toolbar->removeAction(item);
        // Deletions requested with deleteLater are carried out here at once. A view that the
        // toolbar had scheduled for deletion would be gone before the next check.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        ASSERT_TRUE(view);
        EXPECT_FALSE(view->isVisible());
        fixture.toolbar->addAction(item);
        EXPECT_TRUE(QTest::qWaitFor([&] { return view->isVisible(); }, 5000));
        // Removal and re-adding must end with the same view object inside the toolbar, not with a
        // replacement.
        EXPECT_EQ(view->parentWidget(), fixture.toolbar);
        EXPECT_EQ(fixture.coordinator->statusView(), view);
    }

    // The coordinator goes first: the toolbar is left without the item, and nothing dangles.
    fixture.coordinator.reset();
    // Deleting the coordinator deletes the view and also takes the item off the toolbar. The
    // repaint requested below then runs on a toolbar that no longer holds it.
    EXPECT_FALSE(view);
    EXPECT_TRUE(fixture.toolbar->actions().isEmpty());
    fixture.toolbar->update();
    QCoreApplication::processEvents();
}

}  // namespace
}  // namespace zelk::app
