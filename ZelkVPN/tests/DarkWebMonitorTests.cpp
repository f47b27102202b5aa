/*
 * Checks the dark-web monitor pane and the model behind its on screen, with the real API client
 * talking to a fake service that answers from scripted routes. The fixture signs in a user and
 * builds the pane; a test sets its routes first, because showing the pane starts a load. Pane
 * tests then click, release held answers and run the event loop until the pane's child changes,
 * and compare the screen, the stored flag and the tracked events. Model tests build the view model
 * straight from a list of breaches, with a coordinator that merely records load requests, and put
 * a screen over it where rows matter. Late answers are drained in the tear-down, before the
 * session is replaced.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QBuffer>
#include <QTest>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ZelkAppCore/account/UserSession.h"
#include "ZelkAppCore/account/ZelkUser.h"
#include "ZelkVPN/account/AccountServices.h"
#include "ZelkVPN/account/darkwebmonitor/DarkWebMonitorCoordinator.h"
#include "ZelkVPN/account/darkwebmonitor/DarkWebMonitorOffScreens.h"
#include "ZelkVPN/account/darkwebmonitor/DarkWebMonitorOnScreen.h"
#include "ZelkVPN/base/LocalizedStrings.h"
#include "ZelkVPN/tests/ReferralsTestSupport.h"
#include "tests/service/AccountRoutes.h"

namespace zelk::app::testing {
namespace {

// Registered while statics are initialised, before the tests run. Google Test owns both objects,
// sets them up in the order registered and tears them down in reverse, so Qt is there before the
// service environment and goes after it.
const auto* const qtEnvironment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);
const auto* const serviceEnvironment = ::testing::AddGlobalTestEnvironment(new core::testing::PinnedServiceEnvironment);

namespace routes = zelk::tests::account;
using zelk::tests::Route;
using Tab = DarkWebMonitorOnMainCellViewModel::BreachListTab;
using Kind = DarkWebMonitorOnViewModel::DisplayedBreaches::Kind;

// Overwrites the name, leaks and description of the shared breach JSON. The id matters beyond the
// list: clearing breach 7 posts to `sources/7/acknowledgements`.
nlohmann::json namedBreach(std::int64_t id, const std::string& name, nlohmann::json leaks, bool cleared = false,
                           const std::string& description = "Found in a dump") {
    auto breach = routes::breach(id, 1, cleared);
    breach["name"] = name;
    breach["leaks"] = std::move(leaks);
    breach["description"] = description;
    return breach;
}

// Answers a single request, so listing several of these scripts the answers of successive loads:
// `subscriptions(true, "first"), subscriptions(false)` gives the first load "on" and the second
// "off". A non-empty `hold` keeps the answer back until the test releases that name.
Route subscriptions(bool enabled, const std::string& hold = {}) {
    auto route = routes::get(routes::subscriptionsPath, nlohmann::json::array({routes::subscription(1, enabled)}));
    if (!hold.empty()) route.hold = hold;
    route.times = 1;
    return route;
}

// Good for one request too, so each load that reaches the breaches needs an entry of its own.
Route breaches(nlohmann::json list) {
    auto route = routes::get(routes::breachesPath, std::move(list));
    route.times = 1;
    return route;
}

// Really encoded image data, since an icon has to decode before a cell can show it.
std::vector<std::uint8_t> pngBytes() {
    QImage image(8, 8, QImage::Format_ARGB32);
    image.fill(Qt::darkCyan);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return {bytes.begin(), bytes.end()};
}

/// A signed-in user with an e-mail address, the real monitor service over the real API
/// client against the fake service, its icon host, and the pane's screens over them.
class DarkWebMonitorFixture : public ReferralsFixture {
protected:
    // The base set-up runs first because the session is made over its `db`. The e-mail address is
    // needed as well: the summary shows it and tests compare it. Clearing the routes keeps an
    // earlier test's answers out of this one.
    void SetUp() override {
        ReferralsFixture::SetUp();
        session = core::UserSession::make(nullptr, nullptr, db, nullptr);
        core::ZelkUser user{std::vector<core::UserService>{}};
        user.id = 5;
        user.username = "ann";
        user.email = "ann@example.test";
        db->saveUser(user);
        service().setRoutes({});
    }
    // Takes things down from the outside in: the pane, then objects waiting for deferred deletion,
    // then answers on their way, then the session, and last the base. Model tests open no pane,
    // and deleting the null pointer does nothing.
    void TearDown() override {
        delete pane;
        // Objects released with `deleteLater` would otherwise wait for an event loop, so their
        // deletion is delivered here, while the session and the base fixture still exist.
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // Answers still on their way are waited for, so that none lands after the test.
        platform::RunLoop::runUntil([] { return false; }, std::chrono::milliseconds(100));
        core::UserSession::make(nullptr, nullptr, nullptr, nullptr);
        ReferralsFixture::TearDown();
    }

    // Most of the lambdas capture copies of shared pointers and so keep what they hand out alive.
    // `openURL` captures the fixture itself and must not be called once the test object is gone.
    DarkWebMonitorScreenServices services() {
        DarkWebMonitorScreenServices made;
        made.api = [api = api]() -> core::API::Ptr { return api; };
        made.userSession = [session = session] { return session; };
        made.eventHandlers = [hits = hits] { return std::vector<AnalyticsTrackable::Ptr>{hits}; };
        made.resourceDownloader = [downloader = downloader] { return downloader; };
        made.iconBase = platform::URL::make(service().url("/icons/"));
        made.openURL = [this](const std::string& url) { openedURLs.push_back(url); };
        return made;
    }

    /// The pane as the preferences window makes it, shown.
    void openPane() {
        // `pane` owns the widget that `start()` returns, and the tear-down deletes it. A test that
        // opens the pane again must delete the old one first, or it would be leaked.
        pane = DarkWebMonitorCoordinator::make(std::make_shared<DarkWebMonitorViewControllers>(services()))->start();
        pane->resize(640, 900);
        // Showing the pane counts as an appearance and starts the load, so the routes have to be
        // set by now.
        pane->show();
    }
    // Needs an open pane, as the result of the cast is dereferenced unchecked.
    DarkWebMonitorViewController& container() const { return *dynamic_cast<DarkWebMonitorViewController*>(pane); }
    // Null when the pane shows another kind of screen, so it also serves as the test of which
    // state is showing.
    template <class Screen>
    Screen* screen() const {
        return dynamic_cast<Screen*>(container().currentChild());
    }
    // Runs the event loop until a screen of this type is the child, for 30 seconds at most, and
    // gives null on a timeout. A screen of the type that is already there satisfies it, so a test
    // waiting for a reload must first see the old screen go.
    template <class Screen>
    Screen* waitForScreen() {
        platform::RunLoop::runUntil([this] { return screen<Screen>() != nullptr; }, std::chrono::seconds(30));
        return screen<Screen>();
    }
    // Empty when nothing has been stored, which is different from a stored false.
    std::optional<bool> storedFlag() const {
        return defaults->value<bool>(DefaultsKeys::isDWMEnabledForUser().keyPath);
    }
    // Keeps this feature's events in the order they were recorded and drops the rest.
    // `rfind(prefix, 0) == 0` holds only when the prefix stands at the very start of the hit.
    std::vector<std::string> dwmHits() const {
        std::vector<std::string> found;
        for (const auto& hit : hits->hits) {
            if (hit.rfind("dark_web_monitor/", 0) == 0) found.push_back(hit);
        }
        return found;
    }

    core::UserSession::Ptr session;
    // Passes over locally cached data, so that icon downloads reach the fake service, where they
    // can be counted.
    core::ResourceDownloading::Ptr downloader =
        std::make_shared<core::ResourceDownloader>(platform::CachePolicy::reloadIgnoringLocalCacheData);
    std::vector<std::string> openedURLs;
    // Owned by the fixture and null until `openPane()`.
    QWidget* pane = nullptr;
};

// ---- the pane against the fake service

using DarkWebMonitorScreens = DarkWebMonitorFixture;

// Holding the first answer splits the load in two: the loading screen and the missing flag can be
// checked before the release, the breaches and the stored flag after it.
TEST_F(DarkWebMonitorScreens, OpeningShowsLoadingThenTheBreachesAndOnlyTheLoadStoresTheFlag) {
    service().setRoutes({subscriptions(true, "first"),
                         breaches({namedBreach(7, "Site", {"passwords"}), namedBreach(8, "Other", {"email"}, true)})});
    openPane();
    auto* loading = screen<DarkWebMonitorLoadingViewController>();
    ASSERT_NE(loading, nullptr);
    EXPECT_EQ(loading->loadingView->loadingLabel->text().toStdString(), strings::preferencesTabLoading());
    // An optional tests as true when it holds a value, so this fails for a stored false as well:
    // nothing may be written while the answer is outstanding.
    EXPECT_FALSE(storedFlag());

    service().release("first");
    auto* on = waitForScreen<DarkWebMonitorOnViewController>();
    ASSERT_NE(on, nullptr);
    EXPECT_EQ(on->tableView->numberOfRows(), 2);  // the summary and the one uncleared breach
    // Holds only if a value is stored and that value is true.
    EXPECT_EQ(storedFlag(), true);
    EXPECT_EQ(on->mainCellView()->emailLabel->text().toStdString(),
              strings::darkWebMonitorEmail() + "ann@example.test");
}

// Two appearances overlap and their answers arrive in reverse order. The late "on" must change
// neither the screen nor the flag that the newer "off" has set.
TEST_F(DarkWebMonitorScreens, OnlyTheAnswerOfTheLatestAppearanceChangesThePane) {
    // The first appearance's answer is held back; the pane appears again and is answered "off".
    service().setRoutes({subscriptions(true, "first"), subscriptions(false), breaches(nlohmann::json::array())});
    openPane();
    // The first request has to reach the service before the pane appears again. Otherwise the
    // second load could take the held answer and the first the "off".
    ASSERT_TRUE(service().waitForRequests(1));
    // Hiding and showing the same pane is a second appearance, which loads again and gets the next
    // scripted answer.
    pane->hide();
    pane->show();
    ASSERT_NE(waitForScreen<DarkWebMonitorOffViewController>(), nullptr);
    EXPECT_EQ(storedFlag(), false);

    service().release("first");
    // There is no event to wait for when nothing should happen. A condition that is never true
    // runs the loop for the full 1500 milliseconds, time enough for the late answer to do harm if
    // it could.
    platform::RunLoop::runUntil([] { return false; }, std::chrono::milliseconds(1500));
    EXPECT_NE(screen<DarkWebMonitorOffViewController>(), nullptr);
    EXPECT_EQ(storedFlag(), false);
    // The first screen went with its service: its chain never asked for the breaches.
    EXPECT_TRUE(service().requests(routes::breachesPath).empty());
}

TEST_F(DarkWebMonitorScreens, TurningOnFollowsTheServicesAnswerAndWritesNoFlag) {
    // `on` is the screen expected after the click. `warning` tells the two outcomes on the off
    // screen apart, and `hits` is the complete list of this feature's events.
    struct Case {
        const char* name;
        Route answer;
        bool on;
        bool warning;
        std::vector<std::string> hits;
    };
    // Two answers decode and two do not succeed. A decoded answer decides by its own enabled
    // field, so "still disabled" gives the plain off screen and an "off" event although the user
    // asked for on. The unreadable body and the 500 give the warning and report no state.
    const std::vector<Case> cases{
        {"still disabled",
         routes::answer("POST", routes::subscriptionsPath, routes::subscription(1, false)),
         false,
         false,
         {"dark_web_monitor/subscription_state/off"}},
        {"enabled",
         routes::answer("POST", routes::subscriptionsPath, routes::subscription(1, true)),
         true,
         false,
         {"dark_web_monitor/subscription_state/on"}},
        {"no JSON", Route{.method = "POST", .path = routes::subscriptionsPath, .body = "<html>"}, false, true, {}},
        {"500", routes::answer("POST", routes::subscriptionsPath, nlohmann::json::object(), 500), false, true, {}},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        // Events are compared as a whole list, so those of the previous case have to go first.
        hits->hits.clear();
        // No subscription yet: the plain off screen.
        service().setRoutes({routes::get(routes::subscriptionsPath, nlohmann::json::array()), each.answer,
                             breaches(nlohmann::json::array())});
        openPane();
        auto* off = waitForScreen<DarkWebMonitorOffViewController>();
        ASSERT_NE(off, nullptr);
        EXPECT_TRUE(off->blockingOverlayView->isHidden());
        EXPECT_EQ(off->warningView, nullptr);
        EXPECT_EQ(off->headerTitle->text().toStdString(), strings::settingsTabDarkWebMonitor());
        // The load has stored false by now. This is the baseline for the check after the click, so
        // the test cannot go on without it.
        ASSERT_EQ(storedFlag(), false);

        QTest::mouseClick(off->turnOnButton, Qt::LeftButton);
        // Checked without running the event loop: the click itself must bring up the loading
        // screen, before the service can answer.
        ASSERT_NE(screen<DarkWebMonitorLoadingViewController>(), nullptr);
        // Waits for loading to end and not for a particular screen, because the cases end on
        // different ones.
        platform::RunLoop::runUntil([&] { return screen<DarkWebMonitorLoadingViewController>() == nullptr; },
                                    std::chrono::seconds(30));
        if (each.on) {
            EXPECT_NE(screen<DarkWebMonitorOnViewController>(), nullptr);
        } else {
            // Fetched anew, because the off screen that was clicked has been replaced and `off`
            // may no longer be used.
            auto* after = screen<DarkWebMonitorOffViewController>();
            ASSERT_NE(after, nullptr);
            EXPECT_EQ(after->blockingOverlayView->isVisible(), each.warning);
            EXPECT_EQ(after->warningView != nullptr, each.warning);
        }
        // Stays false even in the "enabled" case, where the on screen is showing: the flag is
        // written by a load, not by the switch.
        EXPECT_EQ(storedFlag(), false);
        EXPECT_EQ(dwmHits(), each.hits);
        // Each case needs a pane of its own. The pointer is cleared so that a failed assertion
        // before the next `openPane()` cannot make the tear-down delete the same widget twice.
        delete pane;
        pane = nullptr;
    }
}

// Goes through three loads on one pane: a failed one, one after the first refresh, and one after
// the failed turn-off.
TEST_F(DarkWebMonitorScreens, AFailedLoadOrTurnOffShowsTheWarningOnceAndRefreshLoadsAgain) {
    // The entries follow the requests in order. Routes for the same path are used up one after
    // another, so a load that asked once too often would take an answer meant for a later step.
    service().setRoutes({
        // The first load does not decode: the warning, and the stored flag stays.
        Route{.method = "GET", .path = routes::subscriptionsPath, .times = 1, .body = "{\"not\": \"a list\"}"},
        subscriptions(true),
        breaches(nlohmann::json::array()),
        // Turning off looks the subscription up first, then fails.
        subscriptions(true),
        routes::answer("PATCH", routes::subscriptionsPath + std::string("/1"), nlohmann::json::object(), 500),
        subscriptions(true),
        breaches(nlohmann::json::array()),
    });
    // Stored beforehand so that a failed load has something to spoil: had it written false, the
    // check of the flag below would show it.
    defaults->set(true, DefaultsKeys::isDWMEnabledForUser().keyPath);
    openPane();
    auto* off = waitForScreen<DarkWebMonitorOffViewController>();
    ASSERT_NE(off, nullptr);
    ASSERT_NE(off->warningView, nullptr);
    EXPECT_TRUE(off->blockingOverlayView->isVisible());
    EXPECT_EQ(off->warningView->titleLabel->text().toStdString(), strings::settingsGenericErrorTitle());
    EXPECT_EQ(storedFlag(), true);
    // The warning covers none of the blocked content: the turn-on button lies wholly below it.
    off->resize(640, 480);
    // Lets the layout take up the new size before positions are read. The screen is made low on
    // purpose, as that is where the warning and the content would run into each other.
    QApplication::processEvents();
    EXPECT_GT(off->turnOnButton->geometry().top(), off->warningViewContainer->geometry().bottom());
    EXPECT_GT(off->headerTitle->geometry().top(), off->warningViewContainer->geometry().bottom());

    // However often the flag flips, the screen keeps its one warning view.
    for (bool error : {false, true, false, true}) off->viewModel->isError.setWrappedValue(error);
    // The flag goes off, the position is measured, and the flag goes on again. The warning must
    // give its space back when it is hidden, and it has to be showing again for the refresh click
    // further down.
    off->viewModel->isError.setWrappedValue(false);
    QApplication::processEvents();
    EXPECT_EQ(off->headerTitle->geometry().top(), 24) << "without the warning the content is at the top again";
    off->viewModel->isError.setWrappedValue(true);
    int warningViews = 0;
    // Searches all levels below the screen. If every change of the flag made a new view, the flips
    // above would leave several here.
    for (QWidget* child : off->findChildren<QWidget*>()) warningViews += dynamic_cast<WarningView*>(child) ? 1 : 0;
    EXPECT_EQ(warningViews, 1);

    // Refresh loads: on (never breached), and the flag follows the load.
    QTest::mouseClick(off->warningView->button, Qt::LeftButton);
    // The refresh used the second subscription answer and an empty breach list, so the monitor is
    // on with the summary alone.
    auto* on = waitForScreen<DarkWebMonitorOnViewController>();
    ASSERT_NE(on, nullptr);
    EXPECT_EQ(storedFlag(), true);

    // Turning off fails: the warning although the monitor may still be on; refresh shows on again.
    QTest::mouseClick(on->mainCellView()->turnOffButton, Qt::LeftButton);
    // The variable now points to a new screen. The off screen from the first failure went when the
    // refresh succeeded.
    off = waitForScreen<DarkWebMonitorOffViewController>();
    ASSERT_NE(off, nullptr);
    ASSERT_NE(off->warningView, nullptr);
    // The failed switch stores nothing, so the value written by the last load remains.
    EXPECT_EQ(storedFlag(), true);
    // This refresh uses the last two routes, and the service still says that the monitor is on.
    QTest::mouseClick(off->warningView->button, Qt::LeftButton);
    EXPECT_NE(waitForScreen<DarkWebMonitorOnViewController>(), nullptr);
    // A failed switch reports no state.
    for (const auto& hit : dwmHits()) EXPECT_EQ(hit.find("subscription_state"), std::string::npos) << hit;
}

// The clear is applied on the screen first and sent to the service at the same time. The answer is
// held and is a 500, so the test can look at the screen before the refusal and then follow the
// reload that the refusal causes.
TEST_F(DarkWebMonitorScreens, AClearMovesTheBreachAtOnceAndAFailedClearReloads) {
    const std::string ackPath = "/v1/breach-scanner/sources/7/acknowledgements";
    Route heldAck{
        .method = "POST", .path = ackPath, .times = 1, .hold = "ack", .status = 500, .json = nlohmann::json::object()};
    // The second pair of answers serves the reload after the refusal. It returns the same breach,
    // now marked as cleared.
    service().setRoutes({subscriptions(true), breaches({namedBreach(7, "Site", {"passwords"})}), heldAck,
                         subscriptions(true), breaches({namedBreach(7, "Site", {"passwords"}, true)})});
    openPane();
    auto* on = waitForScreen<DarkWebMonitorOnViewController>();
    ASSERT_NE(on, nullptr);
    auto* main = on->mainCellView();
    EXPECT_EQ(main->mainStatusTitle->text().toStdString(), strings::darkWebMonitorTitleNewLeaks());
    EXPECT_EQ(main->mainNewLeakCount->text(), "1");

    auto* cell = dynamic_cast<DarkWebMonitorOnBreachCellView*>(on->tableView->viewAtRow(1));
    ASSERT_NE(cell, nullptr);
    ASSERT_FALSE(cell->clearButton->isHidden());
    QTest::mouseClick(cell->clearButton, Qt::LeftButton);
    // Before the service answers: the uncleared tab is empty and the summary is green.
    ASSERT_TRUE(service().waitForRequests(3));
    // The title and the count change through the click alone, since the acknowledgement is still
    // held.
    EXPECT_EQ(main->mainStatusTitle->text().toStdString(), strings::darkWebMonitorTitleAllSeen());
    EXPECT_EQ(main->mainNewLeakCount->text(), "0");
    EXPECT_EQ(on->viewModel->mainCell.wrappedValue()->newLeakCountColor.wrappedValue(),
              DarkWebMonitorOnMainCellViewModel::green);
    // Row 1 has changed its type: with no uncleared breach left, the tab shows the empty-list cell
    // in place of a breach.
    auto* empty = dynamic_cast<DarkWebMonitorOnEmptyListCellView*>(on->tableView->viewAtRow(1));
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->image->property("imageName").toString(), "dwm-empty-new-leaks");
    // The cleared tab has it, without a clear button.
    QTest::mouseClick(main->listSegmentedControl, Qt::LeftButton, {},
                      QPoint(main->listSegmentedControl->width() * 3 / 4, main->listSegmentedControl->height() / 2));
    // The click at three quarters of the width falls in the right half of the control and selects
    // the cleared tab. The row has to be fetched again, because the empty-list cell has given way
    // to a breach.
    cell = dynamic_cast<DarkWebMonitorOnBreachCellView*>(on->tableView->viewAtRow(1));
    ASSERT_NE(cell, nullptr);
    EXPECT_EQ(cell->title->text(), "Site");
    EXPECT_TRUE(cell->clearButton->isHidden());

    // The service refuses: the pane loads again and shows what the service holds.
    hits->hits.clear();
    service().release("ack");
    // The reload ends on a screen of the same type, so waiting for the type alone would return the
    // old one. The wait ends as soon as another screen has taken its place, and from then on the
    // old pointer is good for nothing but this comparison.
    ASSERT_TRUE(platform::RunLoop::runUntil([&] { return screen<DarkWebMonitorOnViewController>() != on; },
                                            std::chrono::seconds(30)));
    on = waitForScreen<DarkWebMonitorOnViewController>();
    ASSERT_NE(on, nullptr);
    // The old screen stood on the cleared tab, so finding the uncleared tab selected shows that
    // this one has a fresh model.
    EXPECT_EQ(on->viewModel->mainCell.wrappedValue()->selectedTab.wrappedValue(), Tab::uncleared);
    // The replaced screen reported its counts, its own clear included.
    EXPECT_EQ(dwmHits(), (std::vector<std::string>{"dark_web_monitor/leaks=0", "dark_web_monitor/cleared=1"}));
}

// ---- the on screen's model and cells

class RecordingCoordinator final : public DarkWebMonitorCoordinating {
public:
    // Notes what the model asks for and changes no screen, so a test can compare the exact
    // requests. Turning off arrives as false, and an empty list means that no load was asked for.
    void showLoading(std::optional<bool> enable) override { loads.push_back(enable); }
    void showOff(bool) override {}
    void showOn(std::vector<core::Breach>) override {}
    std::vector<std::optional<bool>> loads;
};

// Adds to the pane's fixture what is needed to test the model alone: a recording coordinator and
// breaches made without JSON.
class DarkWebMonitorOnViewModelTest : public DarkWebMonitorFixture {
protected:
    // The list is passed in directly, so no subscription or breach request is made. The monitor
    // service inside the model uses the fixture's API client, so a clear still goes to the fake
    // service, and the tracker records into `hits`.
    std::shared_ptr<DarkWebMonitorOnViewModel> makeModel(std::vector<core::Breach> list) {
        const auto made = services();
        return DarkWebMonitorOnViewModel::make(
            std::move(list), coordinator, std::make_shared<UserSessionHelper>(session, nullptr, nullptr),
            core::DarkWebMonitorService::make(api),
            std::make_shared<DarkWebMonitorEventsTracker>(std::vector<AnalyticsTrackable::Ptr>{hits}),
            std::make_shared<WebsiteIconProvider>(downloader, made.iconBase), made.openURL);
    }
    // The counterpart of `namedBreach` for the model tests: a ready object in place of an answer
    // to decode.
    static core::Breach breach(std::int64_t id, std::string name, std::vector<std::string> leaks,
                               bool cleared = false) {
        return core::Breach(id, 1, std::move(name), "Found in a dump", std::move(leaks), cleared);
    }
    std::shared_ptr<RecordingCoordinator> coordinator = std::make_shared<RecordingCoordinator>();
};

using DarkWebMonitorOnViewModelTests = DarkWebMonitorOnViewModelTest;

TEST_F(DarkWebMonitorOnViewModelTests, TheSummaryFollowsTheTotalAndClearedCounts) {
    // `lists` says whether the tab switch is shown, and `shown` is what the uncleared tab holds:
    // nothing at all, an empty-list row, or breaches.
    struct Case {
        const char* name;
        std::vector<core::Breach> breaches;
        std::string title;
        QColor color;
        std::string count;
        std::string image;
        bool lists;
        Kind shown;
    };
    const auto& red = DarkWebMonitorOnMainCellViewModel::red;
    const auto& green = DarkWebMonitorOnMainCellViewModel::green;
    // The total decides as well as the uncleared count. With no breaches and with two cleared ones
    // the count is "0" and the colour green, yet title, image and lists differ. In the last case
    // one of three is cleared, so the count is 3 - 1 = 2 and the colour red.
    const std::vector<Case> cases{
        {"never breached",
         {},
         strings::darkWebMonitorTitleNeverLeaked(),
         green,
         "0",
         "dwm-info-safe",
         false,
         Kind::none},
        {"all cleared",
         {breach(1, "a", {}, true), breach(2, "b", {}, true)},
         strings::darkWebMonitorTitleAllSeen(),
         green,
         "0",
         "dwm-info-leaked",
         true,
         Kind::empty},
        {"new leaks",
         {breach(1, "a", {}), breach(2, "b", {}, true), breach(3, "c", {})},
         strings::darkWebMonitorTitleNewLeaks(),
         red,
         "2",
         "dwm-info-leaked",
         true,
         Kind::list},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        auto model = makeModel(each.breaches);
        const auto& main = *model->mainCell.wrappedValue();
        EXPECT_EQ(main.mainStatusTitle.wrappedValue(), each.title);
        EXPECT_EQ(main.newLeakCountColor.wrappedValue(), each.color);
        EXPECT_EQ(main.newLeakCount.wrappedValue(), each.count);
        EXPECT_EQ(main.dto.wrappedValue().statusImageName, each.image);
        EXPECT_EQ(main.dto.wrappedValue().shouldDisplayBreachLists, each.lists);
        EXPECT_EQ(main.dto.wrappedValue().email, strings::darkWebMonitorEmail() + "ann@example.test");
        EXPECT_EQ(model->displayedBreaches.wrappedValue().kind, each.shown);
        // On the screen: one row without breaches, the summary first.
        DarkWebMonitorOnViewController screen(model);
        screen.resize(600, 800);
        screen.show();
        // A summary alone makes one row, and an empty tab adds its own row for two. The 3 belongs
        // to the "new leaks" case: the summary and its two uncleared breaches.
        EXPECT_EQ(screen.tableView->numberOfRows(), each.shown == Kind::none ? 1 : each.shown == Kind::empty ? 2 : 3);
        EXPECT_EQ(screen.mainCellView()->listSegmentsContainer->isHidden(), !each.lists);
        EXPECT_EQ(screen.mainCellView()->statusImageView->property("imageName").toString().toStdString(), each.image);
    }
}

TEST_F(DarkWebMonitorOnViewModelTests, BreachRowsShowOutsideTextPlainlyWithTheirPaddings) {
    // Ten thousand letters without a space leave no word break to wrap at, the hardest case for a
    // row's width.
    const std::string longName(10000, 'W');
    const std::string markup = "<b>Bold</b> & <a href='x'>link</a>";
    auto model = makeModel({breach(1, longName, {"email_addresses", "passwords"}), breach(2, markup, {}),
                            core::Breach(3, 1, "Third", std::string(10000, 'd'), {"ip_addresses"})});
    const auto& list = model->displayedBreaches.wrappedValue().list;
    ASSERT_EQ(list.size(), 3u);
    // Underscores become spaces and the entries are joined with commas: `email_addresses` and
    // `passwords` read "email addresses, passwords". The second breach has no leaks and shows the
    // bare label.
    EXPECT_EQ(list[0]->dto.wrappedValue().compromisedData,
              strings::darkWebMonitorCompromisedDataLabel() + "email addresses, passwords");
    EXPECT_EQ(list[1]->dto.wrappedValue().compromisedData, strings::darkWebMonitorCompromisedDataLabel());
    EXPECT_EQ(list[0]->dto.wrappedValue().clearButtonTitle, strings::darkWebMonitorClearButton());

    DarkWebMonitorOnViewController screen(model);
    screen.resize(600, 900);
    screen.show();
    std::vector<int> paddings;
    // List entry 0 is table row 1, because the summary takes row 0. Each row is scrolled to before
    // its cell is examined.
    for (int row = 1; row <= 3; ++row) {
        screen.tableView->scrollToRow(row);
        auto* cell = dynamic_cast<DarkWebMonitorOnBreachCellView*>(screen.tableView->viewAtRow(row));
        ASSERT_NE(cell, nullptr);
        paddings.push_back(cell->bottomPadding());
        // However long the text, the row wraps it inside the table's width.
        EXPECT_LE(cell->title->width(), screen.tableView->viewport()->width());
        EXPECT_LE(cell->descriptionLabel->width(), screen.tableView->viewport()->width());
    }
    // The last row carries the larger space that closes the list, 50 against 8 for the two before
    // it.
    EXPECT_EQ(paddings, (std::vector<int>{8, 8, 50}));
    screen.tableView->scrollToRow(2);
    auto* marked = dynamic_cast<DarkWebMonitorOnBreachCellView*>(screen.tableView->viewAtRow(2));
    ASSERT_NE(marked, nullptr);
    // The label holds the service's text unchanged, with its tags and the ampersand as they came.
    EXPECT_EQ(marked->title->text().toStdString(), markup);
    screen.tableView->scrollToRow(3);
    QApplication::processEvents();  // the cell's layout follows its new frame
    auto* described = dynamic_cast<DarkWebMonitorOnBreachCellView*>(screen.tableView->viewAtRow(3));
    ASSERT_NE(described, nullptr);
    // The row is as high as its cell needs, though the measuring cell showed shorter texts before.
    EXPECT_GT(screen.tableView->rowTop(4) - screen.tableView->rowTop(3), 200);
    // A cell that has never shown anything else gives the reference height. It is measured at the
    // shown cell's width, because the height of wrapped text depends on the width.
    DarkWebMonitorOnBreachCellView fresh;
    fresh.setViewModel(list[2], false);
    EXPECT_EQ(screen.tableView->rowTop(4) - screen.tableView->rowTop(3), fresh.heightForWidth(described->width()));
    // The label inside must also get the full height its text needs, or the end of the description
    // would be cut off.
    EXPECT_GE(described->descriptionLabel->height(),
              described->descriptionLabel->heightForWidth(described->descriptionLabel->width()));
}

TEST_F(DarkWebMonitorOnViewModelTests, IconsAreAskedOncePerNameWhateverItsCaseAndArriveInTheirCells) {
    // Answers every icon path any number of times, so a needless request is not refused but shows
    // up in the count at the end.
    service().setRoutes({Route{.method = "GET", .pathPrefix = "/icons/", .bytes = pngBytes()}});
    // Three spellings of one name, the last of them on the cleared tab, and a name with path
    // characters that must never become a request.
    auto model = makeModel(
        {breach(1, "Site", {}), breach(2, "SITE", {}), breach(3, "evil/../x", {}), breach(4, "site", {}, true)});
    DarkWebMonitorOnViewController screen(model);
    screen.resize(600, 900);
    screen.show();
    auto iconShown = [&](int row) {
        auto* cell = dynamic_cast<DarkWebMonitorOnBreachCellView*>(screen.tableView->viewAtRow(row));
        return cell && !cell->websiteIconView->isHidden();
    };
    // Both rows fill from a single download, since "Site" and "SITE" lead to the same lower-case
    // file name.
    ASSERT_TRUE(platform::RunLoop::runUntil([&] { return iconShown(1) && iconShown(2); }, std::chrono::seconds(30)));
    EXPECT_FALSE(iconShown(3));
    // The cleared tab's breach of the same name takes the icon already loaded, asking nothing.
    model->select(Tab::cleared);
    // Checked straight after the switch without running the event loop, so the icon must come from
    // what is already loaded.
    EXPECT_TRUE(iconShown(1));
    model->select(Tab::uncleared);
    EXPECT_TRUE(iconShown(1));
    // Looks at all requests, not just those for icons. The model was built from a list, so the one
    // for site.png is the whole traffic, and the name with the slashes asked for nothing.
    const auto requested = service().requests();
    ASSERT_EQ(requested.size(), 1u);
    EXPECT_EQ(requested.front().path, "/icons/site.png");
}

TEST_F(DarkWebMonitorOnViewModelTests, ClearsAndReleaseReportTheCountsOfThatMoment) {
    service().setRoutes(
        {Route{.method = "POST", .pathPrefix = "/v1/breach-scanner/sources/", .json = nlohmann::json::object()}});
    {
        // One of three breaches is cleared at the start, so the cleared count begins at 1.
        auto model = makeModel({breach(1, "a", {}), breach(2, "b", {}), breach(3, "c", {}, true)});
        model->clear(999);  // not in the list: nothing
        EXPECT_EQ(model->clearedCount(), 1);
        model->clear(2);
        // Clearing the same breach again sends a second acknowledgement but leaves the count at 2,
        // because the breach is already among the cleared.
        model->clear(2);
        EXPECT_EQ(model->clearedCount(), 2);
        EXPECT_EQ(model->mainCell.wrappedValue()->clearedCountText.wrappedValue(),
                  strings::darkWebMonitorClearedCount() + "2");
        model->openKelvara();
        // Both acknowledgements must have reached the service before the model is released at the
        // end of the block.
        ASSERT_TRUE(platform::RunLoop::runUntil(
            [] { return service().requests("/v1/breach-scanner/sources/2/acknowledgements").size() >= 2; }));
        // So far the click is the one event. The counts are reported when the model goes, not at
        // each clear.
        EXPECT_TRUE(dwmHits() == std::vector<std::string>{"dark_web_monitor/kelvara_click"});
        model->turnOff();
    }
    // Leaving the block dropped the last reference to the model, which then reported where it
    // stood: two of three cleared, so leaks is 1 and cleared is 2.
    EXPECT_EQ(dwmHits(), (std::vector<std::string>{"dark_web_monitor/kelvara_click", "dark_web_monitor/leaks=1",
                                                   "dark_web_monitor/cleared=2"}));
    ASSERT_EQ(openedURLs.size(), 1u);
    EXPECT_EQ(openedURLs.front(), DarkWebMonitorOnMainCellViewModel::kelvaraAddress());
    EXPECT_EQ(openedURLs.front().rfind("https://", 0), 0u);
    EXPECT_NE(openedURLs.front().find("/?utm_source=VPNmacOS"), std::string::npos);
    // The single entry comes from `turnOff()`. A reload after the clears would have added another.
    EXPECT_EQ(coordinator->loads, (std::vector<std::optional<bool>>{false}));
    // Successful clears reload nothing; each breach went to the service once per click.
    for (const auto& request : service().requests()) {
        // Icon downloads may be among the requests as well and have no bearing on the clears.
        if (request.path.rfind("/icons/", 0) == 0) continue;
        EXPECT_EQ(request.path, "/v1/breach-scanner/sources/2/acknowledgements");
    }
}

// Compares all five heights of a language at once. French alone differs in the first value, 391
// against 357, which the first line also checks by its field name.
TEST(DWMCellHeightsTests, EachLanguageHasItsHeights) {
    EXPECT_EQ(DWMCellHeights::forLanguage("fr").mainCellNeverBreached, 391);
    EXPECT_EQ(DWMCellHeights::forLanguage("de"), (DWMCellHeights{357, 362, 362, 88, 104}));
    EXPECT_EQ(DWMCellHeights::forLanguage("es"), (DWMCellHeights{357, 370, 346, 104, 104}));
    EXPECT_EQ(DWMCellHeights::forLanguage("fr"), (DWMCellHeights{391, 362, 362, 104, 120}));
    EXPECT_EQ(DWMCellHeights::forLanguage(""), (DWMCellHeights{357, 346, 346, 88, 104}));
    // A language without heights of its own gets the same ones as the empty language code.
    EXPECT_EQ(DWMCellHeights::forLanguage("pt"), DWMCellHeights::forLanguage(""));
}

}  // namespace
}  // namespace zelk::app::testing
