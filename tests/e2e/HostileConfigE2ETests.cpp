// Configurations written to make the root daemon's OpenVPN run a program,
// change directory or read a file: each connect request is refused, OpenVPN
// never starts and nothing the configuration asked for happens.

#include "tests/e2e/HelperDaemonFixture.h"

using namespace zelk;
using namespace zelk::testing;
using namespace zelk::testing::e2e;
using namespace std::chrono_literals;

namespace {

TEST_F(HelperDaemonE2ETest, HostileConfigurationsAreRefusedAndRunNothing) {
    const fs::path marker = dir_->path() / "ran-as-root";
    const std::string touch = "/usr/bin/touch " + marker.string();
    // A directory holding a "tool" that a chroot would make OpenVPN run on disconnect.
    const fs::path jail = dir_->path() / "jail";
    fs::create_directories(jail / tools_.relative_path());
    writeFile(jail / tools_.relative_path() / "com.zelkvpn.osx.ovpnDnsManager", "#!/bin/sh\n" + touch + "\n");
    fs::permissions(jail / tools_.relative_path() / "com.zelkvpn.osx.ovpnDnsManager", fs::perms::owner_all);
    const fs::path secret = dir_->path() / "root-only";
    writeFile(secret, "first secret line\nsecond secret line\n");
    fs::permissions(secret, fs::perms::owner_read);

    const std::string pem = server_->caPem();
    struct Case {
        const char* name;
        std::string lines;  // added to a working client configuration
    };
    const std::vector<Case> cases = {
        {"a carriage return inside a comment opens a block only for a line-splitting reader",
         "# \r<cert>\nroute-up \"" + touch + "\"\n# \r</cert>\n"},
        {"a line separator inside a comment", "# \u2028<cert>\nroute-up \"" + touch + "\"\n# \u2028</cert>\n"},
        {"a no-break space before a closing tag",
         "<ca>\n" + pem + "\u00a0</ca>\n<cert>\n</ca>\nplugin /nonexistent/plugin.so\n\u00a0</cert>\n"},
        {"chroot into a directory of the configuration's choice", "chroot " + jail.string() + "\n"},
        {"a file sent to a proxy from inside a connection block",
         "<connection>\nremote " + server_->serverIp() + " " + std::to_string(server_->port()) +
             "\nhttp-proxy 127.0.0.1 3128 " + secret.string() + " basic\n</connection>\n"},
        {"credentials read from a root-only file", "auth-user-pass " + secret.string() + "\n"},
        {"a quoted script directive", "\"up\" \"" + touch + "\"\n"},
        {"an escaped script directive", "u\\p \"" + touch + "\"\n"},
    };

    startDaemon();
    connectClient();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto error =
            connect(config("udp", server_->clientTemplate("udp", xslText(c.lines))), server_->password());
        ASSERT_TRUE(error.has_value()) << "accepted";
        EXPECT_EQ(error->localizedDescription, "Bad format of config.");
        EXPECT_TRUE(openVpnPids().empty());
    }
    service_->ovpnDisconnect();
    EXPECT_EQ(helperVersion(), "2.2.2");
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_EQ(resolvConf(), originalResolvConf_);
    const auto states = recorder_->states();
    EXPECT_EQ(std::count(states.begin(), states.end(), "0"), 0) << recorder_->output();
}

// A template that names the account and not its group: OpenVPN gives up
// root's group as well (it would keep gid 0 and root's groups).
TEST_F(HelperDaemonE2ETest, OpenVpnAsNobodyKeepsNoGroupOfRoot) {
    startDaemon();
    connectClient();
    EXPECT_EQ(connect(config("udp", server_->clientTemplate("udp", "user nobody\n")), server_->password()),
              std::nullopt);
    ASSERT_TRUE(recorder_->waitFor("state 0 " + identifier())) << recorder_->output() << daemonOutput();
    const auto pids = openVpnPids();
    ASSERT_EQ(pids.size(), 1u);
    EXPECT_TRUE(eventually([&] {
        return testsupport::processStatus(pids.front(), "Uid") == "65534\t65534\t65534\t65534";
    })) << recorder_->output();
    EXPECT_EQ(testsupport::processStatus(pids.front(), "Gid"), "65534\t65534\t65534\t65534");
    EXPECT_EQ(testsupport::processStatus(pids.front(), "Groups"), "");
    EXPECT_TRUE(trafficCrossesTunnel(server_->serverTunnelIp("udp")));
    service_->ovpnDisconnect();
    EXPECT_TRUE(recorder_->waitFor("state 1 " + identifier()));
    EXPECT_EQ(resolvConf(), originalResolvConf_);
}

TEST_F(HelperDaemonE2ETest, OpenVpnReadsOnlyTheCheckedConfiguration) {
    // A configuration with comments, quoting and blank lines in OpenVPN's own
    // syntax connects; what OpenVPN was given holds one directive a line.
    startDaemon();
    connectClient();
    const std::string extra = "; a comment in OpenVPN's style\n  \tverb   '3'  # trailing comment\n\n\"nobind\"\n";
    EXPECT_EQ(connect(config("udp", server_->clientTemplate("udp", xslText(extra))), server_->password()),
              std::nullopt);
    ASSERT_TRUE(recorder_->waitFor("state 0 " + identifier())) << recorder_->output() << daemonOutput();
    const std::string written =
        readFile(dir_->path() / "VPNConfigs" / "com.zelkvpn.osx.helper" / "config_from_template.ovpn");
    EXPECT_EQ(written.find("comment"), std::string::npos) << written;
    EXPECT_NE(written.find("verb \"3\"\n"), std::string::npos) << written;
    service_->ovpnDisconnect();
    EXPECT_TRUE(recorder_->waitFor("state 1 " + identifier()));
}

}  // namespace
