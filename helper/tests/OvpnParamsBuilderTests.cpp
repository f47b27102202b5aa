#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "helper/HelperPaths.h"
#include "helper/OvpnParamsBuilder.h"

using zelk::helper::OvpnParamsBuilder;

TEST(OvpnParamsBuilder, FixedArgumentList) {
    const zelk::helper::HelperPaths paths;
    const OvpnParamsBuilder builder(paths.privilegedHelperToolsDirectory,
                                    paths.configDirectory("com.zelkvpn.osx.helper") + "/config_from_template.ovpn",
                                    {"10.0.0.1", "10.0.0.2"});
    const std::string tools = "/usr/local/lib/zelkvpn/PrivilegedHelperTools";
    const std::vector<std::string> expected = {
        "--management",
        "127.0.0.1",
        "54321",
        "/var/lib/zelkvpn/VPNConfigs/com.zelkvpn.osx.helper/management-password",
        "--management-query-passwords",
        "--management-hold",
        "--script-security",
        "2",
        "--mute",
        "5",
        "--hand-window",
        "30",
        "--dev",
        "tun",
        "--config",
        "/var/lib/zelkvpn/VPNConfigs/com.zelkvpn.osx.helper/config_from_template.ovpn",
        "--ifconfig-ipv6",
        "fd00::1",
        "fd00::2",
        "--route-ipv6",
        "2000::/3",
        "--suppress-timestamps",
        "--up",
        tools + "/com.zelkvpn.osx.ovpnDnsManager set dns=10.0.0.1,10.0.0.2",
        "--down",
        tools + "/com.zelkvpn.osx.ovpnDnsManager restore",
    };
    EXPECT_EQ(builder.managementParams, expected);
    EXPECT_EQ(builder.buildParams(), expected);
    EXPECT_EQ(builder.ovpnPath, tools + "/ovpn");
    EXPECT_EQ(builder.dnsManagerPath, tools + "/com.zelkvpn.osx.ovpnDnsManager");
    EXPECT_EQ(builder.managementAddr, "127.0.0.1");
    EXPECT_EQ(builder.managementPort, 54321);
}

TEST(OvpnParamsBuilder, DnsArgument) {
    struct Case {
        std::vector<std::string> dns;
        std::string param;
    };
    const std::vector<Case> cases = {
        {{}, ""},
        {{"10.0.0.1"}, "dns=10.0.0.1"},
        {{"10.0.0.2", "10.0.0.1", "10.0.0.2"}, "dns=10.0.0.2,10.0.0.1,10.0.0.2"},
    };
    for (const auto& c : cases) {
        const OvpnParamsBuilder builder("/tools", "/configs/c.ovpn", c.dns);
        EXPECT_EQ(builder.dnsParam(), c.param);
        ASSERT_EQ(builder.managementParams.size(), 26u);
        EXPECT_EQ(builder.managementParams[23], "/tools/com.zelkvpn.osx.ovpnDnsManager set " + c.param);
    }
}

TEST(OvpnParamsBuilder, OnlyConfigurationAndDnsVaryBetweenConnections) {
    const OvpnParamsBuilder a("/tools", "/configs/a.ovpn", {"1.1.1.1"});
    const OvpnParamsBuilder b("/tools", "/configs/b.ovpn", {});
    ASSERT_EQ(a.managementParams.size(), b.managementParams.size());
    for (std::size_t i = 0; i < a.managementParams.size(); ++i) {
        if (i == 15 || i == 23) {
            EXPECT_NE(a.managementParams[i], b.managementParams[i]) << i;
        } else {
            EXPECT_EQ(a.managementParams[i], b.managementParams[i]) << i;
        }
    }
}
