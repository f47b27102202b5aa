// The account pane offscreen over a real store and session, with the sign-in service, the
// multi-factor service and the connection control as fakes the test drives.
#include <gtest/gtest.h>

#include <QApplication>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ZelkAppCore/api/UserAuthDataProvider.h"
#include "ZelkReachability/Reachability.h"
#include "ZelkVPN/account/RequireSessionCell.h"
#include "ZelkVPN/analytics/AuthenticationEventsTracker.h"
#include "ZelkVPN/analytics/MFAEventsTracker.h"
#include "ZelkVPN/base/LocalizedStrings.h"
#include "ZelkVPN/preferences/PreferencesAccountController.h"
#include "ZelkVPN/tests/AnalyticsTestSupport.h"
#include "ZelkVPN/tests/ConnectionControlSupport.h"
#include "ZelkVPN/tests/SignInTestSupport.h"
#include "ZelkVPN/uikit/Cells.h"
#include "ZelkVPN/uikit/ViewHelpers.h"
#include "platform/bundle/Bundle.h"
#include "tests/support/QtTestEnvironment.h"

namespace zelk::app::testing {
namespace {

using Status = core::MFAStatus::StatusType;
using RequestState = ZelkAuthRequest::State;

// Builds the account pane offscreen and reads back its rows, button states, reported events and
// opened addresses. The fixture's services() hands the pane a real session over the store and the
// fakes; a test changes a fake, lets it notify or answer, and then asks the widgets what they
// show. The MFA status, the reachability source and the main bundle are process-wide, so SetUp
// installs them and TearDown clears them again. A test that needs a user signs in before
// makePane(). The environment registered here runs ahead of the tests, and googletest owns it.
[[maybe_unused]] const auto* const qtEnvironment =
    ::testing::AddGlobalTestEnvironment(new testsupport::QtTestEnvironment);

/// The window of a flow that never gets its page.
struct NoWindow final : core::OAuthWindowPresentable {
    void present(const platform::URL&, const core::ZelkAuthFlowInfo&) override {}
    void dismiss() override {}
};

/// A sign-in service whose current request the test sets; flows are recorded.
class FakeAuthService final : public ZelkAuthServicing {
public:
    StateDelegates& stateDelegates() override { return delegates; }
    std::optional<Request> currentRequest() const override { return request; }
    // The kind is recorded in `made` before the state is looked at, so a refused attempt leaves a
    // trace too. A flow comes back with no request or with one that waits for the browser;
    // gettingLoginURL, for example, gives nullptr. `onAuthFinish` replaces the one kept from the
    // call before.
    core::ZelkAuthFlow::Ptr makeAuthFlow(bool isRegistration, AuthFinish onAuthFinish) override {
        made.push_back(isRegistration);
        finish = std::move(onAuthFinish);
        if (request && request->state != RequestState::waitingForReturnFromBrowser) return nullptr;
        // Started, the flow asks for its page over an executor that records it and never answers.
        auto api = std::make_shared<testing::HeldAPI>(
            [this, isRegistration](const std::string&) { started.push_back(isRegistration); });
        return core::ZelkAuthFlow::make(
            isRegistration ? core::ZelkAuthFlowType::registration : core::ZelkAuthFlowType::login,
            std::make_shared<NoWindow>(), std::move(api), nullptr, std::nullopt, std::nullopt, std::nullopt, "en",
            false, {});
    }
    void handleCallback(const std::string&) override {}
    AuthenticationEventsTracking::Ptr authenticationEventsTracker() const override { return tracker; }

    // The request is stored before the delegates are told, so a delegate that reads
    // currentRequest() during the notification gets the new one. The delegate's argument says just
    // whether a request exists: going from gettingLoginURL to processingLogin sends true both
    // times, and the state itself must be read back.
    void setRequest(std::optional<Request> next) {
        request = next;
        delegates.notify([&](ZelkAuthStateDelegate& delegate) { delegate.authStateDidChange(request.has_value()); });
    }

    StateDelegates delegates;
    std::optional<Request> request;
    // `made` has one entry per makeAuthFlow call and `started` one per flow that went on to ask
    // for its page, true meaning a registration. A refused log-in followed by a sign-up leaves
    // {false, true} here and {true} in `started`.
    std::vector<bool> made;
    std::vector<bool> started;
    AuthFinish finish;
    // Separate from the fixture's own recorder, so sign-in intents are checked here and the pane's
    // events there. It must stay declared above `tracker`, whose initializer copies the pointer.
    std::shared_ptr<RecordingHits> hits = std::make_shared<RecordingHits>();
    AuthenticationEventsTracking::Ptr tracker =
        std::make_shared<AuthenticationEventsTracker>(std::vector<AnalyticsTrackable::Ptr>{hits});
};

/// A multi-factor service over the shared status: refreshes answer `answer` at once, or are
/// held until the test lets them go; addresses are answered with `address`.
class FakeMFAService final : public MFAServiceProviding {
public:
    bool isMFAAvailable() const override { return available; }
    // The count goes up before the hold is looked at, so a held refresh counts as one as well.
    void refreshStatus(std::function<void()> completion) override {
        ++refreshes;
        if (holdRefreshes) {
            held.push_back(std::move(completion));
            return;
        }
        // The status is written through a temporary service while the pane reads through its own
        // instance, so the value has to live outside both. With nothing held, the whole update
        // happens before this call returns.
        MFAStatusService().update(answer, this, completion);
    }
    // The question is noted before it is answered, which lets a test prove that nothing was asked.
    // The completion runs before this returns, and gets nullopt while `address` is unset, as for
    // an address that could not be had.
    void makeMFAURL(const std::string& page, bool fromSettings, URLCompletion completion) override {
        asked.push_back(page + (fromSettings ? " settings" : " onboarding"));
        completion(address ? platform::URL::make(*address) : std::nullopt);
    }
    void releaseRefreshes() {
        // The list is taken out first, so a refresh that a completion starts is pushed onto the
        // emptied `held` and not onto the vector being walked. The held refreshes get `answer` as
        // it is now, not as it was when they were asked for.
        auto pending = std::exchange(held, {});
        for (auto& completion : pending) MFAStatusService().update(answer, this, completion);
    }

    bool available = true;
    MFAStatusType answer;
    bool holdRefreshes = false;
    std::vector<std::function<void()>> held;
    int refreshes = 0;
    std::optional<std::string> address;
    std::vector<std::string> asked;
};

/// A connection control whose forced disconnect completes when the test says.
class HeldDisconnect final : public ConnectionControlling {
public:
    void quickConnect() override {}
    // Nothing is completed here, so a sign-out stays in its half-way state until the test calls
    // `pending`. The prompt is ignored, and a second disconnect would replace the first one's
    // completion; `forced` still shows both.
    void disconnect(bool force, Prompt, Completion completion) override {
        forced.push_back(force);
        pending = std::move(completion);
    }
    void resumeVPN(xpc::AppTunnelMessage::ResumeType) override {}
    void connectToResolvedTargetOnMainQueue(std::weak_ptr<const void>) override {}
    void disconnectAfterRuleEvaluation() override {}
    std::vector<bool> forced;
    Completion pending;
};

class AccountPaneTest : public ConnectionControlFixture {
protected:
    // The base goes first, because the session is built over the `db` that comes from it.
    void SetUp() override {
        ConnectionControlFixture::SetUp();
        platform::Bundle::setMain(platform::Bundle::make(
            {.identifier = "com.zelkvpn.osx", .resourceDirectory = std::filesystem::path(ZELK_TEST_APP_RESOURCES)}));
        session = core::UserSession::make(nullptr, nullptr, db, std::make_shared<core::UserAuthDataProvider>(db));
        reachability::Reachability::setFlagSource(network);
        // Dropped before the status is cleared, so that the clearing reaches no listener left over
        // from another test.
        MFAStatusService::observable().listener = nullptr;
        MFAStatusService().setStatus(std::nullopt);
    }
    void TearDown() override {
        // The pane goes first, while the session, the fakes and the fixture its callbacks point to
        // are still alive. Work it left on the main queue is then drained before the session is
        // released. A test that built no pane deletes a null pointer here, which does nothing.
        delete pane;
        MFAStatusService::observable().listener = nullptr;
        MFAStatusService().setStatus(std::nullopt);
        reachability::Reachability::setFlagSource(nullptr);
        platform::RunLoop::drain();
        session.reset();
        platform::Bundle::setMain(nullptr);
        ConnectionControlFixture::TearDown();
    }

    // Being signed in means here that the store holds a user; no sign-in flow runs. The id is the
    // same on each call, so a test that wants to start over removes the user first.
    void signIn(std::string username = "ann") {
        core::ZelkUser user{std::vector<core::UserService>{}};
        user.id = 1;
        user.username = std::move(username);
        db->saveUser(user);
    }

    // Each call makes new helpers around the same fakes and recorder, so counts carry on when a
    // test replaces its pane. The callbacks capture the fixture by `this`, so the pane must not
    // outlive it.
    PreferencesAccountServices services() {
        PreferencesAccountServices made;
        made.userSessionHelper = std::make_shared<UserSessionHelper>(session, nullptr, control);
        made.mfaEventsTracker = std::make_shared<MFAEventsTracker>(std::vector<AnalyticsTrackable::Ptr>{hits});
        made.zelkAuthService = auth;
        made.mfaService = mfa;
        made.mfaStatusService = std::make_shared<MFAStatusService>();
        made.eventHandlers = {hits};
        made.openURL = [this](const std::string& url) { opened.push_back(url); };
        made.reloadMapPins = [this] { ++pinReloads; };
        made.logger = [this] { return log; };
        return made;
    }

    /// The pane, built and shown (one appearance); what it sent on appearing is cleared.
    PreferencesAccountController& makePane() {
        // An earlier pane is not deleted here. A test that builds a second one deletes the first
        // itself, as TearDown knows just the last pointer.
        pane = PreferencesAccountController::make(std::make_shared<PreferencesCoordinator>(), nullptr, services());
        pane->resize(600, 520);
        pane->show();
        QApplication::processEvents();
        // Just the pane's events are cleared. The refresh made on appearing stays counted in
        // `mfa->refreshes`.
        hits->hits.clear();
        return *pane;
    }

    /// The rows as "identifier height", from the table.
    std::vector<std::string> rows() const {
        std::vector<std::string> shown;
        const auto& items = pane->dataSource->cellItems;
        for (int row = 0; row < pane->tableView->numberOfRows(); ++row) {
            // A row's height is the distance to the next row's top, and for the last row the
            // distance to the end of the content. With tops 0, 96 and 122 and a content height of
            // 181, the heights are 96, 26 and 181 - 122 = 59.
            const int height = (row + 1 < pane->tableView->numberOfRows() ? pane->tableView->rowTop(row + 1)
                                                                          : pane->tableView->contentHeight()) -
                               pane->tableView->rowTop(row);
            // at() throws when the table claims more rows than the data source holds, so a
            // mismatch fails the test instead of reading past the end.
            shown.push_back(items.at(static_cast<std::size_t>(row))->cellIdentifier() + " " + std::to_string(height));
        }
        return shown;
    }
    // Null when the row has no view or a view of another class. Tests ask again after each change
    // instead of keeping the pointer, since a change can rebuild the rows.
    template <class Cell>
    Cell* cell(int row) const {
        return dynamic_cast<Cell*>(pane->tableView->viewAtRow(row));
    }
    // A row that is no InfoCell gives an empty string, so a comparison with real text fails
    // without a crash.
    std::string subtitle(int row) const {
        auto* info = cell<InfoCell>(row);
        return info ? info->subtitleLabel->attributedText().string().toStdString() : "";
    }

    std::shared_ptr<HeldDisconnect> control = std::make_shared<HeldDisconnect>();
    std::shared_ptr<FakeAuthService> auth = std::make_shared<FakeAuthService>();
    std::shared_ptr<FakeMFAService> mfa = std::make_shared<FakeMFAService>();
    std::shared_ptr<RecordingHits> hits = std::make_shared<RecordingHits>();
    std::shared_ptr<SettableReachabilityFlags> network = std::make_shared<SettableReachabilityFlags>();
    core::UserSession::Ptr session;
    std::vector<std::string> opened;
    int pinReloads = 0;
    // Owned by the fixture through this raw pointer: whoever replaces it deletes the old pane
    // first.
    PreferencesAccountController* pane = nullptr;
};

TEST_F(AccountPaneTest, TheRowsFollowTheSignedInUserAndTheMFAFlag) {
    struct Case {
        const char* name;
        bool signedIn;
        bool available;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases{
        {"signed out, even with MFA offered",
         false,
         true,
         {"RequireSessionCell 96", "SeparatorCell 26", "LinkCell 59"}},
        {"signed in, MFA off", true, false, {"InfoCell 56", "SeparatorCell 26", "LinkCell 59"}},
        {"signed in, MFA on",
         true,
         true,
         {"InfoCell 56", "SeparatorCell 26", "InfoCell 56", "SeparatorCell 26", "LinkCell 59"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty store and a new pane, so the rows come from how the pane
        // is built and not from what the case before left behind.
        db->removeUser();
        if (c.signedIn) signIn();
        mfa->available = c.available;
        delete pane;
        makePane();
        EXPECT_EQ(rows(), c.expected);
        // The identifiers above come from the data source; this checks that the table could also
        // make a view for each of them.
        for (int row = 0; row < pane->tableView->numberOfRows(); ++row) {
            EXPECT_NE(pane->tableView->viewAtRow(row), nullptr) << row;
        }
        if (c.signedIn) {
            EXPECT_EQ(subtitle(0), "ann");
        }
        // The links are the last row in each case, at index 2 or 4, so the index is taken from the
        // row count.
        auto* links = cell<LinkCell>(pane->tableView->numberOfRows() - 1);
        ASSERT_NE(links, nullptr);
        EXPECT_EQ(links->leftCell->attributedText().string().toStdString(), localizedString("termsOfService"));
        EXPECT_EQ(links->leftCell->attributedText().attributes(0).link,
                  std::string(PreferencesAccountViewModel::appWebsite) + "/terms-of-service/");
        EXPECT_EQ(links->middleCell->attributedText().attributes(0).link,
                  std::string(PreferencesAccountViewModel::appWebsite) + "/privacy-policy/");
    }
}

// One pane is led through the answers. refreshMFAStatus() reaches the fake, which updates the
// shared status at once, so the row can be checked right after the call without running the event
// loop. Row 2 is the MFA row: the account row and a separator come before it.
TEST_F(AccountPaneTest, TheMFARowShowsTheStatusAndSpinsWhileItIsFetched) {
    signIn();
    struct Case {
        MFAStatusType status;
        std::string subtitleKey;
        std::string buttonKey;
    };
    // Enabled is the one status that reads as on. Unavailable and no status at all look just like
    // disabled, with the button that turns it on.
    const std::vector<Case> cases{
        {Status::enabled, "on", "settingsAccountTurnOffButton"},
        {Status::disabled, "off", "settingsAccountTurnOnButton"},
        {Status::unavailable, "off", "settingsAccountTurnOnButton"},
        {std::nullopt, "off", "settingsAccountTurnOnButton"},
    };
    makePane();
    for (const auto& c : cases) {
        mfa->answer = c.status;
        pane->viewModel->refreshMFAStatus();
        auto* row = cell<InfoCell>(2);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(subtitle(2), localizedString(c.subtitleKey));
        EXPECT_EQ(row->button->text().toStdString(), localizedString(c.buttonKey));
        EXPECT_FALSE(row->button->isHidden());
        EXPECT_TRUE(row->button->isEnabled());
        EXPECT_TRUE(row->progressIndicator->isHidden());
    }

    // While a refresh runs: the updating text and the spinner, no button; sign-out stays.
    mfa->holdRefreshes = true;
    // Set before the refresh, yet the row must not show it until the held refresh is let go.
    mfa->answer = Status::enabled;
    pane->viewModel->refreshMFAStatus();
    EXPECT_EQ(subtitle(2), localizedString("settingsMFAUpdatingStatusText"));
    EXPECT_TRUE(cell<InfoCell>(2)->button->isHidden());
    EXPECT_FALSE(cell<InfoCell>(2)->progressIndicator->isHidden());
    EXPECT_TRUE(cell<InfoCell>(0)->button->isEnabled());
    mfa->releaseRefreshes();
    EXPECT_EQ(subtitle(2), localizedString("on"));
    EXPECT_TRUE(cell<InfoCell>(2)->progressIndicator->isHidden());
}

TEST_F(AccountPaneTest, SigningOutDisablesBothButtonsUntilItEndsAndRunsOnce) {
    signIn();
    makePane();
    auto* account = cell<InfoCell>(0);
    ASSERT_NE(account, nullptr);
    // A copy of the handler, because the first click can rebuild the row and destroy the button
    // that holds it. Calling the copy again acts as a second click that the disabled button would
    // not pass on.
    const auto click = account->button->clickAction;
    click();
    EXPECT_FALSE(cell<InfoCell>(0)->button->isEnabled());
    EXPECT_FALSE(cell<InfoCell>(2)->button->isEnabled());
    click();  // a second click before the rows were rebuilt
    EXPECT_EQ(control->forced, std::vector<bool>{true}) << "one forced disconnect, no question";
    EXPECT_EQ(hits->hits, std::vector<std::string>{"user/signOut"});
    EXPECT_EQ(pinReloads, 0);
    // Calling an empty std::function throws, so the test stops here when no disconnect was asked
    // for.
    ASSERT_TRUE(control->pending);
    control->pending();
    platform::RunLoop::drain();  // the sign-out completes on the main queue
    EXPECT_FALSE(pane->viewModel->isProcessing);
    // MFA is still offered, but without a user its row and separator go too, which leaves three
    // rows of the five.
    EXPECT_EQ(rows(), (std::vector<std::string>{"RequireSessionCell 96", "SeparatorCell 26", "LinkCell 59"}));
    EXPECT_EQ(pinReloads, 1);
    EXPECT_EQ(log->count("info", "Sign out."), 1);
}

TEST_F(AccountPaneTest, ThePromptFollowsTheSignInRequest) {
    struct Case {
        std::optional<RequestState> state;
        bool enabled;
    };
    const std::vector<Case> cases{{std::nullopt, true},
                                  {RequestState::gettingLoginURL, false},
                                  {RequestState::waitingForReturnFromBrowser, true},
                                  {RequestState::processingLogin, false}};
    // Nobody is signed in, so row 0 is the prompt with its two buttons.
    makePane();
    for (const auto& c : cases) {
        // The counter includes the refresh made on appearing and those of earlier cases, so each
        // case compares with its own starting value.
        const int refreshes = mfa->refreshes;
        auth->setRequest(c.state ? std::optional(ZelkAuthRequest{false, *c.state}) : std::nullopt);
        EXPECT_EQ(mfa->refreshes, refreshes + 1) << "a sign-in change refreshes the status";
        auto* prompt = cell<RequireSessionCell>(0);
        ASSERT_NE(prompt, nullptr);
        EXPECT_EQ(prompt->loginButton->isEnabled(), c.enabled);
        EXPECT_EQ(prompt->signupButton->isEnabled(), c.enabled);
        EXPECT_EQ(prompt->titleLabel->text().toStdString(), localizedString("settingsLoggedOutTitle"));
    }

    // A press while the address is fetched starts nothing but is still an intent.
    auth->setRequest(ZelkAuthRequest{false, RequestState::gettingLoginURL});
    // The action is called directly, so it runs although the button is disabled in this state. The
    // fake records the attempt and returns no flow.
    cell<RequireSessionCell>(0)->loginButton->clickAction();
    auth->setRequest(std::nullopt);
    cell<RequireSessionCell>(0)->signupButton->clickAction();
    // The refused log-in and the later sign-up both asked for a flow, but just the sign-up's flow
    // went for its page. Both count as intents below.
    EXPECT_EQ(auth->made, (std::vector<bool>{false, true}));
    EXPECT_EQ(auth->started, std::vector<bool>{true});
    EXPECT_EQ(auth->hits->hits,
              (std::vector<std::string>{"login/login_intent/zelkaccount", "onboarding/sign_up_intent/zelkaccount"}));
}

TEST_F(AccountPaneTest, EachAppearanceRefreshesOnceAndReportsOnlyWhatIsOffered) {
    signIn();
    for (const bool available : {true, false}) {
        SCOPED_TRACE(available);
        mfa->available = available;
        delete pane;
        // Reset between deleting the old pane and building the next, so the count covers one
        // pane's life: 1 for the first appearance and 1 for each of the two returns makes 3.
        mfa->refreshes = 0;
        makePane();
        EXPECT_EQ(mfa->refreshes, 1);
        for (int again = 0; again < 2; ++again) {
            pane->hide();
            pane->show();
            QApplication::processEvents();
        }
        EXPECT_EQ(mfa->refreshes, 3);
        // makePane() cleared the first appearance's report, so two are left from the two returns.
        // With MFA not offered there is none, although the status is still refreshed.
        EXPECT_EQ(hits->hits, available ? std::vector<std::string>(2, "settings_general/MFA_changes/shown")
                                        : std::vector<std::string>{});
    }
}

TEST_F(AccountPaneTest, TheSecurityPageOpensWhenAnAddressCameAndNeverOffline) {
    signIn();
    makePane();
    // Offline (no window to alert on): nothing is asked, nothing opens, the click is reported.
    network->flags = 0;
    cell<InfoCell>(2)->button->clickAction();
    EXPECT_TRUE(mfa->asked.empty());
    EXPECT_FALSE(pane->viewModel->isProcessing);
    EXPECT_EQ(hits->hits, std::vector<std::string>{"settings_general/MFA_changes/clicked"});

    network->flags = platform::ReachabilityFlag::reachable;
    // With an address it is opened once and unchanged; with none nothing opens. Either way the
    // processing state must end, or the row's button would stay disabled.
    for (const std::optional<std::string>& address :
         {std::optional<std::string>("https://account.example.test/x?trusted_pass_token=t"),
          std::optional<std::string>()}) {
        opened.clear();
        mfa->address = address;
        pane->viewModel->openMFASettings();
        EXPECT_FALSE(pane->viewModel->isProcessing);
        EXPECT_EQ(opened, address ? std::vector<std::string>{*address} : std::vector<std::string>{});
        EXPECT_TRUE(cell<InfoCell>(2)->button->isEnabled());
    }
}

TEST_F(AccountPaneTest, AVeryLongOrMarkedUpNameShowsAsElidedPlainText) {
    // The name has 11 + 10000 characters, and the row may show 48 of them at most, the last being
    // the ellipsis.
    signIn("<b>bold</b>" + std::string(10000, 'x'));
    mfa->available = false;
    makePane();
    auto* account = cell<InfoCell>(0);
    ASSERT_NE(account, nullptr);
    // attributedText() gives the characters as the user sees them, while text(), checked below, is
    // the label's rich text, where the angle brackets must be escaped.
    const QString shown = account->subtitleLabel->attributedText().string();
    EXPECT_TRUE(shown.startsWith("<b>bold</b>xx"));
    EXPECT_LE(shown.size(), 48);
    EXPECT_TRUE(shown.endsWith(QChar(0x2026)));
    EXPECT_TRUE(account->subtitleLabel->text().contains("&lt;b&gt;")) << "markup is shown, not applied";
    EXPECT_LT(pane->minimumSizeHint().width(), 800) << "the name does not widen the pane";
}

// Uses the data source with a bare table, without pane or services. Plain has a height and an
// identifier but no record to fill a cell from, so its view must still appear, just without
// content.
TEST_F(AccountPaneTest, ACellThatPresentsNoRecordIsShownUnconfigured) {
    struct Plain final : CellPresentable {
        double cellHeight() const override { return 30; }
        std::string cellIdentifier() const override { return "PlainAccountTestCell"; }
    };
    ViewFactoryRegistry::shared().registerView("PlainAccountTestCell", [] { return new TableCellView; });
    PlainTableView table;
    table.resize(400, 300);
    auto source = std::make_shared<PreferencesAccountDataSource>();
    source->configure(&table);
    table.registerView("PlainAccountTestCell", [] { return new TableCellView; });
    source->cellItems = {std::make_shared<Plain>(), std::make_shared<Plain>()};
    table.setDataSource(source);
    table.reloadData();
    EXPECT_EQ(table.numberOfRows(), 2);
    EXPECT_NE(table.viewAtRow(0), nullptr);
    // Row 5 is past the two items: the data source answers with height 0 and no view instead of
    // throwing.
    EXPECT_EQ(source->heightOfRow(table, 5), 0);
    EXPECT_EQ(source->viewForRow(table, 5), nullptr);
}

}  // namespace
}  // namespace zelk::app::testing
