// The OpenVPN back end without a helper daemon: everything that answers
// without one, and the factory.
#include <gtest/gtest.h>

#include <atomic>

#include <future>

#include "ZelkVPNManager/OVPNHelperInteractor.h"
#include "ZelkVPNManager/VPNFactory.h"
#include "ZelkVPNManager/tests/FakeHelper.h"
#include "ZelkVPNManager/tests/TestSupport.h"

namespace zelk::vpnmanager {
namespace {

using ConnectionState = VPN::State::ConnectionState;
using testing::FakeHelperInstalling;
using testing::RecordingObserver;

// Each test works against an installer scripted to refuse authorization, so no daemon can come up
// and whatever the interactor answers has to come from its own state.
class OVPNHelperInteractorTests : public ::testing::Test {
protected:
    // The order matters: the fake installer and the interactor share one directory, and the
    // refusal is set before the interactor exists, so no installation attempt can slip through as
    // a success.
    void SetUp() override {
        directory = testing::makeTemporaryDirectory("run");
        installing = std::make_shared<FakeHelperInstalling>(directory, testing::FakeHelper::Script{});
        installing->failure = HelperInstallationError::Code::authorizationRefused;
        interactor =
            OVPNHelperInteractor::make({.installer = {.serviceDirectory = directory, .installing = installing}});
    }

    std::filesystem::path directory;
    std::shared_ptr<FakeHelperInstalling> installing;
    OVPNHelperInteractor::Ptr interactor;
};

TEST_F(OVPNHelperInteractorTests, AnswersForProfilesProtocolAndSnoozeWithoutDoingAnything) {
    EXPECT_FALSE(interactor->supportsIncludeAllNetworks());
    EXPECT_EQ(interactor->protocolType(), xpc::VPNProtocol::ovpn(xpc::VPNProtocol::CommunicationProtocol::tcp));
    // Both accessors have to return the same object. The disconnect test relies on this: it
    // registers its observer through one and sets the configuration through the other.
    EXPECT_EQ(interactor->stateNotifier(), interactor->ovpnStateNotifier());
    EXPECT_EQ(interactor->serviceQueue()->label(), "com.zelkvpn.osx.OVPNServiceQueue");
    EXPECT_EQ(interactor->helperInstaller()->label(), "com.zelkvpn.osx.helper");
    EXPECT_EQ(interactor->helperInstaller()->requiredHelperVersion(), "2.2.2");

    // The answers are compared straight after the two calls without waiting, so both completions
    // must run before their calls return.
    std::vector<bool> answers;
    interactor->clearVPNConfigurations([&](bool flag) { answers.push_back(flag); });
    interactor->isVPNConfigForCurrentManagerSet([&](bool flag) { answers.push_back(flag); });
    EXPECT_EQ(answers, (std::vector<bool>{false, false}));
    // A null completion has to be accepted as well.
    interactor->clearVPNConfigurations(nullptr);

    // This back end serves a single protocol. Asking for IKE only runs the completion, once and
    // before the call returns, and the protocol type stays OpenVPN over TCP.
    int switched = 0;
    interactor->switchVPNManager(xpc::VPNProtocol::ike, "com.zelkvpn.osx.ike", [&] { ++switched; });
    EXPECT_EQ(switched, 1);
    EXPECT_EQ(interactor->protocolType(), xpc::VPNProtocol::ovpn(xpc::VPNProtocol::CommunicationProtocol::tcp));

    auto observer = std::make_shared<RecordingObserver>();
    interactor->stateNotifier()->register_(observer);
    interactor->handleAppTunnelMessage(xpc::AppTunnelMessage::snooze(300));
    interactor->handleAppTunnelMessage(xpc::AppTunnelMessage::resume(xpc::AppTunnelMessage::ResumeType::silent));
    interactor->setSnoozeHandler([] { return true; });
    // The single recorded state is the one told on registration, so snooze, resume and the snooze
    // handler published nothing.
    EXPECT_EQ(observer->count(), 1u);
}

// Follows a connect whose installation is refused: one install attempt, a disconnected state
// carrying the configuration's address, and one call of the failure handler.
TEST_F(OVPNHelperInteractorTests, RefusedInstallationPublishesDisconnectedAndFailsTheConnectOnce) {
    auto observer = std::make_shared<RecordingObserver>();
    interactor->stateNotifier()->register_(observer);
    // The counter is atomic because the failure handler may run on another thread while the test
    // polls it.
    std::atomic<int> failures{0};
    interactor->connect(testing::makeConfig("192.0.2.10", std::vector<std::uint8_t>{1}), [&](const VPNError& error) {
        EXPECT_EQ(error.domain, OVPNHelperInteractor::helperUnusableErrorDomain);
        ++failures;
    });
    // A new notifier starts as invalid, so the state told on registration cannot satisfy this
    // wait; only the published failure can.
    ASSERT_TRUE(observer->waitFor(ConnectionState::disconnected));
    EXPECT_EQ(observer->states().back(), VPN::State("192.0.2.10", ConnectionState::disconnected, std::nullopt));
    EXPECT_EQ(installing->installs(), 1);
    // The failure is waited for on its own, because seeing the disconnected state does not tell
    // whether the handler has run yet.
    ASSERT_TRUE(testing::waitUntil([&] { return failures.load() > 0; }));
    EXPECT_EQ(failures.load(), 1);
    // A failed connect does not withdraw the wish to be connected, and the configuration stays
    // available afterwards.
    EXPECT_TRUE(interactor->isConnectionWanted());
    ASSERT_TRUE(interactor->vpnManagerConfig());
    EXPECT_EQ(interactor->vpnManagerConfig()->serverIp(), "192.0.2.10");
}

TEST_F(OVPNHelperInteractorTests, DisconnectWhileDaemonUnreachableStillCompletesAfterDisconnected) {
    auto observer = std::make_shared<RecordingObserver>();
    interactor->stateNotifier()->register_(observer);

    // Without any configuration nothing is published, but the completion comes.
    std::promise<void> first;
    // A promise can be set only once, so a completion that ran twice would throw here. The count
    // of 1 below is again just the registration.
    interactor->disconnect({}, [&] { first.set_value(); });
    ASSERT_EQ(first.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(observer->count(), 1u);

    // Setting the configuration directly on the notifier gives disconnect an address to publish
    // without a connect having run first.
    interactor->ovpnStateNotifier()->setVpnManagerConfig(testing::makeConfig("192.0.2.11", std::nullopt));
    std::promise<std::size_t> second;
    // The count is read inside the completion to prove the order: 2 means the registration call
    // plus the disconnected state, already delivered when the completion runs.
    interactor->disconnect({}, [&] { second.set_value(observer->count()); });
    auto done = second.get_future();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(done.get(), 2u);
    EXPECT_EQ(observer->states().back(), VPN::State("192.0.2.11", ConnectionState::disconnected, std::nullopt));
    EXPECT_FALSE(interactor->isConnectionWanted());
}

// Two results of the factory must share neither the notifier nor the helper installer, otherwise
// the states of one back end would reach the observers of the other.
TEST(VPNFactoryTests, EachCallMakesANewBackEndWithItsOwnNotifier) {
    auto first = VPNFactory::createOVPNHelper();
    auto second = VPNFactory::createOVPNHelper();
    ASSERT_TRUE(first && second);
    EXPECT_NE(first, second);
    EXPECT_NE(first->stateNotifier(), second->stateNotifier());
    // The factory returns an interface type, so the cast both checks the concrete class and gives
    // access to its installer.
    auto concrete = std::dynamic_pointer_cast<OVPNHelperInteractor>(first);
    ASSERT_TRUE(concrete);
    EXPECT_NE(concrete->helperInstaller(), std::dynamic_pointer_cast<OVPNHelperInteractor>(second)->helperInstaller());
    EXPECT_EQ(first->stateNotifier()->state(), VPN::State(std::string(), ConnectionState::invalid, std::nullopt));
}

}  // namespace
}  // namespace zelk::vpnmanager
