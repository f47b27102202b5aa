// The daemon removes the device and routes of an OpenVPN session that could
// not take them down itself: OpenVPN killed, and the daemon killed with it
// and started again. The client namespace gets a LAN gateway of its own
// (on a second subnet of the veth link, which the server's end has, too) so
// that `redirect-gateway def1` adds a host route to the server through it.

#include <regex>

#include "tests/e2e/HelperDaemonFixture.h"

using namespace zelk;
using namespace zelk::testing;
using namespace zelk::testing::e2e;
using namespace std::chrono_literals;

namespace {

constexpr const char* kRedirect = "redirect-gateway def1\n";
constexpr const char* kLanGateway = "10.232.0.1";
constexpr const char* kLanGateway6 = "fd00:232::1";

class SessionCleanupE2ETest : public HelperDaemonE2ETest {
protected:
    void SetUp() override {
        HelperDaemonE2ETest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        clientLink_ = server_->name() + "-v1";
        serverLink_ = server_->name() + "-v0";
        for (const auto& [ns, args] : lanSetUp()) ASSERT_EQ(ip(ns, args), 0) << ns;
        before_ = networkState();
    }

    void TearDown() override {
        HelperDaemonE2ETest::TearDown();
        if (!server_ || clientLink_.empty()) return;
        // Everything the test added, whatever is left of it.
        const auto setUp = lanSetUp();
        for (auto step = setUp.rbegin(); step != setUp.rend(); ++step) {
            auto args = step->second;
            args[args[0] == "-6" ? 2 : 1] = "del";
            ip(step->first, args);
        }
    }

    // The LAN: an address on each end, a default route through the server's
    // end for IPv4 and IPv6, and a persistent tun device of someone else's.
    std::vector<std::pair<std::string, std::vector<std::string>>> lanSetUp() const {
        const auto& s = server_->serverNamespace();
        const auto& c = server_->clientNamespace();
        return {
            {s, {"addr", "add", std::string(kLanGateway) + "/24", "dev", serverLink_}},
            {c, {"addr", "add", "10.232.0.2/24", "dev", clientLink_}},
            {c, {"route", "add", "default", "via", kLanGateway, "dev", clientLink_}},
            {c, {"-6", "addr", "add", "fd00:232::2/64", "dev", clientLink_, "nodad"}},
            {c, {"-6", "route", "add", "default", "via", kLanGateway6, "dev", clientLink_}},
            {c, {"tuntap", "add", "dev", "zelkkeep0", "mode", "tun"}},
        };
    }

    int ip(const std::string& ns, const std::vector<std::string>& args) {
        std::vector<std::string> full = {kIp, "-n", ns};
        full.insert(full.end(), args.begin(), args.end());
        return runProgram(full, 10s);
    }
    int clientIp(const std::vector<std::string>& args) { return ip(server_->clientNamespace(), args); }

    // The client namespace's routes (main table, IPv4 and IPv6) and link names.
    std::string networkState() {
        std::string links;
        std::istringstream lines(ipOutput({"-o", "link"}));
        for (std::string line; std::getline(lines, line);) {
            const auto start = line.find(": ");
            if (start != std::string::npos)
                links += line.substr(start + 2, line.find(':', start + 2) - start - 2) + "\n";
        }
        return ipOutput({"route", "show", "table", "main"}) + "--\n" +
               ipOutput({"-6", "route", "show", "table", "main"}) + "--\n" + links;
    }

    // Connects with the redirecting template and waits for the tunnel.
    void connectRedirected(const std::string& extraLines = {}) {
        recorder_->clear();
        ASSERT_EQ(connect(config("udp", server_->clientTemplate("udp", kRedirect + extraLines)), server_->password()),
                  std::nullopt);
        ASSERT_TRUE(recorder_->waitFor("state 0 " + identifier())) << recorder_->output() << daemonOutput();
        const std::string routes = ipOutput({"route", "show", "table", "main"});
        // OpenVPN's routes: to the server through the LAN gateway ("net_gateway"), the rest through its device.
        ASSERT_NE(routes.find(server_->serverIp() + " via " + kLanGateway), std::string::npos) << routes;
        ASSERT_NE(routes.find("0.0.0.0/1 via"), std::string::npos) << routes;
    }

    // The device OpenVPN said it opened.
    std::string sessionDevice() {
        std::smatch match;
        const std::string output = recorder_->output();
        return std::regex_search(output, match, std::regex("TUN/TAP device (\\S+) opened")) ? match[1].str() : "";
    }

    fs::path sessionRecord() const { return dir_->path() / "VPNConfigs" / (std::string(kServiceName) + ".session"); }

    // Starts the daemon again; its killed predecessor left its socket behind.
    void restartDaemon() {
        fs::remove(socketDirectory_ / (std::string(kServiceName) + ".sock"));
        startDaemon();
    }

    std::string clientLink_, serverLink_, before_;
};

TEST_F(SessionCleanupE2ETest, ARoutePushedAroundTheTunnelEndsTheSessionAndGoes) {
    startDaemon();
    connectClient();
    // The server routes a network through a host of this LAN instead of the tunnel.
    server_->setExtraPushes("udp", {"route 198.51.100.0 255.255.255.0 10.232.0.9"});
    ASSERT_EQ(connect(config("udp", server_->clientTemplate("udp", kRedirect)), server_->password()), std::nullopt);
    ASSERT_TRUE(recorder_->waitFor("state 3 " + identifier())) << recorder_->output() << daemonOutput();
    ASSERT_TRUE(recorder_->waitFor("state 1 " + identifier())) << recorder_->output();
    EXPECT_EQ(recorder_->count("state 0 " + identifier()), 0u);
    EXPECT_NE(recorder_->output().find("routes traffic outside the tunnel"), std::string::npos) << recorder_->output();
    ASSERT_TRUE(eventually([&] { return openVpnPids().empty(); }));
    EXPECT_EQ(networkState(), before_);
    EXPECT_EQ(resolvConf(), originalResolvConf_);

    // Without it the same server is connected to.
    server_->setExtraPushes("udp", {});
    connectRedirected();
    EXPECT_TRUE(trafficCrossesTunnel(server_->serverTunnelIp("udp")));
}

TEST_F(SessionCleanupE2ETest, OpenVpnKilledLeavesNothingAndTheNextConnectWorks) {
    startDaemon();
    connectClient();
    connectRedirected();
    const std::string device = sessionDevice();
    ASSERT_FALSE(device.empty()) << recorder_->output();
    ASSERT_TRUE(fs::exists(sessionRecord()));
    // Meanwhile a network manager adds a route through another gateway: it is not the session's.
    ASSERT_EQ(
        clientIp({"route", "add", "203.0.113.0/24", "via", "10.231.0.254", "dev", clientLink_, "proto", "static"}), 0);

    const auto openVpn = openVpnPids();
    ASSERT_EQ(openVpn.size(), 1u);
    ::kill(openVpn.front(), SIGKILL);
    ASSERT_TRUE(recorder_->waitFor("state 1 " + identifier())) << daemonOutput();
    const std::string after = networkState();
    EXPECT_NE(after.find("203.0.113.0/24 via 10.231.0.254"), std::string::npos) << after;
    ASSERT_EQ(clientIp({"route", "del", "203.0.113.0/24", "via", "10.231.0.254", "dev", clientLink_}), 0);
    EXPECT_EQ(networkState(), before_) << daemonOutput();
    EXPECT_FALSE(fs::exists(sessionRecord()));

    // The daemon serves the next connection, here one whose OpenVPN gives up
    // root; its routes go when it is disconnected, too.
    connectRedirected(kWithoutRoot);
    EXPECT_TRUE(trafficCrossesTunnel(server_->serverTunnelIp("udp")));
    recorder_->clear();
    service_->ovpnDisconnect();
    ASSERT_TRUE(recorder_->waitFor("state 1 " + identifier())) << daemonOutput();
    EXPECT_EQ(networkState(), before_) << recorder_->output() << daemonOutput();
    EXPECT_TRUE(openVpnPids().empty());
}

TEST_F(SessionCleanupE2ETest, DaemonKilledWithItsOpenVpnLeavesNothingOnceStartedAgain) {
    startDaemon();
    connectClient();
    connectRedirected();
    const std::string device = sessionDevice();
    ASSERT_FALSE(device.empty()) << recorder_->output();

    // A crash: the daemon and OpenVPN end at once.
    const auto openVpn = openVpnPids();
    ASSERT_EQ(openVpn.size(), 1u);
    ::kill(daemonPid_, SIGKILL);
    ::kill(openVpn.front(), SIGKILL);
    connection_->invalidate();
    connection_.reset();
    stopDaemon();
    ASSERT_TRUE(fs::exists(sessionRecord()));
    // What the session left: the routes through the LAN gateway (those
    // through its device went with it). As they stay when the device was a
    // persistent one: the device, with an address and a route; and an IPv6
    // host route through the LAN gateway, as OpenVPN's "net_gateway_ipv6".
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"tuntap", "add", "dev", device, "mode", "tun"},
             {"addr", "add", "10.8.0.77/24", "dev", device},
             {"link", "set", device, "up"},
             {"route", "add", "192.0.2.0/24", "dev", device},
             {"-6", "route", "add", "2001:db8:99::1/128", "via", kLanGateway6, "dev", clientLink_},
             {"route", "add", "203.0.113.0/24", "via", "10.231.0.254", "dev", clientLink_, "proto", "static"},
             {"-6", "route", "add", "2001:db8:77::/64", "via", "fd00:232::fe", "dev", clientLink_, "proto", "dhcp"},
             // A route the server pushed through a host of the LAN, written as OpenVPN writes routes.
             {"route", "add", "198.51.100.0/24", "via", "10.232.0.9", "dev", clientLink_},
         }) {
        ASSERT_EQ(clientIp(args), 0);
    }
    const std::string left = networkState();
    ASSERT_NE(left.find(std::string(server_->serverIp()) + " via " + kLanGateway), std::string::npos) << left;
    ASSERT_NE(left.find("198.51.100.0/24 via 10.232.0.9"), std::string::npos) << left;

    restartDaemon();
    // Gone before the daemon listens; what came through other gateways stays.
    const std::string after = networkState();
    EXPECT_NE(after.find("203.0.113.0/24 via 10.231.0.254"), std::string::npos) << after;
    EXPECT_NE(after.find("2001:db8:77::/64 via fd00:232::fe"), std::string::npos) << after;
    ASSERT_EQ(clientIp({"route", "del", "203.0.113.0/24", "via", "10.231.0.254", "dev", clientLink_}), 0);
    ASSERT_EQ(clientIp({"-6", "route", "del", "2001:db8:77::/64", "via", "fd00:232::fe", "dev", clientLink_}), 0);
    EXPECT_EQ(networkState(), before_) << daemonOutput();
    EXPECT_FALSE(fs::exists(sessionRecord()));

    connectClient();
    connectRedirected();
    recorder_->clear();
    service_->ovpnDisconnect();
    ASSERT_TRUE(recorder_->waitFor("state 1 " + identifier())) << daemonOutput();
    EXPECT_EQ(networkState(), before_) << daemonOutput();
}

}  // namespace
