// Reconnect on wake through the real workspace layer, with logind faked on a private system bus.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ZelkAppCore/database/tests/ServerEntries.h"
#include "ZelkAppCore/servers/ServerFactory.h"
#include "ZelkVPN/connection/ReconnectOnAwakeManager.h"
#include "ZelkVPN/tests/ConnectionControlSupport.h"
#include "ZelkVPN/tests/ShellTestSupport.h"
#include "platform/workspace/LogindWorkspace.h"
#include "tests/fixtures/dbus/PrivateBuses.h"

namespace zelk::app {
namespace {

using testing::State;
using testing::vpnState;
using testsupport::runEventsUntil;

// The binary's Qt application comes from NetworkManagerFakeTests.cpp.

class Targets final : public ReconnectOnAwakeManager::Connecting {
public:
    // A preset leaves a fixed word and a target its primary key, so the list shows which way the
    // manager reconnected and how often.
    void connectPreset(const core::Preset&) override { requests.push_back("preset"); }
    void connectTo(const core::ConnectionTarget& target) override { requests.push_back(target.primaryKey()); }
    std::vector<std::string> requests;
};

class ReconnectLogindTest : public testing::ConnectionControlFixture {};

TEST_F(ReconnectLogindTest, SleepWithTheTunnelUpAndWakeWithItDownReconnectsToTheServer) {
    testsupport::PrivateBuses buses;
    ASSERT_TRUE(buses.startFakes());
    auto workspace = platform::LogindWorkspace::make(buses.system());
    // The inhibitor shows that the workspace has reached the fake logind; a sleep signal sent
    // earlier could be missed.
    ASSERT_TRUE(runEventsUntil([&] { return workspace->holdsSleepInhibitor(); }));
    db->saveServers({core::ServerFactory::create(
        core::testing::Entry{.id = 3, .name = "Germany #3", .station = "10.0.0.3"}.decodable())});
    auto targets = std::make_shared<Targets>();
    auto manager = ReconnectOnAwakeManager::make(db, vpn, targets, workspace, log);

    // The tunnel's state is set before each signal, so the manager finds it in place when it
    // handles sleep or wake.
    vpn->notifier->current = vpnState(State::connected, "10.0.0.3");
    buses.control(QStringLiteral("PrepareForSleep"), {true});
    // Without this wait the state could change to disconnected before the sleep is handled, and
    // there would be no connection to return to.
    ASSERT_TRUE(runEventsUntil([&] { return manager->isSleeping; }));
    vpn->notifier->current = vpnState(State::disconnected);
    buses.control(QStringLiteral("PrepareForSleep"), {false});
    ASSERT_TRUE(runEventsUntil([&] { return !manager->isSleeping; }));

    EXPECT_EQ(targets->requests,
              std::vector<std::string>{core::ConnectionTarget::server(*db->findServer(std::int64_t{3})).primaryKey()});
    EXPECT_TRUE(log->mentions("[Reconnect] willSleep."));
    EXPECT_TRUE(log->mentions("[Reconnect] didWake."));
    // The manager is released before the workspace it uses, and both before the buses.
    manager.reset();
    workspace.reset();
}

}  // namespace
}  // namespace zelk::app
