// The daemon puts the namespace's resolv.conf back however OpenVPN ends: asked
// to, by itself, or killed with a daemon that is then started again. The
// configurations make OpenVPN give up root, so its own down script cannot.

#include "tests/e2e/HelperDaemonFixture.h"

using namespace zelk;
using namespace zelk::testing;
using namespace zelk::testing::e2e;
using namespace std::chrono_literals;

namespace {

class DnsRestoreE2ETest : public HelperDaemonE2ETest {
protected:
    // Connects with `extraLines` and waits until the tunnel's DNS is in place.
    void connectAndSetDns(const std::string& extraLines) {
        ASSERT_EQ(connect(config("udp", server_->clientTemplate("udp", extraLines)), server_->password()),
                  std::nullopt);
        ASSERT_TRUE(recorder_->waitFor("state 0 " + identifier())) << recorder_->output();
        ASSERT_TRUE(eventually([&] {
            return resolvConf().find("nameserver " + server_->pushedDns()) != std::string::npos;
        })) << resolvConf();
    }

    // Starts the daemon again; its killed predecessor left its socket behind.
    void restartDaemon() {
        fs::remove(socketDirectory_ / (std::string(kServiceName) + ".sock"));
        startDaemon();
    }

    // Waits until the daemon has read everything sent before on this connection (a round trip).
    void settle() { ASSERT_EQ(helperVersion(), "2.2.2") << daemonOutput(); }

    // After a restart: a disconnect without a connection, then a connect
    // cancelled at once, each leave resolv.conf as it was.
    void disconnectAndCancelLeaveDnsAlone() {
        connectClient();
        service_->ovpnDisconnect();
        settle();
        EXPECT_EQ(resolvConf(), originalResolvConf_);

        recorder_->clear();
        EXPECT_EQ(connect(config("udp", server_->clientTemplate("udp", kWithoutRoot)), server_->password()),
                  std::nullopt);
        service_->ovpnDisconnect();
        ASSERT_TRUE(recorder_->waitFor("state 1 " + identifier())) << daemonOutput();
        settle();
        EXPECT_EQ(resolvConf(), originalResolvConf_) << recorder_->output();
        EXPECT_TRUE(openVpnPids().empty());
    }
};

TEST_F(DnsRestoreE2ETest, DisconnectRestoresDnsThatOpenVpnWithoutRootCannot) {
    startDaemon();
    connectClient();
    connectAndSetDns(kWithoutRoot);
    recorder_->clear();
    service_->ovpnDisconnect();
    ASSERT_TRUE(recorder_->waitFor("state 1 " + identifier())) << daemonOutput();
    EXPECT_EQ(resolvConf(), originalResolvConf_) << recorder_->output();
    EXPECT_TRUE(openVpnPids().empty());
}

TEST_F(DnsRestoreE2ETest, OpenVpnEndingByItselfHasItsDnsRestored) {
    startDaemon();
    connectClient();
    // Ends with status 0 once the tunnel has carried less than a gigabyte for three seconds.
    connectAndSetDns(std::string(kWithoutRoot) + "inactive 3 1000000000\n");
    // Nothing asked for the end: the daemon reports it once OpenVPN has gone by itself.
    // (OpenVPN's own line for it can fall under its --mute, so the test does not wait for it.)
    ASSERT_TRUE(recorder_->waitFor("state 1 " + identifier())) << recorder_->output();
    EXPECT_EQ(resolvConf(), originalResolvConf_) << recorder_->output();
    EXPECT_TRUE(openVpnPids().empty());
}

TEST_F(DnsRestoreE2ETest, DaemonKilledWithItsOpenVpnRestoresDnsWhenStartedAgain) {
    startDaemon();
    connectClient();
    connectAndSetDns(kWithoutRoot);
    // A crash: the daemon and OpenVPN end at once, nothing runs a down script.
    const auto openVpn = openVpnPids();
    ASSERT_EQ(openVpn.size(), 1u);
    ::kill(daemonPid_, SIGKILL);
    ::kill(openVpn.front(), SIGKILL);
    connection_->invalidate();
    connection_.reset();
    stopDaemon();
    ASSERT_NE(resolvConf(), originalResolvConf_);

    // Restored before the daemon listens, without any request.
    restartDaemon();
    EXPECT_EQ(resolvConf(), originalResolvConf_) << daemonOutput();
    disconnectAndCancelLeaveDnsAlone();
}

TEST_F(DnsRestoreE2ETest, OpenVpnThatOutlivedItsDaemonIsEndedAndItsDnsRestored) {
    startDaemon();
    connectClient();
    connectAndSetDns(kWithoutRoot);
    ::kill(daemonPid_, SIGKILL);
    connection_->invalidate();
    connection_.reset();
    // The daemon only: its OpenVPN goes on without a driver.
    int status = 0;
    ASSERT_EQ(::waitpid(daemonPid_, &status, 0), daemonPid_);
    daemonPid_ = -1;
    daemonReader_.join();
    ASSERT_EQ(openVpnPids().size(), 1u);
    ASSERT_NE(resolvConf(), originalResolvConf_);

    restartDaemon();
    EXPECT_TRUE(openVpnPids().empty()) << daemonOutput();
    EXPECT_EQ(resolvConf(), originalResolvConf_) << daemonOutput();
    disconnectAndCancelLeaveDnsAlone();
}

}  // namespace
