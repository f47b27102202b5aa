// The OpenVPN driver with stand-ins for OpenVPN and the DNS tool (signed at
// build time like this test binary, which plays the daemon).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "helper/CodesignValidator.h"
#include "helper/OvpnDriver.h"
#include "helper/tests/FakeSessionNetwork.h"
#include "tests/support/TestSupport.h"

using namespace zelk::helper;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using zelk::testsupport::readFile;
using namespace zelk::helper::testing;

// Writes the driver's reports as texts into one list. The fake network is given the same recorder,
// so deleted routes and links stand in order between the state reports. States appear as their raw
// numbers: 4 is disconnecting, and 1 is what the tests see once OpenVPN has ended.
class Recorder final : public OvpnDriverDelegateProtocol, public zelk::testsupport::EventRecorder {
public:
    void ovpnStateChanged(OvpnDriverState state, const std::string& identifier) override {
        record("state " + std::to_string(rawValue(state)) + " " + identifier);
    }
    void ovpnDataUsage(std::int64_t bytesIn, std::int64_t bytesOut) override {
        record("usage " + std::to_string(bytesIn) + " " + std::to_string(bytesOut));
    }
    void ovpnAssignIp(const std::string& ip, const std::string& identifier) override {
        record("ip " + ip + " " + identifier);
    }
    void ovpnRawOutput(const std::string& output) override { record("output " + output); }

    std::vector<std::string> states() {
        std::vector<std::string> states;
        for (const auto& event : events()) {
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test.
            if (event.rfind("state ", 0) == 0) states.push_back(event);
        }
        return states;
    }
};

class OvpnDriverTest : public ::testing::Test {
protected:
    void SetUp() override {
        // emplace replaces an earlier folder, so a test may run SetUp more than once.
        dir_ = temporary_.emplace("zelk-driver").path();
        fs::create_directories(dir_ / "tools");
        // Copies, because a test may append bytes to them to spoil their signature.
        fs::copy_file(ZELK_FAKE_OVPN, dir_ / "tools/ovpn");
        fs::copy_file(ZELK_FAKE_DNSTOOL, dir_ / "tools/com.zelkvpn.osx.ovpnDnsManager");
        for (const char* name : {"ovpn", "com.zelkvpn.osx.ovpnDnsManager"}) {
            fs::permissions(dir_ / "tools" / name, fs::perms::owner_all);
        }
        fs::create_directories(dir_ / "config");
        std::ofstream(dir_ / "config/config_from_template.ovpn") << "client\ndev tun\nremote 192.0.2.1 1194\n";
    }
    void TearDown() override {
        if (driver_) {
            driver_->setStopTimeout(200ms);
            driver_->stop();
        }
        temporary_.reset();
    }

    OvpnDriver::Ptr makeDriver(const std::string& mode, std::vector<std::string> extraEnvironment = {}) {
        driver_ = std::make_shared<OvpnDriver>("192.0.2.1", (dir_ / "tools").string(),
                                               (dir_ / "config/config_from_template.ovpn").string(),
                                               std::vector<std::string>{"10.0.0.1", "10.0.0.2"}, "user", "secret");
        std::vector<std::string> environment = {"PATH=/usr/bin:/bin", "FAKE_MODE=" + mode, "FAKE_DIR=" + dir_.string()};
        environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());
        driver_->setEnvironment(environment);
        driver_->setDelegate(recorder_);
        // The host's own routes are no test's business.
        driver_->setSessionNetwork(network_);
        return driver_;
    }

    std::optional<zelk::testsupport::TemporaryDirectory> temporary_;
    fs::path dir_;
    std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
    // Must stay below recorder_: members are initialized in the order of their declaration, and
    // this one is built from the recorder.
    std::shared_ptr<FakeSessionNetwork> network_ = std::make_shared<FakeSessionNetwork>(recorder_);
    OvpnDriver::Ptr driver_;
};

TEST_F(OvpnDriverTest, StopKillsAnOpenVpnThatIgnoresSigterm) {
    auto driver = makeDriver("ignore-term");
    driver->setStopTimeout(300ms);
    driver->start();
    ASSERT_TRUE(recorder_->waitFor("output ignoring SIGTERM"));
    driver->stop();
    // Compared without waiting, so both states must have been reported by the time stop returns.
    EXPECT_EQ(recorder_->states(), (std::vector<std::string>{"state 4 192.0.2.1", "state 1 192.0.2.1"}));
    EXPECT_FALSE(driver->processIdentifier().has_value());
    // Killed, it could not run its down script: the driver restored the DNS settings.
    EXPECT_EQ(readFile(dir_ / "dns"), "restore dev=\n");
}

TEST_F(OvpnDriverTest, StandardErrorIsDrained) {
    auto driver = makeDriver("noisy-stderr");
    driver->start();
    EXPECT_TRUE(recorder_->waitFor("output stdout after stderr"));
    EXPECT_TRUE(recorder_->waitFor("state 1 192.0.2.1"));
    // Ended by itself with status 0: its down script may still have failed.
    EXPECT_EQ(readFile(dir_ / "dns"), "restore dev=\n");
}

TEST_F(OvpnDriverTest, TheDnsSettingsAreRestoredAlsoWhenTheDriverIsGone) {
    makeDriver("record")->start();
    // The reference returned by makeDriver went at the end of the statement above, so this drops
    // the last one held here and no driver is left to report the end. The file is therefore
    // polled.
    driver_.reset();
    zelk::testsupport::eventually([&] { return !readFile(dir_ / "dns").empty(); });
    EXPECT_EQ(readFile(dir_ / "dns"), "restore dev=\n");
}

TEST_F(OvpnDriverTest, OpenVpnKilledBySignalGetsItsDnsRestored) {
    auto driver = makeDriver("killed");
    driver->start();
    ASSERT_TRUE(recorder_->waitFor("state 1 192.0.2.1"));
    EXPECT_EQ(readFile(dir_ / "dns"), "restore dev=tun7\n");
}

TEST_F(OvpnDriverTest, WhatTheSessionLeftIsRemovedBeforeItsEndIsReported) {
    // Present before the session starts, so neither these routes nor these links may be among the
    // deletions below.
    network_->set({route("default", "192.168.1.1", 2), route("10.50.0.0/16", "192.168.1.1", 2)},
                  {link(1, "lo"), link(2, "eth0", "veth")});
    const fs::path record = dir_ / "com.zelkvpn.osx.helper.session";
    auto driver = makeDriver("tunnel");
    driver->setSessionRecordPath(record.string());
    driver->start();
    // Written before start returned, owner only; the device once OpenVPN named it.
    EXPECT_EQ(fs::status(record).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_TRUE(recorder_->waitFor("output TUN/TAP device tun7 opened"));
    // Polled, because the output line may be reported before the device has been written to the
    // record.
    EXPECT_TRUE(zelk::testsupport::eventually([&] {
        return readFile(record).find("\ndevice tun7\n") != std::string::npos;
    })) << readFile(record);
    // What OpenVPN set up, as it stays when OpenVPN cannot take it down; and
    // a route a network manager wrote meanwhile.
    constexpr std::uint8_t networkManagers = 4;  // "static"
    // The first two routes count as the session's own and must go. The third also appeared during
    // the session, but its protocol number marks it as somebody else's, so it must stay.
    network_->add({route("192.0.2.1/32", "192.168.1.1", 2), route("0.0.0.0/1", "10.8.0.1", 9),
                   route("198.51.100.0/24", "192.168.1.254", 2, networkManagers)},
                  {link(9, "tun7", "tun", false)});
    driver->stop();

    // Only states and deletions matter here; output lines could fall anywhere between them.
    std::vector<std::string> events;
    for (const auto& event : recorder_->events()) {
        if (event.rfind("state ", 0) == 0 || event.rfind("deleted ", 0) == 0) events.push_back(event);
    }
    EXPECT_EQ(events, (std::vector<std::string>{"state 4 192.0.2.1", "deleted route 192.0.2.1/32 via 192.168.1.1 dev 2",
                                                "deleted route 0.0.0.0/1 via 10.8.0.1 dev 9", "deleted link tun7",
                                                "state 1 192.0.2.1"}));
    EXPECT_FALSE(fs::exists(record));
}

// Processes whose command line names `path`.
bool anyProcessNames(const fs::path& path) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string commandLine = readFile(entry.path() / "cmdline");
        if (commandLine.find(path.string()) != std::string::npos) return true;
    }
    return false;
}

TEST_F(OvpnDriverTest, ANetworkThatCannotBeReadEndsTheOpenVpnItLaunched) {
    network_->failReads();
    const fs::path record = dir_ / "com.zelkvpn.osx.helper.session";
    auto driver = makeDriver("tunnel");
    driver->setSessionRecordPath(record.string());
    // The caller gets the exception, so start itself has to undo the launch before it throws; the
    // checks below look at once, without waiting.
    EXPECT_THROW(driver->start(), std::system_error);
    // Killed and reaped before start returned; no record, and nothing to report.
    EXPECT_FALSE(anyProcessNames(dir_ / "tools/ovpn"));
    EXPECT_FALSE(fs::exists(record));
    EXPECT_FALSE(driver->processIdentifier().has_value());
    EXPECT_EQ(driver->state(), OvpnDriverState::disconnected);
}

TEST_F(OvpnDriverTest, RunsWithTheArgumentListAndAControlledEnvironment) {
    ::setenv("ZELK_DRIVER_TEST_SECRET", "not for OpenVPN", 1);
    // The additional variable is expected on the command line as three arguments: --setenv, the
    // name and the value. The space in the value shows that it is passed whole.
    auto driver = makeDriver("record", {"ZELK_DYNAMICSTORE_ROOT=/run/test store"});
    driver->start();
    ASSERT_TRUE(recorder_->waitFor("state 1 192.0.2.1"));
    std::vector<std::string> expected = driver->paramBuilder().managementParams;
    expected.insert(expected.end(), {"--setenv", "ZELK_DYNAMICSTORE_ROOT", "/run/test store"});
    std::string expectedText;
    // One argument per line, so a value split at its space would show up as an additional line.
    for (const auto& arg : expected) expectedText += arg + "\n";
    EXPECT_EQ(readFile(dir_ / "args"), expectedText);
    const std::string env = readFile(dir_ / "env");
    EXPECT_EQ(env.find("ZELK_DRIVER_TEST_SECRET"), std::string::npos);
    // The management password file was written before the launch, owner only.
    EXPECT_EQ(fs::status(driver->paramBuilder().managementPasswordPath).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    ::unsetenv("ZELK_DRIVER_TEST_SECRET");
}

TEST_F(OvpnDriverTest, ChecksRunInOrderAndLaunchNothingOnFailure) {
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::string error;
    };
    // Each case spoils one file and leaves the other two as they were copied, so the error has to
    // come from the check of that file. The expected text is only the start of the message, since
    // details may follow it.
    const std::vector<Case> cases = {
        {"unsigned OpenVPN", [&] { std::ofstream(dir_ / "tools/ovpn", std::ios::app) << "trailing bytes"; },
         "CodesignValidator check failed with error: "},
        {"unsigned DNS tool",
         [&] { std::ofstream(dir_ / "tools/com.zelkvpn.osx.ovpnDnsManager", std::ios::app) << "x"; },
         "CodesignValidator check failed with error: "},
        {"forbidden directive",
         [&] { std::ofstream(dir_ / "config/config_from_template.ovpn", std::ios::app) << "up /bin/sh\n"; },
         "Bad format of config."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Run by hand to give every case fresh files; otherwise the bytes appended in the first
        // case would make the later ones fail at the same check.
        TearDown();
        SetUp();
        c.prepare();
        auto driver = makeDriver("record");
        try {
            driver->start();
            ADD_FAILURE() << "started";
        } catch (const std::exception& error) {
            EXPECT_EQ(std::string(error.what()).rfind(c.error, 0), 0u) << error.what();
        }
        EXPECT_FALSE(fs::exists(dir_ / "args"));
        EXPECT_EQ(driver->state(), OvpnDriverState::disconnected);
        driver_.reset();
    }
}

// No process is needed: the test calls the driver's own handler for state commands directly, so
// the paths may point nowhere.
TEST(OvpnDriverStates, TwoHundredReconnectsInARowCallTheTimeoutHandlerOnce) {
    auto driver =
        std::make_shared<OvpnDriver>("id", "/nonexistent", "/nonexistent/config", std::vector<std::string>{}, "u", "p");
    auto recorder = std::make_shared<Recorder>();
    driver->setDelegate(recorder);
    int timeouts = 0;
    driver->setReconnectTimeoutHandler([&] { ++timeouts; });
    OvpnStateCommand reconnecting;
    reconnecting.state = OvpnStateCommand::OvpnState::reconnecting;
    OvpnStateCommand connected;
    connected.state = OvpnStateCommand::OvpnState::connected;
    connected.remoteIp = "192.0.2.1";

    for (int i = 0; i < 150; ++i) driver->ovpnStateCommandReceived(reconnecting);
    driver->ovpnStateCommandReceived(connected);  // starts the count again
    // Had the connected state not cleared the count, the 50th of these would already be the 200th
    // in all and call the handler.
    for (int i = 0; i < 199; ++i) driver->ovpnStateCommandReceived(reconnecting);
    EXPECT_EQ(timeouts, 0);
    driver->ovpnStateCommandReceived(reconnecting);
    EXPECT_EQ(timeouts, 1);
    // The count starts again from 0 after the handler has run, while the state stays reconnecting.
    EXPECT_EQ(driver->currentReconnectTryCount(), 0);
    EXPECT_EQ(driver->state(), OvpnDriverState::reconnecting);
    // 150 + 1 + 199 + 1 = 351: every command is reported, even when the state is the same as
    // before.
    EXPECT_EQ(recorder->states().size(), 351u);
    // The reported address is the command's remoteIp, followed by the driver's identifier.
    EXPECT_TRUE(recorder->waitFor("ip 192.0.2.1 id"));
    driver->ovpnClientErrorOccurred();
    EXPECT_EQ(driver->state(), OvpnDriverState::error);
    // A number without a state gives no value instead of an invalid enumerator.
    EXPECT_EQ(ovpnDriverState(5), std::nullopt);
    EXPECT_EQ(ovpnDriverState(4), OvpnDriverState::disconnecting);
}

}  // namespace
