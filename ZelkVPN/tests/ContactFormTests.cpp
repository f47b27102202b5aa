// The contact form as the application opens it, sending to the fake service playing
// the help desk, with a real store holding the user and the virtual clock.
#include <gtest/gtest.h>

#include <QApplication>
#include <QPointer>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ZelkAppCore/account/UserSession.h"
#include "ZelkAppCore/api/CoreBundle.h"
#include "ZelkAppCore/api/tests/PinnedServiceEnvironment.h"
#include "ZelkAppCore/database/tests/StoreFixture.h"
#include "ZelkReachability/Reachability.h"
#include "ZelkVPN/app/WindowsFactory.h"
#include "ZelkVPN/base/Routes.h"
#include "ZelkVPN/base/SystemInformation.h"
#include "ZelkVPN/support/ContactUsCoordinator.h"
#include "ZelkVPN/tests/ConnectionControlSupport.h"
#include "ZelkVPN/tests/SupportTestSupport.h"
#include "platform/bundle/Bundle.h"
#include "platform/dispatch/Clock.h"
#include "tests/service/FakeService.h"
#include "tests/support/QtTestEnvironment.h"
#include "tests/support/TestSupport.h"

namespace zelk::app::testing {
namespace {

// The pointer exists so that its initialiser registers the environment before the tests run.
// GoogleTest takes ownership of the object, so it must not be deleted here. Environments are set
// up in the order they were registered and torn down in reverse.
[[maybe_unused]] const auto* const pinnedService =
    ::testing::AddGlobalTestEnvironment(new core::testing::PinnedServiceEnvironment);
[[maybe_unused]] const auto* const qtEnvironment =
    ::testing::AddGlobalTestEnvironment(new testsupport::QtTestEnvironment);

constexpr const char* helpDeskHost = "help.zelk.test";
constexpr const char* email = "alice@example.org";

using zelk::tests::FakeService;
using zelk::tests::Route;

// A fresh route on each call, so a test can change its copy (hold, drop) without touching other
// tests. The default status is the success case; passing 422 or 500 makes the same route refuse.
Route helpDesk(int status = 201) {
    return {.method = "POST",
            .path = ZendeskService::requestsPath,
            .host = helpDeskHost,
            .status = status,
            .json = nlohmann::json{{"request", {{"id", 35436}}}}};
}

// Gives each test a stored database, a session over it, an empty window registry, a help desk host
// setting and a network it can switch off. Several of these are installed in process-wide places,
// so SetUp and TearDown must stay matched: whatever one installs, the other has to withdraw.
class ContactFormTest : public core::testing::StoreFixture {
protected:
    // SetUp writes this file and TearDown removes it; a test that deletes it in between gets the
    // case with no help desk configured.
    static std::filesystem::path hostSetting() {
        return core::bundle()->resourceDirectory() / (std::string(ZendeskService::helpDeskHostSetting) + ".txt");
    }
    // The base SetUp comes first because the session is made over its `db`. The session provider
    // captures `this`, so it is valid just as long as the fixture lives.
    void SetUp() override {
        StoreFixture::SetUp();
        platform::Bundle::setMain(platform::Bundle::make(
            {.identifier = "com.zelkvpn.osx", .resourceDirectory = std::filesystem::path(ZELK_TEST_APP_RESOURCES)}));
        core::testing::resetServiceAndDomains();
        testsupport::writeFile(hostSetting(), std::string(helpDeskHost) + "\n");
        session = core::UserSession::make(nullptr, nullptr, db, nullptr);
        setRouteServices({.userSession = [this] { return session; }});
        ChildWindowRegistry::setCurrent(std::make_shared<ChildWindowRegistry>());
        // The date of the last request outlives a single test; left in place, a message sent by
        // one test could make the next one run into the five-minute limit.
        ContactUsCoordinator::appRuntimeDefaults()->setLastHelpdeskRequestDate(std::nullopt);
        reachability::Reachability::setFlagSource(network);
    }
    // Alerts and the window close first, and the event queues are drained while the registry, the
    // session provider and the database are still there for late callbacks. The shared hooks are
    // then cleared, so none of them points into a destroyed fixture, and the base goes last.
    void TearDown() override {
        dismissAlerts();
        if (const auto open = existingChildWindow<ContactUsWindow>()) open->close();
        QCoreApplication::processEvents();
        platform::RunLoop::drain();
        ChildWindowRegistry::setCurrent(nullptr);
        setRouteServices({});
        reachability::Reachability::setFlagSource(nullptr);
        std::filesystem::remove(hostSetting());
        StoreFixture::TearDown();
    }

    // Without this call the database holds no user, which is the signed-out case. Passing no
    // address stores a user that has no email.
    void signIn(std::optional<std::string> address = email) {
        core::ZelkUser user{std::vector<core::UserService>{}};
        user.id = 7;
        user.username = "alice";
        user.email = std::move(address);
        db->saveUser(user);
    }
    /// Opens the form the way the Help menu does.
    ContactUsInitialViewController* open() {
        // The form is reached through the window registry, so this also checks that the route
        // registers its window. `window` is overwritten on each call; a test that wants the
        // earlier one must copy it. The result is null if no window opened or it shows something
        // other than the form.
        routes::startContactUs();
        window = existingChildWindow<ContactUsWindow>();
        if (!window) return nullptr;
        return dynamic_cast<ContactUsInitialViewController*>(window->contentViewController());
    }
    /// Types `message` and clicks Send; waits until the form can send again.
    void send(ContactUsInitialViewController* form, const std::string& message) {
        // A fatal assertion leaves just this helper, not the calling test, so callers that go on
        // to use the form check it themselves.
        ASSERT_NE(form, nullptr);
        form->textField->setPlainText(QString::fromStdString(message));
        form->sendButton->click();
        // The form goes once the confirmation replaces it.
        const QPointer<ContactUsInitialViewController> shown(form);
        // Two endings count: the form was destroyed, which empties the QPointer, or the send
        // button came back after a failure or a refusal. Testing the raw pointer instead would
        // read a deleted object after a success.
        ASSERT_TRUE(runUntil([&] { return !shown || shown->sendButton->isEnabled(); }));
    }
    std::vector<zelk::tests::LoggedRequest> requests() const {
        return FakeService::shared().requests(ZendeskService::requestsPath);
    }
    // Reads `window`, so open() must have succeeded beforehand.
    bool showsConfirmation() const {
        return dynamic_cast<ContactUsSuccessViewController*>(window->contentViewController()) != nullptr;
    }
    // Alerts are compared as title and text joined by " | ".
    static std::string failureAlert() { return "Something went wrong | Try again"; }

    // Time moves when a test advances it, so the five-minute limit is tested without waiting.
    platform::ScopedVirtualClock clock;
    // Shared with Reachability by SetUp, so changing its flags changes what the form sees from
    // then on.
    std::shared_ptr<SettableReachabilityFlags> network = std::make_shared<SettableReachabilityFlags>();
    core::UserSession::Ptr session;
    std::shared_ptr<ContactUsWindow> window;
};

TEST_F(ContactFormTest, TheRequestCarriesTheAccountTheWholeMessageAndTheReportThenTheConfirmationShows) {
    signIn();
    FakeService::shared().setRoutes({helpDesk()});
    auto* form = open();
    ASSERT_NE(form, nullptr);
    EXPECT_NE(form->secondScreenText->text().toStdString().find(email), std::string::npos);
    EXPECT_EQ(form->textField->placeholder(), "Describe your issue");

    // Markup, quotes, non-ASCII and 100,000 characters go out whole, escaped only as JSON escapes.
    const std::string message = "<b>Tür</b> \"zu\" & Ελλάδα\n" + std::string(100000, 'x');
    // The long run of x shows that nothing is cut off; the first line mixes markup, quotes and
    // non-ASCII text.
    send(form, message);
    const auto logged = requests();
    ASSERT_EQ(logged.size(), 1U);
    const auto& request = logged.front();
    EXPECT_EQ(request.host, helpDeskHost);
    EXPECT_EQ(request.header("content-type"), "application/json");
    // The name repeats the email, not the username "alice", and the system report is appended to
    // the message with no separator of its own.
    const nlohmann::json expected = {{"request",
                                      {{"requester", {{"email", email}, {"name", email}}},
                                       {"subject", "ZelkVPN macOS App Support"},
                                       {"comment", {{"body", message + systemReport()}}},
                                       {"tags", {"zelkvpn"}}}}};
    EXPECT_EQ(request.jsonBody(), expected);
    EXPECT_EQ(systemReport().rfind("\n-----", 0), 0U) << "the report starts on the line after the message";
    // Checked on the raw body because parsing would hide how it was escaped: quotes and the
    // newline carry a backslash, while the tags and non-ASCII letters go out as they are.
    EXPECT_NE(request.body.find(R"(<b>Tür</b> \"zu\" & Ελλάδα\n)"), std::string::npos);

    ASSERT_TRUE(showsConfirmation());
    // The static cast relies on the assertion just above, which already established the type.
    auto* confirmation = static_cast<ContactUsSuccessViewController*>(window->contentViewController());
    EXPECT_NE(confirmation->successBody->text().toStdString().find(email), std::string::npos);
    EXPECT_TRUE(openAlerts().empty());
    confirmation->closeButton->click();
    EXPECT_FALSE(window->isVisible());
}

TEST_F(ContactFormTest, TwoClicksSendOneRequest) {
    signIn();
    auto held = helpDesk();
    // The service keeps its answer back until release("desk"), so the second click falls while the
    // first request is still under way.
    held.hold = "desk";
    FakeService::shared().setRoutes({held});
    auto* form = open();
    ASSERT_NE(form, nullptr);
    form->textField->setPlainText("It drops every hour");
    form->sendButton->click();
    form->sendButton->click();
    EXPECT_FALSE(form->sendButton->isEnabled());
    // Release comes after the request has arrived; the count is then read once the confirmation
    // shows, when a second request would have had its chance.
    ASSERT_TRUE(FakeService::shared().waitForRequests(1));
    FakeService::shared().release("desk");
    ASSERT_TRUE(runUntil([&] { return showsConfirmation(); }));
    EXPECT_EQ(requests().size(), 1U);
}

TEST_F(ContactFormTest, ASecondRequestWaitsFiveMinutesAfterOneThatWentOut) {
    signIn();
    FakeService::shared().setRoutes({helpDesk()});
    send(open(), "first");
    ASSERT_TRUE(showsConfirmation());

    // 200 s lies inside the 300 s limit. The further 101 s below bring the total to 301 s, just
    // past it.
    clock->advance(std::chrono::seconds(200));
    // The confirmation replaced the first form, so a new one has to be opened to type into.
    auto* form = open();
    ASSERT_NE(form, nullptr);
    send(form, "second");
    EXPECT_EQ(openAlerts(),
              (std::vector<std::string>{"Already sent | You sent a message recently. We'll reply to " +
                                        std::string(email) + "; please wait a few minutes before sending another."}));
    EXPECT_EQ(form->textField->toPlainText(), "second") << "the text stays";
    EXPECT_EQ(requests().size(), 1U);
    dismissAlerts();

    clock->advance(std::chrono::seconds(101));
    send(form, "second");
    EXPECT_EQ(requests().size(), 2U);
    EXPECT_TRUE(showsConfirmation());
}

TEST_F(ContactFormTest, AFailedRequestKeepsTheTextStartsNoLimitAndCanBeSentAgainAtOnce) {
    signIn();
    struct Case {
        const char* name;
        Route answer;
        bool hostSet = true;
    };
    // The connection breaks with no status at all, unlike the 422 and 500 cases, yet the user must
    // see the same alert.
    Route dropped = helpDesk();
    dropped.drop = true;
    const std::vector<Case> cases{
        {"refused (422)", helpDesk(422)},
        {"server error (500)", helpDesk(500)},
        {"connection dropped", dropped},
        {"no help desk set up", helpDesk(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with an empty log and its own answer.
        FakeService::shared().clearLog();
        FakeService::shared().setRoutes({c.answer});
        if (!c.hostSet) std::filesystem::remove(hostSetting());
        auto* form = open();
        ASSERT_NE(form, nullptr);
        send(form, "Nothing loads");
        EXPECT_EQ(openAlerts(), std::vector<std::string>{failureAlert()});
        EXPECT_FALSE(showsConfirmation());
        EXPECT_EQ(form->textField->toPlainText(), "Nothing loads");
        EXPECT_TRUE(form->sendButton->isEnabled());
        dismissAlerts();

        // At once: the failure started no limit.
        testsupport::writeFile(hostSetting(), std::string(helpDeskHost) + "\n");
        // The same form is used again without reopening or advancing the clock; an alert about
        // waiting would mean the failed attempt had been counted.
        FakeService::shared().setRoutes({helpDesk()});
        send(form, "Nothing loads");
        EXPECT_TRUE(openAlerts().empty());
        EXPECT_TRUE(showsConfirmation());
        // The successful resend did start the limit, and the clock stands where it was, so the
        // next case would be turned away without this reset.
        ContactUsCoordinator::appRuntimeDefaults()->setLastHelpdeskRequestDate(std::nullopt);
    }
}

TEST_F(ContactFormTest, ATransferThatTimesOutIsAFailure) {
    FakeService::shared().setRoutes({{.method = "POST", .path = ZendeskService::requestsPath, .delay = 3}});
    ZendeskService service;
    // Shorter than the route's delay of 3, so the client gives up before the answer comes. The
    // service is called directly, without a form.
    service.timeoutInterval = 1;
    // Empty means the callback has not run yet, which a plain bool could not tell apart from a
    // reported failure.
    std::optional<bool> taken;
    service.sendRequest(email, "hello", [&](bool success) { taken = success; });
    ASSERT_TRUE(runUntil([&] { return taken.has_value(); }));
    EXPECT_FALSE(*taken);
}

TEST_F(ContactFormTest, ASignedOutRequestCarriesAnEmptyAddressAndARefusalIsAFailure) {
    FakeService::shared().setRoutes({helpDesk(422)});
    auto* form = open();
    ASSERT_NE(form, nullptr);
    // With no user stored there is no address to show, so the text must not contain an "@".
    EXPECT_EQ(form->secondScreenText->text().toStdString().find('@'), std::string::npos);
    send(form, "Signed out");
    ASSERT_EQ(requests().size(), 1U);
    // Held by value, since the parsed body and the request list are temporaries that end with this
    // statement.
    const auto requester = requests().front().jsonBody()["request"]["requester"];
    EXPECT_EQ(requester, (nlohmann::json{{"email", ""}, {"name", ""}}));
    EXPECT_EQ(openAlerts(), std::vector<std::string>{failureAlert()});
    EXPECT_FALSE(showsConfirmation());
}

TEST_F(ContactFormTest, BlankMessagesAndNoNetworkSendNothing) {
    signIn();
    FakeService::shared().setRoutes({helpDesk()});
    auto* form = open();
    ASSERT_NE(form, nullptr);
    send(form, "");
    EXPECT_EQ(openAlerts(), std::vector<std::string>{"The message is empty | Please write a message"});
    dismissAlerts();

    network->flags = 0;  // offline
    send(form, "No network");
    EXPECT_EQ(openAlerts(), std::vector<std::string>{"No internet connection | Check your network and try again."});
    dismissAlerts();
    // Checked after both refusals, so it covers the blank message and the offline one together.
    EXPECT_TRUE(requests().empty());
    EXPECT_TRUE(form->sendButton->isEnabled());

    // Spaces are a message.
    network->flags = platform::ReachabilityFlag::reachable;
    // Goes out at once though the clock has not moved: the two refused attempts did not start the
    // limit. The spaces arrive untrimmed, followed by the report.
    send(form, "   ");
    ASSERT_EQ(requests().size(), 1U);
    EXPECT_EQ(requests().front().jsonBody()["request"]["comment"]["body"], "   " + systemReport());
}

TEST_F(ContactFormTest, OpeningAgainShowsAFreshFormInTheOpenWindowAndCancelCloses) {
    signIn();
    auto* first = open();
    ASSERT_NE(first, nullptr);
    // A copy, because the next open() overwrites `window`; comparing the two shows that the window
    // was reused while its form was replaced and the draft dropped.
    const auto firstWindow = window;
    first->textField->setPlainText("draft");
    auto* second = open();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(window, firstWindow);
    EXPECT_TRUE(second->textField->toPlainText().isEmpty());
    second->cancelButton->click();
    EXPECT_FALSE(window->isVisible());
    // The registry has let go of the window although `window` and `firstWindow` still keep the
    // object alive.
    EXPECT_EQ(existingChildWindow<ContactUsWindow>(), nullptr);
}

}  // namespace
}  // namespace zelk::app::testing
