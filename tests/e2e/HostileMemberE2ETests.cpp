// The daemon attacked by members of its socket group, each a real local
// account made by the test. A member's process passes the signature check
// (the exec trick shows any member can; here the member runs a signed copy of
// the peer program, helper_e2e_peer "act") and tries to capture or block
// another user's tunnel, hold the daemon, or keep the user at the computer
// from connecting and disconnecting.

#include <grp.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>

#include "platform/process/Process.h"
#include "tests/e2e/HelperDaemonFixture.h"
#include "tests/fixtures/TestAccounts.h"

using namespace zelk;
using namespace zelk::testing;
using namespace zelk::testing::e2e;
using namespace std::chrono_literals;

namespace {

using Lines = std::vector<std::string>;

// A template that spins: each call of the named template calls itself twice,
// 2^40 calls in all, never deeper than 40.
const std::string kSpinningTemplate =
    R"x(<?xml version="1.0"?><xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">)x"
    R"x(<xsl:output method="text"/><xsl:template match="/"><xsl:call-template name="f"/></xsl:template>)x"
    R"x(<xsl:template name="f"><xsl:param name="n" select="0"/><xsl:if test="$n &lt; 40">)x"
    R"x(<xsl:call-template name="f"><xsl:with-param name="n" select="$n + 1"/></xsl:call-template>)x"
    R"x(<xsl:call-template name="f"><xsl:with-param name="n" select="$n + 1"/></xsl:call-template>)x"
    R"x(</xsl:if></xsl:template></xsl:stylesheet>)x";

// A template that grows: a text doubled 32 times (4 GiB).
const std::string kGrowingTemplate =
    R"x(<?xml version="1.0"?><xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">)x"
    R"x(<xsl:output method="text"/><xsl:template match="/"><xsl:call-template name="d">)x"
    R"x(<xsl:with-param name="s" select="'0123456789abcdef'"/><xsl:with-param name="n" select="32"/>)x"
    R"x(</xsl:call-template></xsl:template><xsl:template name="d"><xsl:param name="s"/><xsl:param name="n"/>)x"
    R"x(<xsl:choose><xsl:when test="$n &gt; 0"><xsl:call-template name="d">)x"
    R"x(<xsl:with-param name="s" select="concat($s, $s)"/><xsl:with-param name="n" select="$n - 1"/>)x"
    R"x(</xsl:call-template></xsl:when><xsl:otherwise><xsl:value-of select="string-length($s)"/></xsl:otherwise>)x"
    R"x(</xsl:choose></xsl:template></xsl:stylesheet>)x";

// The number of descriptors that process `pid` has open.
std::size_t openDescriptors(pid_t pid) {
    std::error_code error;
    const fs::directory_iterator entries("/proc/" + std::to_string(pid) + "/fd", error);
    return error ? 0 : static_cast<std::size_t>(std::distance(entries, fs::directory_iterator()));
}

// Whether process `pid` runs (has not ended, not even as a zombie).
bool running(pid_t pid) {
    const std::string stat = procText("/proc/" + std::to_string(pid) + "/stat");
    const auto nameEnd = stat.rfind(')');
    return nameEnd != std::string::npos && stat.size() > nameEnd + 2 && stat[nameEnd + 2] != 'Z';
}

// Whether the daemon `daemon` applies a template now. The child it starts
// ahead for the next template sleeps, waiting for its input.
bool transformRuns(pid_t daemon) {
    const auto children = transformChildren(daemon);
    return std::any_of(children.begin(), children.end(), [](const auto& child) { return child.second == "R"; });
}

// A child that becomes `user` (inside network namespace `ns` when given) and
// runs `work` there; answers its exit status, or -1.
int runAs(const TestAccounts::User& user, const std::string& ns, const std::function<int()>& work, bool stay = false,
          pid_t* pidOut = nullptr) {
    int nsFd = -1;
    if (!ns.empty()) nsFd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (nsFd >= 0 && ::setns(nsFd, CLONE_NEWNET) != 0) ::_exit(120);
        if (::setgroups(0, nullptr) != 0 || ::setresgid(user.gid, user.gid, user.gid) != 0 ||
            ::setresuid(user.uid, user.uid, user.uid) != 0) {
            ::_exit(121);
        }
        ::_exit(work());
    }
    if (nsFd >= 0) ::close(nsFd);
    if (pid < 0) return -1;
    if (stay) {
        if (pidOut) *pidOut = pid;
        return 0;
    }
    int status = 0;
    if (!eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 30s)) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class HostileMemberE2ETest : public HelperDaemonE2ETest {
protected:
    static void SetUpTestSuite() {
        HelperDaemonE2ETest::SetUpTestSuite();
        if (skipReason_.empty()) accounts_ = TestAccounts::make(accountsSkipReason_).release();
    }
    static void TearDownTestSuite() {
        delete accounts_;
        accounts_ = nullptr;
        HelperDaemonE2ETest::TearDownTestSuite();
    }

    void SetUp() override {
        HelperDaemonE2ETest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (!accounts_) GTEST_SKIP() << accountsSkipReason_;
        // The accounts must reach the socket directory and the programs below.
        fs::permissions(dir_->path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        peers_ = dir_->path() / "peers";
        fs::create_directories(peers_);
        fs::permissions(peers_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::group_read |
                                    fs::perms::others_exec | fs::perms::others_read);
        copyExecutable(ZELK_E2E_SIGNED_PEER, peers_ / "signed-peer");
        seatState_ = dir_->path() / "seat0";
        setSeatUser(std::nullopt);
    }

    void TearDown() override {
        for (pid_t group : actors_) ::kill(-group, SIGKILL);
        for (auto& process : processes_) process.wait();
        for (pid_t pid : holders_) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        HelperDaemonE2ETest::TearDown();
    }

    // The daemon with the accounts' group as its socket group and the test's
    // seat state; `launcher` starts it.
    void startDaemonForMembers(const std::vector<std::string>& launcher = {}) {
        startDaemon({"--socket-group", std::to_string(accounts_->group()), "--seat-state", seatState_.string()},
                    launcher);
    }

    // logind's word on who sits at the computer.
    void setSeatUser(std::optional<uid_t> user) {
        writeFile(seatState_, "# This is private data. Do not parse.\nACTIVE=c7\n" +
                                  (user ? "ACTIVE_UID=" + std::to_string(*user) + "\n" : std::string()) +
                                  "SESSIONS=c7\n");
    }

    // A file the accounts can read.
    fs::path sharedFile(const std::string& name, const std::string& text) {
        const fs::path file = peers_ / name;
        writeFile(file, text);
        fs::permissions(
            file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
        return file;
    }

    // A connect request line of an "act" script.
    std::string connectLine(const std::string& name, const std::string& templateText,
                            const std::optional<std::string>& password = std::nullopt) {
        return "connect\t" + sharedFile(name + ".xsl", templateText).string() + "\t" + server_->serverIp() + "\tudp\t" +
               server_->username() + "\t" + password.value_or(server_->password());
    }

    // `user` runs the script's requests on a connection of its own; answers
    // the report's path. The actor holds its connection until the test ends.
    fs::path act(const TestAccounts::User& user, const Lines& script) {
        const std::string name = "actor-" + std::to_string(reports_++);
        const fs::path report = sharedFile(name + ".report", "");
        EXPECT_EQ(::chown(report.c_str(), user.uid, user.gid), 0);
        std::string text;
        for (const auto& line : script) text += line + "\n";
        const fs::path scriptFile = sharedFile(name + ".script", text);
        auto process = platform::Process::spawn(
            {.arguments = TestAccounts::asUser(user, {(peers_ / "signed-peer").string(), socketDirectory_.string(),
                                                      "act", report.string(), scriptFile.string()}),
             .newProcessGroup = true});
        actors_.push_back(process.pid());
        processes_.push_back(std::move(process));
        return report;
    }

    Lines reportLines(const fs::path& report) {
        Lines lines;
        std::istringstream text(readFile(report));
        for (std::string line; std::getline(text, line);) lines.push_back(line);
        return lines;
    }
    bool hasLine(const fs::path& report, const std::string& line) {
        const auto lines = reportLines(report);
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    bool waitForLine(const fs::path& report, const std::string& line, std::chrono::milliseconds bound = 60s) {
        return eventually([&] { return hasLine(report, line); }, bound);
    }
    // The script's outcomes: the report without the accepted line and the daemon's messages.
    Lines outcomes(const fs::path& report) {
        Lines result;
        for (const auto& line : reportLines(report)) {
            if (line.starts_with("connect ") || line.starts_with("disconnect ") || line.starts_with("version ") ||
                line.starts_with("await ")) {
                result.push_back(line);
            }
        }
        return result;
    }

    pid_t holdInClientNamespace(const TestAccounts::User& user, const std::function<int()>& work) {
        pid_t pid = -1;
        runAs(user, server_->clientNamespace(), work, true, &pid);
        holders_.push_back(pid);
        return pid;
    }

    static inline TestAccounts* accounts_ = nullptr;
    static inline std::string accountsSkipReason_;
    fs::path peers_, seatState_;
    int reports_ = 0;
    std::vector<pid_t> actors_, holders_;
    std::vector<platform::Process> processes_;
};

TEST_F(HostileMemberE2ETest, TemplatesThatWouldCaptureOutliveOrListenAreRefused) {
    // An administrator's persistent device, which rmtun would delete.
    ASSERT_EQ(runProgram({kIp, "-n", server_->clientNamespace(), "tuntap", "add", "dev", "admintap9", "mode", "tap"}),
              0);
    startDaemonForMembers();
    const auto& member = accounts_->member();
    const std::string remoteRoutes = "route 0.0.0.0 128.0.0.0\nroute 128.0.0.0 128.0.0.0\n";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"persistent device owned by the member", "mktun\ndev tun77\nuser " + member.name + "\n"},
        {"a named device that outlives the stop", "dev tun77\n" + remoteRoutes + "explicit-exit-notify 60\n"},
        {"another's persistent device deleted", "rmtun\ndev admintap9\ndev-type tap\n"},
        {"root OpenVPN as a login user", "user " + member.name + "\n"},
        {"OpenVPN with raw access to the disks", "user nobody\ngroup disk\n"},
        {"OpenVPN before every other process", "nice -5\n"},
        {"a route through the LAN gateway", "route 203.0.113.0 255.255.255.0 net_gateway\n"},
        {"a route through the LAN gateway that the template's own ifconfig vouches for",
         "topology subnet\nifconfig 10.231.0.77 255.255.255.0\nroute 203.0.113.0 255.255.255.0 " + server_->serverIp() +
             "\n"},
        {"listening on a port of the template's choice", "proto tcp-server\nlport 22\n"},
        {"binding an address", "local 10.231.0.2\nbind\n"},
    };
    Lines script;
    Lines expected;
    for (const auto& [name, lines] : cases) {
        script.push_back(connectLine(std::to_string(script.size()), server_->clientTemplate("udp", xslText(lines))));
        expected.push_back("connect error Bad format of config.");
    }
    script.push_back("version");
    expected.push_back("version 2.2.2");
    const auto report = act(member, script);
    ASSERT_TRUE(waitForLine(report, "done")) << readFile(report) << daemonOutput();
    EXPECT_EQ(outcomes(report), expected) << readFile(report);

    EXPECT_TRUE(openVpnPids().empty());
    const std::string links = ipOutput({"link"});
    EXPECT_EQ(links.find("tun77"), std::string::npos) << links;
    EXPECT_NE(links.find("admintap9"), std::string::npos) << links;
    EXPECT_EQ(resolvConf(), originalResolvConf_);
}

// A member's template is parsed by a child that runs as nobody, holds no
// capability, cannot gain any and makes only the system calls of a transform:
// the one started ahead while it waits for its input, and one at work.
TEST_F(HostileMemberE2ETest, TheTransformChildHoldsNoPrivilege) {
    startDaemonForMembers();
    // What of root the process still holds (empty: nothing); none once it has ended.
    const auto heldPrivilege = [](pid_t pid) -> std::optional<std::string> {
        const std::vector<std::pair<const char*, std::string>> expected = {
            {"Uid", "65534\t65534\t65534\t65534"},
            {"Gid", "65534\t65534\t65534\t65534"},
            {"Groups", ""},
            {"CapInh", "0000000000000000"},
            {"CapPrm", "0000000000000000"},
            {"CapEff", "0000000000000000"},
            {"CapAmb", "0000000000000000"},
            {"NoNewPrivs", "1"},
            {"Seccomp", "2"},
        };
        std::string held;
        for (const auto& [key, value] : expected) {
            const auto actual = testsupport::processStatus(pid, key);
            if (!actual) return std::nullopt;
            if (*actual != value) held += std::string(key) + ": " + *actual + "\n";
        }
        return held;
    };

    pid_t waiting = -1;
    ASSERT_TRUE(eventually([&] {
        const auto children = transformChildren(daemonPid_);
        if (children.size() != 1) return false;
        waiting = children.front().first;
        // Blocked reading its input (standard input).
        return procText("/proc/" + std::to_string(waiting) + "/syscall")
            .starts_with(std::to_string(SYS_read) + " 0x0 ");
    })) << daemonOutput();
    EXPECT_EQ(heldPrivilege(waiting), "");

    // At work on a template that spins, so that it is seen running; one that
    // ended before it was read is tried again.
    std::optional<std::string> working;
    for (int attempt = 0; attempt < 3 && !working; ++attempt) {
        const auto report =
            act(accounts_->member(), {connectLine("spinning" + std::to_string(attempt), kSpinningTemplate)});
        pid_t running = -1;
        ASSERT_TRUE(eventually([&] {
            for (const auto& [pid, state] : transformChildren(daemonPid_)) {
                if (state == "R") running = pid;
            }
            return running > 0;
        })) << daemonOutput();
        working = heldPrivilege(running);
        ASSERT_TRUE(waitForLine(report, "done")) << readFile(report);
        EXPECT_EQ(outcomes(report), Lines{"connect error Bad format of config."});
    }
    EXPECT_EQ(working, "");
}

TEST_F(HostileMemberE2ETest, NoOtherUserReachesOrBlocksTheManagementInterface) {
    startDaemonForMembers();
    // The outsider takes the old fixed management port and the OpenVPN port
    // first, and holds them.
    const auto& outsider = accounts_->outsider();
    const auto listenOn = [](int type, std::uint16_t port) {
        return [type, port] {
            const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(port);
            address.sin_addr.s_addr = htonl(INADDR_ANY);
            if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 1;
            if (type == SOCK_STREAM && ::listen(fd, 1) != 0) return 1;
            ::pause();
            return 0;
        };
    };
    holdInClientNamespace(outsider, listenOn(SOCK_STREAM, 54321));
    holdInClientNamespace(outsider, listenOn(SOCK_DGRAM, 1194));

    // The second member connects regardless.
    const auto report = act(accounts_->secondMember(), {connectLine("working", server_->clientTemplate("udp"))});
    ASSERT_TRUE(waitForLine(report, "state 0 " + identifier())) << readFile(report) << daemonOutput();

    // The management socket lies in a folder that only root enters.
    const fs::path configs = dir_->path() / "VPNConfigs" / "com.zelkvpn.osx.helper";
    struct stat info {};
    ASSERT_EQ(::stat(configs.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 0u);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_TRUE(fs::exists(configs / "mgmt.sock"));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = (configs / "mgmt.sock").string();
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    for (const auto* user : {&outsider, &accounts_->member()}) {
        SCOPED_TRACE(user->name);
        EXPECT_EQ(runAs(*user, "",
                        [&address] {
                            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                            return ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0
                                       ? 0
                                       : errno;
                        }),
                  EACCES);
    }
}

TEST_F(HostileMemberE2ETest, TemplatesThatSpinOrGrowAreRefusedWhileTheDaemonKeepsAnswering) {
    startDaemonForMembers();
    connectClient();
    ASSERT_EQ(helperVersion(), "2.2.2");
    const auto report = act(accounts_->member(),
                            {connectLine("spinning", kSpinningTemplate), connectLine("growing", kGrowingTemplate)});
    ASSERT_TRUE(waitForLine(report, "done")) << readFile(report) << daemonOutput();
    EXPECT_EQ(outcomes(report), (Lines{"connect error Bad format of config.", "connect error Bad format of config."}));
    // The daemon itself never held the grown text.
    EXPECT_LT(peakMemory(daemonPid_), std::uint64_t{256} * 1024) << "kB";

    // While a spinning template is being applied, the daemon answers: an
    // answer that comes while the transform still runs shows it (on a
    // machine so busy that the transform's processor time ran out first,
    // the next try shows it).
    bool answeredWhileApplying = false;
    for (int attempt = 0; attempt < 3 && !answeredWhileApplying; ++attempt) {
        auto refusal = std::async(std::launch::async,
                                  [&] { return connect(config("udp", kSpinningTemplate), server_->password()); });
        ASSERT_TRUE(eventually([&] { return transformRuns(daemonPid_); })) << daemonOutput();
        EXPECT_EQ(helperVersion(), "2.2.2");
        answeredWhileApplying = transformRuns(daemonPid_);
        const auto error = refusal.get();
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->localizedDescription, "Bad format of config.");
    }
    EXPECT_TRUE(answeredWhileApplying);
    // The next child, started once the last one ended, may still be loading.
    EXPECT_TRUE(eventually([&] { return !transformRuns(daemonPid_); }));
    EXPECT_TRUE(openVpnPids().empty());
}

TEST_F(HostileMemberE2ETest, TheUserAtTheComputerStopsAndStartsTheTunnelWhileAnotherMemberHoldsIt) {
    startDaemonForMembers();
    const auto& holder = accounts_->member();
    const auto& seated = accounts_->secondMember();
    const auto holderReport = act(holder, {connectLine("holder", server_->clientTemplate("udp"))});
    ASSERT_TRUE(waitForLine(holderReport, "state 0 " + identifier())) << readFile(holderReport) << daemonOutput();

    // Not at the computer: refused, with a reason.
    const std::string owned =
        "connect error The VPN connection was started by another user who is still connected to the helper; only "
        "that user or the user at this computer can change it.";
    const auto refused = act(seated, {"disconnect", connectLine("refused", server_->clientTemplate("udp"))});
    ASSERT_TRUE(waitForLine(refused, "done")) << readFile(refused);
    EXPECT_EQ(outcomes(refused), (Lines{"disconnect sent", owned}));
    EXPECT_EQ(openVpnPids().size(), 1u);
    EXPECT_FALSE(hasLine(holderReport, "state 1 " + identifier()));

    // At the computer: the disconnect ends the holder's tunnel, the connect makes the seated user's.
    setSeatUser(seated.uid);
    const auto stopped = act(seated, {"disconnect"});
    ASSERT_TRUE(waitForLine(holderReport, "state 1 " + identifier())) << readFile(holderReport);
    ASSERT_TRUE(eventually([&] { return openVpnPids().empty(); }));
    const auto started = act(seated, {connectLine("seated", server_->clientTemplate("udp"))});
    ASSERT_TRUE(waitForLine(started, "state 0 " + identifier())) << readFile(started) << daemonOutput();
    EXPECT_TRUE(trafficCrossesTunnel(server_->serverTunnelIp("udp")));

    // The holder, not at the computer, can no longer end it.
    const auto holderAgain = act(holder, {"disconnect"});
    ASSERT_TRUE(waitForLine(holderAgain, "done"));
    EXPECT_EQ(openVpnPids().size(), 1u);
    EXPECT_FALSE(hasLine(started, "state 1 " + identifier()));
}

TEST_F(HostileMemberE2ETest, AUserHoldsABoundedNumberOfConnections) {
    startDaemonForMembers();
    int accepted = 0, refused = 0;
    for (int i = 0; i < 11; ++i) {
        const auto report = act(accounts_->member(), {"version"});
        ASSERT_TRUE(eventually([&] { return hasLine(report, "done") || hasLine(report, "refused"); }))
            << readFile(report) << daemonOutput();
        (hasLine(report, "refused") ? refused : accepted) += 1;
    }
    EXPECT_EQ(accepted, 8);
    EXPECT_EQ(refused, 3);
    // Another member is not held back by them.
    const auto other = act(accounts_->secondMember(), {"version"});
    ASSERT_TRUE(waitForLine(other, "done")) << readFile(other);
    EXPECT_EQ(outcomes(other), Lines{"version 2.2.2"});
}

TEST_F(HostileMemberE2ETest, AMemberChurningConnectionsNeitherEndsTheDaemonNorKeepsAnotherOut) {
    // Few descriptors, so that a daemon that let one user's sockets use them
    // up would run out within the churn.
    startDaemonForMembers({"/usr/bin/prlimit", "--nofile=256:256", "--"});
    const auto& churner = accounts_->member();
    const auto& user = accounts_->secondMember();
    // One round of the other member: asks the version, brings a tunnel up and down.
    int rounds = 0;
    const auto round = [&] {
        const std::string name = "round-" + std::to_string(rounds++);
        const Lines expected = {"version 2.2.2", "connect served", "await state 0 " + identifier(), "disconnect sent",
                                "await state 1 " + identifier()};
        const auto report =
            act(user, {"version", connectLine(name, server_->clientTemplate("udp")), "await\tstate 0 " + identifier(),
                       "disconnect", "await\tstate 1 " + identifier()});
        const bool done = waitForLine(report, "done");
        // Its connection closes: the actor would hold it.
        ::kill(-actors_.back(), SIGKILL);
        processes_.back().wait();
        EXPECT_TRUE(done) << name << "\n" << readFile(report);
        EXPECT_EQ(outcomes(report), expected) << name;
        return done && outcomes(report) == expected;
    };
    ASSERT_TRUE(round()) << daemonOutput();
    ASSERT_TRUE(eventually([&] { return openVpnPids().empty(); }));
    // The daemon's descriptors at rest: the same count twice in a row.
    std::size_t before = 0;
    ASSERT_TRUE(eventually([&] {
        const std::size_t first = openDescriptors(daemonPid_);
        std::this_thread::sleep_for(200ms);
        before = openDescriptors(daemonPid_);
        return before == first;
    }));

    constexpr int kChurnSeconds = 10;
    const fs::path churned = sharedFile("churn.report", "");
    ASSERT_EQ(::chown(churned.c_str(), churner.uid, churner.gid), 0);
    auto churn = platform::Process::spawn(
        {.arguments = TestAccounts::asUser(churner, {(peers_ / "signed-peer").string(), socketDirectory_.string(),
                                                     "churn", std::to_string(kChurnSeconds), "8", churned.string()}),
         .newProcessGroup = true});
    actors_.push_back(churn.pid());
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(kChurnSeconds);
    bool allPassed = true;
    while (std::chrono::steady_clock::now() < end && running(daemonPid_) && rounds < 100)
        allPassed = round() && allPassed;
    ASSERT_TRUE(eventually([&] { return !readFile(churned).empty(); }, 30s)) << "the churn did not end";
    churn.wait();

    EXPECT_TRUE(running(daemonPid_)) << daemonOutput();
    EXPECT_TRUE(allPassed);
    EXPECT_GE(rounds, 2);
    std::istringstream counts(readFile(churned));
    std::string word;
    long connections = 0, answered = 0;
    counts >> word >> connections >> answered;
    EXPECT_GE(connections, 100) << readFile(churned);
    // Every socket of the churn is closed again.
    std::size_t after = 0;
    EXPECT_TRUE(eventually([&] { return (after = openDescriptors(daemonPid_)) <= before; }, 30s))
        << after << " descriptors open, " << before << " before the churn";
    std::printf(
        "churn: %ld connections, %ld of them answered; %d rounds of the other member; the daemon's "
        "descriptors: %zu before, %zu after\n",
        connections, answered, rounds - 1, before, after);
    EXPECT_TRUE(openVpnPids().empty());
}

}  // namespace

namespace {

TEST_F(HostileMemberE2ETest, AMembersFailedConnectOrEndedTunnelLocksNoOtherMemberOut) {
    startDaemonForMembers();
    const auto& first = accounts_->member();
    const auto& second = accounts_->secondMember();
    const std::string connected = "state 0 " + identifier(), ended = "state 1 " + identifier();
    // The second member, not at the computer, connects and disconnects again.
    const auto secondConnects = [&](const std::string& name) {
        const auto report = act(second, {connectLine(name, server_->clientTemplate("udp"))});
        ASSERT_TRUE(waitForLine(report, connected)) << name << "\n" << readFile(report) << daemonOutput();
        act(second, {"disconnect"});
        ASSERT_TRUE(waitForLine(report, ended)) << name << "\n" << readFile(report);
        ASSERT_TRUE(eventually([&] { return openVpnPids().empty(); }));
    };

    // A template the transform refuses; the first member keeps its connection to the daemon.
    const auto refused = act(first, {connectLine("refused", "<not a stylesheet")});
    ASSERT_TRUE(waitForLine(refused, "done")) << readFile(refused);
    const auto refusal = outcomes(refused);
    ASSERT_EQ(refusal.size(), 1u) << readFile(refused);
    EXPECT_TRUE(refusal.front().starts_with("connect error ")) << readFile(refused);
    secondConnects("after-refused");

    // A wrong password: OpenVPN gives up by itself.
    const auto rejected = act(first, {connectLine("rejected", server_->clientTemplate("udp"), "not the password")});
    ASSERT_TRUE(waitForLine(rejected, ended)) << readFile(rejected) << daemonOutput();
    EXPECT_FALSE(hasLine(rejected, connected));
    secondConnects("after-rejected");

    // A tunnel whose OpenVPN ends without a disconnect.
    const auto tunnel = act(first, {connectLine("tunnel", server_->clientTemplate("udp"))});
    ASSERT_TRUE(waitForLine(tunnel, connected)) << readFile(tunnel) << daemonOutput();
    for (pid_t pid : openVpnPids()) ::kill(pid, SIGTERM);
    ASSERT_TRUE(waitForLine(tunnel, ended)) << readFile(tunnel);
    secondConnects("after-ended");
}

TEST_F(HostileMemberE2ETest, AnotherMembersCallsAreAnsweredWhileAStopWaitsForOpenVpn) {
    startDaemonForMembers();
    // An exit notification pushed by the server is not waited for.
    server_->setExtraPushes("udp", {"explicit-exit-notify 10"});
    connectClient();
    ASSERT_EQ(connect(config("udp", server_->clientTemplate("udp")), server_->password()), std::nullopt);
    ASSERT_TRUE(recorder_->waitFor("state 0 " + identifier())) << recorder_->output() << daemonOutput();
    service_->ovpnDisconnect();
    ASSERT_TRUE(recorder_->waitFor("state 1 " + identifier())) << recorder_->output();
    EXPECT_EQ(recorder_->output().find("exit notification"), std::string::npos) << recorder_->output();
    server_->setExtraPushes("udp", {});

    // One the template asks for is (up to three seconds): meanwhile another member is answered.
    const fs::path stopping = dir_->path() / "stopping";
    const auto reader = act(accounts_->member(), {"wait\t" + stopping.string(), "version"});
    ASSERT_TRUE(waitForLine(reader, "accepted")) << readFile(reader);
    recorder_->clear();
    ASSERT_EQ(connect(config("udp", server_->clientTemplate("udp", "explicit-exit-notify 3\n")), server_->password()),
              std::nullopt);
    ASSERT_TRUE(recorder_->waitFor("state 0 " + identifier())) << recorder_->output() << daemonOutput();
    service_->ovpnDisconnect();
    ASSERT_TRUE(recorder_->waitFor("state 4 " + identifier())) << recorder_->output();
    writeFile(stopping, "");
    ASSERT_TRUE(waitForLine(reader, "version 2.2.2")) << readFile(reader);
    EXPECT_EQ(recorder_->count("state 1 " + identifier()), 0u) << "the answer waited for the stop";
    EXPECT_TRUE(recorder_->waitFor("state 1 " + identifier())) << recorder_->output();
}

}  // namespace
