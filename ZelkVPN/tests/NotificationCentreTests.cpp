// The notification centre of the main window over a real store and the virtual clock:
// banners and their lifetime, the list and what opening it marks, the banners' and rows'
// actions; and the panel (offscreen Qt) that draws it, its animations stepped to their end.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ZelkAppCore/api/JSONCodable.h"
#include "ZelkAppCore/database/tests/StoreFixture.h"
#include "ZelkVPN/analytics/AnalyticsTrackersContainer.h"
#include "ZelkVPN/base/LocalizedStrings.h"
#include "ZelkVPN/notifications/DarkWebMonitorServices.h"
#include "ZelkVPN/notifications/NotificationsPanel.h"
#include "ZelkVPN/tests/AnalyticsTestSupport.h"
#include "ZelkVPN/uikit/Cells.h"
#include "platform/dispatch/Clock.h"
#include "tests/demo/DemoMessages.h"
#include "tests/support/QtTestEnvironment.h"

namespace zelk::app {
namespace {

using core::MQTTNotification;
using EventType = MQTTNotification::Event::EventType;
using Case = NotificationsState::Case;
using namespace std::chrono_literals;

// The initialiser registers the environment during static initialisation, so it is in place before
// GoogleTest runs a test. GoogleTest owns the object from then on, so nothing here may delete it.
const auto* const qtEnvironment = ::testing::AddGlobalTestEnvironment(new testsupport::QtTestEnvironment);

/// What a stored notification says; empty texts are left out.
struct Pushed {
    // Becomes the message ID, by which the store lookups and the order checks below find the
    // notification again.
    std::string id;
    // Without a value the event is still there but carries no type, which is not the same as
    // withEvent being false, where there is no event at all.
    std::optional<EventType> type = EventType::contentNotificationWithoutDetails;
    std::string title = "Title";
    std::string body = "Body";
    std::string icon = "notificationsButton";
    // Without a value the notification counts as having no action. Closing its banner or listing
    // it then marks it read, while one with an action stays unread.
    std::optional<std::string> actionTitle = std::string("Open");
    // The address already has a query, so the expected links show that the tracking parameters are
    // joined with "&" here and with "?" where there was none.
    std::optional<std::string> actionUrl = std::string("https://offers.zelk.test/deal?a=1");
    // These go into the message's notification part and not into the event. They matter when
    // actionUrl has no value, and then the first of them is opened.
    std::vector<std::string> actionLinks;
    bool withEvent = true;
};

// Builds the message in its two halves: the event with texts, action and expiry, and the
// notification part with the action links. An empty text leaves its attribute unset instead of
// storing an empty string.
MQTTNotification notification(const Pushed& p) {
    MQTTNotification::Message message;
    message.data.metadata.messageID = p.id;
    if (p.withEvent) {
        MQTTNotification::Event event;
        event.type = p.type;
        auto& a = event.attributes;
        if (!p.icon.empty()) a.iconName = p.icon;
        if (!p.title.empty()) a.shortTitle = p.title;
        if (!p.body.empty()) a.shortBody = p.body;
        a.actionTitle = p.actionTitle;
        if (p.actionUrl) a.actionUrl = platform::URL::make(*p.actionUrl);
        // The expiry is counted from the installed clock. The tests advance that clock by seconds,
        // so a day ahead keeps the notification itself valid and only the banner's lifetime
        // matters.
        a.expiresAt = platform::DispatchClock::current()->date() + std::chrono::hours(24);
        message.data.event = event;
    }
    MQTTNotification::Notification part;
    // The parsed address is dereferenced unchecked, so each link given in actionLinks has to be a
    // valid URL.
    for (const auto& link : p.actionLinks) part.actions.push_back({"Go", *platform::URL::make(link)});
    message.notification = part;
    return MQTTNotification(message);
}

// Keeps the banners' order, so comparing the result with a list checks the order as well as the
// members.
std::vector<std::string> ids(const std::vector<NotificationsSingleViewModel::Ptr>& banners) {
    std::vector<std::string> found;
    for (const auto& banner : banners) found.push_back(notificationID(banner->notification));
    return found;
}

/// The centre's model over a real store, the processor with a listener that is never
/// started (its acknowledgements go nowhere), a recording browser and details window.
class Centre : public core::testing::StoreFixture {
protected:
    // The order matters: the base fixture comes first because the store and logger are used here,
    // then the links for the processor, then the processor for the model.
    void SetUp() override {
        StoreFixture::SetUp();
        platform::Bundle::setMain(
            platform::Bundle::make({.identifier = bundleId,
                                    .name = std::string("Tests"),
                                    .resourceDirectory = std::filesystem::path(ZELK_TEST_APP_RESOURCES)}));
        links = std::make_shared<NotificationLinkOpener>();
        // Records the address instead of opening a browser, and returns true so that the opener
        // takes the link as opened.
        links->openWeb = [this](const std::string& url) {
            opened.push_back(url);
            return true;
        };
        links->logger = logger;
        processor = NotificationsProcessor::make(
            {.mqttHandler = std::make_shared<MQTTHandler>(MQTTHandler::Dependencies{.dbHelper = db, .logger = logger}),
             .dbHelper = db,
             .eventsTracker = tracker,
             .links = links,
             .openDetails = [this](const MQTTNotification& n) { details.push_back(notificationID(n)); },
             .logger = logger});
        model = std::make_shared<NotificationsViewModel>(std::make_shared<NotificationsCoordinator>(),
                                                         std::make_shared<NotificationsProvider>(db), processor,
                                                         nullptr, nullptr, tracker);
        // Each update is appended, so badges.back() is the count the Dock would show now.
        model->setDockBadge = [this](std::int64_t count) { badges.push_back(count); };
    }

    // The model and the processor go first, and whatever is still queued on the main queue then
    // runs while the store fixture is still up. Draining after the base teardown would run that
    // work against a store already taken down.
    void TearDown() override {
        model.reset();
        processor.reset();
        platform::RunLoop::drain();
        StoreFixture::TearDown();
    }

    void store(const Pushed& p) { db->add(notification(p)); }
    /// Stores and tells the model, as the processor does.
    void push(const Pushed& p) {
        // The store has to hold the notification before the callback runs, because the callback
        // makes the model read the store again and it would otherwise find nothing new.
        store(p);
        if (processor->didSaveNotification) processor->didSaveNotification();
    }
    /// Runs the main queue until the store's answers have arrived.
    bool settle(const std::function<bool()>& done) { return platform::RunLoop::runUntil(done, 10s); }
    // Waits until the state is single and the identifiers match in the given order, and returns
    // false after the ten seconds of settle. One immediate check would fail, since the store's
    // answers arrive through the main queue.
    bool showsBanners(std::vector<std::string> expected) {
        return settle([&] {
            const auto& state = model->state.wrappedValue();
            return state.case_ == Case::single && ids(state.singles) == expected;
        });
    }
    bool listLoaded() {
        // Waits for nothing more than the end of loading, so call it after openList, which sets
        // the loading state at once. The result may be rows or an empty list.
        return settle([&] { return model->listState.wrappedValue().case_ != NotificationsListState::Case::loading; });
    }
    // Reads the store afresh on each call, so the flags are the saved ones and not a view model's
    // copy. The identifier must exist, as the result is dereferenced unchecked.
    MQTTNotification stored(const std::string& id) const { return *db->notification(id); }

    platform::ScopedVirtualClock clock;
    std::shared_ptr<testing::RecordingHits> hits = std::make_shared<testing::RecordingHits>();
    // Built from hits, which therefore has to stay declared above it: members are initialised in
    // the order of their declaration.
    std::shared_ptr<UserNotificationEventsTracker> tracker =
        std::make_shared<UserNotificationEventsTracker>(AnalyticsTrackersContainer::over({hits}));
    NotificationLinkOpener::Ptr links;
    NotificationsProcessor::Ptr processor;
    NotificationsViewModel::Ptr model;
    std::vector<std::string> opened;
    std::vector<std::string> details;
    std::vector<std::int64_t> badges;
};

// On the virtual clock n1 and n2 are made at 0 s and n3 at 10 s. At 30 s the first two are exactly
// 30 s old and stay; at 31 s they go, while n3 is 21 s old; at 41 s n3 is 31 s old and goes too.
TEST_F(Centre, BannersLiveThirtySecondsFromTheirMakingAndTheirNotificationsAreClosed) {
    store({.id = "n1"});
    store({.id = "n2"});
    model->viewDidAppear();
    ASSERT_TRUE(showsBanners({"n1", "n2"}));
    // A copy of the list, so that the same banner objects can be compared after the state has been
    // replaced.
    const auto first = model->state.wrappedValue().singles;

    // Ten seconds later one more arrives; reloads keep the banners and their times.
    clock->advance(10s);
    push({.id = "n3"});
    ASSERT_TRUE(showsBanners({"n1", "n2", "n3"}));
    auto banners = model->state.wrappedValue().singles;
    // Compares the pointers: a reload has to reuse the banner objects, since a new object would
    // start with a new creation time and live longer.
    EXPECT_EQ(banners[0], first[0]);
    EXPECT_EQ(banners[1], first[1]);
    EXPECT_EQ(banners[0]->createdAt, first[0]->createdAt);
    processor->didSaveNotification();
    // The condition never holds, so this just runs the main queue for 50 ms. The reload is
    // expected to change nothing, which leaves no state to wait for.
    platform::RunLoop::runUntil([] { return false; }, 50ms);
    EXPECT_EQ(model->state.wrappedValue().singles, banners);
    EXPECT_EQ(badges.back(), 3);

    // Exactly 30 s old is not yet expired; the next tick ends the first two.
    clock->advance(20s);
    platform::RunLoop::drain();
    EXPECT_EQ(ids(model->state.wrappedValue().singles), (std::vector<std::string>{"n1", "n2", "n3"}));
    clock->advance(1s);
    platform::RunLoop::drain();
    EXPECT_EQ(ids(model->state.wrappedValue().singles), (std::vector<std::string>{"n3"}));
    EXPECT_TRUE(stored("n1").isClosed);
    EXPECT_TRUE(stored("n2").isClosed);
    EXPECT_FALSE(stored("n3").isClosed);
    // An expired banner still counts until the list is opened.
    EXPECT_EQ(badges.back(), 3);
    EXPECT_TRUE(model->hasUnpromptedAndUnreadNotifications.wrappedValue());

    clock->advance(10s);
    platform::RunLoop::drain();
    EXPECT_EQ(model->state.wrappedValue().case_, Case::closed);
    EXPECT_TRUE(stored("n3").isClosed);

    // Without the panel on screen nothing expires.
    model->viewWillDisappear();
    EXPECT_FALSE(model->hasExpirationTimer());
}

/// The store's answers, held until the test lets them through.
class HeldProvider final : public NotificationsProviding {
public:
    explicit HeldProvider(NotificationsProviding::Ptr store) : store_(std::move(store)) {}
    // Both kinds of list answer go through hold, while the unread count below is passed straight
    // on, so the badge is not delayed.
    void activeNotifications(Completion completion) override { store_->activeNotifications(hold(completion)); }
    void awaitingNotifications(Completion completion) override { store_->awaitingNotifications(hold(completion)); }
    std::int64_t unpromptedAndUnreadCount() override { return store_->unpromptedAndUnreadCount(); }
    /// Lets the answers held now through, in order.
    void release() {
        // The answers are moved out before they are called. One that leads to a new held answer
        // then adds to the emptied vector and not to the one being walked, and the new answer
        // waits for the next release.
        auto answers = std::move(held);
        held.clear();
        for (auto& answer : answers) answer();
    }
    std::vector<std::function<void()>> held;

private:
    Completion hold(Completion completion) {
        // The request goes to the real store at once and only its answer is kept. The
        // notifications are copied as they were read, so an answer can be out of date by the time
        // it is released.
        return [this, completion](std::vector<MQTTNotification> notifications) {
            held.push_back([completion, notifications] { completion(notifications); });
        };
    }
    NotificationsProviding::Ptr store_;
};

// Holds an answer that still lists n1 while the banner expires, then lets it through. The model
// has to drop it and ask again; the second answer, read after n1 was closed in the store, leaves
// the centre closed.
TEST_F(Centre, AnAnswerReadBeforeABannerWentDoesNotBringItBack) {
    auto provider = std::make_shared<HeldProvider>(std::make_shared<NotificationsProvider>(db));
    // Replaces the model made in SetUp, with the same store and processor but with the held
    // provider in between.
    model = std::make_shared<NotificationsViewModel>(std::make_shared<NotificationsCoordinator>(), provider, processor,
                                                     nullptr, nullptr, tracker);
    model->setDockBadge = [](std::int64_t) {};
    store({.id = "n1"});
    model->viewDidAppear();
    ASSERT_TRUE(settle([&] { return !provider->held.empty(); }));
    provider->release();
    ASSERT_EQ(ids(model->state.wrappedValue().singles), std::vector<std::string>{"n1"});

    // A reload reads the banner as awaiting; before its answer arrives the banner expires.
    processor->didSaveNotification();
    ASSERT_TRUE(settle([&] { return !provider->held.empty(); }));
    // One second past the thirty a banner lives, so it expires while the answer listing it is
    // still held.
    clock->advance(31s);
    platform::RunLoop::drain();
    ASSERT_EQ(model->state.wrappedValue().case_, Case::closed);
    provider->release();
    ASSERT_TRUE(settle([&] { return !provider->held.empty(); })) << "the out-of-date answer was not read again";
    provider->release();
    EXPECT_EQ(model->state.wrappedValue().case_, Case::closed);
}

// Four notifications are stored a second apart, so their order is certain: banners run from the
// oldest, list rows from the newest. The rows are therefore readBefore, noAction and withAction.
TEST_F(Centre, OpeningTheListMarksAllPromptedAndThoseWithoutAnActionRead) {
    store({.id = "withAction"});
    clock->advance(1s);
    store({.id = "noAction", .actionTitle = std::nullopt});
    clock->advance(1s);
    // Without a short title: no banner, no row, but read once listed.
    store({.id = "untitled", .title = "", .actionTitle = std::nullopt});
    clock->advance(1s);
    store({.id = "readBefore", .actionTitle = std::nullopt});
    db->markNotificationAsUserRead("readBefore");
    model->viewDidAppear();
    ASSERT_TRUE(showsBanners({"withAction", "noAction"}));
    // Counts withAction, noAction and untitled. The one without a banner counts as well, and
    // readBefore does not because it is already read.
    EXPECT_EQ(badges.back(), 3);

    model->openList();
    EXPECT_EQ(model->state.wrappedValue().case_, Case::list);
    EXPECT_EQ(model->listState.wrappedValue().case_, NotificationsListState::Case::loading);
    ASSERT_TRUE(listLoaded());
    const auto& rows = model->listState.wrappedValue().rows;
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(notificationID(rows[0]->notification), "readBefore");
    EXPECT_EQ(notificationID(rows[2]->notification), "withAction");
    // The row is three virtual seconds old, which still shows as the abbreviation for now.
    EXPECT_EQ(rows[2]->dto.wrappedValue().timeAgo, strings::nowAbbreviation());
    EXPECT_TRUE(stored("noAction").isRead);
    EXPECT_TRUE(stored("untitled").isRead);
    EXPECT_FALSE(stored("withAction").isRead);
    // Listing alone changes nothing the badge counts until the list has finished opening.
    model->didFinishStateTransition(NotificationsState::list());
    EXPECT_TRUE(stored("withAction").isPrompted);
    // The badge counts what is neither prompted nor read. withAction is still unread but has been
    // prompted, so nothing is left to count.
    EXPECT_EQ(badges.back(), 0);
    EXPECT_FALSE(model->hasUnpromptedAndUnreadNotifications.wrappedValue());

    // One stored while the list is open waits for the list to close.
    push({.id = "late"});
    platform::RunLoop::runUntil([] { return false; }, 50ms);
    EXPECT_EQ(model->state.wrappedValue().case_, Case::list);
    model->closeList();
    // The state is already closed after closeList, but the waiting banner is looked for once the
    // closing is reported as finished.
    model->didFinishStateTransition(NotificationsState::closed());
    ASSERT_TRUE(showsBanners({"late"}));
}

TEST_F(Centre, ActionsOnBannersAndRows) {
    // What each kind of notification opens when its action is used.
    struct Row {
        Pushed pushed;
        std::vector<std::string> opened;
        std::vector<std::string> details;
    };
    // With both an action URL and action links the event's URL would come first; firstAction has
    // none, so its first link opens and the second is ignored. breach and untyped carry the
    // default URL and still open the details window, because the type decides before the link
    // does.
    const std::vector<Row> rows{
        {{.id = "link"}, {"https://offers.zelk.test/deal?a=1&utm_medium=push&utm_source=macOS"}, {}},
        {{.id = "firstAction", .actionUrl = std::nullopt, .actionLinks = {"https://a.zelk.test/1", "https://b/2"}},
         {"https://a.zelk.test/1?utm_medium=push&utm_source=macOS"},
         {}},
        {{.id = "nothing", .actionUrl = std::nullopt}, {}, {}},
        {{.id = "breach", .type = EventType::darkWebMonitor}, {}, {"breach"}},
        {{.id = "untyped", .type = std::nullopt}, {}, {"untyped"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.pushed.id);
        // The recorders are shared by all rows of the table, so they are emptied before each one.
        opened.clear();
        details.clear();
        store(row.pushed);
        store({.id = row.pushed.id + "-other"});
        model->viewDidAppear();
        ASSERT_TRUE(showsBanners({row.pushed.id, row.pushed.id + "-other"}));
        // The front banner is the row's own, as it was stored before its "-other" companion.
        model->performAction(model->state.wrappedValue().singles.front());
        EXPECT_EQ(opened, row.opened);
        EXPECT_EQ(details, row.details);
        EXPECT_TRUE(stored(row.pushed.id).isRead);
        // Only that banner goes.
        EXPECT_EQ(ids(model->state.wrappedValue().singles), std::vector<std::string>{row.pushed.id + "-other"});
        // The companion has an action, so closing it marks it prompted but leaves it unread.
        model->closeSingle(model->state.wrappedValue().singles.front());
        EXPECT_EQ(model->state.wrappedValue().case_, Case::closed);
        EXPECT_TRUE(stored(row.pushed.id + "-other").isPrompted);
        EXPECT_FALSE(stored(row.pushed.id + "-other").isRead);
    }
    // Just link and firstAction opened an address, and those two make the count. A details window
    // or an action with nothing to open adds no such hit.
    EXPECT_EQ(std::count(hits->hits.begin(), hits->hits.end(), "notifications/open/Title"), 2);

    // Closing a banner without an action reads it too; a row's action closes the list and opens.
    store({.id = "plain", .actionTitle = std::nullopt});
    model->viewDidAppear();
    ASSERT_TRUE(showsBanners({"plain"}));
    model->closeSingle(model->state.wrappedValue().singles.front());
    EXPECT_TRUE(stored("plain").isPrompted);
    EXPECT_TRUE(stored("plain").isRead);

    opened.clear();
    model->openList();
    ASSERT_TRUE(listLoaded());
    const auto& listed = model->listState.wrappedValue().rows;
    // The result is dereferenced without a check against the end, so the list must contain "link",
    // which the first round of the loop above stored.
    const auto rowModel = *std::find_if(listed.begin(), listed.end(),
                                        [](const auto& r) { return notificationID(r->notification) == "link"; });
    model->performListAction(rowModel);
    EXPECT_EQ(model->state.wrappedValue().case_, Case::closed);
    EXPECT_EQ(opened.size(), 1u);
}

TEST_F(Centre, TheDemosPushedMessagesShowAsBannersAndInTheList) {
    // Decoded as the listener decodes a payload, stored as the processor stores it.
    const auto received = [](const nlohmann::json& message) {
        return core::JSONCodable::decodeString<MQTTNotification>(message.dump(), true,
                                                                 MQTTNotification::maxMessageBytes);
    };
    db->add(received(demo::contentMessage("hello", "alice", "Hello from the demo", "A pushed message")));
    // Separates the two in time, which puts breach after hello among the banners and before it in
    // the list.
    clock->advance(1s);
    const auto breach =
        DWMNotificationGenerator().makeNotification(received(demo::breachMessage("breach", "alice")).message().data);
    ASSERT_TRUE(breach);
    db->add(*breach);

    model->viewDidAppear();
    ASSERT_TRUE(showsBanners({"hello", "breach"}));
    model->openList();
    ASSERT_TRUE(listLoaded());
    std::vector<std::string> titles;
    for (const auto& row : model->listState.wrappedValue().rows) titles.push_back(row->dto.wrappedValue().title);
    EXPECT_EQ(titles, (std::vector<std::string>{strings::dwmNotificationTitle(), "Hello from the demo"}));
}

// ---- the panel

/// Passes the panel's calls on to the model and keeps the transitions it reports.
class RecordingInteractor final : public NotificationsInteracting {
public:
    explicit RecordingInteractor(NotificationsViewModel::Ptr model) : model_(std::move(model)) {}
    void viewDidAppear() override { model_->viewDidAppear(); }
    void viewWillDisappear() override { model_->viewWillDisappear(); }
    void openList() override { model_->openList(); }
    void closeList() override { model_->closeList(); }
    void didFinishStateTransition(const NotificationsState& to) override {
        // Recorded before it is passed on, so the order stays the panel's even if the model
        // answers with another state change.
        finished.push_back(to.case_);
        model_->didFinishStateTransition(to);
    }
    std::vector<Case> finished;

private:
    NotificationsViewModel::Ptr model_;
};

// Adds the real panel to the model of Centre, with the recording interactor between them. Tests
// either go through the store and the model or set a state directly, and then call
// finishAnimations instead of waiting for real time.
class Panel : public Centre {
protected:
    void SetUp() override {
        Centre::SetUp();
        interactor = std::make_shared<RecordingInteractor>(model);
        panel = std::make_unique<NotificationsController>(model);
        // Set before show, so that the calls the panel makes while appearing already reach the
        // model through the recorder.
        panel->interactor = interactor;
        // A fixed size keeps the row heights and the number of visible rows independent of the
        // platform's default window size.
        panel->resize(360, 600);
        panel->show();
    }
    void TearDown() override {
        panel.reset();
        // Objects given to deleteLater are freed by an event loop, and none is running here.
        // Sending the deferred deletions by hand frees the views while the model still exists.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        Centre::TearDown();
    }
    // Makes a banner that is not in the store, for tests that hand the panel a state directly.
    NotificationsSingleViewModel::Ptr banner(const std::string& id) {
        return NotificationsSingleViewModel::make(notification({.id = id}), nullptr);
    }
    // Lists the views in the order of the stack, from the top down, which is newest first and so
    // the reverse of the model's list.
    std::vector<std::string> viewIDs() const {
        std::vector<std::string> found;
        for (auto* view : panel->singleViews()) found.push_back(notificationID(view->viewModel->notification));
        return found;
    }
    std::vector<std::string> shownHits() const {
        std::vector<std::string> found;
        // Takes the hits that begin with the prefix: rfind from position 0 can match nowhere but
        // at the start.
        for (const auto& hit : hits->hits) {
            if (hit.rfind("notifications/shown", 0) == 0) found.push_back(hit);
        }
        return found;
    }

    std::shared_ptr<RecordingInteractor> interactor;
    std::unique_ptr<NotificationsController> panel;
};

TEST_F(Panel, TheFirstLoadShowsTheBellAndOnlyTheNewestTransitionCompletes) {
    panel->loadViewIfNeeded();
    EXPECT_FALSE(panel->button()->isHidden());
    EXPECT_TRUE(panel->singleContainer()->isHidden());
    EXPECT_TRUE(panel->listContainer()->isHidden());
    EXPECT_EQ(interactor->finished, std::vector<Case>{Case::closed});
    EXPECT_EQ(panel->buttonImageName(), "notificationsButton");

    // Two switches inside one animation's time: only the second one ends the switch.
    interactor->finished.clear();
    model->openList();
    EXPECT_FALSE(panel->listContainer()->isHidden());
    // Each switch gets its own identifier. Closing at once replaces it, so the end of the opening
    // animation is no longer the end of the current switch and "list" is never reported.
    const auto firstSwitch = panel->currentToggleAnimationUUID();
    model->closeList();
    EXPECT_NE(panel->currentToggleAnimationUUID(), firstSwitch);
    EXPECT_TRUE(interactor->finished.empty());
    panel->finishAnimations();
    EXPECT_EQ(interactor->finished, std::vector<Case>{Case::closed});
    EXPECT_TRUE(panel->listContainer()->isHidden());
    EXPECT_FALSE(panel->button()->isHidden());
    EXPECT_EQ(opacityOf(panel->button()), 1.0);
    // The list was closed again, but its request to the store is still answered; this waits for
    // that answer before teardown.
    ASSERT_TRUE(listLoaded());
}

TEST_F(Panel, BannersAreInsertedOnceAndCollapseBeforeTheyLeave) {
    panel->loadViewIfNeeded();
    const auto a = banner("a");
    const auto b = banner("b");
    model->state.setWrappedValue(NotificationsState::single({a, b}));
    panel->finishAnimations();
    ASSERT_EQ(viewIDs(), (std::vector<std::string>{"b", "a"}));
    const auto kept = panel->singleViews();
    EXPECT_EQ(shownHits().size(), 2u);
    EXPECT_FALSE(panel->singleContainer()->isHidden());
    EXPECT_TRUE(panel->button()->isHidden());

    // Two kept, one added: only the new view is made, first in the stack, and reported once.
    hits->hits.clear();
    const auto c = banner("c");
    model->state.setWrappedValue(NotificationsState::single({a, b, c}));
    auto views = panel->singleViews();
    ASSERT_EQ(views.size(), 3u);
    EXPECT_EQ(views[1], kept[0]);
    EXPECT_EQ(views[2], kept[1]);
    // The new view may be held at zero height by its constraint or by its maximum height,
    // depending on whether the animation has taken over, so either counts as collapsed.
    EXPECT_TRUE(views[0]->isZeroHeightConstraintActive() || views[0]->maximumHeight() == 0);
    EXPECT_EQ(opacityOf(views[0]), 0.0);
    panel->finishAnimations();
    EXPECT_EQ(viewIDs(), (std::vector<std::string>{"c", "b", "a"}));
    EXPECT_FALSE(views[0]->isZeroHeightConstraintActive());
    EXPECT_EQ(opacityOf(views[0]), 1.0);
    EXPECT_EQ(shownHits(), std::vector<std::string>{"notifications/shown/Title"});

    // A banner that goes collapses and fades while still in the stack, then leaves it.
    const int height = views[1]->height();
    ASSERT_GT(height, 0);
    model->state.setWrappedValue(NotificationsState::single({a, c}));
    // The banners' animation starts before the containers' switch.
    const auto running = panel->runningAnimations();
    ASSERT_EQ(running.size(), 2u);
    // Moves the banners' animation to 100 ms without waiting. b is then part of the way through:
    // lower and fainter than before, but still one of the three views.
    running.front()->setCurrentTime(100);
    EXPECT_EQ(panel->singleViews().size(), 3u);
    EXPECT_LT(views[1]->maximumHeight(), height);
    EXPECT_LT(opacityOf(views[1]), 1.0);
    panel->finishAnimations();
    EXPECT_EQ(viewIDs(), (std::vector<std::string>{"c", "a"}));
    // Still the one hit from c: neither the banners that stayed nor the one that left are reported
    // as shown again.
    EXPECT_EQ(shownHits().size(), 1u);
}

TEST_F(Panel, BannerButtonsActThroughTheModel) {
    // Stored without telling the model; the push that follows makes it read the store, so both
    // banners come up.
    store({.id = "plain", .actionTitle = std::nullopt});
    push({.id = "offer"});
    ASSERT_TRUE(showsBanners({"plain", "offer"}));
    panel->finishAnimations();
    auto views = panel->singleViews();
    ASSERT_EQ(views.size(), 2u);
    // Newest first: "offer" on top, with its action; "plain" without.
    EXPECT_EQ(views[0]->titleLabel()->text(), "Title");
    EXPECT_FALSE(views[0]->actionButton()->isHidden());
    EXPECT_TRUE(views[1]->actionButton()->isHidden());

    views[0]->actionButton()->click();
    EXPECT_EQ(opened.size(), 1u);
    panel->finishAnimations();
    EXPECT_EQ(viewIDs(), std::vector<std::string>{"plain"});

    // With the model's panel model gone, a banner's buttons do nothing.
    auto* last = panel->singleViews().front();
    // Without the interactor the click must leave the store untouched, so "plain" is not prompted
    // until the model is put back and the button is clicked again.
    last->actionsInteractor.reset();
    last->closeButton()->click();
    EXPECT_FALSE(stored("plain").isPrompted);
    last->actionsInteractor = model;
    last->closeButton()->click();
    EXPECT_TRUE(stored("plain").isPrompted);
    panel->finishAnimations();
    EXPECT_TRUE(panel->singleViews().empty());
    EXPECT_FALSE(panel->button()->isHidden());
    // Hiding the panel has to reach the model as a disappearance, which stops the expiry timer.
    panel->hide();
    EXPECT_FALSE(model->hasExpirationTimer());
}

TEST_F(Panel, TheListShowsRowsTheEmptyTextOrItsLoader) {
    panel->loadViewIfNeeded();
    // The store is still empty, so this opening goes from the loader to the empty text.
    model->openList();
    EXPECT_FALSE(panel->listLoader()->isHidden());
    EXPECT_TRUE(panel->listLoader()->isAnimating());
    ASSERT_TRUE(listLoaded());
    panel->finishAnimations();
    EXPECT_FALSE(panel->listEmptyContainer()->isHidden());
    EXPECT_TRUE(panel->listScrollView()->isHidden());
    EXPECT_EQ(panel->listEmptyLabel()->text().toStdString(), strings::notificationsEmptyState());
    EXPECT_EQ(panel->listTableView()->numberOfRows(), 0);
    model->closeList();
    panel->finishAnimations();

    // Markup stays text; a long subtitle wraps and makes its row taller; a read row has no dot.
    store({.id = "markup", .title = "<b>Tom</b> & Jerry", .actionTitle = std::nullopt});
    clock->advance(1s);
    // The word with its space is 9 characters: 1111 repeats give 9999, still below the limit, so
    // the loop ends at 1112 repeats and 10008 characters.
    std::string words;
    while (words.size() < 10000) words += "subtitle ";
    store({.id = "long", .body = words});
    model->openList();
    ASSERT_TRUE(listLoaded());
    panel->finishAnimations();
    auto* table = panel->listTableView();
    ASSERT_EQ(table->numberOfRows(), 2);
    auto* longRow = dynamic_cast<NotificationsListCell*>(table->viewAtRow(0));
    ASSERT_NE(longRow, nullptr);
    EXPECT_FALSE(longRow->actionButton()->isHidden());
    // The left side is the height of row 0. Row 1 is the last, so its height is the content height
    // less its top; the wrapped subtitle must make row 0 more than ten times as tall.
    EXPECT_GT(table->rowTop(1) - table->rowTop(0), 10 * (table->contentHeight() - table->rowTop(1)));
    // The long row fills the visible part, and a row has a view only while it is in sight, so row
    // 1 is scrolled to before its cell is asked for.
    table->scrollToRow(1);
    auto* markupRow = dynamic_cast<NotificationsListCell*>(table->viewAtRow(1));
    ASSERT_NE(markupRow, nullptr);
    EXPECT_EQ(markupRow->titleLabel()->text(), "<b>Tom</b> & Jerry");
    EXPECT_EQ(markupRow->titleLabel()->textFormat(), Qt::PlainText);
    EXPECT_TRUE(markupRow->actionButton()->isHidden());
    // Both were unread when the list loaded: they keep the dot until it loads again.
    EXPECT_FALSE(markupRow->unreadDot()->isHidden());
    model->closeList();
    panel->finishAnimations();
    // The first load marked the row without an action as read in the store. This second load picks
    // that up, so its dot is gone.
    model->openList();
    ASSERT_TRUE(listLoaded());
    table->scrollToRow(1);
    ASSERT_NE(table->viewAtRow(1), nullptr);
    EXPECT_TRUE(dynamic_cast<NotificationsListCell*>(table->viewAtRow(1))->unreadDot()->isHidden());
}

TEST_F(Panel, AListStateGivenWhileTheListIsClosedShowsWhenItOpens) {
    panel->loadViewIfNeeded();
    panel->apply(NotificationsListState{.case_ = NotificationsListState::Case::loading, .rows = {}});
    panel->apply(NotificationsListState{.case_ = NotificationsListState::Case::empty, .rows = {}});
    EXPECT_TRUE(panel->listContainer()->isHidden());
    // The second argument switches without animation, so the result can be checked at once. The
    // panel has to show the last list state it was given, empty, and leave no loader running from
    // the earlier one.
    panel->apply(NotificationsState::list(), false);
    EXPECT_FALSE(panel->listContainer()->isHidden());
    EXPECT_FALSE(panel->listEmptyContainer()->isHidden());
    EXPECT_TRUE(panel->listLoader()->isHidden());
    EXPECT_FALSE(panel->listLoader()->isAnimating());
    EXPECT_EQ(panel->listEmptyLabel()->text().toStdString(), strings::notificationsEmptyState());
}

TEST_F(Panel, AThousandNotificationsMakeOnlyTheVisibleRows) {
    for (int index = 0; index < 1000; ++index) store({.id = "n" + std::to_string(index)});
    panel->loadViewIfNeeded();
    model->openList();
    ASSERT_TRUE(listLoaded());
    panel->finishAnimations();
    EXPECT_EQ(panel->listTableView()->numberOfRows(), 1000);
    EXPECT_GT(panel->listTableView()->liveRowViewCount(), 0);
    // The panel is 600 high, so a handful of rows fit. A limit of 20 leaves some room but fails if
    // views are made for rows out of sight; the check above rules out a table that made none.
    EXPECT_LT(panel->listTableView()->liveRowViewCount(), 20);
}

}  // namespace
}  // namespace zelk::app
