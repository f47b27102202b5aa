// The reachability notifier on the kernel's routing state, in a network
// namespace of the test's own (root only). Interface kinds come from a sysfs
// tree of the test, since the real one shows the host's interfaces.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ZelkAppCore/database/tests/RecordingLogger.h"
#include "ZelkVPN/connection/NetworkMonitorWrapper.h"
#include "platform/dispatch/DispatchQueue.h"
#include "tests/support/MainQueue.h"
#include "tests/support/TestSupport.h"

extern char** environ;

namespace zelk::app {
namespace {

namespace fs = std::filesystem;

bool run(std::vector<std::string> arguments) {
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class NetworkMonitorE2E : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
        ASSERT_TRUE(run({"ip", "netns", "add", name}));
        created = true;
        for (const auto& [device, peer, address] :
             {std::tuple{"wl0", "wl0peer", "10.77.0.1/24"}, std::tuple{"tun0", "tun0peer", "10.78.0.1/24"}}) {
            ASSERT_TRUE(ip({"link", "add", device, "type", "veth", "peer", "name", peer}));
            ASSERT_TRUE(ip({"addr", "add", address, "dev", device}));
            ASSERT_TRUE(ip({"link", "set", peer, "up"}));
            ASSERT_TRUE(ip({"link", "set", device, "up"}));
        }
        // wl0 shows as Wi-Fi, tun0 as a tun device.
        for (const auto& [device, entry] : {std::pair{"wl0", "wireless"}, std::pair{"tun0", "tun_flags"}}) {
            fs::create_directories(sysfs.path() / device);
            testsupport::writeFile(sysfs.path() / device / "type", "1\n");
            testsupport::writeFile(sysfs.path() / device / entry, "0\n");
        }
        home = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        const int target = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(target, 0);
        ASSERT_EQ(::setns(target, CLONE_NEWNET), 0);
        ::close(target);
    }
    void TearDown() override {
        notifier.reset();
        platform::RunLoop::drain();
        if (home >= 0) {
            EXPECT_EQ(::setns(home, CLONE_NEWNET), 0);
            ::close(home);
        }
        if (created) run({"ip", "netns", "del", name});
    }
    bool ip(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {"ip", "-n", name});
        return run(std::move(arguments));
    }
    /// Whether a delivery after the `seen` first ones is `expected` (one change of the
    /// kernel's state may come as more than one update), waiting for it a while.
    bool heardAfter(std::size_t seen, const std::string& expected) {
        return testsupport::runMainQueueUntil([&] { return heard.size() > seen && heard.back() == expected; },
                                              std::chrono::seconds(10));
    }
    /// Runs the command; whether the update it brings is `expected`.
    bool changeBrings(std::vector<std::string> command, const std::string& expected) {
        const auto seen = heard.size();
        return ip(std::move(command)) && heardAfter(seen, expected);
    }

    const std::string name = "zelkmon" + std::to_string(::getpid());
    bool created = false;
    int home = -1;
    testsupport::TemporaryDirectory sysfs{"zelk-sysfs"};
    NetworkMonitorWrapper::Ptr notifier;
    std::vector<std::string> heard;
};

TEST_F(NetworkMonitorE2E, DefaultRoutesComeAndGoOnTheMainQueue) {
    notifier = NetworkMonitorWrapper::make(sysfs.path());
    auto log = std::make_shared<core::testing::RecordingLogger>();
    NetworkStateLogger logger(notifier, log);
    logger.startLogging();
    // The logger's callbacks, wrapped to record the deliveries and where they run.
    const auto record = [this](const char* what) {
        return [this, what](core::ReachabilityNotifying& n) {
            EXPECT_TRUE(platform::DispatchQueue::isMainThread());
            heard.push_back(std::string(what) + " " + connectionTypeName(n.connectionType()));
        };
    };
    notifier->setWhenReachable(record("reachable"));
    notifier->setWhenUnreachable(record("unreachable"));
    notifier->startNotifier();
    notifier->startNotifier();  // once is enough: nothing more starts

    EXPECT_TRUE(heardAfter(0, "unreachable none"));
    EXPECT_FALSE(ReachabilityService().isConnectedToNetwork());
    EXPECT_TRUE(
        changeBrings({"route", "add", "default", "via", "10.77.0.2", "dev", "wl0", "metric", "100"}, "reachable wifi"));
    EXPECT_FALSE(notifier->isEthernet());
    EXPECT_TRUE(ReachabilityService().isConnectedToNetwork());
    EXPECT_TRUE(ReachabilityService().isNetworkReachable());
    // A tunnel's default route in front changes the path but not its kind.
    EXPECT_TRUE(
        changeBrings({"route", "add", "default", "via", "10.78.0.2", "dev", "tun0", "metric", "10"}, "reachable wifi"));
    EXPECT_TRUE(changeBrings({"route", "del", "default", "dev", "wl0"}, "unreachable none"));

    // The logger's own lines, for a notifier of its own.
    auto logged = NetworkMonitorWrapper::make(sysfs.path());
    NetworkStateLogger(logged, log).startLogging();
    ASSERT_TRUE(testsupport::runMainQueueUntil(
        [&] { return log->mentions("Network connection state changed: disconnected"); }));
    ASSERT_TRUE(ip({"route", "add", "default", "via", "10.77.0.2", "dev", "wl0"}));
    EXPECT_TRUE(testsupport::runMainQueueUntil(
        [&] { return log->mentions("Network connection state changed: connected to wifi"); }));
    logged->stopNotifier();
}

TEST_F(NetworkMonitorE2E, ARouteChangeOnTheSameInterfaceIsDeliveredToo) {
    notifier = NetworkMonitorWrapper::make(sysfs.path());
    notifier->setWhenReachable([this](core::ReachabilityNotifying& n) {
        heard.push_back(std::string("reachable ") + connectionTypeName(n.connectionType()));
    });
    notifier->setWhenUnreachable([this](core::ReachabilityNotifying&) { heard.push_back("unreachable none"); });
    notifier->startNotifier();
    EXPECT_TRUE(heardAfter(0, "unreachable none"));
    EXPECT_TRUE(changeBrings({"route", "add", "default", "via", "10.77.0.2", "dev", "wl0"}, "reachable wifi"));
    // A roam to another network on the same Wi-Fi device: the same interface and kind, a new gateway.
    EXPECT_TRUE(changeBrings({"route", "replace", "default", "via", "10.77.0.3", "dev", "wl0"}, "reachable wifi"));
}

TEST_F(NetworkMonitorE2E, NotifiersSharingTheReaderAreEachToldOfAChange) {
    // The fixture's notifier and a second one over the same reader.
    notifier = NetworkMonitorWrapper::make(sysfs.path());
    auto second = NetworkMonitorWrapper::make(sysfs.path());
    std::vector<std::string> secondHeard;
    notifier->setWhenReachable([this](core::ReachabilityNotifying& n) {
        heard.push_back(std::string("reachable ") + connectionTypeName(n.connectionType()));
    });
    notifier->setWhenUnreachable([this](core::ReachabilityNotifying&) { heard.push_back("unreachable none"); });
    second->setWhenReachable([&](core::ReachabilityNotifying& n) {
        secondHeard.push_back(std::string("reachable ") + connectionTypeName(n.connectionType()));
    });
    second->setWhenUnreachable([&](core::ReachabilityNotifying&) { secondHeard.push_back("unreachable none"); });
    notifier->startNotifier();
    second->startNotifier();
    EXPECT_TRUE(heardAfter(0, "unreachable none"));
    EXPECT_TRUE(testsupport::runMainQueueUntil([&] { return !secondHeard.empty(); }));
    EXPECT_TRUE(changeBrings({"route", "add", "default", "via", "10.77.0.2", "dev", "wl0"}, "reachable wifi"));
    EXPECT_TRUE(testsupport::runMainQueueUntil([&] { return secondHeard.back() == "reachable wifi"; },
                                               std::chrono::seconds(10)));
    EXPECT_EQ(second->connectionType(), core::ConnectionType::wifi);
    second.reset();
    // The first still follows the kernel once the second is gone.
    EXPECT_TRUE(changeBrings({"route", "del", "default", "dev", "wl0"}, "unreachable none"));
}

}  // namespace
}  // namespace zelk::app
