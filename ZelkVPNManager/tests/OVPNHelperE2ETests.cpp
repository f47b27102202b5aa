// The OpenVPN back end end to end: the real helper daemon, started by the
// back end's installer in "run directly" mode inside a client network
// namespace, connecting to a real OpenVPN server in another namespace. Needs
// root; skipped otherwise.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <future>

#include "ZelkVPNManager/OVPNHelperInteractor.h"
#include "ZelkVPNManager/tests/TestSupport.h"
#include "tests/fixtures/DirectHelperInstaller.h"
#include "tests/fixtures/NetnsOpenVpnServer.h"

namespace zelk::vpnmanager {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ConnectionState = VPN::State::ConnectionState;
using testing::RecordingObserver;
using zelk::testing::DirectHelperInstaller;
using ::testing::ElementsAre;

constexpr const char* kIp = "/usr/sbin/ip";
constexpr auto kWait = 30s;

class OVPNHelperE2ETests : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ::signal(SIGPIPE, SIG_IGN);
        skipReason_ = zelk::testing::NetnsOpenVpnServer::skipReason();
        if (!skipReason_.empty()) return;
        try {
            server_ = zelk::testing::NetnsOpenVpnServer::start().release();
        } catch (const std::exception& error) {
            skipReason_ = std::string("fixture failed: ") + error.what();
        }
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }

    void SetUp() override {
        if (!skipReason_.empty()) GTEST_SKIP() << skipReason_;
        root_ = testing::makeTemporaryDirectory("e2e");
        installer_ = std::make_shared<DirectHelperInstaller>(DirectHelperInstaller::Options{
            .clientNamespace = server_->clientNamespace(),
            .root = root_,
            .helperPath = ZELK_E2E_HELPER,
            .dnsToolPath = ZELK_E2E_DNSTOOL,
            .signedOpenVpnPath = ZELK_E2E_SIGNED_OVPN,
            .timeout = kWait,
        });
        auto account = zelk::testing::makeServerAccount(*server_, root_ / "keychain", "e2e.example");
        keychain_ = account.keychain;
        config_ = account.config;
        interactor_ = OVPNHelperInteractor::make(
            {.keychain = keychain_,
             .installer = {.serviceDirectory = installer_->socketDirectory(), .installing = installer_}});
        observer_ = std::make_shared<RecordingObserver>();
        interactor_->stateNotifier()->register_(observer_);
    }

    void TearDown() override {
        if (interactor_) {
            std::promise<void> done;
            interactor_->disconnect({}, [&] { done.set_value(); });
            done.get_future().wait_for(kWait);
            observer_->waitFor(ConnectionState::disconnected, observer_->count() - 1, 10s);
        }
        interactor_.reset();
        installer_.reset();
        if (server_) {
            for (pid_t pid : zelk::testing::NetnsOpenVpnServer::namespacePids(server_->clientNamespace())) {
                ::kill(pid, SIGKILL);
            }
        }
    }

    std::string tunnelAddresses() {
        std::string output;
        zelk::testing::runProgram({kIp, "-n", server_->clientNamespace(), "-4", "addr", "show", "dev", "tun0"}, 10s,
                                  &output);
        return output;
    }

    static inline std::string skipReason_;
    static inline zelk::testing::NetnsOpenVpnServer* server_ = nullptr;

    fs::path root_;
    std::shared_ptr<DirectHelperInstaller> installer_;
    keychain::ZelkKeychain::Ptr keychain_;
    std::optional<xpc::VPNConfig> config_;
    OVPNHelperInteractor::Ptr interactor_;
    std::shared_ptr<RecordingObserver> observer_;
};

TEST_F(OVPNHelperE2ETests, ConnectsThroughAnInstalledHelperAndDisconnects) {
    std::vector<std::string> failures;
    interactor_->connect(*config_, [&](const VPNError& error) { failures.push_back(error.localizedDescription); });
    ASSERT_TRUE(observer_->waitFor(ConnectionState::connected, 0, kWait)) << installer_->daemonLog();
    EXPECT_EQ(installer_->installs(), 1);
    EXPECT_EQ(interactor_->stateNotifier()->state().serverAddress(), server_->serverIp());
    EXPECT_NE(tunnelAddresses().find("inet 10.8.0."), std::string::npos) << tunnelAddresses();

    std::promise<std::optional<std::chrono::system_clock::time_point>> started;
    interactor_->fetchConnectionStartDate([&](auto date) { started.set_value(date); });
    auto date = started.get_future();
    ASSERT_EQ(date.wait_for(kWait), std::future_status::ready);
    EXPECT_TRUE(date.get().has_value());

    std::promise<void> done;
    interactor_->disconnect({}, [&] { done.set_value(); });
    ASSERT_EQ(done.get_future().wait_for(kWait), std::future_status::ready);
    ASSERT_TRUE(testing::waitUntil(
        [&] { return observer_->connectionStates().back() == ConnectionState::disconnected; }, kWait));
    // The helper reports no state of its own while OpenVPN comes up.
    EXPECT_THAT(observer_->connectionStates(), ElementsAre(ConnectionState::invalid, ConnectionState::connected,
                                                           ConnectionState::disconnecting,
                                                           ConnectionState::disconnected));
    EXPECT_TRUE(failures.empty());
    interactor_.reset();
}

TEST_F(OVPNHelperE2ETests, ADaemonCrashMidTunnelIsReportedAndTheWantedTunnelComesBack) {
    interactor_->connect(*config_, nullptr);
    ASSERT_TRUE(observer_->waitFor(ConnectionState::connected, 0, kWait)) << installer_->daemonLog();

    const auto before = observer_->count();
    installer_->crash();
    ASSERT_TRUE(observer_->waitFor(ConnectionState::disconnected, before, kWait));
    EXPECT_EQ(observer_->states()[before].connectionState(), ConnectionState::disconnected);
    // The daemon is gone; the back end installs (starts) it again and connects.
    ASSERT_TRUE(observer_->waitFor(ConnectionState::connected, before, kWait))
        << installer_->daemonLog() << ::testing::PrintToString(observer_->connectionStates())
        << " installs: " << installer_->installs();
    EXPECT_EQ(installer_->installs(), 2);
    EXPECT_NE(tunnelAddresses().find("inet 10.8.0."), std::string::npos) << tunnelAddresses();
}

}  // namespace
}  // namespace zelk::vpnmanager
