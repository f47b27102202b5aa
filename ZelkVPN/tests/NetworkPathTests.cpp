/*
 * Checks how the kernel's links, addresses and default routes become one connection kind, how
 * changes of kind become log lines, and how notifiers share the thread that reads the path. The
 * path tests need no kernel state: snapshot() makes up the routing side and FakeSysfs says what
 * kind each interface is. The logger test calls the callbacks itself, in place of a real notifier.
 * The reader test starts real threads, and their deliveries arrive only while the main queue is
 * being run, so it waits by pumping that queue.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>

#include <string>
#include <vector>

#include "ZelkAppCore/database/tests/RecordingLogger.h"
#include "ZelkVPN/connection/NetworkMonitorWrapper.h"
#include "ZelkVPN/connection/NetworkPathReader.h"
#include "tests/support/MainQueue.h"
#include "tests/support/TestSupport.h"

namespace zelk::app {
namespace {

namespace fs = std::filesystem;
using core::ConnectionType;

/// A sysfs tree of the interfaces the tests name.
class FakeSysfs {
public:
    // eth0 and wlan0 share type 1, so only the wireless entry tells them apart. tun0 has
    // tun_flags, and ppp0 has neither entry, which makes it a kind that is neither Wi-Fi nor
    // wired.
    FakeSysfs() {
        add("eth0", "1", {});
        add("wlan0", "1", {"wireless"});
        add("tun0", "65534", {"tun_flags"});
        add("ppp0", "512", {});
    }
    const fs::path& path() const { return directory_.path(); }

private:
    // The value ends in a newline, as the kernel's own sysfs files do. An entry matters by being
    // there; its content is a filler.
    void add(const std::string& name, const std::string& type, const std::vector<std::string>& entries) {
        fs::create_directories(directory_.path() / name);
        testsupport::writeFile(directory_.path() / name / "type", type + "\n");
        for (const auto& entry : entries) testsupport::writeFile(directory_.path() / name / entry, "0\n");
    }
    testsupport::TemporaryDirectory directory_{"zelk-sysfs"};
};

// The interface has to be one of the names in snapshot(), and a lower metric is preferred.
struct DefaultRoute {
    const char* interface;
    std::uint32_t metric;
};

/// Every named interface up with a routable IPv4 address; a default route per entry.
platform::NetworkSnapshot snapshot(const std::vector<DefaultRoute>& routes) {
    platform::NetworkSnapshot result;
    const std::vector<std::string> names = {"eth0", "wlan0", "tun0", "ppp0"};
    for (std::size_t i = 0; i < names.size(); ++i) {
        // Indexes start at 2, as Linux gives 1 to the loopback: eth0 is 2, wlan0 3, tun0 4 and
        // ppp0 5. The route lookup below adds the same 2, and the two must stay in step.
        const int index = static_cast<int>(i) + 2;
        result.links.push_back({.index = index, .name = names[i], .up = true, .running = true, .lowerUp = true});
        result.addresses.push_back({.interfaceIndex = index,
                                    .family = AF_INET,
                                    .address = {10, 0, static_cast<std::uint8_t>(i), 2},
                                    .prefixLength = 24});
    }
    for (const auto& route : routes) {
        // For "wlan0" this is position 1 plus 2, index 3. A name outside the list would give 6,
        // which no link has.
        const auto link = std::find(names.begin(), names.end(), route.interface) - names.begin() + 2;
        // Routes keep the order of the argument and are not sorted here, so a case can list them
        // against their metrics.
        result.defaultRoutes.push_back(
            {.family = AF_INET, .priority = route.metric, .outputInterfaces = {static_cast<int>(link)}});
    }
    return result;
}

TEST(NetworkPathTest, TheFirstWiFiOrWiredInterfaceByMetricDecides) {
    const FakeSysfs sysfs;
    struct Case {
        const char* name;
        std::vector<DefaultRoute> routes;
        ConnectionType type;
        // True only where both a Wi-Fi and a wired interface have a default route. All four
        // interfaces are up with an address in every case, so being up is not enough.
        bool wifiAndWired;
    };
    // In both cases with Wi-Fi and wired the losing route is listed first: with wlan0 at 600
    // before eth0 at 100, eth0 must win. The tun route at 0 has the best metric of its case and is
    // still passed over for wlan0.
    const std::vector<Case> cases = {
        {"no default route", {}, ConnectionType::none, false},
        {"wired", {{"eth0", 100}}, ConnectionType::ethernet, false},
        {"wired before Wi-Fi by metric", {{"wlan0", 600}, {"eth0", 100}}, ConnectionType::ethernet, true},
        {"Wi-Fi before wired by metric", {{"eth0", 700}, {"wlan0", 600}}, ConnectionType::wifi, true},
        {"a VPN's tun route is skipped", {{"tun0", 0}, {"wlan0", 600}}, ConnectionType::wifi, false},
        {"only a tun route", {{"tun0", 0}}, ConnectionType::none, false},
        {"only another kind (a modem)", {{"ppp0", 50}}, ConnectionType::none, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = NetworkPath::from(snapshot(c.routes), sysfs.path());
        EXPECT_EQ(path.connectionType(), c.type);
        EXPECT_EQ(path.hasWiFiAndWired(), c.wifiAndWired);
    }
}

TEST(NetworkPathTest, ALinkWithoutCarrierOrAddressCarriesNoPath) {
    const FakeSysfs sysfs;
    auto noCarrier = snapshot({{"eth0", 100}});
    // links[0] is eth0, the interface of the only route. Its up and running flags stay true, so
    // the missing carrier alone has to rule it out.
    noCarrier.links[0].lowerUp = false;
    EXPECT_EQ(NetworkPath::from(noCarrier, sysfs.path()).connectionType(), ConnectionType::none);
    auto noAddress = snapshot({{"wlan0", 100}});
    // The link and its route stay as they were; only the addresses are gone.
    noAddress.addresses.clear();
    EXPECT_EQ(NetworkPath::from(noAddress, sysfs.path()).connectionType(), ConnectionType::none);
}

/// A notifier the test drives by hand.
class HandDriven final : public core::ReachabilityNotifying {
public:
    ConnectionType connectionType() const override { return type; }
    void setWhenReachable(NetworkCallback callback) override { reachable = std::move(callback); }
    void setWhenUnreachable(NetworkCallback callback) override { unreachable = std::move(callback); }
    // Throws so that the logger test can show that startLogging() keeps a failed start to itself.
    void startNotifier() override { throw std::runtime_error("cannot start"); }
    void stopNotifier() override {}
    ConnectionType type = ConnectionType::none;
    // Public so that the test can deliver a change by calling them, after setting type to what
    // connectionType() should answer.
    NetworkCallback reachable, unreachable;
};

TEST(NetworkStateLoggerTest, OneLinePerDeliveredChangeAndAFailedStartIsDropped) {
    auto notifier = std::make_shared<HandDriven>();
    auto log = std::make_shared<core::testing::RecordingLogger>();
    NetworkStateLogger logger(notifier, log);
    // Both callbacks have to be set although the start fails, since the test calls them next.
    logger.startLogging();  // does not throw
    notifier->type = ConnectionType::ethernet;
    notifier->reachable(*notifier);
    notifier->type = ConnectionType::wifi;
    notifier->reachable(*notifier);
    notifier->type = ConnectionType::none;
    notifier->unreachable(*notifier);
    std::vector<std::string> lines;
    // Level and text are compared together and in order, which also shows that the failed start
    // left no line of its own.
    for (const auto& line : log->lines()) lines.push_back(line.level + " " + line.message);
    EXPECT_EQ(lines, (std::vector<std::string>{"info Network connection state changed: connected to ethernet",
                                               "info Network connection state changed: connected to wifi",
                                               "info Network connection state changed: disconnected"}));
}

/// Threads of this process that read the network path for the notifiers.
std::size_t pathReaderThreads() {
    std::size_t count = 0;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        // The kernel ends comm with a newline, which has to go before the comparison. It also
        // keeps at most 15 characters of a thread name, so threadName must fit in that to be
        // found.
        auto name = testsupport::readFile(task.path() / "comm");
        while (!name.empty() && name.back() == '\n') name.pop_back();
        count += name == NetworkPathReader::threadName;
    }
    return count;
}

/// A started notifier that counts what it is told.
struct CountedNotifier {
    explicit CountedNotifier(core::ReachabilityNotifying::Ptr made) : notifier(std::move(made)) {
        // The callbacks hold the counter itself and not this object, because the vector moves its
        // elements when it grows and a captured this would dangle.
        auto count = told;
        notifier->setWhenReachable([count](core::ReachabilityNotifying&) { ++*count; });
        notifier->setWhenUnreachable([count](core::ReachabilityNotifying&) { ++*count; });
        // Started last, so that the first delivery already finds its callback.
        notifier->startNotifier();
    }
    core::ReachabilityNotifying::Ptr notifier;
    std::shared_ptr<int> told = std::make_shared<int>(0);
};

TEST(SharedNetworkReaderTest, ManyNotifiersShareOneReaderThreadAndEachIsTold) {
    FakeSysfs sysfs;  // a reader of its own, whatever else of the process reads the path
    // Other readers may already run in this process, so later counts are compared with this one
    // and not with zero.
    const auto before = pathReaderThreads();
    std::vector<CountedNotifier> notifiers;
    for (int i = 0; i < 8; ++i) notifiers.emplace_back(NetworkMonitorWrapper::make(sysfs.path()));
    const auto allTold = [&] {
        return std::all_of(notifiers.begin(), notifiers.end(), [](const auto& n) { return *n.told > 0; });
    };
    ASSERT_TRUE(testsupport::runMainQueueUntil(allTold));
    // Runs whatever is still queued, so a second delivery to any notifier would show as a 2 below.
    platform::RunLoop::drain();
    EXPECT_EQ(pathReaderThreads(), before + 1);
    for (const auto& n : notifiers) EXPECT_EQ(*n.told, 1) << "the path of the moment, once";
    // Asking for the same path gives the reader the notifiers use. Holding it here lets the test
    // query it after they are gone.
    const auto reader = NetworkPathReader::shared(sysfs.path());
    EXPECT_TRUE(reader->isRunning());

    // One started later is told the path of its moment; the others are not told again.
    notifiers.emplace_back(NetworkMonitorWrapper::make(sysfs.path()));
    // The first eight were told already, so this waits for the ninth alone.
    ASSERT_TRUE(testsupport::runMainQueueUntil(allTold));
    platform::RunLoop::drain();
    for (const auto& n : notifiers) EXPECT_EQ(*n.told, 1);

    // The thread ends with the last notifier.
    notifiers.front().notifier->stopNotifier();
    EXPECT_TRUE(reader->isRunning());
    // Eight started notifiers were left after the stop above; destroying them has to stop the
    // reader without any call to stopNotifier().
    notifiers.clear();
    EXPECT_FALSE(reader->isRunning());
    // isRunning() turns false at once, but the thread may take a moment to leave /proc, so this
    // check waits.
    EXPECT_TRUE(testsupport::runMainQueueUntil([&] { return pathReaderThreads() == before; }));

    // The application's notifiers share one reader too.
    std::vector<CountedNotifier> app;
    for (int i = 0; i < 5; ++i) app.emplace_back(makeReachabilityNotifier());
    ASSERT_TRUE(testsupport::runMainQueueUntil(
        [&] { return std::all_of(app.begin(), app.end(), [](const auto& n) { return *n.told > 0; }); }));
    // At most one more: if the application's reader was already running at the start, it is part
    // of before and the count does not rise at all.
    EXPECT_LE(pathReaderThreads(), before + 1);
    EXPECT_TRUE(NetworkPathReader::shared()->isRunning());
}

}  // namespace
}  // namespace zelk::app
