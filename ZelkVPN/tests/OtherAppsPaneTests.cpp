// The other-applications pane over the application's resources (offscreen Qt): what it
// reports, its cards, and their pages opened through a recording xdg-open first on the
// PATH, in a private XDG tree.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ZelkVPN/app/Router.h"
#include "ZelkVPN/base/LocalizedStrings.h"
#include "ZelkVPN/preferences/PreferencesOtherAppsController.h"
#include "ZelkVPN/tests/AnalyticsTestSupport.h"
#include "platform/bundle/Bundle.h"
#include "platform/dispatch/DispatchQueue.h"
#include "tests/support/TestSupport.h"

namespace zelk::app::testing {
namespace {

namespace fs = std::filesystem;

// The second pass over Qt's events is for those posted by work that the run loop has just drained;
// one pass alone would leave them waiting.
void settle() {
    QApplication::processEvents();
    platform::RunLoop::drain();
    QApplication::processEvents();
}

// Each test gets its own temporary home, recorder and pane. Bundle, router services and
// environment belong to the whole process, so SetUp installs them and TearDown takes them away
// again.
class OtherAppsPane : public ::testing::Test {
protected:
    void SetUp() override {
        platform::Bundle::setMain(platform::Bundle::make(
            {.identifier = "com.zelkvpn.osx", .resourceDirectory = fs::path(ZELK_TEST_APP_RESOURCES)}));
        // The lambda reads hits through this, so the services must be replaced before the fixture
        // is destroyed.
        Router::setServices({.eventHandlers = [this] { return std::vector<AnalyticsTrackable::Ptr>{hits}; }});
        const char* path = std::getenv("PATH");
        // Copied into a string at once, because the pointer from getenv may not survive the setenv
        // below.
        savedPath = path ? path : "";
        fs::create_directories(home / "bin");
        ::setenv("PATH", (home / "bin").c_str(), 1);
        for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
            ::setenv(name, (home / name).c_str(), 1);
        }
        // Records each link it is asked to open, one line each.
        const auto opener =
            home.write("bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"" + (home / "opened").string() + "\"\n");
        ::chmod(opener.c_str(), 0755);
    }
    // The pane goes first and its pending work is run while the router services and the bundle are
    // still in place.
    void TearDown() override {
        pane.reset();
        settle();
        ::setenv("PATH", savedPath.c_str(), 1);
        for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) ::unsetenv(name);
        Router::setServices({});
        platform::Bundle::setMain(nullptr);
    }

    // Reads the whole record again on each call, so a test can poll it while an opener process is
    // still running.
    std::vector<std::string> opened() const {
        std::vector<std::string> lines;
        std::istringstream in(testsupport::readFile(home / "opened"));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    testsupport::TemporaryDirectory home{"zelk-other-apps"};
    std::string savedPath;
    std::shared_ptr<RecordingHits> hits = std::make_shared<RecordingHits>();
    std::unique_ptr<PreferencesOtherAppsController> pane;
};

TEST_F(OtherAppsPane, EachLoadReportsOnceAndShowsThreeFullWidthCards) {
    // The recorder is not cleared between rounds: one entry is expected after the first load and
    // two after the second, so a missing or doubled report fails in its own round.
    for (int load = 1; load <= 2; ++load) {
        pane = std::make_unique<PreferencesOtherAppsController>();
        pane->resize(560, 400);
        pane->show();
        settle();
        EXPECT_EQ(hits->hits, std::vector<std::string>(load, "discover_apps/discover_other_apps_click"));
    }
    // Stops the test here if the count is wrong, since the loop below indexes all three cards.
    ASSERT_EQ(pane->cards.size(), 3U);
    const std::vector<std::string> names{strings::kelvara(), strings::brovane(), strings::calyxo()};
    // The contents rectangle leaves out the layout's margins, so this is the full width a card can
    // take.
    const int width = pane->stackView->contentsRect().width();
    for (std::size_t index = 0; index < 3; ++index) {
        SCOPED_TRACE(index);
        auto* card = pane->cards[index];
        EXPECT_EQ(card->titleLabel->attributedText().string().toStdString(), names[index]);
        EXPECT_EQ(card->sidebutton->text().toStdString(), strings::otherAppsButton());
        EXPECT_FALSE(card->logoView->pixmap().isNull());
        EXPECT_EQ(card->width(), width);
    }
    std::vector<int> separators;
    for (int item = 0; item < pane->stackView->count(); ++item) {
        // Items that hold another widget, or none, give null here and are passed over.
        auto* separator = dynamic_cast<SeparatorCell*>(pane->stackView->itemAt(item)->widget());
        if (!separator) continue;
        separators.push_back(separator->height());
        EXPECT_EQ(separator->width(), width);
    }
    // Comparing the whole list checks number and height together: two separators for three cards,
    // each 38 high.
    EXPECT_EQ(separators, (std::vector<int>{38, 38}));
}

TEST_F(OtherAppsPane, ACardOpensItsPageOnceWithTheCampaignAndReportsTheClick) {
    const std::string query = PreferencesOtherAppsController::campaignQuery;
    // The expected pages below are built from this same constant, so only this literal comparison
    // notices a change in it.
    EXPECT_EQ(query, "utm_source=zelkvpn_mac&utm_medium=app&utm_campaign=zelkvpn_mac_sl");
    struct Case {
        std::size_t card;
        std::string page;
        std::string action;
    };
    // Clicked in the order 1, 0, 2, so the recorded pages must follow the clicks and not the order
    // of the cards.
    const std::vector<Case> cases{
        {1, "https://brovane.com/?" + query, "Brovane_click"},
        {0, "https://kelvara.com/?" + query, "Kelvara_click"},
        {2, "http://calyxo.com/pricing/?" + query, "Calyxo_click"},
    };
    pane = std::make_unique<PreferencesOtherAppsController>();
    pane->show();
    std::vector<std::string> pages;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        // Leaves only this click's report to compare.
        hits->hits.clear();
        pane->cards[c.card]->sidebutton->click();
        settle();
        EXPECT_EQ(hits->hits, std::vector<std::string>{"discover_apps/" + c.action});
        pages.push_back(c.page);
        // The opener runs as a separate process, so its line can arrive late. Waiting for as many
        // lines as there were clicks also keeps the next page from overtaking this one.
        ASSERT_TRUE(testsupport::eventually([&] { return opened().size() >= pages.size(); }));
    }
    // Compared as a whole after the last click, so an extra line from a page opened twice fails as
    // well as a wrong address.
    EXPECT_EQ(opened(), pages);
}

TEST_F(OtherAppsPane, APageWithoutAHostOpensNothing) {
    EXPECT_EQ(PreferencesOtherAppsController::pageAddress("https", "noSuchHost", "/"), std::nullopt);
    pane = std::make_unique<PreferencesOtherAppsController>();
    // Drops anything reported while the pane was built; what follows must add nothing.
    hits->hits.clear();
    pane->openApp("", Constants::Analytics::Event::Action::kelvaraClick);
    pane->openApp("https://", Constants::Analytics::Event::Action::kelvaraClick);
    settle();
    // The click is not reported either when there is no page to open.
    EXPECT_TRUE(hits->hits.empty());
    EXPECT_TRUE(opened().empty());
}

}  // namespace
}  // namespace zelk::app::testing
