// Who reaches the daemon, and what another user learns of the owner's
// connection: peers run as nobody, in the socket's group or not, against a
// daemon whose socket belongs to a group of the test's choosing.

#include <grp.h>
#include <sys/stat.h>

#include "platform/process/Process.h"
#include "tests/e2e/HelperDaemonFixture.h"

using namespace zelk;
using namespace zelk::testing;
using namespace zelk::testing::e2e;
using namespace std::chrono_literals;

namespace {

constexpr gid_t kSocketGroup = 4242;  // needs no name: the daemon takes a number
constexpr uid_t kNobody = 65534;
constexpr std::uint64_t kSparseSize = std::uint64_t{256} << 20;
// What the trailer of a signed file holds: the signature's length, 4 bytes of
// version and the magic text.
constexpr std::size_t kTrailerSize = 8 + std::string_view("~ZelkVPN signature appended~\n").size();

class PeerE2ETest : public HelperDaemonE2ETest {
protected:
    void SetUp() override {
        HelperDaemonE2ETest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv missing";
        // nobody must reach the socket directory and the programs below.
        fs::permissions(dir_->path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        peers_ = dir_->path() / "peers";
        reports_ = dir_->path() / "reports";
        fs::create_directories(peers_);
        fs::create_directories(reports_);
        ASSERT_EQ(::chown(reports_.c_str(), kNobody, kNobody), 0);
        copyExecutable(ZELK_E2E_PEER, peers_ / "peer");
        copyExecutable(ZELK_E2E_SIGNED_SLEEP, peers_ / "signed-sleep");
    }

    void startDaemonWithGroup() {
        startDaemon({"--socket-group", std::to_string(kSocketGroup)});
        struct stat info {};
        ASSERT_EQ(::stat((socketDirectory_ / (std::string(kServiceName) + ".sock")).c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0660u);
        EXPECT_EQ(info.st_uid, 0u);
        EXPECT_EQ(info.st_gid, kSocketGroup);
    }

    // Starts `arguments` as nobody, a member of the socket's group or not.
    platform::Process runAsNobody(bool member, const std::vector<std::string>& arguments,
                                  platform::Stream output = platform::Stream::null()) {
        std::vector<std::string> all = {"/usr/bin/setpriv", "--reuid=" + std::to_string(kNobody),
                                        "--regid=" + std::to_string(kNobody),
                                        "--groups=" + std::to_string(member ? kSocketGroup : kNobody), "--"};
        all.insert(all.end(), arguments.begin(), arguments.end());
        return platform::Process::spawn({.arguments = all, .output = output, .error = platform::Stream::null()});
    }

    // A copy of the peer program of kSparseSize bytes, mostly a hole, that ends
    // with the signature of another file: the daemon reads it all before it
    // finds that the signature does not hold.
    fs::path makeSparsePeer() {
        const fs::path sparse = peers_ / "sparse-peer";
        copyExecutable(ZELK_E2E_PEER, sparse);
        const std::string signedFile = readFile(tools_ / "ovpn");
        const std::string trailer = signedFile.substr(signedFile.size() - kTrailerSize);
        std::uint32_t length = 0;
        for (int i = 0; i < 4; ++i)
            length = (length << 8) | static_cast<unsigned char>(trailer[static_cast<std::size_t>(i)]);
        const std::string tail = signedFile.substr(signedFile.size() - kTrailerSize - length);
        const int fd = ::open(sparse.c_str(), O_WRONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(kSparseSize - tail.size())),
                  static_cast<ssize_t>(tail.size()));
        ::close(fd);
        return sparse;
    }

    fs::path newReport(const std::string& name) {
        const fs::path report = reports_ / name;
        writeFile(report, "");
        EXPECT_EQ(::chown(report.c_str(), kNobody, kNobody), 0);
        return report;
    }
    std::vector<std::string> reportLines(const fs::path& report) {
        std::vector<std::string> lines;
        std::istringstream text(readFile(report));
        for (std::string line; std::getline(text, line);) lines.push_back(line);
        return lines;
    }
    bool waitForLine(const fs::path& report, const std::string& line) {
        return eventually(
            [&] {
                const auto lines = reportLines(report);
                return std::find(lines.begin(), lines.end(), line) != lines.end();
            },
            60s);
    }

    fs::path peers_, reports_;
};

TEST_F(PeerE2ETest, UsersOutsideTheSocketGroupCannotConnectEvenWithTheExecTrick) {
    startDaemonWithGroup();
    // Without the group, with or without a signed program behind the socket.
    auto report = newReport("outsider");
    auto outsider = runAsNobody(false, {(peers_ / "peer").string(), socketDirectory_.string(), "trick", report.string(),
                                        (peers_ / "signed-sleep").string()});
    ASSERT_TRUE(outsider.waitFor(kWait).has_value());
    EXPECT_EQ(reportLines(report), std::vector<std::string>{"connect-failed " + std::to_string(EACCES)});

    // The group's members and root do connect.
    connectClient();
    EXPECT_EQ(helperVersion(), "2.2.2") << daemonOutput();
}

TEST_F(PeerE2ETest, AnotherUsersPeerLearnsNothingOfTheOwnersConnection) {
    startDaemonWithGroup();
    connectClient();
    ASSERT_EQ(helperVersion(), "2.2.2") << daemonOutput();
    EXPECT_EQ(connect(config("udp", server_->clientTemplate("udp")), server_->password()), std::nullopt);
    ASSERT_TRUE(recorder_->waitFor("state 0 " + identifier())) << recorder_->output();
    const auto openVpn = openVpnPids();
    ASSERT_EQ(openVpn.size(), 1u);
    recorder_->clear();

    // A member of the group under another user connects, forks a child that
    // keeps the socket and execs a signed program: it passes the signature
    // check, and is then just another user.
    const auto sparse = makeSparsePeer();
    const auto report = newReport("member");
    auto member = runAsNobody(true, {(peers_ / "peer").string(), socketDirectory_.string(), "trick", report.string(),
                                     (peers_ / "signed-sleep").string(), sparse.string()});
    ASSERT_TRUE(waitForLine(report, "disconnect sent")) << readFile(report) << daemonOutput();
    const std::vector<std::string> asked = {"accepted", "answers 1 - nil", "disconnect sent"};
    EXPECT_EQ(reportLines(report), asked);

    // Its disconnect was refused: the owner's OpenVPN runs on.
    EXPECT_EQ(helperVersion(), "2.2.2");
    EXPECT_EQ(openVpnPids(), openVpn);
    EXPECT_EQ(recorder_->states(), std::vector<std::string>{});

    // While the other user's peer is connected, the owner connects again and
    // disconnects: states, address and OpenVPN's output go to the owner only.
    recorder_->clear();
    EXPECT_EQ(connect(config("udp", server_->clientTemplate("udp")), server_->password()), std::nullopt);
    ASSERT_TRUE(recorder_->waitFor("state 0 " + identifier())) << recorder_->output();
    ASSERT_TRUE(recorder_->waitFor("ip " + server_->serverIp() + " " + identifier()));
    service_->ovpnDisconnect();
    ASSERT_TRUE(recorder_->waitFor("state 1 " + identifier()));
    EXPECT_FALSE(recorder_->output().empty());

    // Everything sent to the other peer has been handled once it has seen its end.
    stopDaemon();
    ASSERT_TRUE(waitForLine(report, "ended")) << readFile(report);
    auto expected = asked;
    expected.push_back("ended");
    EXPECT_EQ(reportLines(report), expected);
}

TEST_F(PeerE2ETest, FloodOfLargeUnsignedPeersDelaysNoSignedClient) {
    startDaemonWithGroup();
    const auto sparse = makeSparsePeer();
    const auto before = peakMemory(daemonPid_);
    ASSERT_GT(before, 0u);

    int connected[2];
    ASSERT_EQ(::pipe2(connected, O_CLOEXEC), 0);
    std::vector<platform::Process> flood;
    for (int i = 0; i < 40; ++i) {
        flood.push_back(runAsNobody(true, {sparse.string(), socketDirectory_.string(), "block"},
                                    platform::Stream::descriptor(connected[1])));
    }
    ::close(connected[1]);
    // Each writes one byte once connected.
    std::size_t count = 0;
    char buffer[64];
    while (count < flood.size()) {
        pollfd ready{.fd = connected[0], .events = POLLIN, .revents = 0};
        if (::poll(&ready, 1, static_cast<int>(std::chrono::milliseconds(kWait).count())) != 1) break;
        const ssize_t n = ::read(connected[0], buffer, sizeof buffer);
        if (n <= 0) break;
        count += static_cast<std::size_t>(n);
    }
    ::close(connected[0]);
    ASSERT_EQ(count, flood.size());

    connectClient();
    EXPECT_EQ(helperVersion(), "2.2.2") << daemonOutput();

    // The flood ends as the daemon refuses it.
    for (auto& peer : flood) EXPECT_TRUE(peer.waitFor(60s).has_value());
    EXPECT_NE(daemonOutput().find("shouldAcceptNewConnection codesign validation failed with error: "),
              std::string::npos)
        << daemonOutput();
    const auto after = peakMemory(daemonPid_);
    // A single copy of the file would be 256 MiB.
    EXPECT_LT(after - before, 64u * 1024) << before << " kB before, " << after << " kB after";
}

}  // namespace
