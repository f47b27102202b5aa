/*
 * Tests three pieces that work apart from each other: the service that starts the server schedule,
 * the monitor that watches for mouse presses, and the switcher that changes the VPN protocol. The
 * service tests hold back the save's completion and publish states by hand, on the main thread or
 * on others, to try the orders in which the two can arrive. The monitor tests click a button in a
 * shown window and look at what the handler received. The switcher tests let question, back end
 * and connection control write to one journal, so the order of steps can be compared. Main-queue
 * work has to be drained before its effects are checked.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QWidget>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ZelkVPN/base/LocalizedStrings.h"
#include "ZelkVPN/connection/ServersUpdateService.h"
#include "ZelkVPN/connection/VPNProtocolSwitcher.h"
#include "ZelkVPN/tests/ShellTestSupport.h"
#include "ZelkVPN/tests/StartupTestSupport.h"
#include "ZelkVPN/uikit/EventMonitor.h"
#include "ZelkVPNManager/OVPNStateNotifier.h"
#include "tests/support/MainQueue.h"

namespace zelk::app {
namespace {

using platform::DispatchQueue;
using platform::RunLoop;
using testsupport::runMainQueueUntil;
using State = core::AppStateManagerConstants::AppState::Case;
using testing::Journal;
using testing::JournalControl;

// The pointer exists so that the registration runs as an initialiser, ahead of the tests;
// googletest owns the environment.
const auto* const qtEnvironment = ::testing::AddGlobalTestEnvironment(new testing::QtEnvironment);

class CountingServerManager final : public core::ServerManagerPresentable {
public:
    // Counts the starts of the schedule and insists that they come on the main thread. The other
    // members do nothing, as the tests look at the start alone.
    void scheduleServerUpdates() override {
        EXPECT_TRUE(DispatchQueue::isMainThread());
        ++schedules;
    }
    void addToSerialQueue(platform::Work) override {}
    void replaceServers(std::vector<core::ServerDecodable>, std::function<void()>) override {}
    void register_(core::ServersUpdatable::Ptr) override {}
    void deregister(const core::ServersUpdatable::Ptr&) override {}
    void updateServers() override {}
    // Atomic, so that a call from the wrong thread shows up as a failed expectation and not as a
    // data race on the counter.
    std::atomic<int> schedules = 0;
};

/// Holds the save's completion until the test releases it.
class HeldSave final : public PrebundledServersServicing {
public:
    void save(std::function<void()> onCompletion) const override {
        std::lock_guard guard(lock_);
        // Written under the lock and before the completion, so a test that has got the completion
        // from completion() can read this flag without locking.
        savedOnMainThread = DispatchQueue::isMainThread();
        completion_ = std::move(onCompletion);
        saved.notify_all();
    }
    /// Waits for the save to be asked for, then answers its completion.
    std::function<void()> completion() const {
        // Gives up after thirty seconds and then returns an empty function, so a caller should
        // check the result before calling it. The stored function is copied, not moved out, and
        // stays in place.
        std::unique_lock guard(lock_);
        saved.wait_for(guard, std::chrono::seconds(30), [&] { return completion_ != nullptr; });
        return completion_;
    }
    // Empty until a save was asked for, which keeps "not yet saved" apart from "saved off the main
    // thread".
    mutable std::optional<bool> savedOnMainThread;

private:
    mutable std::mutex lock_;
    mutable std::condition_variable saved;
    mutable std::function<void()> completion_;
};

/// A state source that tells its listed observers on the thread that publishes.
class ListNotifier final : public vpnmanager::VPNStateNotifying {
public:
    // The state is the same at each publish. The tests care about when and on which thread it
    // arrives, not about what it says.
    vpnmanager::VPNState state() const override {
        return {std::nullopt, vpnmanager::VPNState::ConnectionState::disconnected, std::nullopt};
    }
    void register_(vpnmanager::VPNStateObserving::Ptr observer) override {
        std::lock_guard guard(lock_);
        observers_.push_back(std::move(observer));
    }
    void deregister(const vpnmanager::VPNStateObserving::Ptr& observer) override {
        // The same lock guards registration, removal and the copy made in publish(), since the
        // tests call them from several threads. Removing an observer that is not listed changes
        // nothing.
        std::lock_guard guard(lock_);
        std::erase(observers_, observer);
    }
    void forceStateUpdate() override { publish(); }
    // Copies the list under the lock and calls the observers after releasing it. An observer may
    // therefore deregister from inside its callback without deadlocking on the mutex, and the copy
    // keeps it alive during the call. It also means that a state can still reach an observer that
    // was removed just after the copy was made.
    void publish() {
        std::vector<vpnmanager::VPNStateObserving::Ptr> observers;
        {
            std::lock_guard guard(lock_);
            observers = observers_;
        }
        for (const auto& observer : observers) observer->vpnStateDidChange(state());
    }
    std::size_t count() const {
        std::lock_guard guard(lock_);
        return observers_.size();
    }

private:
    mutable std::mutex lock_;
    std::vector<vpnmanager::VPNStateObserving::Ptr> observers_;
};

/// A back end that records what it is asked in the journal.
class JournalVPN final : public vpnmanager::VPNInteractable {
public:
    // The journal can be left out where a test needs the notifier alone; connect() and
    // switchVPNManager() write to it and require one.
    explicit JournalVPN(std::shared_ptr<Journal> journal = nullptr) : journal_(std::move(journal)) {}
    bool supportsIncludeAllNetworks() const override { return false; }
    vpnmanager::VPNStateNotifying::Ptr stateNotifier() const override {
        // The two pointers have unrelated types, so one is converted to the common interface
        // pointer to give both branches the same type.
        return helperNotifier ? vpnmanager::VPNStateNotifying::Ptr(helperNotifier) : notifier;
    }
    xpc::VPNProtocol protocolType() const override { return xpc::VPNProtocol::ike; }
    void connect(const xpc::VPNConfig&, ConnectFailure) override { journal_->add("connect"); }
    // Completes at once on the calling thread, and accepts an empty completion.
    void disconnect(const std::vector<xpc::OnDemandRule>&, Completion completion) override {
        if (completion) completion();
    }
    void fetchConnectionStartDate(DateCompletion completion) override { completion(std::nullopt); }
    void clearVPNConfigurations(FlagCompletion completion) override { completion(true); }
    void isVPNConfigForCurrentManagerSet(FlagCompletion completion) override { completion(true); }
    void switchVPNManager(const xpc::VPNProtocol& to, const std::string& with, Completion completion) override {
        // The line is written before the completion runs, so it stands ahead of whatever the
        // completion adds, such as "done true".
        journal_->add("switch " + to.rawValue() + " " + with);
        completion();
    }
    void handleAppTunnelMessage(const xpc::AppTunnelMessage&) override {}

    std::shared_ptr<ListNotifier> notifier = std::make_shared<ListNotifier>();
    /// When set, the state source instead of `notifier`.
    std::shared_ptr<vpnmanager::OVPNStateNotifier> helperNotifier;

private:
    std::shared_ptr<Journal> journal_;
};

class RecordingLog final : public core::LoggerDescriber {
public:
    void verbose(const std::string&) override {}
    void debug(const std::string&) override {}
    // Only info messages are kept, so a test can compare the whole journal without regard to the
    // other levels.
    void info(const std::string& message) override { journal.add(message); }
    void warning(const std::string&) override {}
    void error(const std::string&) override {}
    Journal journal;
};

// ---------------------------------------------------------------- servers update service

class ServersUpdateServiceTest : public ::testing::Test {
protected:
    /// New collaborators and a new service, listed with the back end as the delegate does.
    void fresh() {
        // Comes first because it needs the old back end and service, which the lines below
        // replace. This lets a test call fresh() again for each of its cases.
        forget();
        save = std::make_shared<HeldSave>();
        serverManager = std::make_shared<CountingServerManager>();
        vpn = std::make_shared<JournalVPN>();
        log = std::make_shared<RecordingLog>();
        service = ServersUpdateService::make(save, serverManager, vpn, log);
        // The notifier's list holds a shared pointer of its own, so the service stays alive until
        // it is taken off the list, even if the fixture lets go of it.
        vpn->notifier->register_(service);
    }
    void SetUp() override { fresh(); }
    void TearDown() override {
        // Queued work runs while the service and its collaborators still exist, and before the
        // service is taken off the list.
        RunLoop::drain();
        forget();
    }
    /// A service that never heard a state is still listed (and holds the back end that lists it).
    void forget() {
        // Both pointers are null on the first call from SetUp. If the service has already removed
        // itself, this has no effect.
        if (vpn && service) vpn->notifier->deregister(service);
    }

    /// Runs `work` on a thread of its own and waits for it.
    static void onOtherThread(const std::function<void()>& work) { std::thread(work).join(); }

    std::shared_ptr<HeldSave> save;
    std::shared_ptr<CountingServerManager> serverManager;
    std::shared_ptr<JournalVPN> vpn;
    std::shared_ptr<RecordingLog> log;
    ServersUpdateService::Ptr service;
};

// The schedule needs both a first state and a finished save. In the first case the state arrives
// and the count stays 0, the save completes and it becomes 1, and one more state leaves it at 1.
// The other cases swap the order, the thread or both.
TEST_F(ServersUpdateServiceTest, EveryOrderOfFirstStateAndSaveStartsTheScheduleOnceOnTheSecond) {
    const struct {
        const char* name;
        bool stateFirst;
        bool onMainThread;
    } cases[] = {{"state then save, from other threads", true, false},
                 {"save then state, from other threads", false, false},
                 {"state then save, on the main thread", true, true},
                 {"save then state, on the main thread", false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        service->startAddPreloadedServers();
        auto completion = save->completion();
        ASSERT_TRUE(completion);
        // An unset optional is not equal to false, so this also requires that the save was asked
        // for.
        EXPECT_EQ(save->savedOnMainThread, false);
        // Runs one of the two events on the thread the case names, then drains the main queue, so
        // that a start posted there has happened before the count is read.
        auto deliver = [&](const std::function<void()>& work) {
            if (c.onMainThread) {
                work();
            } else {
                onOtherThread(work);
            }
            RunLoop::drain();
        };
        // The lambda is wrapped so that both branches of the choice have the same type as the
        // completion.
        auto first = c.stateFirst ? std::function<void()>([&] { vpn->notifier->publish(); }) : completion;
        auto second = c.stateFirst ? completion : std::function<void()>([&] { vpn->notifier->publish(); });
        deliver(first);
        EXPECT_EQ(serverManager->schedules, 0);
        deliver(second);
        EXPECT_EQ(serverManager->schedules, 1);
        // The service took itself off the list; the test did nothing to remove it.
        EXPECT_EQ(vpn->notifier->count(), 0u);
        // A later state no longer reaches the service.
        deliver([&] { vpn->notifier->publish(); });
        EXPECT_EQ(serverManager->schedules, 1);
        // The same two lines in the same order are expected in all four cases, whichever event
        // came first.
        EXPECT_EQ(log->journal.lines(),
                  (std::vector<std::string>{"Prebundled servers saved", "Starting servers schedule"}));
    }
}

TEST_F(ServersUpdateServiceTest, StatesAndSaveRacingOnThreadsStartTheScheduleOnce) {
    // A race may not show in a single run, so it is tried twenty times, each with new
    // collaborators.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        fresh();
        service->startAddPreloadedServers();
        auto completion = save->completion();
        // Two states race the deregistration from two threads while the save completes on a third.
        std::atomic<bool> go = false;
        // Makes a thread that spins until `go` is set, so that the three start their work as close
        // together as possible. It refers to the `go` of this round, which is fine because the
        // threads are joined before the round ends.
        auto when = [&go](std::function<void()> work) {
            return std::thread([&go, work = std::move(work)] {
                while (!go) std::this_thread::yield();
                work();
            });
        };
        std::thread threads[] = {when([&] { vpn->notifier->publish(); }), when([&] { vpn->notifier->publish(); }),
                                 when(completion)};
        go = true;
        for (auto& thread : threads) thread.join();
        ASSERT_TRUE(runMainQueueUntil([&] { return serverManager->schedules > 0; }));
        // The wait above ends at the first start. Draining once more gives a second one, if it was
        // queued, the chance to be counted.
        RunLoop::drain();
        EXPECT_EQ(serverManager->schedules, 1);
    }
}

TEST_F(ServersUpdateServiceTest, WorkWaitingForTheShippedListRunsOnceOnTheMainQueueWhenItIsSaved) {
    std::vector<std::string> ran;
    // Handed over before the save is even asked for, and noting its thread, because the save will
    // complete on a different one.
    service->afterPrebundledServersAdded(
        [&] { ran.push_back(DispatchQueue::isMainThread() ? "first on main" : "first elsewhere"); });
    service->startAddPreloadedServers();
    auto completion = save->completion();
    RunLoop::drain();
    EXPECT_TRUE(ran.empty()) << "not before the list is saved";
    onOtherThread(completion);
    RunLoop::drain();
    EXPECT_EQ(ran, std::vector<std::string>{"first on main"});
    // Once saved, later work runs at once.
    service->afterPrebundledServersAdded([&] { ran.push_back("second"); });
    // There is no drain before this check, so the work must have run inside the call itself.
    EXPECT_EQ(ran, (std::vector<std::string>{"first on main", "second"}));
}

TEST_F(ServersUpdateServiceTest, ASaveCompletingAfterTheServiceWentStartsNothing) {
    // The state arrives first, which leaves the save as the one thing missing. Its completion
    // would start the schedule if the service were still there.
    vpn->notifier->publish();
    RunLoop::drain();
    service->startAddPreloadedServers();
    auto completion = save->completion();
    // The notifier's list may hold the service as well, so it has to be removed there before the
    // reset can let it go.
    vpn->notifier->deregister(service);
    service.reset();
    onOtherThread(completion);
    RunLoop::drain();
    EXPECT_EQ(serverManager->schedules, 0);
    EXPECT_TRUE(log->journal.lines().empty());
}

TEST_F(ServersUpdateServiceTest, WithTheHelperBackEndTheStateAtRegistrationCountsAndLaterOnesDoNotReachIt) {
    // Takes the old service off its list before both are replaced. The save, the server manager
    // and the log stay those made in SetUp.
    forget();
    vpn = std::make_shared<JournalVPN>();
    vpn->helperNotifier = std::make_shared<vpnmanager::OVPNStateNotifier>();
    service = ServersUpdateService::make(save, serverManager, vpn, log);
    // The helper's notifier tells a new observer the current state at once, from inside register_.
    vpn->helperNotifier->register_(service);
    service->startAddPreloadedServers();
    // No state is published before this point; the one told at registration supplies the first
    // half, and the save completes the pair.
    onOtherThread(save->completion());
    ASSERT_TRUE(runMainQueueUntil([&] { return serverManager->schedules > 0; }));
    // A count of one leaves the fixture's own pointer as the sole owner, so the helper's notifier
    // has dropped the service.
    EXPECT_EQ(service.use_count(), 1);  // no longer listed
    onOtherThread([&] {
        vpn->helperNotifier->publish("10.0.0.1", vpnmanager::VPNState::ConnectionState::connected, std::nullopt);
    });
    RunLoop::drain();
    EXPECT_EQ(serverManager->schedules, 1);
}

// ---------------------------------------------------------------- event monitor

class EventMonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        window.resize(200, 100);
        button = new QPushButton(QStringLiteral("button"), &window);
        button->setGeometry(10, 10, 100, 40);
        QObject::connect(button, &QPushButton::pressed, [this] { ++buttonPresses; });
        window.show();
        // The clicks need a window that is on screen. A fatal failure here keeps the test body
        // from running.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    }
    // The point is in the button's own coordinates, and (20, 20) lies within its 100 by 40. A
    // click is a press and a release, and the masks used here ask for presses alone.
    void click(Qt::MouseButton which) { QTest::mouseClick(button, which, {}, QPoint(20, 20)); }

    QWidget window;
    QPushButton* button = nullptr;
    int buttonPresses = 0;
    std::vector<QEvent::Type> seen;
    // A null event is noted as QEvent::None, which is how a report without a mouse event appears
    // in the list.
    EventMonitor::Handler record = [this](QEvent* event) { seen.push_back(event ? event->type() : QEvent::None); };
};

// Three clicks give two entries: left and right are in the mask, middle is not, and the second
// start() does not double them. The button counts a single press, as it reacts to the left button
// alone, and this shows that the monitor does not swallow events.
TEST_F(EventMonitorTest, LocalMonitorSeesTheMasksButtonsOnceAndLetsEveryEventThrough) {
    EventMonitor monitor(EventMonitor::leftMouseDown | EventMonitor::rightMouseDown, EventMonitor::EventType::local,
                         record);
    monitor.start();
    monitor.start();  // restarting replaces the running filter
    click(Qt::LeftButton);
    click(Qt::MiddleButton);
    click(Qt::RightButton);
    EXPECT_EQ(seen, (std::vector<QEvent::Type>{QEvent::MouseButtonPress, QEvent::MouseButtonPress}));
    EXPECT_EQ(buttonPresses, 1);

    monitor.stop();
    monitor.stop();
    click(Qt::LeftButton);
    EXPECT_EQ(seen.size(), 2u);
    // The button still receives the click that the stopped monitor no longer reports.
    EXPECT_EQ(buttonPresses, 2);
}

TEST_F(EventMonitorTest, StopBeforeStartAndAGoneMonitorDoNothing) {
    {
        EventMonitor idle(EventMonitor::leftMouseDown, EventMonitor::EventType::local, record);
        idle.stop();
        EXPECT_FALSE(idle.isRunning());
        EventMonitor running(EventMonitor::leftMouseDown, EventMonitor::EventType::local, record);
        running.start();
        EXPECT_TRUE(running.isRunning());
    }
    click(Qt::LeftButton);
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(buttonPresses, 1);
}

TEST_F(EventMonitorTest, GlobalMonitorReportsTheApplicationLosingTheUser) {
    EventMonitor monitor(EventMonitor::leftMouseDown | EventMonitor::rightMouseDown, EventMonitor::EventType::global,
                         record);
    // The test begins with the window active, so that the change to inactive announced below is a
    // real loss of the user.
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    monitor.start();
    click(Qt::LeftButton);  // a click inside the application is no concern of a global monitor
    EXPECT_TRUE(seen.empty());
    // What the application announces when the user clicks into another application (the
    // offscreen platform never leaves the active state on its own).
    Q_EMIT qApp->applicationStateChanged(Qt::ApplicationInactive);
    EXPECT_EQ(seen, std::vector<QEvent::Type>{QEvent::None});
    monitor.stop();
    Q_EMIT qApp->applicationStateChanged(Qt::ApplicationInactive);
    EXPECT_EQ(seen.size(), 1u);
}

// ---------------------------------------------------------------- protocol switcher

class FixedState final : public core::AppStateProviding {
public:
    core::AppStateManagerConstants::AppState appState() const override { return state; }
    // Set for each case before the switcher is asked, and unchanged while the switch runs.
    State state = State::disconnected;
};

class ProtocolSwitcherTest : public testing::ShellFixture {};

TEST_F(ProtocolSwitcherTest, AsksOnlyWhileActiveResumesASnoozeSilentlyFirstAndReconnectsAfterAYes) {
    // The name expected with each switch: WireGuard goes with the second, IKE and OpenVPN with the
    // first.
    const std::string tunnel = "com.zelkvpn.osx-apple.tunnelExtension";
    const std::string tessel = "com.zelkvpn.osx-apple.Tessel";
    const std::string resume = "resume " + xpc::AppTunnelMessage::rawValue(xpc::AppTunnelMessage::ResumeType::silent);
    const auto udp = xpc::VPNProtocol::ovpn(xpc::VPNProtocol::CommunicationProtocol::udp);
    // Answer 1000 means go on and 1001 means cancel. For a snoozed connection answered with 1001
    // the journal reads resume, ask, "done false": the snooze has ended although the protocol
    // stays. With 1000 the switch follows, then "done true" and the new connection. Disconnected
    // and disconnecting cases switch without a question and do not connect afterwards.
    const struct {
        State state;
        xpc::VPNProtocol to;
        std::optional<int> answer;  // none: no question expected
        std::vector<std::string> expected;
    } cases[] = {
        {State::disconnected, udp, std::nullopt, {"switch " + udp.rawValue() + " " + tunnel, "done true"}},
        {State::disconnected,
         xpc::VPNProtocol::wireguard,
         std::nullopt,
         {"switch " + xpc::VPNProtocol::wireguard.rawValue() + " " + tessel, "done true"}},
        {State::disconnecting,
         xpc::VPNProtocol::ike,
         std::nullopt,
         {"switch " + xpc::VPNProtocol::ike.rawValue() + " " + tunnel, "done true"}},
        {State::disconnecting, udp, std::nullopt, {"switch " + udp.rawValue() + " " + tunnel, "done true"}},
        {State::connected, udp, 1001, {"ask", "done false"}},
        {State::connected,
         xpc::VPNProtocol::wireguard,
         1000,
         {"ask", "switch " + xpc::VPNProtocol::wireguard.rawValue() + " " + tessel, "done true", "quick connect"}},
        {State::connecting,
         udp,
         1000,
         {"ask", "switch " + udp.rawValue() + " " + tunnel, "done true", "quick connect"}},
        {State::snoozed, udp, 1001, {resume, "ask", "done false"}},
        {State::snoozed,
         udp,
         1000,
         {resume, "ask", "switch " + udp.rawValue() + " " + tunnel, "done true", "quick connect"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(core::AppStateManagerConstants::AppState(c.state).description() + " to " + c.to.rawValue());
        auto journal = std::make_shared<Journal>();
        auto state = std::make_shared<FixedState>();
        state->state = c.state;
        // The alert handler takes the place of the sheet: it checks the texts and answers at once
        // without showing the box. The whole exchange thus finishes inside switchProtocol, and the
        // journal can be compared right after it.
        VPNProtocolSwitcher switcher(
            state, std::make_shared<JournalVPN>(journal), std::make_shared<JournalControl>(journal),
            [&](std::unique_ptr<QMessageBox> alert, std::function<void(int)> response) {
                journal->add("ask");
                EXPECT_EQ(alert->text().toStdString(), localizedString("vpnProtocolSwitchTitle"));
                EXPECT_EQ(alert->informativeText().toStdString(), localizedString("vpnProtocolSwitchExplanation"));
                // A question in a case that expects none fails here, before the empty answer would
                // be read.
                ASSERT_TRUE(c.answer);
                response(*c.answer);
            });
        switcher.switchProtocol(c.to, [&](bool switched) { journal->add(switched ? "done true" : "done false"); });
        EXPECT_EQ(journal->lines(), c.expected);
    }
}

TEST_F(ProtocolSwitcherTest, TheQuestionRunsAsASheetOfTheActiveWindowAndAnswersByButton) {
    // If the key came back as its own text, no translations would be loaded and matching buttons
    // by their label would prove little.
    ASSERT_NE(localizedString("continue"), "continue");
    QWidget window;
    window.show();
    const struct {
        const char* press;
        // Escape is expected to give the same response as the cancel button.
        int response;
    } cases[] = {{"continue", 1000}, {"cancel", 1001}, {"escape", 1001}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.press);
        // Activated anew in each round, because the sheet of the round before may have taken the
        // activation and the next one attaches to the active window.
        window.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
        std::vector<int> responses;
        VPNProtocolSwitcher::runAlertAsSheet(VPNProtocolSwitcher::makeQuestion(),
                                             [&](int response) { responses.push_back(response); });
        // The box is found as a child of the window, which also shows that it was attached there.
        auto* alert = window.findChild<QMessageBox*>();
        ASSERT_NE(alert, nullptr);
        EXPECT_EQ(alert->windowModality(), Qt::WindowModal);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(alert));
        const auto buttons = alert->buttons();
        ASSERT_EQ(buttons.size(), 2);
        if (std::string(c.press) == "escape") {
            QTest::keyClick(alert, Qt::Key_Escape);
        } else {
            // Buttons are matched by label and not by position. The box is deleted later, through
            // an event, so the remaining buttons are still valid after the click.
            for (auto* button : buttons) {
                if (button->text().toStdString() == localizedString(c.press)) QTest::mouseClick(button, Qt::LeftButton);
            }
        }
        // Exactly one response per question, and it arrives before any further events are
        // processed.
        EXPECT_EQ(responses, std::vector<int>{c.response});
        QTest::qWait(0);
        // Deferred deletions are not carried out by ordinary event processing at this level, so
        // they are sent explicitly. The box must be gone before the next round, whose search would
        // otherwise find the old one.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_EQ(window.findChild<QMessageBox*>(), nullptr);
    }
}

}  // namespace
}  // namespace zelk::app
