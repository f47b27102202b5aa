// The connection-rating popover on a real display (Xvfb): a real application state
// manager over the recording back end, real defaults, the virtual clock.
//   zelkvpn-ratings-popover-ui-tests [OUTPUT-DIRECTORY]
#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>

#include <memory>
#include <optional>
#include <vector>

#include "ZelkAppCore/account/UserSession.h"
#include "ZelkAppCore/connection/AppStateManager.h"
#include "ZelkAppCore/connection/ConnectionHandler.h"
#include "ZelkAppCore/database/tests/StoreFixture.h"
#include "ZelkVPN/base/AppBundle.h"
#include "ZelkVPN/base/DefaultsKeys.h"
#include "ZelkVPN/support/RatingsPopover.h"
#include "ZelkVPN/tests/ConnectionControlSupport.h"
#include "ZelkVPN/tests/SupportTestSupport.h"
#include "platform/dispatch/Clock.h"

namespace zelk::app::testing {
namespace {

using AppState = core::AppStateManagerConstants::AppState;

/// The ratings tracker with what it was told recorded instead of sent.
class RecordingRatings final : public RatingsEventTracker {
public:
    // The base gets an empty list and a null pointer; both overrides record without calling it.
    RecordingRatings() : RatingsEventTracker({}, nullptr) {}
    void trackShown() override { ++shown; }
    void trackRated(std::int64_t rating) override { rated.push_back(rating); }
    int shown = 0;
    std::vector<std::int64_t> rated;
};

// Drives the presenter as the application does: state changes go through the real manager to its
// delegate, time passes only on the virtual clock, and window activation comes from the display.
// The tests look at the resulting popover and at what `ratings` recorded.
class RatingsPopoverTest : public core::testing::StoreFixture {
protected:
    // The base's set-up runs first because its `root` and `db` are used below.
    void SetUp() override {
        StoreFixture::SetUp();
        platform::Bundle::setMain(makeApplicationBundle());
        defaults = std::make_shared<platform::UserDefaults>("com.zelkvpn.osx", root.path() / "config");
        platform::UserDefaults::setStandard(defaults);
        // Consent is on by default here; the popover stays away without it, which one test checks
        // by turning it off.
        defaults->set(true, DefaultsKeys::helpUsImprove().keyPath);
        session = core::UserSession::make(nullptr, nullptr, db, nullptr);
        manager = core::AppStateManager::make(
            std::make_shared<core::ConnectionHandler>(nullptr, std::make_shared<RecordingVPN>(), nullptr, session, db));
        // Both windows are 600 wide and placed at x = 100 and x = 760, so the main one ends at 700
        // and they do not overlap.
        for (auto* window : {&mainWindow, &otherWindow}) {
            *window = std::make_unique<QWidget>();
            (*window)->resize(600, 400);
        }
        mainWindow->setWindowTitle("Main");
        mainWindow->move(100, 120);
        otherWindow->setWindowTitle("Other");
        otherWindow->move(760, 120);
        mainWindow->show();
        otherWindow->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(mainWindow.get()));
        ASSERT_TRUE(QTest::qWaitForWindowExposed(otherWindow.get()));
        // The first number is the delay in seconds from connecting to showing, the second how long
        // an unrated popover stays.
        presenter = std::make_shared<RatingsPopoverPresenter>(
            60.0, 30.0,
            RatingsPopoverPresenter::Services{
                .mainWindow = [this] { return mainWindow.get(); }, .ratingsEventTracker = ratings, .logger = log});
        // Without this registration the presenter would not hear of the states the tests set.
        manager->registerAppStateDelegate(presenter);
    }
    // The presenter goes before the windows because its `mainWindow` service returns a pointer to
    // one of them. Deferred deletions are sent explicitly, since plain event processing outside an
    // event loop does not carry them out.
    void TearDown() override {
        if (QWidget* shown = popover()) shown->close();
        presenter.reset();
        mainWindow.reset();
        otherWindow.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        platform::RunLoop::drain();
        platform::UserDefaults::setStandard(nullptr);
        StoreFixture::TearDown();
    }

    // Finds the popover by object name among the top-level widgets. A hidden one counts as absent,
    // so null means that nothing is on the screen.
    static QWidget* popover() {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (widget->objectName() == "RatingsPopover" && widget->isVisible()) return widget;
        }
        return nullptr;
    }
    // Activation can itself bring up the popover, which may then take the active state, so its
    // appearance ends the wait too. A failed assertion here leaves only this helper, not the
    // calling test.
    void activate(QWidget* window) {
        window->raise();
        window->activateWindow();
        ASSERT_TRUE(runUntil([&] { return window->isActiveWindow() || popover(); }));
        settle();
    }
    /// Runs what is due now on the main queue and in Qt's events.
    static void settle() {
        // Work on either queue can post more to the other, so several rounds are run instead of
        // one.
        for (int round = 0; round < 5; ++round) {
            QCoreApplication::processEvents();
            platform::RunLoop::drain();
        }
    }
    void setState(AppState::Case state) {
        manager->setState(state, std::nullopt);
        settle();
    }
    void advance(int seconds) {
        // Moving the clock makes timers due; settling then runs their work and the Qt events that
        // follow.
        clock->advance(std::chrono::seconds(seconds));
        settle();
    }

    // Declared before the manager and the presenter, so it is destroyed after them.
    platform::ScopedVirtualClock clock;
    platform::UserDefaults::Ptr defaults;
    core::UserSession::Ptr session;
    core::AppStateManager::Ptr manager;
    std::unique_ptr<QWidget> mainWindow;
    std::unique_ptr<QWidget> otherWindow;
    std::shared_ptr<RecordingRatings> ratings = std::make_shared<RecordingRatings>();
    std::shared_ptr<core::testing::RecordingLogger> log = std::make_shared<core::testing::RecordingLogger>();
    std::shared_ptr<RatingsPopoverPresenter> presenter;
};

TEST_F(RatingsPopoverTest, AMinuteAfterConnectingItHangsFromTheTopOfTheMainWindowAndClosesAfterThirtySeconds) {
    activate(mainWindow.get());
    setState(AppState::Case::connected);
    // One second short of the delay, to pin the limit from both sides: nothing at 59 s, the
    // popover at 60 s.
    advance(59);
    EXPECT_EQ(popover(), nullptr);
    advance(1);
    QWidget* shown = popover();
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(ratings->shown, 1);
    auto* content = childOf<RatingsPopoverViewController>(shown);
    ASSERT_NE(content, nullptr);
    EXPECT_EQ(content->size(), QSize(160, 75));
    const QPoint top = mainWindow->mapToGlobal(QPoint(0, 0));
    // Centred on the main window and level with the top of its content. A popover 160 wide over a
    // window 600 wide would start 220 from the left edge.
    EXPECT_EQ(shown->pos(), QPoint(top.x() + (mainWindow->width() - shown->width()) / 2, top.y()));

    advance(29);
    EXPECT_NE(popover(), nullptr);
    advance(1);
    EXPECT_EQ(popover(), nullptr);
    // Closing by timeout must not be recorded as a rating.
    EXPECT_TRUE(ratings->rated.empty());
}

TEST_F(RatingsPopoverTest, FourStarsAreRecordedOnceThenThanksCloseThreeSecondsLater) {
    activate(mainWindow.get());
    setState(AppState::Case::connected);
    advance(60);
    QWidget* shown = popover();
    ASSERT_NE(shown, nullptr);
    auto* content = childOf<RatingsPopoverViewController>(shown);
    ASSERT_NE(content, nullptr);
    // The stars are indexed from 0, so index 3 reports a rating of 4.
    RatingsStarView* fourth = content->ratingsView->stars[3];
    QTest::mouseClick(fourth, Qt::LeftButton);
    EXPECT_EQ(ratings->rated, std::vector<std::int64_t>{4});
    // The fade runs on real time; the 3 s after it on the dispatch clock.
    ASSERT_TRUE(runUntil([&] { return content->ratingsView->isHidden(); }));
    EXPECT_TRUE(content->ratingsThanksView->isVisible());
    // Only 3 s are advanced after the rating, far less than the 30 s of an unrated popover, so it
    // is the thanks that close it.
    advance(2);
    EXPECT_NE(popover(), nullptr);
    advance(1);
    EXPECT_EQ(popover(), nullptr);
    EXPECT_EQ(ratings->rated, std::vector<std::int64_t>{4});
}

TEST_F(RatingsPopoverTest, HoveringAStarLightsThoseBeforeItAndLeavingTheRowTurnsAllOff) {
    activate(mainWindow.get());
    setState(AppState::Case::connected);
    advance(60);
    ASSERT_NE(popover(), nullptr);
    auto* view = childOf<RatingsView>(popover());
    ASSERT_NE(view, nullptr);
    const auto lit = [&] {
        std::vector<bool> states;
        for (RatingsStarView* star : view->stars) states.push_back(star->isShowingActiveImage());
        return states;
    };
    view->stars[2]->mouseEntered();
    EXPECT_EQ(lit(), (std::vector<bool>{true, true, true, false, false}));
    // Leaving one star turns off only that star, so crossing the gap between two does not make the
    // whole row flicker.
    view->stars[2]->mouseExited();
    EXPECT_EQ(lit(), (std::vector<bool>{true, true, false, false, false})) << "a gap keeps those before";
    // The real pointer is put near the bottom left of the 600 by 400 window, away from the popover
    // at its top, so it is truly outside the row when the exit is handled.
    QCursor::setPos(mainWindow->mapToGlobal(QPoint(5, 390)));
    view->mouseExited();
    EXPECT_EQ(lit(), (std::vector<bool>(5, false)));
}

TEST_F(RatingsPopoverTest, WithTheMainWindowInTheBackgroundItWaitsUntilTheWindowBecomesActive) {
    activate(otherWindow.get());
    setState(AppState::Case::connected);
    advance(60);
    EXPECT_EQ(popover(), nullptr);
    EXPECT_EQ(ratings->shown, 0);
    // The minute has already passed, so activation alone must show the popover; the clock is not
    // advanced again.
    activate(mainWindow.get());
    ASSERT_TRUE(runUntil([&] { return popover() != nullptr; }));
    EXPECT_EQ(ratings->shown, 1);
}

TEST_F(RatingsPopoverTest, NothingWithoutConsentOrWhenDisconnectedWithinTheMinute) {
    struct Case {
        const char* name;
        bool consent;
        bool disconnect;
    };
    // The first case stays connected without consent; the second has consent but loses the
    // connection halfway through the minute.
    for (const auto& c : {Case{"usage analytics off", false, false}, Case{"disconnected at 30 s", true, true}}) {
        SCOPED_TRACE(c.name);
        defaults->set(c.consent, DefaultsKeys::helpUsImprove().keyPath);
        activate(mainWindow.get());
        setState(AppState::Case::connected);
        advance(30);
        if (c.disconnect) setState(AppState::Case::disconnected);
        // With the 30 s before it this makes 90 s, well past the delay.
        advance(60);
        // Switching away and back gives a waiting popover the activation on which it would appear.
        activate(otherWindow.get());
        activate(mainWindow.get());
        EXPECT_EQ(popover(), nullptr);
        EXPECT_EQ(ratings->shown, 0);
        // Ends the connected state, so the next pass starts with a fresh change to connected.
        setState(AppState::Case::disconnected);
    }
}

TEST_F(RatingsPopoverTest, OncePerConnectedStateAndASecondConnectedStateRearms) {
    activate(mainWindow.get());
    setState(AppState::Case::connected);
    advance(60);
    ASSERT_NE(popover(), nullptr);
    advance(30);
    ASSERT_EQ(popover(), nullptr);
    activate(otherWindow.get());
    activate(mainWindow.get());
    EXPECT_EQ(popover(), nullptr) << "shown once for this connection";

    // Connected again with the minute already passed: the next activation shows it.
    activate(otherWindow.get());
    // Set while the other window is active, so the popover has to wait for the main window.
    setState(AppState::Case::connected);
    EXPECT_TRUE(presenter->presentationDelayPassedSinceLastConnected);
    activate(mainWindow.get());
    ASSERT_TRUE(runUntil([&] { return popover() != nullptr; }));
    // The count runs over the whole test: one for each connected state.
    EXPECT_EQ(ratings->shown, 2);
}

}  // namespace
}  // namespace zelk::app::testing

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // The fixture creates widgets, which need a QApplication to exist first. GoogleTest has
    // already taken its own flags out of the arguments.
    QApplication application(argc, argv);
    return RUN_ALL_TESTS();
}
