// The OpenVPN back end end to end: the real helper daemon, started by the
// back end's installer in "run directly" mode inside a client network
// namespace, connecting to a real OpenVPN server in another namespace. Needs
// root; skipped otherwise.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <thread>

#include "ZelkVPNManager/OVPNHelperInteractor.h"
#include "ZelkVPNManager/tests/TestSupport.h"
#include "platform/keychain/FileKeychainBackend.h"
#include "tests/fixtures/NetnsOpenVpnServer.h"

namespace zelk::vpnmanager {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ConnectionState = VPN::State::ConnectionState;
using testing::RecordingObserver;
using ::testing::ElementsAre;

constexpr const char* kIp = "/usr/sbin/ip";
constexpr auto kWait = 30s;

void copyExecutable(const fs::path& from, const fs::path& to) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    fs::permissions(to, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec);
}

/// Installs the helper by running the daemon directly in the client
/// namespace (with a private resolv.conf), replacing a running one.
class DirectHelperInstaller : public HelperInstalling {
public:
    DirectHelperInstaller(zelk::testing::NetnsOpenVpnServer& server, fs::path root)
        : server_(server), root_(std::move(root)) {
        fs::create_directories(root_ / "PrivilegedHelperTools");
        copyExecutable(ZELK_E2E_SIGNED_OVPN, root_ / "PrivilegedHelperTools" / "ovpn");
        copyExecutable(ZELK_E2E_DNSTOOL, root_ / "PrivilegedHelperTools" / "com.zelkvpn.osx.ovpnDnsManager");
        std::ofstream(root_ / "resolv.conf") << "nameserver 192.0.2.53\n";
    }
    ~DirectHelperInstaller() override { stop(); }

    fs::path socketDirectory() const { return root_ / "run"; }
    int installs() const { return installs_.load(); }
    pid_t pid() const { return pid_.load(); }

    void blessHelper(const std::string& label) override {
        ++installs_;
        stop();
        std::error_code ignored;
        fs::remove(socketDirectory() / (label + ".sock"), ignored);
        const std::vector<std::string> args = {
            kIp, "netns", "exec", server_.clientNamespace(), "/bin/sh", "-c",
            "mount --bind \"$0\" /etc/resolv.conf && exec \"$@\"", (root_ / "resolv.conf").string(), ZELK_E2E_HELPER,
            "--service-directory", socketDirectory().string(), "--tools-directory",
            (root_ / "PrivilegedHelperTools").string(), "--configs-directory", (root_ / "VPNConfigs").string(),
            "--log-to-stderr"};
        const std::vector<std::string> environment = {
            "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "ZELK_DYNAMICSTORE_ROOT=" + (root_ / "dynamicstore").string(),
            "ZELK_RESOLVER_BACKEND=resolv.conf"};
        std::vector<char*> argv, envp;
        for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        for (const auto& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        const std::string log = (root_ / "daemon.log").string();
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        pid_t pid = -1;
        const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) throw HelperInstallationError(HelperInstallationError::Code::installFailed, "spawn failed");
        pid_ = pid;
        // Like a service manager that reports the start once the daemon listens.
        if (!testing::waitUntil([&] { return fs::exists(socketDirectory() / (label + ".sock")); }, kWait)) {
            throw HelperInstallationError(HelperInstallationError::Code::installFailed, "the daemon did not start");
        }
    }

    /// Kills the daemon as a crash would; OpenVPN and the DNS tool end with it,
    /// as the service's control group does.
    void crash() {
        if (pid_ > 0) ::kill(pid_, SIGKILL);
        reap(pid_.exchange(-1));
        for (pid_t pid : zelk::testing::NetnsOpenVpnServer::namespacePids(server_.clientNamespace())) {
            ::kill(pid, SIGKILL);
        }
    }

    void stop() {
        const pid_t pid = pid_.exchange(-1);
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        reap(pid);
    }

    std::string daemonLog() const {
        std::ifstream file(root_ / "daemon.log");
        return std::string(std::istreambuf_iterator<char>(file), {});
    }

private:
    static void reap(pid_t pid) {
        if (pid <= 0) return;
        int status = 0;
        if (!testing::waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, kWait)) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
    }

    zelk::testing::NetnsOpenVpnServer& server_;
    fs::path root_;
    std::atomic<int> installs_{0};
    std::atomic<pid_t> pid_{-1};
};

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
        installer_ = std::make_shared<DirectHelperInstaller>(*server_, root_);
        auto keys = root_ / "keychain";
        keychain_ = std::make_shared<keychain::ZelkKeychain>(
            std::nullopt, OVPNHelperInteractor::keychainAccessGroup,
            platform::FileKeychainBackend::make({.storeFile = keys / "items.zkc", .keyFile = keys / "keychain.key"}));
        keychain_->setPassword(server_->password(), keychain::KeychainType::password, server_->username(),
                               keychain::ZelkKeychain::serviceName());
        const auto passwordRef = keychain_->getPasswordPersistentRef(
            keychain::KeychainType::password, server_->username(), keychain::ZelkKeychain::serviceName());
        const auto templateText = server_->clientTemplate("udp");
        config_.emplace("e2e.example", server_->serverIp(), std::vector<std::string>{}, "1", server_->username(),
                        passwordRef, false, std::vector<xpc::OnDemandRule>{}, xpc::VPNProtocol("openvpn_udp"), false,
                        std::vector<std::uint8_t>(templateText.begin(), templateText.end()), std::nullopt);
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
