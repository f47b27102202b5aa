/*
 * Checks the help menu from three sides: its items and their hits over recording callbacks, its
 * reset item over a real clearing controller, and its knowledge base link over a real child
 * process. A plain struct supplies the recording callbacks, so that simple tests and both class
 * fixtures can use it, replacing single callbacks where they need real behaviour. Callbacks are
 * replaced before the menu is built from them. Work that ends on the main queue has to be drained
 * before the checks.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QThread>

#include <sys/stat.h>

#include <cstdlib>
#include <optional>

#include <filesystem>
#include <string>
#include <vector>

#include "ZelkVPN/base/LocalizedStrings.h"
#include "ZelkVPN/connection/VPNConfigClearingController.h"
#include "ZelkVPN/support/HelpMenu.h"
#include "ZelkVPN/tests/AnalyticsTestSupport.h"
#include "ZelkVPN/tests/ConnectionControlSupport.h"
#include "ZelkVPN/tests/ShellTestSupport.h"
#include "ZelkVPN/tests/StartupTestSupport.h"
#include "platform/dispatch/DispatchQueue.h"

namespace zelk::app::testing {
namespace {

// The binary's Qt application is RouterTests.cpp's.
struct HelpMenuFixture {
    // The callbacks capture this object and read signedIn and logFile when called, so a test can
    // change either after building its menu. The fixture has to outlive the menu and must not be
    // moved or copied for reuse.
    HelpMenuFixture() {
        dependencies.isUserLoggedIn = [this] { return signedIn; };
        dependencies.eventHandlers = [this] { return std::vector<AnalyticsTrackable::Ptr>{hits}; };
        dependencies.startContactUs = [this] { calls.push_back("contact form"); };
        dependencies.openURL = [this](const std::string& url) {
            calls.push_back("open " + url);
            return true;
        };
        dependencies.revealFile = [this](const std::filesystem::path& file) {
            calls.push_back("reveal " + file.string());
        };
        dependencies.currentLogFile = [this] { return logFile; };
        dependencies.resetVPNProfile = [this] { calls.push_back("reset profile"); };
    }

    std::vector<std::string> titles(HelpMenu& menu) const {
        std::vector<std::string> result;
        for (const auto* action : menu.actions()) {
            // Separators become "-", so one list comparison covers both the order of the items and
            // the place of the divider.
            result.push_back(action->isSeparator() ? "-" : action->text().toStdString());
        }
        return result;
    }

    bool signedIn = false;
    std::filesystem::path logFile = "/var/tmp/logs/ZelkVPN.log";
    std::shared_ptr<RecordingHits> hits = std::make_shared<RecordingHits>();
    std::vector<std::string> calls;
    HelpMenu::Dependencies dependencies;
};

TEST(HelpMenuTests, TheContactItemComesAndGoesWithTheSignInOnEachShow) {
    HelpMenuFixture fixture;
    HelpMenu menu(fixture.dependencies);
    const std::vector<std::string> signedOut{strings::knowledgeBase(), strings::activityLogs(), "-",
                                             strings::clearVPNProfile()};
    EXPECT_EQ(fixture.titles(menu), signedOut);

    fixture.signedIn = true;
    // Sent by hand in place of opening the menu, which would need a pop-up on screen. The contact
    // item is brought up to date on this signal, not when the sign-in changes.
    Q_EMIT menu.aboutToShow();
    EXPECT_EQ(fixture.titles(menu),
              (std::vector<std::string>{strings::emailSupport(), strings::knowledgeBase(), strings::activityLogs(), "-",
                                        strings::clearVPNProfile()}));

    fixture.signedIn = false;
    Q_EMIT menu.aboutToShow();
    EXPECT_EQ(fixture.titles(menu), signedOut);
}

TEST(HelpMenuTests, EachItemActsThenSendsItsHit) {
    HelpMenuFixture fixture;
    fixture.signedIn = true;
    HelpMenu menu(fixture.dependencies);
    // Signed in, the order is contact, knowledge base, logs, separator, reset. Index 2, triggered
    // once more below, is therefore the logs item.
    for (auto* action : menu.actions()) action->trigger();
    menu.actions().at(2)->trigger();

    EXPECT_EQ(fixture.calls,
              (std::vector<std::string>{"contact form", std::string("open ") + HelpMenu::knowledgeBaseAddress,
                                        "reveal /var/tmp/logs/ZelkVPN.log", "reset profile",
                                        "reveal /var/tmp/logs/ZelkVPN.log"}));
    // Five calls but four hits: the menu sends none for the reset, whose hits come from the
    // controller's own analytics wrapper.
    EXPECT_EQ(fixture.hits->hits, (std::vector<std::string>{"user/emailSupport/Clicked on email support button",
                                                            "user/knowledgeBase/Clicked on knowledge base button",
                                                            "help/activityLogClick", "help/activityLogClick"}));
}

TEST(HelpMenuTests, WithoutALogFileNothingIsRevealed) {
    HelpMenuFixture fixture;
    // An empty path stands for having no log file; the export must then stop before calling
    // revealFile.
    fixture.logFile.clear();
    HelpMenu menu(fixture.dependencies);
    menu.exportVpnLogAction();
    EXPECT_TRUE(fixture.calls.empty());
}

// The menu's last item over the process's kind of reset value, with the recording back end.
class HelpMenuProfileReset : public ConnectionControlFixture {
protected:
    // Reports disconnected at all times, so the reset can run without a real state manager.
    struct Idle final : core::AppStateProviding {
        core::AppStateManagerConstants::AppState appState() const override {
            return core::AppStateManagerConstants::AppState::Case::disconnected;
        }
    };
};

TEST_F(HelpMenuProfileReset, TheResetItemWalksTheAlertsAndSendsTheAttemptAndTheSuccess) {
    // A rule other than off is what brings up the auto-connect alert first; the reset has to end
    // with the rule set to off.
    storeRule(core::AutoConnectRule::onWifi, {"Home"}, true);
    std::vector<std::string> shown;
    const auto journal = std::make_shared<Journal>();
    VPNConfigClearingController base;
    base.vpnManager = vpn;
    base.appStateManager = std::make_shared<Idle>();
    base.dbHelper = db;
    base.connectHelper = std::make_shared<JournalControl>(journal);
    // Answers each alert at once with its first button and keeps its message, so the list shows
    // which alerts came and in what order.
    base.runAlert = [&](const VPNConfigClearingController::Alert& alert, std::function<void(int)> response) {
        shown.push_back(alert.message);
        response(VPNConfigClearingController::alertFirstButtonReturn);
    };
    HelpMenuFixture fixture;
    const auto controller = VPNConfigClearingController::withAnalyticsEvents(
        base, [hits = fixture.hits] { return std::vector<AnalyticsTrackable::Ptr>{hits}; });
    // The attempt callback of the wrapped controller reports the intent and then runs the reset.
    // Taking the one from base instead would send no hits.
    fixture.dependencies.resetVPNProfile = controller.resetVPNProfileAttemptEvent;
    HelpMenu menu(fixture.dependencies);

    menu.actions().back()->trigger();
    // Lets the work that the reset put on the main queue finish before the alerts and hits are
    // compared.
    platform::RunLoop::drain();
    EXPECT_EQ(shown, (std::vector<std::string>{"clearVPNProfileAutoconnectTitle", "clearVPNProfileSuccessTitle"}));
    EXPECT_EQ(db->autoConnectConfig().connectRule, core::AutoConnectRule::off);
    EXPECT_EQ(journal->lines(), std::vector<std::string>{"disconnect"});
    EXPECT_EQ(vpn->clears, 1);
    EXPECT_EQ(fixture.hits->hits,
              (std::vector<std::string>{"user/deleteVPNProfileIntent/Clicked on reset VPN profile",
                                        "user/deleteVPNProfileSuccess/Deleted the VPN profile successfully"}));

    // Nothing left to remove: one alert, and only the attempt's hit.
    vpn->configSet = false;
    shown.clear();
    menu.actions().back()->trigger();
    platform::RunLoop::drain();
    EXPECT_EQ(shown, std::vector<std::string>{"clearVPNProfileAlreadyClearedTitle"});
    EXPECT_EQ(fixture.hits->hits.size(), 3U);
}

/// The knowledge base as the application opens it, with an xdg-open of the test's
/// own first on the PATH (or none at all).
class OpenLinkTest : public ShellFixture {
protected:
    void SetUp() override {
        ShellFixture::SetUp();
        // Kept for TearDown, because the PATH set next holds only the test's folder. No xdg-open
        // of the machine can then be found and no real browser starts.
        if (const char* path = std::getenv("PATH")) savedPath = path;
        ::setenv("PATH", bin.path().c_str(), 1);
        // The copied callbacks still record into fixture, which is declared before dependencies
        // and so is destroyed after it. Only openURL becomes the application's own function.
        dependencies = fixture.dependencies;
        dependencies.openURL = &openURLOrTellUser;
    }
    void TearDown() override {
        ::setenv("PATH", savedPath.c_str(), 1);
        // Removes an alert left by a failed assertion, which the next test would otherwise find
        // among the top-level widgets.
        for (auto* alert : alerts()) delete alert;
        ShellFixture::TearDown();
    }
    void opener(const std::string& script) {
        const auto file = bin.write("xdg-open", "#!/bin/sh\n" + script + "\n");
        ::chmod(file.c_str(), 0755);
    }
    static QList<QMessageBox*> alerts() {
        QList<QMessageBox*> found;
        for (auto* widget : QApplication::topLevelWidgets()) {
            // The object name is the only check before the cast, so it must be used for message
            // boxes alone.
            if (widget->objectName() == "openLinkFailedAlert") found.push_back(static_cast<QMessageBox*>(widget));
        }
        return found;
    }
    /// Runs events and the main queue until an alert shows or the opener has had its time.
    void waitForAlertOrOpener() {
        QElapsedTimer waited;
        waited.start();
        // Ends on the first of three things: an alert, the script's "ran" file, or five seconds. A
        // missing opener writes no file, so there the alert has to end the wait.
        while (alerts().isEmpty() && !std::filesystem::exists(bin / "ran") && waited.elapsed() < 5000) {
            QApplication::processEvents();
            platform::RunLoop::drain();
            QThread::msleep(10);
        }
        // What the opener's end sends back arrives within a few rounds after it ran.
        for (int i = 0; i < 50 && alerts().isEmpty(); ++i) {
            QApplication::processEvents();
            platform::RunLoop::drain();
            QThread::msleep(10);
        }
    }

    std::string savedPath;
    testsupport::TemporaryDirectory bin{"zelkvpn-opener"};
    HelpMenuFixture fixture;
    HelpMenu::Dependencies dependencies;
};

TEST_F(OpenLinkTest, NoBrowserToStartTellsTheUserTheAddress) {
    struct Case {
        const char* name;
        std::optional<std::string> script;  // none: no xdg-open on the PATH
        bool told;
    };
    // The scripts call touch and dirname by full path, since PATH holds only the test's folder,
    // and $0 places "ran" beside the script. Exit code 3 is xdg-open's answer when a needed tool
    // is not found.
    const std::vector<Case> cases{
        {"no opener", std::nullopt, true},
        {"opener finds no browser", "/usr/bin/touch \"$(/usr/bin/dirname \"$0\")/ran\"; exit 3", true},
        {"browser started", "/usr/bin/touch \"$(/usr/bin/dirname \"$0\")/ran\"; exit 0", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Leftovers would mislead the next case: an old script would count as an opener and an old
        // "ran" file would end the wait early. Removing a file that is not there is no error.
        std::filesystem::remove(bin / "xdg-open");
        std::filesystem::remove(bin / "ran");
        if (c.script) opener(*c.script);
        HelpMenu menu(dependencies);
        menu.knowledgeBaseAction();
        waitForAlertOrOpener();
        const auto shown = alerts();
        ASSERT_EQ(shown.size(), c.told ? 1 : 0);
        if (!c.told) continue;
        EXPECT_TRUE(shown.front()->isVisible());
        EXPECT_EQ(shown.front()->text().toStdString(), strings::openLinkFailedTitle());
        EXPECT_NE(shown.front()->informativeText().toStdString().find(HelpMenu::knowledgeBaseAddress),
                  std::string::npos);
        // Without this the next case would find the old alert and stop waiting at once.
        delete shown.front();
    }
}

}  // namespace
}  // namespace zelk::app::testing
