// The sign-in pop-up, the password-expired window and the multi-factor onboarding as
// widgets (offscreen), the password change over the fake service and a real session.
#include <QGuiApplication>
#include <QTest>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ZelkAppCore/account/tests/SessionTestSupport.h"
#include "ZelkAppCore/connection/AppStateManager.h"
#include "ZelkAppCore/connection/ConnectionHandler.h"
#include "ZelkVPN/account/MFAOnboardingCoordinator.h"
#include "ZelkVPN/account/PasswordExpiredFlow.h"
#include "ZelkVPN/account/ZelkAuthPopUpController.h"
#include "ZelkVPN/tests/AnalyticsTestSupport.h"
#include "ZelkVPN/tests/ConnectionControlSupport.h"
#include "ZelkVPN/tests/SignInTestSupport.h"
#include "ZelkVPN/uikit/Cells.h"
#include "platform/bundle/Bundle.h"
#include "tests/support/QtTestEnvironment.h"

namespace zelk::app::testing {
namespace {

using RequestState = ZelkAuthRequest::State;
using StateCase = core::AppStateManagerConstants::AppState::Case;
namespace routes = zelk::tests::account;

// The service's and Qt's test environments are registered once, by SignInServiceTests.cpp.

class AccountScreensTest : public core::testing::SessionTest {
protected:
    // A skip in the base's SetUp returns from that function alone, so it has to be checked again
    // here before the session and the store are used.
    void SetUp() override {
        SessionTest::SetUp();
        if (IsSkipped()) return;
        platform::Bundle::setMain(platform::Bundle::make(
            {.identifier = "com.zelkvpn.osx", .resourceDirectory = std::filesystem::path(ZELK_TEST_APP_RESOURCES)}));
        manager = core::AppStateManager::make(
            std::make_shared<core::ConnectionHandler>(nullptr, std::make_shared<RecordingVPN>(), nullptr, session, db));
    }
    void TearDown() override {
        // googletest calls TearDown after a skipped SetUp too, and then there is nothing of this
        // fixture to drain or take down.
        if (IsSkipped()) return;
        platform::RunLoop::drain();
        // Comes after the drain, since drained work can itself schedule deletions, and before the
        // base's TearDown, so that widgets go while the session is still there.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        SessionTest::TearDown();
    }

    // Sends a mouse event through the widget instead of calling its action, so a disabled button
    // does not react.
    static void click(ZelkButton* button) { QTest::mouseClick(button, Qt::LeftButton); }

    // The flow's ways out are replaced by counters: opening a route adds to `signInPopUps`, and a
    // reported error to `alerts`. The callbacks hold `this`, so the flow must not outlive the
    // test.
    PasswordExpiredFlow::Ptr makeFlow() {
        return PasswordExpiredFlow::make({.userSession = session,
                                          .dbHelper = db,
                                          .eventHandlers = {hits},
                                          .openRoute = [this](const Route&) { ++signInPopUps; },
                                          .showError = [this](const core::ResponseError&) { ++alerts; },
                                          .logger = logger});
    }

    core::AppStateManager::Ptr manager;
    std::shared_ptr<RecordingHits> hits = std::make_shared<RecordingHits>();
    int signInPopUps = 0;
    int alerts = 0;
};

TEST_P(AccountScreensTest, ThePopUpsButtonsFollowTheAttemptAndAPressStartsOneAndCloses) {
    std::vector<std::string> pages;
    // The held API notes each path and gives no answer, so an attempt that is started stays at
    // fetching its page.
    auto auth = ZelkAuthService::make(
        {.api = std::make_shared<HeldAPI>([&](const std::string& path) { pages.push_back(path); })});
    auth->eventsTracker = std::make_shared<AuthenticationEventsTracker>(std::vector<AnalyticsTrackable::Ptr>{hits});
    auto window = ChildWindow::make<ZelkAuthWindow>(new ZelkAuthPopUpController(manager, auth));
    auto* popUp = dynamic_cast<ZelkAuthPopUpController*>(window->contentViewController());
    ASSERT_NE(popUp, nullptr);
    window->present();
    EXPECT_EQ(popUp->titleLabel->text().toStdString(), "Continue in your browser");
    EXPECT_EQ(popUp->loginButton->text().toStdString(), "Log in");

    const struct {
        std::optional<RequestState> state;
        bool enabled;
    } cases[] = {{std::nullopt, true},
                 {RequestState::gettingLoginURL, false},
                 {RequestState::waitingForReturnFromBrowser, true},
                 {RequestState::processingLogin, false}};
    // The buttons are off while the address is fetched or a log-in is processed. They are on with
    // no attempt and also while one waits for the browser, so the user can start again after
    // leaving the page.
    for (const auto& c : cases) {
        auth->setCurrentRequest(c.state ? std::optional(ZelkAuthRequest{false, *c.state}) : std::nullopt);
        EXPECT_EQ(popUp->loginButton->isEnabled(), c.enabled);
        EXPECT_EQ(popUp->signupButton->isEnabled(), c.enabled);
    }

    // A press while the attempt waits for the browser starts a sign-up, reports it and closes.
    auth->setCurrentRequest(ZelkAuthRequest{false, RequestState::waitingForReturnFromBrowser});
    click(popUp->signupButton);
    // One request, although the attempt before was still waiting. A sign-up asks at the same path
    // as a log-in, so the kind is told apart by the event below.
    EXPECT_EQ(pages, std::vector<std::string>{"/v1/users/oauth/login"});
    EXPECT_EQ(hits->hits, std::vector<std::string>{"onboarding/sign_up_intent/zelkaccount"});
    EXPECT_FALSE(window->isVisible());
}

TEST_P(AccountScreensTest, ThePopUpClosesOnAnyStateButRequireSession) {
    auto auth = ZelkAuthService::make({.api = std::make_shared<HeldAPI>()});
    for (const auto state : {StateCase::connected, StateCase::disconnected, StateCase::connecting}) {
        // Puts the state back for each round, since the round before ended in a state that closes
        // the pop-up.
        manager->setState(StateCase::requireSession, std::nullopt);
        auto window = ChildWindow::make<ZelkAuthWindow>(new ZelkAuthPopUpController(manager, auth));
        window->present();
        // Setting the same state again must leave the window open. The queue is drained before
        // looking, so a close still waiting there would be noticed.
        manager->setState(StateCase::requireSession, std::nullopt);
        platform::RunLoop::drain();
        EXPECT_TRUE(window->isVisible());
        manager->setState(state, std::nullopt);
        platform::RunLoop::drain();
        EXPECT_FALSE(window->isVisible());
    }
}

TEST_P(AccountScreensTest, PasswordExpiredAsksTwiceAndShowsTheInboxScreenForEachAnswer) {
    service().setRoutes(signInRoutes());
    ASSERT_TRUE(signIn()->isSuccess());
    auto held = routes::passwordChangeRequest();
    // Both answers are held under this name, which lets the second press happen while the first
    // request is still open.
    held.hold = "change";
    service().setRoutes({held});
    auto flow = makeFlow();
    const auto window = flow->flowWindow();
    window->present();
    auto* ask = window->contentViewController()->findChild<ZelkButton*>("askButton");
    ASSERT_NE(ask, nullptr);
    click(ask);
    click(ask);
    // Waits until both requests have arrived before the release, so neither press depends on the
    // other's answer.
    ASSERT_TRUE(service().waitForRequests(2));
    EXPECT_EQ(std::count(hits->hits.begin(), hits->hits.end(), "expired_password/initiate_update"), 2);
    service().release("change");

    std::vector<QWidget*> inboxScreens;
    // The content is sampled again and again, and a screen counts when it has the check button and
    // was not seen before. Reaching two proves that the second answer put up a screen of its own.
    // The stored pointers are just compared, so it does not matter whether the first screen still
    // exists.
    waitFor([&] {
        auto* content = window->contentViewController();
        if (content && content->findChild<ZelkButton*>("checkButton") &&
            std::find(inboxScreens.begin(), inboxScreens.end(), content) == inboxScreens.end()) {
            inboxScreens.push_back(content);
        }
        return inboxScreens.size() == 2;
    });
    auto* screen = dynamic_cast<InformationForUserViewController*>(window->contentViewController());
    ASSERT_NE(screen, nullptr);
    const auto text = screen->screenText->attributedText();
    // The user's name is looked up in the finished text: it must be bold, and the first character
    // of the sentence must not.
    const int at = text.indexOf("ann");
    ASSERT_GE(at, 0);
    EXPECT_TRUE(text.attributes(at).font->bold());
    EXPECT_FALSE(text.attributes(0).font->bold());

    // Its button closes the window and opens the sign-in pop-up.
    click(window->contentViewController()->findChild<ZelkButton*>("checkButton"));
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(signInPopUps, 1);
    EXPECT_EQ(hits->hits.back(), "expired_password/initiate_relogin");
    EXPECT_EQ(std::count(hits->hits.begin(), hits->hits.end(), "expired_password/cancel"), 0)
        << "closed by the flow, not the user";
}

TEST_P(AccountScreensTest, AFailedPasswordChangeShowsTheAlertAndKeepsTheScreen) {
    service().setRoutes(signInRoutes());
    ASSERT_TRUE(signIn()->isSuccess());
    service().setRoutes({routes::passwordChangeRequest(500)});
    auto flow = makeFlow();
    const auto window = flow->flowWindow();
    window->present();
    auto* first = window->contentViewController();
    click(first->findChild<ZelkButton*>("askButton"));
    // The alert is the sign that the 500 answer was handled; checking the content earlier would
    // pass even if the screen were replaced later.
    waitFor([&] { return alerts == 1; });
    EXPECT_EQ(window->contentViewController(), first);
    window->close();
}

TEST_P(AccountScreensTest, TheInboxTextWithoutAUserHasAnEmptyNameAndNoBold) {
    const auto text = CheckYourInboxInfoDTO::makeScreenText("");
    EXPECT_EQ(text.string().toStdString(),
              "We sent a link to change your password to the e-mail address of .\n\nFollow it, then log in again.");
    // Each character is checked, so a bold run of any length, anywhere in the text, would fail.
    for (int index = 0; index < text.length(); ++index) EXPECT_FALSE(text.attributes(index).font->bold());
    // A name that occurs twice is bold the first time only.
    const auto twice = CheckYourInboxInfoDTO::makeScreenText("in");
    const int first = twice.indexOf("in");
    EXPECT_TRUE(twice.attributes(first).font->bold());
    // The search starts two characters on, past the whole first match, so it cannot find the same
    // place again.
    const int second = static_cast<int>(twice.string().indexOf("in", first + 2));
    EXPECT_FALSE(twice.attributes(second).font->bold());
}

// Asks windowShouldClose() directly, as for a close by the user: the window may close and one
// cancel is reported. The flow's own close, after the inbox button, reports none.
TEST_P(AccountScreensTest, PasswordExpiredReportsACloseByTheUserOnly) {
    auto flow = makeFlow();
    EXPECT_TRUE(flow->windowShouldClose());
    EXPECT_EQ(hits->hits, std::vector<std::string>{"expired_password/cancel"});
}

// ---- the multi-factor onboarding

struct OnboardingFactories final : MFAOnboardingWindowProviding, MFAOnboardingViewControllerProviding {
    std::shared_ptr<MFAOnboardingWindow> makeMFAOnboardingWindow() override {
        return ChildWindow::make<MFAOnboardingWindow>();
    }
    MFAOnboardingViewController* makeMFAOnboardingViewController(
        std::shared_ptr<MFAOnboardingCoordinating> coordinator) override {
        // The view model gets its services as the screen is made. The address request is parked in
        // `pending`, so the test decides when the answer comes and what it is.
        return new MFAOnboardingViewController(std::make_shared<MFAOnboardingViewModel>(
            std::move(coordinator),
            MFAOnboardingViewModel::Services{.makeMFAURL = [this](auto completion) { pending = std::move(completion); },
                                             .openURL = [this](const std::string& url) { opened.push_back(url); },
                                             .onboardingEventsTracker = tracker}));
    }
    std::function<void(std::optional<platform::URL>)> pending;
    std::vector<std::string> opened;
    // Copied into the services when a screen is made, so it has to be set before the coordinator
    // starts.
    std::shared_ptr<OnboardingEventsTracking> tracker;
};

TEST_P(AccountScreensTest, TheOnboardingSendsClosedOnlyWhenTheUserClosesIt) {
    auto container = std::make_shared<AnalyticsTrackersContainer>();
    container->eventHandlers = {hits};
    auto factories = std::make_shared<OnboardingFactories>();
    factories->tracker = std::make_shared<OnboardingEventsTracker>(container);

    // The set-up: the button greys out while the address is fetched; none leaves the window.
    auto coordinator = std::make_shared<MFAOnboardingCoordinator>(factories, factories);
    coordinator->start();
    const auto window = coordinator->window();
    auto* screen = dynamic_cast<MFAOnboardingViewController*>(window->contentViewController());
    ASSERT_NE(screen, nullptr);
    click(screen->bottomView->button);
    EXPECT_FALSE(screen->bottomView->button->isEnabled());
    // The exchange empties `pending` before the answer is given, so the next answer can come just
    // from a new press. If that press asked for nothing, calling the empty function would throw
    // and fail the test.
    std::exchange(factories->pending, {})(std::nullopt);
    EXPECT_TRUE(screen->bottomView->button->isEnabled());
    EXPECT_TRUE(window->isVisible());
    click(screen->bottomView->button);
    std::exchange(factories->pending, {})(platform::URL::make("https://account.zelk.test/pass?x=1"));
    EXPECT_EQ(factories->opened, std::vector<std::string>{"https://account.zelk.test/pass?x=1"});
    EXPECT_FALSE(window->isVisible());
    // Two presses give two clicked events. There is no closed event, because the window went away
    // by itself once the address was opened.
    EXPECT_EQ(hits->hits,
              (std::vector<std::string>{"onboarding/shown/MFAOnboardingView", "onboarding/clicked/MFAOnboardingView",
                                        "onboarding/clicked/MFAOnboardingView"}));
    // The first round is taken down completely, with its queued work and deferred deletions,
    // before the hits are cleared. Anything it still reports on the way out therefore cannot turn
    // up in the second round.
    coordinator.reset();
    platform::RunLoop::drain();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    // Closed by the user.
    hits->hits.clear();
    auto second = std::make_shared<MFAOnboardingCoordinator>(factories, factories);
    second->start();
    // Closes the window without any press, so the shown event is followed by closed and no
    // clicked.
    second->window()->close();
    EXPECT_EQ(hits->hits,
              (std::vector<std::string>{"onboarding/shown/MFAOnboardingView", "onboarding/closed/MFAOnboardingView"}));
}

// Each test runs once for every backend kind that testedBackendKinds() returns, with the kind as
// part of its name.
INSTANTIATE_TEST_SUITE_P(Keychain, AccountScreensTest,
                         ::testing::ValuesIn(zelk::platform::testing::testedBackendKinds()),
                         zelk::platform::testing::backendParamName);

}  // namespace
}  // namespace zelk::app::testing
