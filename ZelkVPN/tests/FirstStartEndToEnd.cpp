// A new user's first start of the running application against the fake service: the
// shipped server list is stored and the suggested presets are made on it, then the events
// library starts and the service's own list arrives, stored on the server manager's queue.
// Run by app-end-to-end.sh --new-user inside a private home, session bus and Xvfb.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ZelkAppCore/connection/ConnectionTarget.h"
#include "ZelkAppCore/database/DBHelper.h"
#include "ZelkVPN/base/AppBundle.h"
#include "ZelkVPN/base/SharedServices.h"
#include "ZelkVPN/tests/AppEndToEndSupport.h"
#include "platform/bundle/Bundle.h"
#include "tests/fixtures/ServerListGenerator.h"
#include "tests/service/AccountRoutes.h"
#include "tests/service/FakeService.h"
#include "tests/service/ServerRoutes.h"

namespace zelk::app {
namespace {

using namespace endtoend;
using namespace std::chrono_literals;
using tests::FakeService;

class FirstStartEndToEnd : public ApplicationEndToEnd {
protected:
    void SetUp() override {
        ApplicationEndToEnd::SetUp();
        if (IsSkipped()) return;
        auto& service = FakeService::shared();
        // The service's list waits until the test lets it go.
        auto list = tests::servers::list(zelk::testing::serverList(90));
        list.hold = "servers";
        const auto loads = zelk::testing::serverList(90);
        service.setRoutes({
            list,
            tests::servers::count(90),
            tests::servers::loads(tests::servers::loadsOf(loads)),
            tests::account::get("/configs/dns/sentrel.json", {{"servers", {"192.0.2.53"}}}),
            tests::account::get("/v1/helpers/ips/insights", tests::account::insights(48.2, 16.37, "AT")),
            {.method = "POST", .path = "/v1/talpa/events", .json = nlohmann::json::object()},
        });
        service.clearLog();
        testsupport::writeFile(stageResources({"preBundleServers.json"}) / "preBundleServers.json",
                               zelk::testing::serverListJSON(60));
    }

    /// "name: suggestion, target" of each stored preset, in the order of the text, read from
    /// the application's store with its key from its keychain.
    static std::vector<std::string> storedPresets() {
        ::setenv("ZELK_KEYCHAIN_BACKEND", "file", 1);
        platform::Bundle::setMain(makeApplicationBundle());
        SharedServices services;
        const auto& db = services.dbHelper();
        EXPECT_TRUE(db->initiliazeRealm());
        std::vector<std::string> presets;
        for (const auto& preset : db->presets(false)) {
            const auto target = core::ConnectionTargetFactory::create(preset.connectionTargetPrimaryKey, *db);
            const auto& category = target.categoryPayload();
            presets.push_back(preset.name + ": suggestion " + std::to_string(static_cast<int>(preset.usedSuggestion)) +
                              ", " + target.rawValue() + (category ? " " + category->name : ""));
        }
        std::sort(presets.begin(), presets.end());
        return presets;
    }
};

TEST_F(FirstStartEndToEnd, TheSuggestedPresetsTargetTheShippedListAndTheEventsHearOfTheServicesList) {
    startApp();
    // The events library has started (after the first frame) and sent this start's events.
    ASSERT_TRUE(waitFor([] { return !FakeService::shared().requests("/v1/talpa/events").empty(); }, 120s))
        << requestPaths();
    FakeService::shared().release("servers");
    ASSERT_TRUE(waitFor([&] { return count(appLog(), "Servers list did update") >= 2; }, 120s)) << requestPaths();
    std::this_thread::sleep_for(2s);
    screenshot("first-start-end-to-end.png");
    stopApp();

    const auto log = appLog();
    EXPECT_EQ(count(log, "wrong thread"), 0U) << grep(log, "wrong thread");
    EXPECT_EQ(count(log, "[TalpaEvents]"), 0U) << grep(log, "[TalpaEvents]");
    EXPECT_EQ(storedPresets(), (std::vector<std::string>{"Browsing: suggestion 1, category Standard VPN servers",
                                                         "Download: suggestion 3, category P2P",
                                                         "Speed: suggestion 2, category Standard VPN servers"}));
}

}  // namespace
}  // namespace zelk::app
