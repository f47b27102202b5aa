/*
 * Exercises the check that the program runs from the applications folder, the prompt that offers
 * to move it there, and the lookup of other installed copies. Programs live in a temporary folder,
 * and launching, exiting, revealing and alerting are replaced by callbacks that append to one
 * event list, so a test can compare both the actions and their order. Modal prompts are driven by
 * timers set before the modal call blocks. The last two tests cover window activation and desktop
 * entries.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QTimer>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "ZelkVPN/base/LocalizedStrings.h"
#include "ZelkVPN/installation/CorrectAppPathChecker.h"
#include "ZelkVPN/installation/LaunchAgentManager.h"
#include "ZelkVPN/tests/AnalyticsTestSupport.h"
#include "ZelkVPN/tests/ShellTestSupport.h"

namespace zelk::app::testing {
namespace {

[[maybe_unused]] const auto* const environment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

namespace fs = std::filesystem;

// Lays out a folder `bin` that plays the applications folder, with a subfolder in it, and
// `elsewhere` next to it for a misplaced program.
class CorrectAppPathCheckerTest : public ShellFixture {
protected:
    void SetUp() override {
        ShellFixture::SetUp();
        fs::create_directories(applications / "Utilities");
        fs::create_directories(root / "elsewhere");
    }

    // Replaces the four callbacks with recorders, so no process starts and the test run is not
    // ended. `launch` answers true, which stands for a successful start. The callbacks capture
    // `this`, so a checker must not be used after its fixture is gone.
    CorrectAppPathChecker::Ptr makeChecker(const fs::path& bundle, std::optional<fs::path> folder = std::nullopt) {
        return CorrectAppPathChecker::make({
            .bundlePath = bundle,
            .applicationsDirectory = folder.value_or(applications),
            .launch =
                [this](const fs::path& program) {
                    events.push_back("launch " + program.string());
                    return true;
                },
            .exit = [this](int status) { events.push_back("exit " + std::to_string(status)); },
            .reveal = [this](const fs::path& program) { events.push_back("reveal " + program.string()); },
            .showAlert = [this](const std::string&) { events.push_back("alert"); },
        });
    }

    // Gives the first match among all descendants, or null when the window has no such view.
    static TwoButtonsInfoBottomView* bottomViewOf(QWidget* window) {
        for (auto* child : window->findChildren<QWidget*>()) {
            if (auto* typed = dynamic_cast<TwoButtonsInfoBottomView*>(child)) return typed;
        }
        return nullptr;
    }

    /// Runs the prompt modally and, once it shows, presses what `press` picks.
    int runPressing(const CorrectAppPathChecker::Ptr& checker,
                    const std::function<void(TwoButtonsInfoBottomView*)>& press) {
        auto window = checker->makeMoveAppWindow();
        // Queued now and fired once runModal spins the event loop, since that call does not return
        // before the prompt ends. If the assertion fails, just the lambda is left; the bound below
        // then ends the session.
        QTimer::singleShot(0, window.get(), [&] {
            auto* bottom = bottomViewOf(window.get());
            ASSERT_NE(bottom, nullptr);
            press(bottom);
        });
        // A bound: should nothing end the session, this closes the window (abort).
        QTimer::singleShot(20000, window.get(), [&] { window->close(); });
        // `window` stays owned here, so its visibility can be checked after the modal session
        // ends.
        const int response = checker->runModal(window);
        EXPECT_FALSE(window->isVisible());
        return response;
    }

    testsupport::TemporaryDirectory root{"zelkvpn-location"};
    // Must stay declared after `root`: members are initialised in declaration order, and this one
    // is built from it.
    const fs::path applications = root / "bin";
    std::vector<std::string> events;
};

TEST_F(CorrectAppPathCheckerTest, OnlyTheFolderItselfCountsAsInPlace) {
    // The program's parent folder has to be the applications folder. "bin/./ZelkVPN" passes
    // because the path is normalised, while "bin/Utilities/ZelkVPN" fails: a subfolder is not
    // enough.
    const std::vector<std::pair<fs::path, bool>> cases{
        {applications / "ZelkVPN", true},
        {root / "bin/./ZelkVPN", true},
        {applications / "Utilities/ZelkVPN", false},
        {root / "elsewhere/ZelkVPN", false},
        {root / "ZelkVPN", false},
    };
    for (const auto& [bundle, inPlace] : cases) {
        EXPECT_EQ(makeChecker(bundle)->isInApplicationsFolder(), inPlace) << bundle;
    }
}

TEST_F(CorrectAppPathCheckerTest, TheFolderComesFromTheSettingWhenNoneIsGiven) {
    ::setenv(CorrectAppPathChecker::applicationsDirectoryVariable, applications.c_str(), 1);
    // No folder is passed, so it has to come from the environment variable set just before.
    const auto checker = CorrectAppPathChecker::make({.bundlePath = applications / "ZelkVPN"});
    EXPECT_EQ(checker->applicationsDirectoryURL(), applications);
    EXPECT_TRUE(checker->isInApplicationsFolder());
    ::unsetenv(CorrectAppPathChecker::applicationsDirectoryVariable);
    // Depends on the earlier calls having read the variable while it was set. The new checker on
    // the next line, made after it was removed, does not find the program in place.
    EXPECT_TRUE(checker->isInApplicationsFolder()) << "looked up once and kept";
    EXPECT_FALSE(CorrectAppPathChecker::make({.bundlePath = applications / "ZelkVPN"})->isInApplicationsFolder());
}

TEST_F(CorrectAppPathCheckerTest, PromptOffersTheMoveOnlyWhenTheFolderIsWritable) {
    // A folder below a plain file cannot be written, whoever asks (root included).
    const auto file = root.write("plain", "x");
    // With a writable folder the main button moves and the secondary one shows the location.
    // Without one, showing the location becomes the main action and the secondary button has no
    // title.
    const std::vector<std::tuple<fs::path, std::string, std::string>> cases{
        {applications, strings::incorrectAppPathMoveApp(), strings::incorrectAppPathShowLocation()},
        {file / "bin", strings::incorrectAppPathShowLocation(), ""},
    };
    for (const auto& [folder, mainTitle, secondaryTitle] : cases) {
        const auto checker = makeChecker(root / "elsewhere/ZelkVPN", folder);
        const auto window = checker->makeMoveAppWindow();
        EXPECT_EQ(window->styleMask(), 0x8003u);
        auto* bottom = bottomViewOf(window.get());
        ASSERT_NE(bottom, nullptr);
        EXPECT_EQ(bottom->mainButton->text().toStdString(), mainTitle) << folder;
        EXPECT_EQ(bottom->secondaryButton->text().toStdString(), secondaryTitle) << folder;
        // The handler goes with the title: a button without text must have no action behind it
        // either.
        EXPECT_EQ(static_cast<bool>(bottom->secondaryButton->tap), !secondaryTitle.empty()) << folder;
    }
}

TEST_F(CorrectAppPathCheckerTest, ShowLocationRevealsTheProgramAndAborts) {
    const auto bundle = root.write("elsewhere/ZelkVPN", "program");
    const auto checker = makeChecker(bundle);
    // The program is shown where it is and the run still ends in abort, so the file must be left
    // untouched.
    EXPECT_EQ(runPressing(checker, [](auto* bottom) { bottom->secondaryButton->click(); }),
              CorrectAppPathChecker::abortResponse);
    EXPECT_EQ(events, std::vector<std::string>{"reveal " + bundle.string()});
    EXPECT_EQ(testsupport::readFile(bundle), "program");
}

TEST_F(CorrectAppPathCheckerTest, ClosingThePromptAborts) {
    const auto checker = makeChecker(root.write("elsewhere/ZelkVPN", "program"));
    auto window = checker->makeMoveAppWindow();
    // Closes the window without pressing a button. The empty event list below shows that this
    // abort comes without revealing, moving or alerting.
    QTimer::singleShot(0, window.get(), [&] { window->close(); });
    EXPECT_EQ(checker->runModal(window), CorrectAppPathChecker::abortResponse);
    EXPECT_TRUE(events.empty());
}

TEST_F(CorrectAppPathCheckerTest, MoveReplacesTheOlderCopyStartsTheNewOneAndEnds) {
    const auto bundle = root.write("elsewhere/ZelkVPN", "new program");
    ::chmod(bundle.c_str(), 0755);
    // An older copy already occupies the destination, so the move has to replace it, not just
    // create a file.
    root.write("bin/ZelkVPN", "old program");
    const auto checker = makeChecker(bundle);

    EXPECT_EQ(runPressing(checker, [](auto* bottom) { bottom->mainButton->click(); }),
              CorrectAppPathChecker::continueResponse);
    const auto moved = applications / "ZelkVPN";
    // The order matters: the new copy starts before the old process exits, and it is launched from
    // its new path.
    EXPECT_EQ(events, (std::vector<std::string>{"launch " + moved.string(), "exit 0"}));
    EXPECT_EQ(testsupport::readFile(moved), "new program");
    // The source was made executable above; a move that lost this bit would leave a program that
    // cannot be started.
    EXPECT_NE(fs::status(moved).permissions() & fs::perms::owner_exec, fs::perms::none);
    EXPECT_FALSE(fs::exists(bundle));
    // Nothing but the program and what was there before.
    std::vector<std::string> left;
    // Catches leftover temporary or backup files. The names are sorted because a directory
    // iterator gives no fixed order.
    for (const auto& entry : fs::directory_iterator(applications)) left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"Utilities", "ZelkVPN"}));
}

TEST_F(CorrectAppPathCheckerTest, FailedMoveKeepsTheInstalledCopyAndAborts) {
    // The length is spelled out (3 + 1 + 7 = 11) because the literal holds a NUL, at which a plain
    // C string would end. Comparing all 11 bytes later shows that the old copy survived whole.
    const auto installed = root.write("bin/ZelkVPN", std::string("old\0program", 11));
    // The running program cannot be read (gone from under us).
    const auto checker = makeChecker(root / "elsewhere/ZelkVPN");

    EXPECT_EQ(runPressing(checker, [](auto* bottom) { bottom->mainButton->click(); }),
              CorrectAppPathChecker::abortResponse);
    // A single alert and neither launch nor exit: after a failed move the running process is not
    // ended through the callback.
    EXPECT_EQ(events, std::vector<std::string>{"alert"});
    EXPECT_EQ(testsupport::readFile(installed), std::string("old\0program", 11));
    // The two entries are the installed program and "Utilities"; a partly written copy would make
    // a third.
    EXPECT_EQ(std::distance(fs::directory_iterator(applications), fs::directory_iterator()), 2);
}

TEST_F(CorrectAppPathCheckerTest, PromptIsNotShownWhenInPlace) {
    // Nothing here presses or closes a prompt, so the call has to return by itself.
    EXPECT_EQ(runMoveAppPromptIfNeeded({.bundlePath = applications / "ZelkVPN", .applicationsDirectory = applications}),
              CorrectAppPathChecker::continueResponse);
}

TEST_F(CorrectAppPathCheckerTest, ActivatingAWindowSendsItsActionToEveryHandler) {
    const auto first = std::make_shared<RecordingHits>();
    const auto second = std::make_shared<RecordingHits>();
    QWidget window;
    // Without an action the window is still shown, but nothing is reported.
    activateWindow(&window, std::nullopt, {first, second});
    EXPECT_TRUE(window.isVisible());
    EXPECT_TRUE(first->hits.empty());

    activateWindow(&window, Constants::Analytics::Event::Action::showMainWindow, {first, second});
    // Both handlers must hold exactly one hit, which also shows that the first call added none.
    for (const auto& handler : {first, second}) {
        EXPECT_EQ(handler->hits, std::vector<std::string>{"appUsage/showMainWindow"});
    }
}

TEST_F(CorrectAppPathCheckerTest, OtherInstallationsAreTheDesktopEntriesOfOtherPrograms) {
    const auto running = applications / "ZelkVPN";
    // Replaces process-wide state, as the XDG variables do, so all of it is put back at the end of
    // the test.
    LaunchAgentManager::setEnvironment(LaunchAgentManager::Environment{.bundlePath = running});
    ::setenv("XDG_DATA_HOME", (root / "home").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (root / "system/").c_str(), 1);
    // "home" plays the user's data folder; "share" and "system" play shared ones. The system path
    // is given with a trailing slash, which the lookup has to cope with.
    for (const char* folder : {"home/applications", "share/applications", "system/applications"})
        fs::create_directories(root / folder);
    const auto entry = [](const std::string& exec) { return "[Desktop Entry]\nType=Application\nExec=" + exec + "\n"; };

    // Only the running copy: installed under the prefix, its entry naming the program only.
    root.write("share/applications/com.zelkvpn.osx.desktop", entry("ZelkVPN %u"));
    ::setenv("XDG_DATA_DIRS", ((root / "share").string() + ":" + (root / "system/").string()).c_str(), 1);
    // No other copy gives an empty optional, not an empty list.
    EXPECT_EQ(LaunchAgentManager::otherInstallationURLs(), std::nullopt);

    root.write("home/applications/com.zelkvpn.osx.desktop", entry("\"/opt/Zelk VPN/bin/ZelkVPN\" %u"));
    root.write("system/applications/com.zelkvpn.osx.desktop", entry("/usr/bin/ZelkVPN %u"));
    // The user's entry comes before the system one, and the running copy's entry under "share" is
    // left out. The quoted path keeps its space, and the "%u" argument is not part of the result.
    EXPECT_EQ(LaunchAgentManager::otherInstallationURLs(),
              (std::vector<fs::path>{"/opt/Zelk VPN/bin/ZelkVPN", "/usr/bin/ZelkVPN"}));

    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("XDG_DATA_DIRS");
    LaunchAgentManager::setEnvironment(std::nullopt);
}

}  // namespace
}  // namespace zelk::app::testing
