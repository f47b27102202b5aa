#include <gtest/gtest.h>

#include <QAction>

#include <filesystem>
#include <string>
#include <vector>

#include "ZelkVPN/connection/VPNConfigClearingController.h"
#include "ZelkVPN/shell/LocalizedStrings.h"
#include "ZelkVPN/support/HelpMenu.h"
#include "ZelkVPN/tests/AnalyticsTestSupport.h"
#include "ZelkVPN/tests/ConnectionControlSupport.h"
#include "ZelkVPN/tests/StartupTestSupport.h"
#include "platform/dispatch/DispatchQueue.h"

namespace zelk::app::testing {
namespace {

// The binary's Qt application is RouterTests.cpp's.
struct HelpMenuFixture {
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
    for (auto* action : menu.actions()) action->trigger();
    menu.actions().at(2)->trigger();

    EXPECT_EQ(fixture.calls,
              (std::vector<std::string>{"contact form", std::string("open ") + HelpMenu::knowledgeBaseAddress,
                                        "reveal /var/tmp/logs/ZelkVPN.log", "reset profile",
                                        "reveal /var/tmp/logs/ZelkVPN.log"}));
    EXPECT_EQ(fixture.hits->hits, (std::vector<std::string>{"user/emailSupport/Clicked on email support button",
                                                            "user/knowledgeBase/Clicked on knowledge base button",
                                                            "help/activityLogClick", "help/activityLogClick"}));
}

TEST(HelpMenuTests, WithoutALogFileNothingIsRevealed) {
    HelpMenuFixture fixture;
    fixture.logFile.clear();
    HelpMenu menu(fixture.dependencies);
    menu.exportVpnLogAction();
    EXPECT_TRUE(fixture.calls.empty());
}

// The menu's last item over the process's kind of reset value, with the recording back end.
class HelpMenuProfileReset : public ConnectionControlFixture {
protected:
    struct Idle final : core::AppStateProviding {
        core::AppStateManagerConstants::AppState appState() const override {
            return core::AppStateManagerConstants::AppState::Case::disconnected;
        }
    };
};

TEST_F(HelpMenuProfileReset, TheResetItemWalksTheAlertsAndSendsTheAttemptAndTheSuccess) {
    storeRule(core::AutoConnectRule::onWifi, {"Home"}, true);
    std::vector<std::string> shown;
    const auto journal = std::make_shared<Journal>();
    VPNConfigClearingController base;
    base.vpnManager = vpn;
    base.appStateManager = std::make_shared<Idle>();
    base.dbHelper = db;
    base.connectHelper = std::make_shared<JournalControl>(journal);
    base.runAlert = [&](const VPNConfigClearingController::Alert& alert, std::function<void(int)> response) {
        shown.push_back(alert.message);
        response(VPNConfigClearingController::alertFirstButtonReturn);
    };
    HelpMenuFixture fixture;
    const auto controller = VPNConfigClearingController::withAnalyticsEvents(
        base, [hits = fixture.hits] { return std::vector<AnalyticsTrackable::Ptr>{hits}; });
    fixture.dependencies.resetVPNProfile = controller.resetVPNProfileAttemptEvent;
    HelpMenu menu(fixture.dependencies);

    menu.actions().back()->trigger();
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

}  // namespace
}  // namespace zelk::app::testing
