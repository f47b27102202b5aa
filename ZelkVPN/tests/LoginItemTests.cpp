/*
 * Checks start at login from both ends: the application's side is called in this process, and the
 * launcher runs as a real child process. The two meet on a private session bus, where this process
 * plays the running application by taking its name. The child is followed through its standard
 * error, its log files, its exit status and the mark its started script leaves. Order matters: a
 * launcher that finds the application's name taken quits without starting anything, so tests that
 * want a start take the name only after the launcher has logged one. Waits run the Qt events,
 * since notifications arrive through them.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDBusConnectionInterface>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "ZelkVPN/installation/LaunchAgentManager.h"
#include "ZelkVPN/installation/LegacyLoginItemsManager.h"
#include "ZelkVPN/launcher/MainIdentifier.h"
#include "platform/bundle/Bundle.h"
#include "platform/desktop/ApplicationInstance.h"
#include "platform/desktop/DistributedNotificationCenter.h"
#include "platform/dispatch/qt/MainQueuePump.h"
#include "platform/process/Process.h"
#include "tests/fixtures/dbus/PrivateBuses.h"
#include "tests/support/QtTestEnvironment.h"

namespace zelk::app::testing {
namespace {

namespace fs = std::filesystem;
using testsupport::runEventsUntil;

// The variable is there for its initialiser, which registers the environment before the tests run.
// GoogleTest owns the object and deletes it.
[[maybe_unused]] const auto* const environment =
    ::testing::AddGlobalTestEnvironment(new testsupport::QtTestEnvironment);

const std::string kAppIdentifier = "com.zelkvpn.osx";
// The application's identifier with one more piece. It is the launcher's name on the bus, the name
// of its log folder and the stem of its autostart entry.
const std::string kLauncherIdentifier = "com.zelkvpn.osx.ZelkVPNLauncher";
// The notification that asks the launcher to quit; its object has to be the application's
// identifier.
const std::string kTerminate = "ZelkVPN.TerminateLauncherApplication";

/// A private session bus and XDG tree, the application's folder holding a copy
/// of the launcher and, as "ZelkVPN", a script that notes each start.
class LoginItemTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::Bundle::setMain(platform::Bundle::make({.identifier = kAppIdentifier}));
        ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
        ::setenv("XDG_CONFIG_DIRS", (root / "xdg").c_str(), 1);
        fs::create_directories(appFolder);
        fs::create_directories(autostart);
        // Stands for the system's autostart folder, which a user's entry of the same file name
        // overrides.
        fs::create_directories(root / "xdg/autostart");
        // A copy, because the launcher starts the program that lies beside it: here that is the
        // script written next.
        fs::copy_file(ZELK_LAUNCHER, launcher);
        root.write("app/ZelkVPN", "#!/bin/sh\necho started >> \"${0%/*}/started\"\n");
        ::chmod((appFolder / "ZelkVPN").c_str(), 0755);
        LaunchAgentManager::setEnvironment(
            LaunchAgentManager::Environment{.bundlePath = appFolder / "ZelkVPN", .bus = buses.session()});
    }
    // The manager's environment holds a connection to the private bus, so it is dropped here,
    // before the buses are destroyed with the fixture.
    void TearDown() override {
        LaunchAgentManager::setEnvironment(std::nullopt);
        ::unsetenv("XDG_CONFIG_HOME");
        ::unsetenv("XDG_CONFIG_DIRS");
        platform::Bundle::setMain(nullptr);
    }

    // more goes in after the Exec line as it stands, so it has to bring its own line ends, as in
    // "Hidden=true\n".
    static std::string entry(const std::string& exec, const std::string& more = "") {
        return "[Desktop Entry]\nType=Application\nName=x\nExec=" + exec + "\n" + more;
    }

    /// Starts the launcher copy on the private bus; what it logs goes to `log`.
    platform::Process startLauncher() {
        platform::SpawnOptions options;
        options.arguments = {launcher.string()};
        options.environment = buses.environment();
        // HOME and the cache folder point into the test's root, where fileLog() looks for the
        // launcher's log files.
        options.environment.push_back("HOME=" + root.path().string());
        options.environment.push_back("XDG_CACHE_HOME=" + (root / "cache").string());
        // Opened for appending and never emptied, since one test may start two launchers in turn.
        // The child gets its own copy of the descriptor, so this one can be closed after the
        // spawn.
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        options.error = platform::Stream::descriptor(fd);
        auto process = platform::Process::spawn(options);
        ::close(fd);
        return process;
    }
    // Searches everything logged since the test began, so a message of an earlier launcher in the
    // same test matches too.
    bool logged(const std::string& text) const { return testsupport::readFile(log).find(text) != std::string::npos; }
    /// What the launcher wrote to its own log files.
    std::string fileLog() const {
        // Empty when the launcher made no log folder. The files are joined in no particular order,
        // so the order of messages can be relied on only within one file.
        std::string all;
        const auto folder = root / "cache" / kLauncherIdentifier / "Logs";
        if (!fs::is_directory(folder)) return all;
        for (const auto& file : fs::directory_iterator(folder)) all += testsupport::readFile(file.path());
        return all;
    }
    /// The lines of `text` that hold one of `messages`, each reduced to that message, in their order.
    static std::vector<std::string> messagesIn(const std::string& text, const std::vector<std::string>& messages) {
        std::vector<std::string> found;
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            // A line that holds two of the messages counts for both, in the order they have in
            // messages.
            for (const auto& message : messages) {
                if (line.find(message) != std::string::npos) found.push_back(message);
            }
        }
        return found;
    }
    /// Runs the events until the process ends; its status, none when it did not end in time.
    static std::optional<platform::ExitStatus> waitForEnd(platform::Process& process) {
        std::optional<platform::ExitStatus> status;
        // A wait of zero only polls; the events keep running between the polls. Whoever compares
        // the result with a status also fails on a process that never ended, since an empty
        // optional equals no status.
        runEventsUntil([&] { return (status = process.waitFor(std::chrono::milliseconds(0))).has_value(); });
        return status;
    }
    // Makes this process the running application in the launcher's eyes. Gives false when another
    // connection already owns the name.
    bool ownAppName() {
        return buses.session().interface()->registerService(QString::fromStdString(kAppIdentifier)).value() ==
               QDBusConnectionInterface::ServiceRegistered;
    }

    platform::MainQueuePump pump;
    testsupport::PrivateBuses buses;
    testsupport::TemporaryDirectory root{"zelkvpn-login-item"};
    // Members are initialised in the order they are declared, so root must stay above these paths,
    // and each folder above the paths built from it.
    const fs::path appFolder = root / "app";
    const fs::path launcher = appFolder / "ZelkVPNLauncher";
    const fs::path log = root / "launcher.log";
    const fs::path autostart = root / "config/autostart";
    // The entry that setStartOnBoot() writes; loginItem below is the application's older entry for
    // itself, which checkLoginItemAtLaunch() replaces with this one.
    const fs::path launcherEntry = autostart / (kLauncherIdentifier + ".desktop");
    const fs::path loginItem = autostart / "com.zelkvpn.osx.desktop";
};

TEST_F(LoginItemTest, StartOnBootReadsOnlyOurVisibleLauncherEntry) {
    // Quoted, as the desktop entry format allows, so the reader has to take the quotes off before
    // it compares paths.
    const std::string ours = "\"" + launcher.string() + "\"";
    const std::vector<std::pair<std::optional<std::string>, bool>> cases{
        {std::nullopt, false},
        {entry(ours), true},
        {entry(ours + " --at-login"), true},
        {entry(ours, "Hidden=true\n"), false},
        {entry(ours, "X-GNOME-Autostart-enabled=false\n"), false},
        {entry("/opt/other/bin/ZelkVPNLauncher"), false},
    };
    for (const auto& [text, enabled] : cases) {
        // Removed before each case, so that the one without a text really finds no file.
        fs::remove(launcherEntry);
        if (text) testsupport::writeFile(launcherEntry, *text);
        EXPECT_EQ(LaunchAgentIsEnabledFlagFetcher::isLaunchAgentEnabled(), enabled) << text.value_or("(none)");
    }

    ASSERT_TRUE(LaunchAgentManager::setStartOnBoot(true));
    EXPECT_TRUE(LaunchAgentManager::isStartOnBootEnabled());
    // An entry of the system's folders is covered by a hidden one of the user.
    root.write("xdg/autostart/" + kLauncherIdentifier + ".desktop", entry(ours));
    ASSERT_TRUE(LaunchAgentManager::setStartOnBoot(false));
    EXPECT_FALSE(LaunchAgentManager::isStartOnBootEnabled());
    // Deleting the user's file would bring the system's entry back into force, so switching off
    // has to leave a file here.
    EXPECT_TRUE(fs::exists(launcherEntry));
}

TEST_F(LoginItemTest, TheAppsOwnLoginItemMovesOverToTheLauncherOnce) {
    const LegacyLoginItemsManager loginItems(appFolder / "ZelkVPN");
    ASSERT_TRUE(loginItems.addLoginItem());
    ASSERT_TRUE(loginItems.isLoginItem());

    LaunchAgentManager::checkLoginItemAtLaunch();
    EXPECT_FALSE(fs::exists(loginItem));
    EXPECT_TRUE(LaunchAgentManager::isStartOnBootEnabled());
    const auto written = testsupport::readFile(launcherEntry);
    // The line end right after the path shows that the launcher is written without arguments.
    EXPECT_NE(written.find("Exec=" + launcher.string() + "\n"), std::string::npos) << written;

    // With the old item gone, a second check has nothing to move and must leave the launcher's
    // entry as it was, to the byte.
    LaunchAgentManager::checkLoginItemAtLaunch();
    EXPECT_EQ(testsupport::readFile(launcherEntry), written);
    EXPECT_FALSE(fs::exists(loginItem));

    // An item that starts another program is not ours to take.
    testsupport::writeFile(loginItem, entry("/usr/bin/ZelkVPN"));
    // The file name is the application's, but Exec names a program other than the one given to
    // loginItems, and that decides.
    EXPECT_FALSE(loginItems.isLoginItem());
    EXPECT_FALSE(loginItems.removeLoginItem());
    // Switched off first: if the check wrongly took the foreign item over, start at login would be
    // on again below.
    ASSERT_TRUE(LaunchAgentManager::setStartOnBoot(false));
    LaunchAgentManager::checkLoginItemAtLaunch();
    EXPECT_TRUE(fs::exists(loginItem));
    EXPECT_FALSE(LaunchAgentManager::isStartOnBootEnabled());
}

TEST_F(LoginItemTest, WithoutARunningLauncherNothingIsPosted) {
    platform::DistributedNotificationCenter center(buses.session());
    std::vector<std::string> received;
    // No object is given, so a request with any object is received. If the check posted one, its
    // object would stand between the two sentinels in received.
    auto observation = center.addObserver(
        kTerminate, std::nullopt, [&](const platform::DistributedNotification& n) { received.push_back(n.object); });
    auto sentinel = center.addObserver("Test.Sentinel", std::nullopt, [&](const platform::DistributedNotification&) {
        received.push_back("sentinel");
    });
    // A blocking call used for its round trip: the bus handles a connection's messages in order,
    // so once it answers, the observers' subscriptions sent before are in place.
    buses.session().interface()->isServiceRegistered(QStringLiteral("org.freedesktop.DBus"));

    LaunchAgentManager::checkLoginItemAtLaunch();
    // The bus answers the check before it brings the first sentinel back; whatever the answer
    // made this process post comes back before the second.
    ASSERT_TRUE(center.post("Test.Sentinel"));
    ASSERT_TRUE(runEventsUntil([&] { return !received.empty(); }));
    ASSERT_TRUE(center.post("Test.Sentinel"));
    ASSERT_TRUE(runEventsUntil([&] { return received.size() >= 2; }));
    EXPECT_EQ(received, (std::vector<std::string>{"sentinel", "sentinel"}));
    EXPECT_FALSE(LaunchAgentManager::isStartOnBootEnabled());
}

TEST_F(LoginItemTest, ARunningLauncherIsEnabledAndToldToQuit) {
    auto process = startLauncher();
    ASSERT_TRUE(runEventsUntil([&] { return logged("Main app launched"); })) << testsupport::readFile(log);
    // The script is a process of its own and may write its mark a little after the launcher has
    // logged the start.
    EXPECT_TRUE(runEventsUntil([&] { return testsupport::readFile(appFolder / "started") == "started\n"; }));
    // The launcher owns its identifier on the bus while it runs, which is how another process can
    // tell that it is there.
    ASSERT_TRUE(platform::ApplicationInstance::hasOwner(kLauncherIdentifier, buses.session()));
    // This process is the running application now.
    ASSERT_TRUE(ownAppName());

    // The launcher obeys only the owner of the application's name, so the name had to be taken
    // before this call.
    LaunchAgentManager::checkLoginItemAtLaunch();
    // The check can return before the bus has answered it, so the entry is waited for and not
    // expected at once.
    EXPECT_TRUE(runEventsUntil([] { return LaunchAgentManager::isStartOnBootEnabled(); }));
    EXPECT_EQ(waitForEnd(process), platform::ExitStatus{});
    // The initiator is the notification's object: the application's identifier. Its own log file says so too.
    EXPECT_TRUE(logged("Terminating. Initiator: com.zelkvpn.osx\n")) << testsupport::readFile(log);
    EXPECT_EQ(messagesIn(fileLog(), {"Main app launched", "Terminating. Initiator: com.zelkvpn.osx"}),
              (std::vector<std::string>{"Main app launched", "Terminating. Initiator: com.zelkvpn.osx"}))
        << fileLog();
}

TEST_F(LoginItemTest, LauncherQuitsOnlyWhenTheRunningAppSaysSo) {
    auto process = startLauncher();
    ASSERT_TRUE(runEventsUntil([&] { return logged("Main app launched"); })) << testsupport::readFile(log);
    ASSERT_TRUE(ownAppName());

    // Another process of the session is not the application.
    auto other = QDBusConnection::connectToBus(QString::fromStdString(buses.sessionAddress()), "other");
    ASSERT_TRUE(platform::DistributedNotificationCenter(other).post(kTerminate, kAppIdentifier));
    ASSERT_TRUE(runEventsUntil([&] { return logged("Ignoring a termination request of"); }));
    // No status yet means that the launcher is still running.
    EXPECT_FALSE(process.waitFor(std::chrono::milliseconds(0)));

    // Another object is not for us.
    ASSERT_TRUE(platform::DistributedNotificationCenter(buses.session()).post(kTerminate, "com.other.app"));
    // The test has no log line to wait for here, so it runs the events for a fixed 300 ms and then
    // looks whether the launcher is still there.
    runEventsUntil([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_FALSE(process.waitFor(std::chrono::milliseconds(0)));

    // Sender and object are both right now; the two attempts above had one of them wrong.
    ASSERT_TRUE(platform::DistributedNotificationCenter(buses.session()).post(kTerminate, kAppIdentifier));
    EXPECT_EQ(waitForEnd(process), platform::ExitStatus{});
    EXPECT_TRUE(logged("Terminating. Initiator: com.zelkvpn.osx\n")) << testsupport::readFile(log);
    // Qt keeps a named connection until it is told to drop it, and a later connectToBus() with
    // that name would get this one back.
    QDBusConnection::disconnectFromBus("other");
}

TEST_F(LoginItemTest, LauncherLeavesARunningAppAloneAndSaysWhenItCannotStartIt) {
    ASSERT_TRUE(ownAppName());
    auto running = startLauncher();
    // Finding the application already running is a normal end, not a failure.
    EXPECT_EQ(waitForEnd(running), platform::ExitStatus{});
    // A quit of its own names the launcher as its initiator.
    EXPECT_EQ(
        messagesIn(fileLog(), {"Main app is already running", "Terminating. Initiator: " + kLauncherIdentifier}),
        (std::vector<std::string>{"Main app is already running", "Terminating. Initiator: " + kLauncherIdentifier}))
        << fileLog();
    EXPECT_FALSE(fs::exists(appFolder / "started"));

    // With the name still taken, the second launcher would stop at that check and never try the
    // missing program.
    buses.session().interface()->unregisterService(QString::fromStdString(kAppIdentifier));
    fs::remove(appFolder / "ZelkVPN");
    auto missing = startLauncher();
    EXPECT_EQ(waitForEnd(missing), (platform::ExitStatus{platform::ExitStatus::Kind::exited, 1}));
    EXPECT_TRUE(logged("Main app is not launched")) << testsupport::readFile(log);
}

// Losing the log files must not change what the launcher does: it still starts the application,
// obeys the request and ends normally.
TEST_F(LoginItemTest, ALogFolderThatCannotBeWrittenLeavesStandardError) {
    // The cache folder is a file: no log folder can be made under it.
    root.write("cache", "");
    auto process = startLauncher();
    ASSERT_TRUE(runEventsUntil([&] { return logged("Main app launched"); })) << testsupport::readFile(log);
    ASSERT_TRUE(ownAppName());
    ASSERT_TRUE(platform::DistributedNotificationCenter(buses.session()).post(kTerminate, kAppIdentifier));
    EXPECT_EQ(waitForEnd(process), platform::ExitStatus{});
    EXPECT_TRUE(logged("Terminating. Initiator: com.zelkvpn.osx")) << testsupport::readFile(log);
}

TEST(LauncherIdentifier, TheApplicationsIdentifierIsAllButTheLastPiece) {
    // Empty pieces between dots count for nothing: "com..zelkvpn...osx..ZelkVPNLauncher" has four
    // pieces, and the first three are joined with single dots. A lone piece is kept, since
    // dropping it would leave no name, and dots alone give an empty text.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"com.zelkvpn.osx.ZelkVPNLauncher", "com.zelkvpn.osx"},
        {"com..zelkvpn...osx..ZelkVPNLauncher", "com.zelkvpn.osx"},
        {".com.zelkvpn.osx.ZelkVPNLauncher.", "com.zelkvpn.osx"},
        {"ZelkVPNLauncher", "ZelkVPNLauncher"},
        {"...", ""},
    };
    for (const auto& [launcher, application] : cases) {
        EXPECT_EQ(launcher::mainApplicationIdentifier(launcher), application) << launcher;
    }
}

}  // namespace
}  // namespace zelk::app::testing
