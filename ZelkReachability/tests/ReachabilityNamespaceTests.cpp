/*
 * Tests the reachability check against real kernel routing inside throwaway network namespaces.
 * The fixture creates two of them, joined by a virtual cable, and a test then changes links,
 * addresses and routes with the ip tool. After each step expectConnected asks from a thread inside
 * the first namespace and compares both answers. No flag source is set, so the default one
 * answers. The cases need root and are skipped without it.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ZelkReachability/Reachability.h"
#include "platform/process/Process.h"

using zelk::reachability::Reachability;

namespace {

// Runs `ip` with the arguments, no shell involved; true when it exits with 0.
bool runIp(const std::vector<std::string>& arguments) {
    // The program's path is the first argument; those of the caller follow it.
    zelk::platform::SpawnOptions options{.arguments = {"/usr/sbin/ip"}};
    options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
    try {
        return zelk::platform::run(options, std::chrono::seconds(30)).status.success();
    } catch (const std::exception&) {
        // A run that throws counts as a failed command, which lets SetUp skip the test instead of
        // ending in an exception.
        return false;
    }
}

std::string joined(const std::vector<std::string>& arguments) {
    std::string line = "ip";
    for (const auto& argument : arguments) line += " " + argument;
    return line;
}

// While asked is false, the two answers mean nothing and error says which step failed. This keeps
// a namespace that could not be joined from passing as "not connected".
struct Answer {
    bool asked = false;
    bool reachable = false;
    bool connected = false;
    std::string error;
};

// Asks from a thread that has joined the named network namespace; setns
// moves only the calling thread, so the test's own thread stays where it is.
Answer askInside(const std::string& namespaceName) {
    Answer answer;
    std::thread([&] {
        // The ip tool keeps a file for each named namespace in this directory.
        int fd = ::open(("/run/netns/" + namespaceName).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            answer.error = std::string("open: ") + std::strerror(errno);
            return;
        }
        if (::setns(fd, CLONE_NEWNET) != 0) {
            answer.error = std::string("setns: ") + std::strerror(errno);
            ::close(fd);
            return;
        }
        ::close(fd);
        answer.reachable = Reachability::isNetworkReachable();
        answer.connected = Reachability::isConnectedToNetwork();
        // Set last, after both checks have returned.
        answer.asked = true;
    }).join();
    return answer;
}

// Two namespaces joined by a veth pair: "inside" (va, 10.213.0.1/24) where the
// check runs, and "peer" (vb, 10.213.0.2/24) that plays the gateway.
class ReachabilityNamespace : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
        // Process id and object address keep the names of parallel runs apart, as in
        // "zreach-4321-56789-in".
        const std::string stem = "zreach-" + std::to_string(::getpid()) + "-" +
                                 std::to_string(reinterpret_cast<std::uintptr_t>(this) % 100000);
        inside_ = stem + "-in";
        peer_ = stem + "-gw";
        // Calls runIp directly because a failure here means the system lacks support: the test is
        // skipped. Later steps use ip, which records a failure.
        if (!runIp({"netns", "add", inside_})) GTEST_SKIP() << "ip netns is not available";
        // Noted right after creation, so TearDown removes the namespace even if a later step
        // fails.
        created_.push_back(inside_);
        ASSERT_TRUE(ip({"netns", "add", peer_}));
        created_.push_back(peer_);
        ASSERT_TRUE(ip({"-n", inside_, "link", "set", "lo", "up"}));
        // Creates both ends in one step, with vb placed directly in the peer namespace.
        ASSERT_TRUE(ip({"-n", inside_, "link", "add", "va", "type", "veth", "peer", "name", "vb", "netns", peer_}));
        ASSERT_TRUE(ip({"-n", peer_, "link", "set", "vb", "up"}));
    }

    void TearDown() override {
        // Removing a namespace also destroys its virtual link.
        for (const auto& name : created_) runIp({"netns", "del", name});
    }

    bool ip(const std::vector<std::string>& arguments) {
        bool ok = runIp(arguments);
        if (!ok) ADD_FAILURE() << "failed: " << joined(arguments);
        return ok;
    }
    bool inside(std::vector<std::string> arguments) {
        // The -n option makes ip work in the named namespace, so the test's thread need not enter
        // it.
        arguments.insert(arguments.begin(), {"-n", inside_});
        return ip(arguments);
    }
    bool peer(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {"-n", peer_});
        return ip(arguments);
    }

    void bringUpWithDefaultRoute() {
        ASSERT_TRUE(inside({"addr", "add", "10.213.0.1/24", "dev", "va"}));
        ASSERT_TRUE(peer({"addr", "add", "10.213.0.2/24", "dev", "vb"}));
        ASSERT_TRUE(inside({"link", "set", "va", "up"}));
        // Must come last: the kernel accepts a gateway only if it is on a connected subnet, which
        // takes the address and the link being up.
        ASSERT_TRUE(inside({"route", "add", "default", "via", "10.213.0.2", "dev", "va"}));
    }

    // One expected value serves both checks, because in these situations they agree.
    void expectConnected(bool connected, const char* situation) {
        auto answer = askInside(inside_);
        ASSERT_TRUE(answer.asked) << answer.error;
        EXPECT_EQ(answer.connected, connected) << situation;
        EXPECT_EQ(answer.reachable, connected) << situation;
    }

    std::string inside_, peer_;
    std::vector<std::string> created_;
};

}  // namespace

TEST_F(ReachabilityNamespace, NoUsableDefaultRouteIsNotConnected) {
    expectConnected(false, "only the loopback is up");

    ASSERT_TRUE(inside({"link", "set", "va", "up"}));
    ASSERT_TRUE(inside({"route", "add", "default", "dev", "va"}));
    expectConnected(false, "default route over a link without an address");

    // Swaps the two halves: now there is an address but no default route.
    ASSERT_TRUE(inside({"route", "del", "default"}));
    ASSERT_TRUE(inside({"addr", "add", "10.213.0.1/24", "dev", "va"}));
    expectConnected(false, "address and subnet route, no default route");
}

TEST_F(ReachabilityNamespace, DefaultRouteOverAnUpLinkIsConnectedUntilRemoved) {
    bringUpWithDefaultRoute();
    expectConnected(true, "link up, address, default route");

    ASSERT_TRUE(inside({"route", "del", "default"}));
    expectConnected(false, "default route removed");
}

TEST_F(ReachabilityNamespace, LinkLosingCarrierOrGoingDownIsNotConnected) {
    bringUpWithDefaultRoute();
    expectConnected(true, "link up, address, default route");

    // The peer going down takes the carrier away; the route stays in place.
    ASSERT_TRUE(peer({"link", "set", "vb", "down"}));
    expectConnected(false, "no carrier");
    // Raising the peer's end is enough to be connected again, with no route added anew.
    ASSERT_TRUE(peer({"link", "set", "vb", "up"}));
    expectConnected(true, "carrier back");

    ASSERT_TRUE(inside({"link", "set", "va", "down"}));
    expectConnected(false, "link down");
}

TEST_F(ReachabilityNamespace, IPv6DefaultRouteAloneIsConnected) {
    if (!std::filesystem::exists("/proc/sys/net/ipv6")) GTEST_SKIP() << "IPv6 is disabled in this kernel";
    ASSERT_TRUE(inside({"link", "set", "va", "up"}));
    // With nodad the address is usable at once, without waiting for duplicate address detection.
    ASSERT_TRUE(inside({"-6", "addr", "add", "fd00:213::1/64", "dev", "va", "nodad"}));
    // No interface is given this gateway address: the answer rests on the route, not on a reply
    // from the gateway.
    ASSERT_TRUE(inside({"-6", "route", "add", "default", "via", "fd00:213::2", "dev", "va"}));
    expectConnected(true, "IPv6 address and default route, no IPv4");

    ASSERT_TRUE(inside({"-6", "route", "del", "default"}));
    expectConnected(false, "IPv6 default route removed");
}
