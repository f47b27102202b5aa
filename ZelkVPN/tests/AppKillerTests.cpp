// The kill switch against real child processes: copies of a harmless program
// under names of their own, so that only the test's processes can match.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ZelkVPN/base/DefaultsKeys.h"
#include "ZelkVPN/connection/AppKiller.h"
#include "ZelkVPN/tests/ChildProcessSupport.h"
#include "ZelkVPN/tests/ConnectionControlSupport.h"
#include "tests/support/TestSupport.h"

namespace zelk::app {
namespace {

namespace fs = std::filesystem;
using testing::State;
using testing::vpnState;

// Runs the kill switch against live child processes and checks which of them die. Each test starts
// from a private copy of `sleep`, reachable by bare name through a changed PATH, and a desktop
// entry that launches it. The tests then store a list of paths in the defaults, report a VPN state
// or call the killer directly, and look at how the children fared. The stored list and switch are
// the killer's input, so both must be set before the state is reported.
class AppKillerTest : public testing::ConnectionControlFixture {
protected:
    void SetUp() override {
        ConnectionControlFixture::SetUp();
        bin = root.path() / "bin";
        fs::create_directories(bin);
        // A copy of sleep: its instances are told apart from every other process by their executable.
        program = bin / "zelk-test-app";
        fs::copy_file(fs::canonical("/bin/sleep"), program);
        fs::permissions(program, fs::perms::owner_all);
        entry = writeEntry("app.desktop", "Exec=zelk-test-app 600 %U\n");
        const char* path = std::getenv("PATH");
        // Copied into a string because the `setenv` that follows may invalidate the pointer
        // `getenv` returned.
        previousPath = path ? path : "";
        ::setenv("PATH", (bin.string() + ":" + previousPath).c_str(), 1);
        defaults->set(true, DefaultsKeys::killSwitchEnabled().keyPath);
        killer = std::make_shared<AppKiller>(log);
    }
    // The environment belongs to the whole process, so a PATH left changed would reach later tests
    // in the same binary.
    void TearDown() override {
        ::setenv("PATH", previousPath.c_str(), 1);
        ConnectionControlFixture::TearDown();
    }

    // The second group carries an `Exec` of its own, so taking the last `Exec` in the file would
    // yield `other` instead of the line under test.
    std::string writeEntry(const std::string& name, const std::string& execLine) {
        const auto file = root.path() / name;
        testsupport::writeFile(file, "[Desktop Entry]\nType=Application\nName=Test\n" + execLine +
                                         "\n[Desktop Action Other]\nExec=other\n");
        return file.string();
    }
    pid_t spawn(const std::vector<std::string>& arguments) { return children.spawn(arguments); }
    // Replaces the whole stored list without going through `addApps`, so paths from an earlier
    // call do not linger.
    void list(std::vector<std::string> paths) {
        platform::DefaultsList values(paths.begin(), paths.end());
        defaults->set(platform::DefaultsValue(std::move(values)), DefaultsKeys::appPathsToBeKilled().keyPath);
    }
    bool killedBySigkill(pid_t pid) { return children.killedBySigkill(pid); }
    bool running(pid_t pid) { return children.running(pid); }

    fs::path bin, program;
    std::string entry, previousPath;
    testing::ChildProcesses children;
    std::shared_ptr<AppKiller> killer;
};

TEST_F(AppKillerTest, ADropKillsEveryInstanceOfTheListedApplications) {
    const auto first = spawn({program.string(), "600"});
    const auto second = spawn({program.string(), "600"});
    // The entry that does not exist comes first: it must not keep the killer from reaching the one
    // after it.
    list({(root.path() / "deleted.desktop").string(), entry});
    killer->vpnStateDidChange(vpnState(State::disconnected));
    EXPECT_TRUE(killedBySigkill(first));
    EXPECT_TRUE(killedBySigkill(second));

    // An executable listed as it is; the drop comes as `disconnecting`.
    const auto third = spawn({program.string(), "600"});
    list({program.string()});
    killer->vpnStateDidChange(vpnState(State::disconnecting));
    EXPECT_TRUE(killedBySigkill(third));
}

TEST_F(AppKillerTest, OtherStatesAndTheSwitchOffKillNothing) {
    const auto pid = spawn({program.string(), "600"});
    list({entry});
    // The switch is still on here, so these states alone must spare the process; turning it off
    // earlier would make the loop prove nothing.
    for (const auto state : {State::snoozed, State::connecting, State::connected, State::error, State::invalid}) {
        killer->vpnStateDidChange(vpnState(state));
    }
    defaults->set(false, DefaultsKeys::killSwitchEnabled().keyPath);
    killer->vpnStateDidChange(vpnState(State::disconnected));
    EXPECT_TRUE(running(pid));
    // Shows that the process survived although the killer can find it, not because the entry
    // failed to match.
    EXPECT_EQ(killer->runningInstances(*killer->programOf(entry)), std::vector<int>{pid});
}

TEST_F(AppKillerTest, AnEntryThatRunsAShellOrAnInterpreterIsSkipped) {
    // The loop keeps the shell itself running; with a single command, some shells replace
    // themselves with it and the executable would no longer be `sh`.
    const auto shell = spawn({fs::canonical("/bin/sh").string(), "-c", "while :; do sleep 1; done"});
    const std::vector<std::string> entries = {
        writeEntry("shell.desktop", "Exec=sh -c \"zelk-test-app 600\""),
        writeEntry("env.desktop", "Exec=env FOO=1 zelk-test-app"),
        writeEntry("python.desktop", "Exec=/usr/bin/python3 app.py"),
    };
    list(entries);
    killer->killApps();
    EXPECT_TRUE(running(shell));
    for (const auto& skipped : entries) EXPECT_TRUE(log->mentions("Kill switch skips " + skipped)) << skipped;
    EXPECT_EQ(killer->programOf(writeEntry("quoted.desktop", "Exec=\"zelk-test-app\" 600")), program);
    EXPECT_EQ(killer->programOf(writeEntry("none.desktop", "Exec=no-such-program-here")), std::nullopt);
    EXPECT_EQ(killer->programOf("relative.desktop"), std::nullopt);
}

TEST_F(AppKillerTest, TheListKeepsOneCopyOfAPathAndRemovesEveryCopy) {
    killer->addApps({"/a", "/b"});
    // `/a` is already stored and is dropped, but new paths are not compared with each other, so
    // both copies of `/c` go in and the list has four items.
    killer->addApps({"/a", "/c", "/c"});
    EXPECT_EQ(defaults->stringArray(DefaultsKeys::appPathsToBeKilled().keyPath),
              (std::vector<std::string>{"/a", "/b", "/c", "/c"}));
    killer->removeApp("/c");
    EXPECT_EQ(defaults->stringArray(DefaultsKeys::appPathsToBeKilled().keyPath),
              (std::vector<std::string>{"/a", "/b"}));
}

}  // namespace
}  // namespace zelk::app
