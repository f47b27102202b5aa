// The privileged helper daemon end to end: connecting, routing, DNS, refused
// requests and peers, reconnection and replacement.

#include "tests/e2e/HelperDaemonFixture.h"

using namespace zelk;
using namespace zelk::testing;
using namespace zelk::testing::e2e;
using namespace std::chrono_literals;

namespace {

TEST_F(HelperDaemonE2ETest, ConnectsRoutesAndRestoresDnsOverUdp) {
    startDaemon();
    connectClient();
    ASSERT_EQ(helperVersion(), "2.2.2") << daemonOutput();

    EXPECT_EQ(connect(config("udp", server_->clientTemplate("udp")), server_->password()), std::nullopt);
    ASSERT_TRUE(recorder_->waitFor("state 0 " + identifier())) << recorder_->output();
    // The address report carries OpenVPN's remote address of the tunnel.
    EXPECT_TRUE(recorder_->waitFor("ip " + server_->serverIp() + " " + identifier()));
    EXPECT_EQ(recorder_->states().front(), "0");

    const std::string addresses = ipOutput({"-4", "addr", "show", "dev", "tun0"});
    EXPECT_NE(addresses.find("inet 10.8.0."), std::string::npos) << addresses;
    EXPECT_TRUE(trafficCrossesTunnel(server_->serverTunnelIp("udp")));
    EXPECT_TRUE(eventually([&] {
        return resolvConf().find("nameserver " + server_->pushedDns()) != std::string::npos;
    })) << resolvConf();
    const std::string routes = ipOutput({"-6", "route", "show", "2000::/3"});
    EXPECT_NE(routes.find("2000::/3 dev tun0"), std::string::npos) << routes << recorder_->output();
    // Global IPv6 traffic goes into the tunnel, not out of the namespace's own link.
    const std::string route = ipOutput({"-6", "route", "get", "2001:db8::1"});
    EXPECT_NE(route.find(" dev tun0"), std::string::npos) << route;
    // A peer that joins while connected is told the state at once.
    {
        auto second = std::make_shared<Recorder>();
        auto connection = platform::Connection::forService(kServiceName, socketDirectory_);
        connection->setExportedInterface(xpc::OvpnHelperAppConnection::interface());
        connection->setExportedObject(std::make_shared<xpc::OvpnHelperAppConnectionExporter>(second));
        connection->setRemoteObjectInterface(xpc::OvpnHelperServiceConnection::interface());
        connection->resume();
        connection->remoteObjectProxy().send(xpc::OvpnHelperServiceConnection::Selector::state, {},
                                             [](std::vector<platform::ArchiveValue>) {});
        EXPECT_TRUE(second->waitFor("state 0 " + identifier()));
        connection->invalidate();
    }

    recorder_->clear();
    service_->ovpnDisconnect();
    ASSERT_TRUE(recorder_->waitFor("state 1 " + identifier())) << daemonOutput();
    EXPECT_EQ(recorder_->states(), (std::vector<std::string>{"4", "1"}));
    EXPECT_EQ(resolvConf(), originalResolvConf_);
    EXPECT_TRUE(openVpnPids().empty());
    EXPECT_EQ(ipOutput({"link", "show", "tun0"}).find("tun0:"), std::string::npos);
}

TEST_F(HelperDaemonE2ETest, WrongPasswordReportsErrorThenDisconnected) {
    startDaemon();
    connectClient();
    EXPECT_EQ(connect(config("udp", server_->clientTemplate("udp")), "not the password"), std::nullopt);
    ASSERT_TRUE(recorder_->waitFor("state 1 " + identifier())) << recorder_->output();
    const auto states = recorder_->states();
    ASSERT_FALSE(states.empty());
    // (A slow handshake may add a reconnection before the refusal.)
    EXPECT_NE(std::find(states.begin(), states.end(), "3"), states.end()) << recorder_->output();
    EXPECT_EQ(states.back(), "1");
    EXPECT_EQ(std::count(states.begin(), states.end(), "0"), 0);
    EXPECT_EQ(resolvConf(), originalResolvConf_);
}

TEST_F(HelperDaemonE2ETest, RefusedRequestsStartNoOpenVpn) {
    startDaemon();
    connectClient();
    struct Case {
        const char* name;
        xpc::VPNConfig container;
        std::string password;
        std::string description;  // start of the error's description
    };
    const std::vector<Case> cases = {
        {"forbidden directive", config("udp", server_->clientTemplate("udp", "up /bin/true\n")), server_->password(),
         "Bad format of config."},
        {"DNS server that is no address", config("udp", server_->clientTemplate("udp"), {"10.0.0.1 restore"}),
         server_->password(), "Invalid connection request: DNS server address"},
        {"line end in the password", config("udp", server_->clientTemplate("udp")), "pass\nsignal SIGTERM",
         "Invalid connection request: password"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto error = connect(c.container, c.password);
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->localizedDescription.rfind(c.description, 0), 0u) << error->localizedDescription;
        EXPECT_TRUE(openVpnPids().empty());
    }
    const auto states = recorder_->states();
    EXPECT_EQ(std::count(states.begin(), states.end(), "0"), 0);
}

TEST_F(HelperDaemonE2ETest, ModifiedOpenVpnIsRefusedWithTheCertificateError) {
    std::string bytes = readFile(tools_ / "ovpn");
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x01);
    writeFile(tools_ / "ovpn", bytes);
    startDaemon();
    connectClient();
    const auto error = connect(config("udp", server_->clientTemplate("udp")), server_->password());
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->localizedDescription.rfind("CodesignValidator check failed with error: Optional(\"", 0), 0u)
        << error->localizedDescription;
    EXPECT_TRUE(openVpnPids().empty());
}

TEST_F(HelperDaemonE2ETest, UnsignedAndForeignSignedPeersAreRefused) {
    startDaemon();
    // A key and certificate that are not the build's.
    const fs::path key = dir_->path() / "foreign.key", cert = dir_->path() / "foreign.pem";
    ASSERT_EQ(runProgram(
                  {"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                   "-nodes", "-keyout", key.string(), "-out", cert.string(), "-days", "1", "-subj", "/CN=someone else"},
                  30s),
              0);
    const fs::path unsignedPeer = dir_->path() / "unsigned-peer", foreignPeer = dir_->path() / "foreign-peer";
    copyExecutable(ZELK_E2E_PEER, unsignedPeer);
    copyExecutable(ZELK_E2E_PEER, foreignPeer);
    ASSERT_EQ(
        runProgram({ZELK_CODESIGN_TOOL, "sign", "--key", key.string(), "--cert", cert.string(), foreignPeer.string()},
                   30s),
        0);

    std::string output;
    EXPECT_EQ(runProgram({unsignedPeer.string(), socketDirectory_.string()}, 30s, &output), 1) << output;
    EXPECT_TRUE(eventually([&] {
        return daemonOutput().find(
                   "shouldAcceptNewConnection codesign validation failed with error: "
                   "Optional(\"CodesignValidator check failed with error: Optional(\\\"") != std::string::npos;
    })) << daemonOutput();
    output.clear();
    EXPECT_EQ(runProgram({foreignPeer.string(), socketDirectory_.string()}, 30s, &output), 1) << output;
    EXPECT_TRUE(eventually([&] {
        return daemonOutput().find("shouldAcceptNewConnection codesign is not valid\n") != std::string::npos;
    })) << daemonOutput();

    // The daemon goes on serving signed peers.
    connectClient();
    EXPECT_EQ(helperVersion(), "2.2.2");
}

TEST_F(HelperDaemonE2ETest, ServerGoneReportsReconnectingOverTcp) {
    startDaemon();
    connectClient();
    EXPECT_EQ(connect(config("tcp", server_->clientTemplate("tcp")), server_->password()), std::nullopt);
    ASSERT_TRUE(recorder_->waitFor("state 0 " + identifier())) << recorder_->output();
    server_->stopServer("tcp");
    const bool reconnecting = recorder_->waitFor("state 2 " + identifier());
    EXPECT_TRUE(reconnecting) << recorder_->output();
    // Cleared before the server starts: OpenVPN may be back before startServer returns.
    recorder_->clear();
    server_->startServer("tcp");
    // It comes back once the server is there again, with the IPv6 route. After five
    // failed tries OpenVPN doubles its wait each time: a server slow to come back on a
    // loaded machine can put the next try 8 or 16 seconds away.
    EXPECT_TRUE(recorder_->EventRecorder::waitFor("state 0 " + identifier(), 1, 40s)) << recorder_->output();
    const std::string routes = ipOutput({"-6", "route", "show", "2000::/3"});
    EXPECT_NE(routes.find("2000::/3 dev tun"), std::string::npos) << routes;
}

TEST_F(HelperDaemonE2ETest, ConnectWhileConnectedReplacesTheRunningOpenVpn) {
    startDaemon();
    connectClient();
    EXPECT_EQ(connect(config("udp", server_->clientTemplate("udp")), server_->password()), std::nullopt);
    ASSERT_TRUE(recorder_->waitFor("state 0 " + identifier())) << recorder_->output();
    const auto first = openVpnPids();
    // The next connection's folder is made anew: nothing of this one's stays.
    const fs::path configs = dir_->path() / "VPNConfigs";
    std::ofstream(configs / "com.zelkvpn.osx.helper" / "left-behind") << "x";
    recorder_->clear();
    EXPECT_EQ(connect(config("tcp", server_->clientTemplate("tcp")), server_->password()), std::nullopt);
    ASSERT_TRUE(recorder_->waitFor("state 0 " + identifier())) << recorder_->output();
    EXPECT_FALSE(fs::exists(configs / "com.zelkvpn.osx.helper" / "left-behind"));
    EXPECT_TRUE(fs::exists(configs / "com.zelkvpn.osx.helper" / "config_from_template.ovpn"));
    EXPECT_TRUE(eventually([&] {
        return std::distance(fs::directory_iterator(configs), fs::directory_iterator()) == 2;  // and the session record
    }));
    const auto states = recorder_->states();
    ASSERT_GE(states.size(), 3u);
    EXPECT_EQ((std::vector<std::string>(states.begin(), states.begin() + 2)), (std::vector<std::string>{"4", "1"}));
    const auto second = openVpnPids();
    ASSERT_EQ(second.size(), 1u);
    EXPECT_NE(second, first);
    const std::string addresses = ipOutput({"-4", "addr", "show"});
    EXPECT_NE(addresses.find("inet 10.9.0."), std::string::npos) << addresses;
}

TEST_F(HelperDaemonE2ETest, KilledOpenVpnIsReportedAndDnsRestored) {
    startDaemon();
    connectClient();
    EXPECT_EQ(connect(config("udp", server_->clientTemplate("udp")), server_->password()), std::nullopt);
    ASSERT_TRUE(recorder_->waitFor("state 0 " + identifier())) << recorder_->output();
    ASSERT_TRUE(eventually([&] { return resolvConf() != originalResolvConf_; }));
    const auto pids = openVpnPids();
    ASSERT_EQ(pids.size(), 1u);
    ::kill(pids.front(), SIGKILL);
    EXPECT_TRUE(recorder_->waitFor("state 1 " + identifier())) << daemonOutput();
    EXPECT_EQ(resolvConf(), originalResolvConf_) << daemonOutput();
    // A new connection works after that.
    recorder_->clear();
    EXPECT_EQ(connect(config("udp", server_->clientTemplate("udp")), server_->password()), std::nullopt);
    EXPECT_TRUE(recorder_->waitFor("state 0 " + identifier())) << recorder_->output();
}

// The daemon starts the child of the next template ahead. One killed from
// outside is replaced when a template comes; one left waiting ends with the daemon.
TEST_F(HelperDaemonE2ETest, TheTransformChildStartedAheadIsReplacedWhenGoneAndEndsWithTheDaemon) {
    startDaemon();
    connectClient();
    ASSERT_TRUE(eventually([&] { return transformChildren(daemonPid_).size() == 1; })) << daemonOutput();
    const pid_t killed = transformChildren(daemonPid_).front().first;
    ::kill(killed, SIGKILL);
    // The signal takes the child when it is next scheduled: the template comes once it has ended.
    ASSERT_TRUE(eventually([&] {
        const auto children = transformChildren(daemonPid_);
        return std::none_of(children.begin(), children.end(), [&](const auto& child) { return child.first == killed; });
    }));
    EXPECT_EQ(connect(config("udp", server_->clientTemplate("udp")), server_->password()), std::nullopt);
    ASSERT_TRUE(recorder_->waitFor("state 0 " + identifier())) << recorder_->output() << daemonOutput();
    service_->ovpnDisconnect();
    ASSERT_TRUE(recorder_->waitFor("state 1 " + identifier())) << daemonOutput();

    ASSERT_TRUE(eventually([&] { return transformChildren(daemonPid_).size() == 1; }));
    const pid_t waiting = transformChildren(daemonPid_).front().first;
    EXPECT_NE(waiting, killed);
    ::kill(daemonPid_, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(daemonPid_, &status, 0), daemonPid_);
    daemonPid_ = -1;
    const auto path = "/proc/" + std::to_string(waiting) + "/cmdline";
    EXPECT_TRUE(eventually([&] { return procText(path).find("--transform-template") == std::string::npos; }));
}

}  // namespace
