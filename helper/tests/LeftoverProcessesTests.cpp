/*
 * Checks how leftover OpenVPN processes are recognised, by command line or by executable, and how
 * they are ended. The children are real, but most checks look them up in a fake /proc tree that
 * decides what each pid claims to run, so signals reach harmless shells and sleeps. The exit
 * status of each child then tells which signal ended it, and a wait of zero length shows that a
 * bystander still runs. Lookups in the real /proc confirm that the fake one has the right form.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "helper/LeftoverProcesses.h"
#include "platform/process/Process.h"
#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using TempDir = zelk::testsupport::TemporaryDirectory;
using zelk::platform::Process;
using zelk::platform::Stream;

// A script that starts with exec replaces the shell, so pid() is then the sleep itself and a
// signal leaves no orphan behind.
Process shell(const std::string& script) {
    return Process::spawn({.arguments = {"/bin/sh", "-c", script}, .output = Stream::pipe()});
}

// A line from the child's output (bounded by the child writing it at once).
std::string firstLine(const Process& process) {
    // Reading byte by byte takes nothing beyond the line end. End of file, an error or 256
    // characters also end the line.
    std::string line;
    char c;
    while (line.size() < 256 && ::read(process.output(), &c, 1) == 1 && c != '\n') line += c;
    return line;
}

bool contains(const std::vector<pid_t>& pids, pid_t pid) {
    return std::find(pids.begin(), pids.end(), pid) != pids.end();
}

// Arguments as /proc/<pid>/cmdline holds them.
std::string nulJoined(const std::vector<std::string>& arguments) {
    std::string text;
    // The last argument gets its NUL too: {"a", "b"} becomes "a\0b\0".
    for (const auto& argument : arguments) text += argument + '\0';
    return text;
}

// A stand-in for /proc: per process a cmdline file and an exe link.
class FakeProc {
public:
    void add(pid_t pid, const std::string& cmdline, const fs::path& exe = "/usr/bin/true") {
        const auto dir = root() / std::to_string(pid);
        fs::create_directories(dir);
        zelk::testsupport::writeFile(dir / "cmdline", cmdline);
        // The link may dangle, so a test can name an executable such as /tools/ovpn that does not
        // exist.
        fs::create_symlink(exe, dir / "exe");
    }
    fs::path root() const { return dir_ / "proc"; }

private:
    TempDir dir_;
};

// Together the rows pin an ordered search that ignores case: the application's name, later "ovpn
// --management" with exactly one blank, later the identifier, all on one line.
TEST(StaleOpenVpnCommandLine, MatchesTheOldApplicationsOpenVpnOnly) {
    const struct {
        const char* commandLine;
        bool stale;
    } cases[] = {
        {"/Applications/ZelkVPN.app/Contents/Resources/ovpn --management 127.0.0.1 1337 --config "
         "/Library/Application Support/com.zelkvpn.osx/config.ovpn",
         true},
        {"/applications/zelkvpn.APP/OVPN --MANAGEMENT x COM.ZELKVPN.OSX", true},
        {"ZelkVPN-app/ovpn --management com_zelkvpn_osx", true},  // '.' is any character
        {"ZelkVPN.appovpn --managementcom.zelkvpn.osx", true},    // ".*" may be empty
        {"first line\nZelkVPN.app/ovpn --management com.zelkvpn.osx", true},
        {"ZelkVPNapp/ovpn --management com.zelkvpn.osx", false},  // '.' is exactly one character
        {"ZelkVPN.app/ovpn --config x com.zelkvpn.osx", false},
        {"ZelkVPN.app/ovpn  --management com.zelkvpn.osx", false},
        {"com.zelkvpn.osx ovpn --management ZelkVPN.app", false},   // out of order
        {"ZelkVPN.app/ovpn --management.osx", false},               // pieces do not overlap
        {"ZelkVPN.app/ovpn\n--management com.zelkvpn.osx", false},  // not across a line end
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(zelk::helper::isStaleOpenVpnCommandLine(c.commandLine), c.stale) << c.commandLine;
    }
}

TEST(StaleOpenVpnProcesses, KillsTheMatchingProcessesAndNothingElse) {
    auto stale = shell("exec sleep 30");
    auto other = shell("exec sleep 30");
    const auto matching = nulJoined({"/Applications/ZelkVPN.app/ovpn", "--management", "x", "com.zelkvpn.osx"});
    FakeProc proc;
    proc.add(stale.pid(), matching);
    proc.add(other.pid(), nulJoined({"/usr/bin/sleep", "30"}));
    // The test's own pid carries a matching command line to show that the search leaves out its
    // caller; otherwise the kill below would end the test.
    proc.add(::getpid(), matching);
    // Far above the highest pid Linux gives out, so this entry matches but the signal finds no
    // process, and the count below stays 1.
    proc.add(2147483646, matching);
    // Neither name is a pid. "12abc" would pass as 12 if the digits were parsed without checking
    // the rest.
    fs::create_directories(proc.root() / "self");
    fs::create_directories(proc.root() / "12abc");

    const auto found = zelk::helper::staleOpenVpnProcesses(proc.root());
    EXPECT_TRUE(contains(found, stale.pid()));
    EXPECT_FALSE(contains(found, other.pid()));
    EXPECT_FALSE(contains(found, ::getpid()));

    // The process with the unused id is not there to be signalled.
    EXPECT_EQ(zelk::helper::killStaleOpenVpnProcesses(proc.root()), 1);
    EXPECT_TRUE(stale.wait().killedBy(SIGKILL));
    // An empty result means that the child has not exited yet.
    EXPECT_EQ(other.waitFor(0ms), std::nullopt);
}

TEST(StaleOpenVpnProcesses, ReadsTheRealCommandLineJoinedByBlanks) {
    // The shell keeps its own command line and waits for input that never comes.
    auto stale = Process::spawn({.arguments = {"/bin/sh", "-c", "echo ready; read line", "/x/ZelkVPN.app/ovpn",
                                               "--management", "com.zelkvpn.osx"},
                                 .input = Stream::pipe(),
                                 .output = Stream::pipe()});
    // Once the line is here the shell has surely been executed; before that, /proc could still
    // show the command line of this test binary.
    ASSERT_EQ(firstLine(stale), "ready");
    EXPECT_TRUE(contains(zelk::helper::staleOpenVpnProcesses(), stale.pid()));
}

TEST(ProcessesRunning, EndsEveryProcessOfTheExecutableEvenWhenReplacedSinceAndNothingElse) {
    // Ignores SIGTERM, so just SIGKILL can end it. "ready" is written after the trap is set; a
    // signal sent earlier would still end the shell politely.
    auto stubborn = shell("trap '' TERM; echo ready; while :; do sleep 0.05; done");
    auto polite = shell("exec sleep 30");
    auto unrelated = shell("exec sleep 30");
    ASSERT_EQ(firstLine(stubborn), "ready");
    FakeProc proc;
    proc.add(stubborn.pid(), "ovpn", "/tools/ovpn");
    // Linux appends " (deleted)" to the link once the file is unlinked, as happens when an update
    // replaces a running executable.
    proc.add(polite.pid(), "ovpn", "/tools/ovpn (deleted)");
    // Shares the whole path as a prefix, so a mere prefix comparison would wrongly include it.
    proc.add(unrelated.pid(), "ovpn", "/tools/ovpn2");

    // The 200 ms are the time between the polite signal and the forced one. The result of 2 counts
    // both processes, whichever signal ended them.
    EXPECT_EQ(zelk::helper::endProcessesRunning("/tools/ovpn", 200ms, proc.root()), 2);
    EXPECT_TRUE(stubborn.wait().killedBy(SIGKILL));
    EXPECT_TRUE(polite.wait().killedBy(SIGTERM));
    EXPECT_EQ(unrelated.waitFor(0ms), std::nullopt);

    // The real /proc names the executable the same way.
    EXPECT_TRUE(contains(zelk::helper::processesRunning(fs::canonical("/usr/bin/sleep")), unrelated.pid()));
}

}  // namespace
