/*
 * Checks what a WorkspaceNotificationObserver asks of the connection control when the session goes
 * inactive and comes back. The fixture builds the chain the signal takes: a faked logind on a
 * private bus, the LogindWorkspace that reads it, then the observer with a rules manager and a
 * store. The control is a JournalControl, so requests end up as text lines in a shared Journal,
 * which the tests compare with the lines they expect.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ZelkAppCore/connection/AutoConnectRulesManager.h"
#include "ZelkAppCore/connection/VPNConfigProvider.h"
#include "ZelkAppCore/database/tests/StoreFixture.h"
#include "ZelkVPN/app/WorkspaceNotificationObserver.h"
#include "ZelkVPN/tests/ConnectionControlSupport.h"
#include "ZelkVPN/tests/ShellTestSupport.h"
#include "ZelkVPN/tests/StartupTestSupport.h"
#include "platform/workspace/LogindWorkspace.h"
#include "tests/fixtures/dbus/PrivateBuses.h"

namespace zelk::app {
namespace {

using core::AutoConnectConfig;
using core::AutoConnectRule;
using testing::Journal;
using testing::JournalControl;
using testsupport::runEventsUntil;

const auto* const qtEnvironment = ::testing::AddGlobalTestEnvironment(new testing::QtEnvironment);

std::shared_ptr<testing::SettableWiFiName> wifiName(std::string name) {
    auto provider = std::make_shared<testing::SettableWiFiName>();
    provider->name = std::move(name);
    return provider;
}

/// The observer on a real store and rules manager, with logind faked on a private system bus.
class WorkspaceObserverTest : public core::testing::StoreFixture {
protected:
    // The fakes have to run before the workspace is made on their bus, and the session has to read
    // as active before observing starts, so that the first switch in a test is a real change.
    void SetUp() override {
        StoreFixture::SetUp();
        ASSERT_TRUE(buses.startFakes());
        workspace = platform::LogindWorkspace::make(buses.system());
        ASSERT_TRUE(runEventsUntil([&] { return workspace->isSessionActive() == true; }));
        rulesManager = core::AutoConnectRulesManager::create(
            wifiName("Harbour Cafe"), std::make_shared<testing::SettableReachability>(),
            std::make_shared<core::VPNConfigProvider>(nullptr, nullptr, nullptr, nullptr), db);
        observer =
            WorkspaceNotificationObserver::make(rulesManager, db, std::make_shared<JournalControl>(journal), workspace);
        observer->startObserving();
    }
    // Lets go of the observer first, while the workspace and the store it was given still exist.
    void TearDown() override {
        observer.reset();
        workspace.reset();
        StoreFixture::TearDown();
    }

    /// Switches the session away and back, and answers what the connection control was asked.
    std::vector<std::string> switchAwayAndBack() {
        // The journal keeps growing over a test, so only lines added after this count are
        // returned. When the cases below pass, the second starts at 1 and gets two lines, and the
        // third starts at 3.
        const auto before = journal->lines().size();
        buses.control(QStringLiteral("SetSessionActive"), {false});
        EXPECT_TRUE(runEventsUntil([&] { return workspace->isSessionActive() == false; }));
        buses.control(QStringLiteral("SetSessionActive"), {true});
        EXPECT_TRUE(runEventsUntil([&] { return workspace->isSessionActive() == true; }));
        // The main queue is serial: once this marker has run, so has what the evaluation sent to it.
        bool marker = false;
        platform::DispatchQueue::main()->async([&marker] { marker = true; });
        EXPECT_TRUE(runEventsUntil([&] { return marker; }));
        auto lines = journal->lines();
        return {lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end()};
    }

    testsupport::PrivateBuses buses;
    platform::LogindWorkspace::Ptr workspace;
    core::AutoConnectRulesManager::Ptr rulesManager;
    std::shared_ptr<Journal> journal = std::make_shared<Journal>();
    WorkspaceNotificationObserver::Ptr observer;
};

TEST_F(WorkspaceObserverTest, LeavingTheSessionDisconnectsAtOnceAndReturningEvaluatesRulesUnlessOff) {
    const struct {
        const char* name;
        AutoConnectConfig config;
        std::vector<std::string> expected;
    } cases[] = {
        {"rule off",
         {.connectRule = AutoConnectRule::off, .wifiExceptionSSIDs = {}, .isEthernetTrusted = false},
         {"disconnect force"}},
        {"rule on, untrusted network",
         {.connectRule = AutoConnectRule::onWiFiAndEthernet, .wifiExceptionSSIDs = {}, .isEthernetTrusted = false},
         {"disconnect force", "connect resolved"}},
        {"rule on, trusted network",
         {.connectRule = AutoConnectRule::onWiFiAndEthernet,
          .wifiExceptionSSIDs = {"Harbour Cafe"},
          .isEthernetTrusted = false},
         {"disconnect force", "disconnect after rules"}},
    };
    // One observer serves all the cases, so a changed rule has to take effect through the store.
    // SetUp names the network Harbour Cafe, which makes only the third case trusted.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        db->updateAutoConnectConfig(c.config);
        EXPECT_EQ(switchAwayAndBack(), c.expected);
    }
}

// The waits in switchAwayAndBack watch the workspace, not the observer, so the session still
// switches twice here and an empty result does not come from a missing signal.
TEST_F(WorkspaceObserverTest, AnObserverThatIsGoneHearsNothing) {
    observer.reset();
    EXPECT_TRUE(switchAwayAndBack().empty());
}

}  // namespace
}  // namespace zelk::app
