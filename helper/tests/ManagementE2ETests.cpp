// The management client, the argument list, generation and validation against
// a real OpenVPN started inside a network namespace made by the test.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "helper/ManagementPassword.h"
#include "helper/OvpnClientDriver.h"
#include "helper/OvpnDriver.h"
#include "helper/OvpnParamsBuilder.h"
#include "helper/ZelkOVPNConfigProvider/ConfigFileCreator.h"
#include "helper/ZelkOVPNConfigProvider/OVPNConfigValidator.h"
#include "helper/tests/ManagementTestSupport.h"
#include "platform/process/Process.h"
#include "tests/support/TestSupport.h"

using namespace zelk::helper;
using namespace zelk::helper::testing;
using TempDir = zelk::testsupport::TemporaryDirectory;
using zelk::testsupport::readFile;
namespace fs = std::filesystem;

namespace {

// Returns the first candidate that may be executed, or an empty string, which SetUp turns into a
// skip.
std::string findProgram(const std::vector<std::string>& candidates) {
    for (const auto& path : candidates) {
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return {};
}

// Runs a program to its end (bounded); returns its exit status (-1 when it could not run or was killed).
int run(const std::vector<std::string>& args) {
    // A failure to start becomes a plain status, so SetUp can compare with 0 and skip instead of
    // ending in an exception.
    try {
        return zelk::platform::run({.arguments = args}, std::chrono::seconds(60)).exitCode();
    } catch (const std::exception&) {
        return -1;
    }
}

// An OpenVPN client configuration template (text output) with an inline CA.
std::string clientTemplate(const std::string& caPem) {
    // The <ca> tags sit in CDATA because the XML parser would otherwise take them for elements;
    // the PEM text between them has no markup characters. The server address is filled in from the
    // input document. auth-user-pass names no file, so OpenVPN has to ask for the credentials, and
    // connect-retry 1 keeps the wait between attempts short.
    return R"(<?xml version="1.0" encoding="UTF-8"?>)"
           R"(<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">)"
           R"(<xsl:output method="text"/><xsl:template match="/">)"
           "<xsl:text>client\ndev tun\nproto tcp-client\nremote </xsl:text>"
           R"(<xsl:value-of select="/config/ips/ip/@address"/>)"
           "<xsl:text> 1194\nconnect-retry 1\nauth-user-pass\nverb 3\n<![CDATA[<ca>]]>\n" +
           caPem + "<![CDATA[</ca>]]>\n</xsl:text></xsl:template></xsl:stylesheet>";
}

// Sets up a namespace and a throwaway CA for each test. A test calls startOpenVpn first, since it
// creates builder_, whose paths startClient needs, and passes the returned password on. What the
// client reports gathers in delegate_, and what OpenVPN prints gathers in output_, so a test can
// compare both sides.
class ManagementE2ETest : public ::testing::Test {
protected:
    void SetUp() override {
        // GoogleTest runs TearDown even after a skip here, so TearDown has to cope with whatever
        // was not yet made.
        if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
        openvpn_ = findProgram({"/usr/sbin/openvpn", "/usr/bin/openvpn"});
        ip_ = findProgram({"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"});
        openssl_ = findProgram({"/usr/bin/openssl", "/bin/openssl"});
        if (openvpn_.empty() || ip_.empty() || openssl_.empty()) GTEST_SKIP() << "needs openvpn, ip and openssl";
        static std::atomic<int> counter{0};
        // The pid separates test binaries running at once, the counter the tests within one.
        namespace_ = "zelkh-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        if (run({ip_, "netns", "add", namespace_}) != 0) GTEST_SKIP() << "cannot create a network namespace";
        // Set just after the namespace was added, so TearDown does not try to delete one that this
        // test did not make.
        namespaceMade_ = true;
        ASSERT_EQ(run({ip_, "-n", namespace_, "link", "set", "lo", "up"}), 0);
        // A self-signed certificate, valid for one day and with an unencrypted key, so that
        // openssl asks for nothing. Its PEM text goes into the template's CA block.
        ASSERT_EQ(run({openssl_, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                       "-keyout", (dir_ / "ca.key").string(), "-out", (dir_ / "ca.crt").string(), "-days", "1", "-subj",
                       "/CN=zelk-e2e-ca"}),
                  0);
    }

    void TearDown() override {
        // The client goes first, while OpenVPN still runs. The weak pointer then shows whether
        // close released every other reference; one kept by a thread or callback would fail the
        // test.
        if (client_) {
            client_->close();
            std::weak_ptr<OvpnClientDriver> weak = client_;
            client_.reset();
            EXPECT_TRUE(waitUntilFreed(weak));
        }
        // OpenVPN must have ended before the name is deleted, because a process inside keeps a
        // namespace alive.
        stopOpenVpn();
        if (namespaceMade_) run({ip_, "netns", "del", namespace_});
    }

    // Generates and validates the configuration, then starts OpenVPN in the
    // namespace with the helper's argument list and a fresh management
    // password; returns the password once the management socket listens.
    std::string startOpenVpn() {
        const ConfigFileCreator creator;
        const fs::path configDir = dir_ / "VPNConfigs" / "com.zelkvpn.osx.helper";
        creator.prepareDirectory(configDir);
        ConfigFileCreator::Input input;
        input.serverIp = "127.0.0.1";  // nothing listens there: OpenVPN keeps reconnecting
        input.vpnProtocol = "openvpn_tcp";
        const std::string templateText = clientTemplate(readFile(dir_ / "ca.crt"));
        input.configTemplateData = std::vector<std::uint8_t>(templateText.begin(), templateText.end());
        const fs::path configPath = creator.createConfigFile(input, configDir);
        EXPECT_TRUE(OVPNConfigValidator(configPath.string()).validate()) << readFile(configPath);

        const fs::path tools = dir_ / "PrivilegedHelperTools";
        fs::create_directories(tools);
        builder_ = std::make_shared<OvpnParamsBuilder>(tools.string(), configPath.string(),
                                                       std::vector<std::string>{"10.0.0.1"});
        // The real binary appears under the path the helper would start, so the test uses the
        // builder's paths unchanged.
        fs::create_symlink(openvpn_, builder_->ovpnPath);
        // Stands in for the DNS script and just reports success, so no DNS settings change. It
        // needs the execute permission set below.
        dir_.write("PrivilegedHelperTools/com.zelkvpn.osx.ovpnDnsManager", "#!/bin/sh\nexit 0\n");
        fs::permissions(builder_->dnsManagerPath, fs::perms::owner_all);
        // Written before OpenVPN is started with the arguments that go with it; the returned text
        // is what the client must present.
        const std::string password = ManagementPassword::writeFile(builder_->managementPasswordPath);

        // ip replaces itself with the given command, so the spawned process becomes OpenVPN and
        // terminating it reaches OpenVPN directly.
        std::vector<std::string> args = {ip_, "netns", "exec", namespace_, builder_->ovpnPath};
        args.insert(args.end(), builder_->managementParams.begin(), builder_->managementParams.end());
        spawnWithOutput(args);
        EXPECT_TRUE(waitForOutput(OvpnDriver::managementListeningText)) << output();
        return password;
    }

    // Starts the management client from a thread inside the namespace; the
    // client's own thread is made there and stays there.
    void startClient(const std::string& managementPassword) {
        // setns moves the calling thread alone, and threads made later inherit its namespace. A
        // short-lived thread therefore keeps the test's own thread where it was. Joining at once
        // makes the captures by reference valid throughout.
        std::thread([&] {
            const int fd = ::open(("/run/netns/" + namespace_).c_str(), O_RDONLY | O_CLOEXEC);
            // A failed ASSERT leaves just this lambda: client_ stays empty and the test body goes
            // on, to fail at its own checks.
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
            ::close(fd);
            client_ = OvpnClientDriver::make(builder_->managementSocketPath, builder_->configPath, "e2e-user",
                                             "e2e-pass", managementPassword);
            // Set before start, so that the first event already finds its receiver.
            client_->setDelegate(delegate_);
            client_->start();
        }).join();
    }

    std::string output() {
        std::lock_guard lock(outputMutex_);
        return output_;
    }
    bool waitForOutput(const std::string& text) {
        std::unique_lock lock(outputMutex_);
        // Searches all output so far, so a text that came before the call, or in two separate
        // reads, is found as well.
        return outputChanged_.wait_for(lock, kWaitBound, [&] { return output_.find(text) != std::string::npos; });
    }
    TempDir dir_;
    std::string openvpn_, ip_, openssl_, namespace_;
    bool namespaceMade_ = false;
    OvpnParamsBuilder::Ptr builder_;
    std::shared_ptr<RecordingDelegate> delegate_ = std::make_shared<RecordingDelegate>();
    OvpnClientDriver::Ptr client_;

private:
    void spawnWithOutput(const std::vector<std::string>& args) {
        // Errors share the output's pipe, so messages from both arrive in the order they were
        // written.
        openVpnProcess_.emplace(zelk::platform::Process::spawn({.arguments = args,
                                                                .output = zelk::platform::Stream::pipe(),
                                                                .error = zelk::platform::Stream::sameAsOutput()}));
        reader_ = std::thread([this, fd = openVpnProcess_->output()] {
            char buffer[4096];
            ssize_t n;
            // An interrupted read goes round again without appending; end of file or another error
            // ends the thread.
            while ((n = ::read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
                if (n <= 0) continue;
                {
                    std::lock_guard lock(outputMutex_);
                    output_.append(buffer, static_cast<std::size_t>(n));
                }
                outputChanged_.notify_all();
            }
        });
    }

    // The order matters: the end of the process closes the pipe's writing side, which lets the
    // reader see end of file and be joined. The process object goes last, as the reader uses the
    // descriptor taken from it.
    void stopOpenVpn() {
        if (openVpnProcess_) openVpnProcess_->terminate(kWaitBound);
        if (reader_.joinable()) reader_.join();
        openVpnProcess_.reset();
    }

    std::optional<zelk::platform::Process> openVpnProcess_;
    std::thread reader_;
    std::mutex outputMutex_;
    std::condition_variable outputChanged_;
    std::string output_;
};

}  // namespace

TEST_F(ManagementE2ETest, ClientDrivesRealOpenVpnThroughHoldAndCredentials) {
    const std::string password = startOpenVpn();
    startClient(password);

    // OpenVPN tries to connect only after the hold is released and the
    // credentials are in; nothing listens, so it reports RECONNECTING, holds
    // again after the restart, and is released again.
    const auto reconnects = [](const std::vector<std::string>& events) {
        return std::count_if(events.begin(), events.end(),
                             [](const std::string& e) { return e.rfind("state:reconnecting:", 0) == 0; });
    };
    // One RECONNECTING could come from the first release alone. The second needs the client to
    // answer the new hold after the restart too.
    const auto events = delegate_->waitUntil([&](const auto& seen) { return reconnects(seen) >= 2; });
    // Counted again because the wait may also end at its time limit with fewer; OpenVPN's output
    // is then printed.
    EXPECT_GE(reconnects(events), 2) << output();
    EXPECT_EQ(std::count(events.begin(), events.end(), "error"), 0);
}

TEST_F(ManagementE2ETest, WrongManagementPasswordIsRefused) {
    startOpenVpn();
    startClient("not-the-password");
    // The refusal reaches the delegate as a single error, with no state event before it.
    EXPECT_EQ(delegate_->waitForCount(1), std::vector<std::string>{"error"});
    // OpenVPN took no command and is still on hold.
    EXPECT_EQ(output().find("MANAGEMENT: CMD"), std::string::npos) << output();
    EXPECT_EQ(output().find(">STATE:"), std::string::npos) << output();
}
