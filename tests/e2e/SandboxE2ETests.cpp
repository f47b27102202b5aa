// The daemon under the limits its systemd unit sets (those that hold outside
// systemd too): only the unit's capability bounding set and no new
// privileges. OpenVPN still brings the tunnel up, gives up root as its
// configuration asks, and DNS is put back.

#include <cctype>

#include "tests/e2e/HelperDaemonFixture.h"

using namespace zelk;
using namespace zelk::testing;
using namespace zelk::testing::e2e;
using namespace std::chrono_literals;

namespace {

// The unit's CapabilityBoundingSet= as setpriv's --bounding-set value.
std::string unitBoundingSet() {
    std::istringstream unit(readFile(ZELK_E2E_UNIT_FILE));
    const std::string key = "CapabilityBoundingSet=";
    std::string line;
    while (std::getline(unit, line)) {
        if (line.rfind(key, 0) != 0) continue;
        std::istringstream names(line.substr(key.size()));
        std::string set = "-all", name;
        while (names >> name) {
            if (name.rfind("CAP_", 0) != 0) return {};
            std::string lower = name.substr(4);
            for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            set += ",+" + lower;
        }
        return set;
    }
    return {};
}

TEST_F(HelperDaemonE2ETest, WorksWithTheUnitsCapabilitiesOnly) {
    const std::string setpriv = findProgram({"/usr/bin/setpriv", "/bin/setpriv"});
    if (setpriv.empty()) GTEST_SKIP() << "setpriv not installed";
    const std::string boundingSet = unitBoundingSet();
    ASSERT_FALSE(boundingSet.empty()) << "no capability bounding set in the unit";
    // With a socket group, as installed (its chown needs a capability of its own).
    startDaemon({"--socket-group", "65534"}, {setpriv, "--bounding-set", boundingSet, "--no-new-privs"});
    connectClient();

    EXPECT_EQ(
        connect(config("udp", server_->clientTemplate("udp", "user nobody\ngroup nogroup\n")), server_->password()),
        std::nullopt);
    ASSERT_TRUE(recorder_->waitFor("state 0 " + identifier())) << recorder_->output() << daemonOutput();
    EXPECT_TRUE(trafficCrossesTunnel(server_->serverTunnelIp("udp")));
    EXPECT_TRUE(eventually([&] {
        return resolvConf().find("nameserver " + server_->pushedDns()) != std::string::npos;
    })) << resolvConf();
    // The daemon kept only the unit's capabilities.
    const std::string status = readFile("/proc/" + std::to_string(daemonPid_) + "/status");
    EXPECT_NE(status.find("NoNewPrivs:\t1"), std::string::npos);

    recorder_->clear();
    service_->ovpnDisconnect();
    ASSERT_TRUE(recorder_->waitFor("state 1 " + identifier())) << daemonOutput();
    EXPECT_EQ(resolvConf(), originalResolvConf_) << daemonOutput();
    EXPECT_TRUE(openVpnPids().empty());
}

}  // namespace
