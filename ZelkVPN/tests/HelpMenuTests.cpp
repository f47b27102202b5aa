#include <gtest/gtest.h>

#include <QAction>

#include <filesystem>
#include <string>
#include <vector>

#include "ZelkVPN/shell/LocalizedStrings.h"
#include "ZelkVPN/support/HelpMenu.h"
#include "ZelkVPN/tests/AnalyticsTestSupport.h"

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
        for (const auto* action : menu.actions()) result.push_back(action->text().toStdString());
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
    const std::vector<std::string> signedOut{strings::knowledgeBase(), strings::activityLogs()};
    EXPECT_EQ(fixture.titles(menu), signedOut);

    fixture.signedIn = true;
    Q_EMIT menu.aboutToShow();
    EXPECT_EQ(fixture.titles(menu),
              (std::vector<std::string>{strings::emailSupport(), strings::knowledgeBase(), strings::activityLogs()}));

    fixture.signedIn = false;
    Q_EMIT menu.aboutToShow();
    EXPECT_EQ(fixture.titles(menu), signedOut);
}

TEST(HelpMenuTests, EachItemActsThenSendsItsHit) {
    HelpMenuFixture fixture;
    fixture.signedIn = true;
    HelpMenu menu(fixture.dependencies);
    for (auto* action : menu.actions()) action->trigger();
    menu.actions().back()->trigger();

    EXPECT_EQ(fixture.calls,
              (std::vector<std::string>{"contact form", std::string("open ") + HelpMenu::knowledgeBaseAddress,
                                        "reveal /var/tmp/logs/ZelkVPN.log", "reveal /var/tmp/logs/ZelkVPN.log"}));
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

}  // namespace
}  // namespace zelk::app::testing
