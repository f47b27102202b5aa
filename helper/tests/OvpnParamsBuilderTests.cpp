/*
 * Checks the argument list that OvpnParamsBuilder makes for OpenVPN, the paths it derives, and the
 * DNS argument inside the --up command. The flat list is first grouped by byOption, so that the
 * tests compare options together with their values, and valuesOf picks one option out of that
 * grouping. The expected list is written out in full and in order, so adding, dropping or moving
 * an option fails a test.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "helper/HelperPaths.h"
#include "helper/OvpnParamsBuilder.h"

using zelk::helper::OvpnParamsBuilder;

namespace {

/// Each option of an argument list with the values that follow it, in order.
using Options = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Opens an entry at each argument that starts with -- and adds what follows to the newest entry:
// --dev tun --mute 5 becomes --dev with tun, then --mute with 5. Order and repeated options
// survive, which a map would lose.
Options byOption(const std::vector<std::string>& arguments) {
    Options options;
    for (const auto& argument : arguments) {
        if (argument.starts_with("--")) {
            options.push_back({argument, {}});
        } else if (options.empty()) {
            // Calling back() on an empty vector is undefined, so a leading value is reported and
            // dropped.
            ADD_FAILURE() << "a value before any option: " << argument;
        } else {
            options.back().second.push_back(argument);
        }
    }
    return options;
}

// Looks at the first entry of that name only. ADD_FAILURE does not stop the test, so for a missing
// option the caller goes on with an empty list.
std::vector<std::string> valuesOf(const Options& options, const std::string& option) {
    for (const auto& [name, values] : options) {
        if (name == option) return values;
    }
    ADD_FAILURE() << "no " << option;
    return {};
}

}  // namespace

TEST(OvpnParamsBuilder, FixedArgumentList) {
    // The default paths are used on purpose: the literals below pin them, too.
    const zelk::helper::HelperPaths paths;
    const OvpnParamsBuilder builder(paths.privilegedHelperToolsDirectory,
                                    paths.configDirectory("com.zelkvpn.osx.helper") + "/config_from_template.ovpn",
                                    {"10.0.0.1", "10.0.0.2"});
    const std::string tools = "/usr/local/lib/zelkvpn/PrivilegedHelperTools";
    const std::string configs = "/var/lib/zelkvpn/VPNConfigs/com.zelkvpn.osx.helper";
    // --up and --down each take program and arguments as one value with spaces in it, not as
    // separate values. The socket and the password file lie beside the configuration file.
    const Options expected = {
        {"--management", {configs + "/mgmt.sock", "unix", configs + "/management-password"}},
        {"--management-query-passwords", {}},
        {"--management-hold", {}},
        {"--script-security", {"2"}},
        {"--mute", {"5"}},
        {"--hand-window", {"30"}},
        {"--pull-filter", {"ignore", "explicit-exit-notify"}},
        {"--dev", {"tun"}},
        {"--config", {configs + "/config_from_template.ovpn"}},
        {"--ifconfig-ipv6", {"fd00::1", "fd00::2"}},
        {"--route-ipv6", {"2000::/3"}},
        {"--suppress-timestamps", {}},
        {"--up", {tools + "/com.zelkvpn.osx.ovpnDnsManager set dns=10.0.0.1,10.0.0.2"}},
        {"--down", {tools + "/com.zelkvpn.osx.ovpnDnsManager restore"}},
    };
    EXPECT_EQ(byOption(builder.managementParams), expected);
    EXPECT_EQ(builder.buildParams(), builder.managementParams);
    EXPECT_EQ(builder.ovpnPath, tools + "/ovpn");
    EXPECT_EQ(builder.dnsManagerPath, tools + "/com.zelkvpn.osx.ovpnDnsManager");
    EXPECT_EQ(builder.managementSocketPath, configs + "/mgmt.sock");
}

TEST(OvpnParamsBuilder, DnsArgument) {
    struct Case {
        std::vector<std::string> dns;
        std::string param;
    };
    // Order and duplicates are kept. An empty list gives an empty text, not dns=, and the --up
    // command then ends with the space after set.
    const std::vector<Case> cases = {
        {{}, ""},
        {{"10.0.0.1"}, "dns=10.0.0.1"},
        {{"10.0.0.2", "10.0.0.1", "10.0.0.2"}, "dns=10.0.0.2,10.0.0.1,10.0.0.2"},
    };
    for (const auto& c : cases) {
        const OvpnParamsBuilder builder("/tools", "/configs/c.ovpn", c.dns);
        EXPECT_EQ(builder.dnsParam(), c.param);
        EXPECT_EQ(valuesOf(byOption(builder.managementParams), "--up"),
                  std::vector<std::string>{"/tools/com.zelkvpn.osx.ovpnDnsManager set " + c.param});
    }
}

TEST(OvpnParamsBuilder, OnlyConfigurationAndDnsVaryBetweenConnections) {
    const auto a = byOption(OvpnParamsBuilder("/tools", "/configs/a.ovpn", {"1.1.1.1"}).managementParams);
    const auto b = byOption(OvpnParamsBuilder("/tools", "/configs/b.ovpn", {}).managementParams);
    // Asserted first because the loop uses positions of a to index b.
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        ASSERT_EQ(a[i].first, b[i].first) << i;
        // These two must really differ, so a builder that ignored its configuration path or DNS
        // list would fail here as well.
        if (a[i].first == "--config" || a[i].first == "--up") {
            EXPECT_NE(a[i].second, b[i].second) << a[i].first;
        } else {
            EXPECT_EQ(a[i].second, b[i].second) << a[i].first;
        }
    }
}
