// The OpenVPN back end end to end: the real helper daemon, started by the
// back end's installer in "run directly" mode inside a client network
// namespace, connecting to a real OpenVPN server in another namespace. Needs
// root; skipped otherwise.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>

#include <future>

#include "ZelkVPNManager/OVPNHelperInteractor.h"
#include "ZelkVPNManager/tests/TestSupport.h"
#include "tests/fixtures/DirectHelperInstaller.h"
#include "tests/fixtures/NetnsOpenVpnServer.h"
#include "tests/fixtures/TunnelChecks.h"
#include "tests/support/TestSupport.h"

namespace zelk::vpnmanager {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ConnectionState = VPN::State::ConnectionState;
using ::testing::ElementsAre;
using testing::RecordingObserver;
using zelk::testing::DirectHelperInstaller;

// Absolute path, because the program is started with an argument list and not through a shell.
constexpr const char* kIp = "/usr/sbin/ip";
// Serves both as the limit of most waits here and as the installer's own timeout. A future's
// wait_for returns as soon as the value is set, so it is a limit and not a delay.
constexpr auto kWait = 30s;

// The server and its two namespaces live for the whole suite, while the installer, keychain, back
// end and observer are made anew for each test. Whatever a test leaves running in the client
// namespace would therefore meet the next test, which is why TearDown empties it.
class OVPNHelperE2ETests : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ::signal(SIGPIPE, SIG_IGN);
        // release() passes ownership to the raw static pointer, which TearDownTestSuite deletes.
        // SetUp decides by skipReason_ alone whether server_ may be dereferenced.
        server_ = zelk::testing::NetnsOpenVpnServer::startOrSkip(skipReason_).release();
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }

    // A skip returns before any member is made, yet GoogleTest still calls TearDown, so TearDown
    // has to cope with a null interactor_ and a null server_.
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
        // The 2s retry limit is kept well below kWait, so that the crash test can sit through the
        // whole retry and still see the second install and connect in time.
        interactor_ = OVPNHelperInteractor::make(
            {.keychain = keychain_,
             .installer = {
                 .serviceDirectory = installer_->socketDirectory(), .installing = installer_, .reconnectTimeout = 2s}});
        // Registered before any connect, so the recording starts with the `invalid` state that the
        // first test expects at the head of its list.
        observer_ = std::make_shared<RecordingObserver>();
        interactor_->stateNotifier()->register_(observer_);
    }

    void TearDown() override {
        // Null after a skip, and also when a test has already disconnected and reset the back end
        // itself.
        if (interactor_) {
            std::promise<void> done;
            interactor_->disconnect({}, [&] { done.set_value(); });
            done.get_future().wait_for(kWait);
            // The second argument is the index where the search starts. With 4 recorded states it
            // is 3, so a `disconnected` that has already arrived as the last state still counts.
            observer_->waitFor(ConnectionState::disconnected, observer_->count() - 1, 10s);
        }
        // The back end was given a share of the installer, so it goes first; only then can the
        // fixture's own reset drop the last reference.
        interactor_.reset();
        installer_.reset();
        if (server_) {
            for (pid_t pid : zelk::testing::NetnsOpenVpnServer::namespacePids(server_->clientNamespace())) {
                ::kill(pid, SIGKILL);
            }
        }
    }

    // Callers look for "inet 10.8.0." in the text, which matches an address such as 10.8.0.6.
    // Without a tun0 the text lacks it and the check fails, with the text as its message.
    std::string tunnelAddresses() {
        std::string output;
        zelk::testing::runProgram({kIp, "-n", server_->clientNamespace(), "-4", "addr", "show", "dev", "tun0"}, 10s,
                                  &output);
        return output;
    }

    // Non-empty means that there is no server to test against.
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
    // Filled by the failure handler and expected to be still empty at the end, so a failure that
    // is followed by a successful retry also fails the test.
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
    // The completion handler of the disconnect may run before the observer has seen the final
    // state. Waiting for the last entry makes the exact comparison below independent of that
    // order.
    ASSERT_TRUE(testing::waitUntil(
        [&] { return observer_->connectionStates().back() == ConnectionState::disconnected; }, kWait));
    // The helper reports no state of its own while OpenVPN comes up.
    EXPECT_THAT(observer_->connectionStates(),
                ElementsAre(ConnectionState::invalid, ConnectionState::connected, ConnectionState::disconnecting,
                            ConnectionState::disconnected));
    EXPECT_TRUE(failures.empty());
    // With the pointer null, TearDown does not disconnect a second time.
    interactor_.reset();
}

TEST_F(OVPNHelperE2ETests, ADaemonCrashMidTunnelIsReportedAndTheWantedTunnelComesBack) {
    interactor_->connect(*config_, nullptr);
    ASSERT_TRUE(observer_->waitFor(ConnectionState::connected, 0, kWait)) << installer_->daemonLog();

    // Taken before the crash, it is the index of the first state recorded afterwards: with
    // `invalid` and `connected` recorded it is 2, and entry 2 must be `disconnected`.
    const auto before = observer_->count();
    installer_->crash();
    ASSERT_TRUE(observer_->waitFor(ConnectionState::disconnected, before, kWait));
    EXPECT_EQ(observer_->states()[before].connectionState(), ConnectionState::disconnected);
    // The daemon stays gone: once the bounded retry is over, the back end
    // installs (starts) it again and connects.
    ASSERT_TRUE(observer_->waitFor(ConnectionState::connected, before, kWait))
        << installer_->daemonLog() << ::testing::PrintToString(observer_->connectionStates())
        << " installs: " << installer_->installs();
    // One install for the first connect and one after the crash.
    EXPECT_EQ(installer_->installs(), 2);
    EXPECT_NE(tunnelAddresses().find("inet 10.8.0."), std::string::npos) << tunnelAddresses();
}

// The helper's socket unit, as systemd-socket-activate stands in for it
// (no systemd as PID 1): the outer activator binds the socket once and hands
// it to a supervisor that keeps it open for good; each daemon is started on
// the first connection after the previous one ended, with the socket passed
// as systemd passes it.
std::vector<std::string> socketActivation(const fs::path& socket) {
    // Both activators and the shells between them end up as one command line, to which the
    // daemon's own command is appended. The variables are named with -E at both levels, because
    // systemd-socket-activate passes on only a few variables by itself.
    const std::string activate = "/usr/bin/systemd-socket-activate";
    const std::vector<std::string> environment = {"-E", "ZELK_DYNAMICSTORE_ROOT", "-E", "ZELK_RESOLVER_BACKEND"};
    std::vector<std::string> launcher = {activate, "-l", socket.string()};
    launcher.insert(launcher.end(), environment.begin(), environment.end());
    // LISTEN_PID must equal the process that takes over the socket, so each round runs a new shell
    // that sets it to its own `$$` and then keeps that pid through exec. The words `supervisor`
    // and `activate` only fill `$0`, so that `"$@"` is the full command. The sleep keeps a daemon
    // that ends at once from causing a busy loop.
    launcher.insert(launcher.end(), {"/bin/sh", "-c",
                                     "while :; do /bin/sh -c 'LISTEN_PID=$$ exec \"$@\"' activate " + activate +
                                         " -E ZELK_DYNAMICSTORE_ROOT -E ZELK_RESOLVER_BACKEND \"$@\"; sleep 0.2; done",
                                     "supervisor"});
    return launcher;
}

TEST_F(OVPNHelperE2ETests, ASocketActivatedDaemonThatIsKilledIsStartedAgainThroughItsSocketWithoutAnInstall) {
    if (!fs::exists("/usr/bin/systemd-socket-activate")) GTEST_SKIP() << "no systemd-socket-activate";
    const auto socket = installer_->socketDirectory() / "com.zelkvpn.osx.helper.sock";
    fs::create_directories(installer_->socketDirectory());
    const auto log = root_ / "activated.log";
    // One log covers the run across daemon restarts; O_APPEND puts each write at its end.
    const int logFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(logFd, 0);
    const pid_t supervisor = zelk::testing::spawnHelperDaemon(server_->clientNamespace(), root_, ZELK_E2E_HELPER, logFd,
                                                              true, {}, socketActivation(socket));
    ::close(logFd);
    ASSERT_GT(supervisor, 0);
    auto daemonLog = [&] { return zelk::testsupport::readFile(log); };
    auto daemons = [&] { return zelk::testing::helperDaemonPids(server_->clientNamespace(), ZELK_E2E_HELPER); };
    // Runs on every way out of the test body, including a failed ASSERT, and before TearDown,
    // which then kills the daemons that are left in the namespace.
    struct Stop {
        pid_t pid;
        ~Stop() {
            // The supervisor first, so that it starts no daemon any more.
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } stop{supervisor};
    ASSERT_TRUE(testing::waitUntil([&] { return fs::exists(socket); }, kWait)) << daemonLog();
    // Looking for the socket file opens no connection, so nothing has triggered a start yet.
    EXPECT_TRUE(daemons().empty()) << "started before anyone connected";

    interactor_->connect(*config_, nullptr);
    ASSERT_TRUE(observer_->waitFor(ConnectionState::connected, 0, kWait)) << daemonLog();
    const auto first = daemons();
    ASSERT_EQ(first.size(), 1u) << daemonLog();

    // A crash: the daemon and its OpenVPN end (as its control group would).
    const auto before = observer_->count();
    // The supervisor may be among these processes and has to survive to start the next daemon,
    // hence the filter by pid and name. If a process has ended meanwhile, its comm file cannot be
    // read, the name stays empty and does not match.
    for (pid_t pid : zelk::testing::NetnsOpenVpnServer::namespacePids(server_->clientNamespace())) {
        std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
        std::string name;
        std::getline(comm, name);
        if (pid == first[0] || name == "ovpn") ::kill(pid, SIGKILL);
    }
    ASSERT_TRUE(observer_->waitFor(ConnectionState::disconnected, before, kWait));
    // The wanted tunnel comes back through a daemon that the socket started.
    ASSERT_TRUE(observer_->waitFor(ConnectionState::connected, before, kWait))
        << daemonLog() << ::testing::PrintToString(observer_->connectionStates());
    const auto second = daemons();
    ASSERT_EQ(second.size(), 1u) << daemonLog();
    // A new pid together with zero installs shows that the socket, not the installer, brought the
    // daemon back.
    EXPECT_NE(second[0], first[0]);
    EXPECT_EQ(installer_->installs(), 0);
    EXPECT_NE(tunnelAddresses().find("inet 10.8.0."), std::string::npos) << tunnelAddresses();
    EXPECT_TRUE(fs::exists(socket));
    // Sanitizer reports carry this word, as in "AddressSanitizer", and the log holds the output of
    // both daemons.
    EXPECT_EQ(daemonLog().find("Sanitizer"), std::string::npos) << daemonLog();

    std::promise<void> done;
    interactor_->disconnect({}, [&] { done.set_value(); });
    ASSERT_EQ(done.get_future().wait_for(kWait), std::future_status::ready);
    ASSERT_TRUE(observer_->waitFor(ConnectionState::disconnected, observer_->count() - 1, kWait));
    // The back end goes before `stop` ends the supervisor.
    interactor_.reset();
}

}  // namespace
}  // namespace zelk::vpnmanager
