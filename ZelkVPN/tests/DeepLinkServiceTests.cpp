/*
 * Checks which action each link leads to, and when. Every test builds its own recorder, whose
 * callbacks turn the service's requests into strings in one list, so an expected list pins down
 * the kind, the content and the order of the actions together. Links opened before finishLaunching
 * are held and run by that call; later ones run straight away.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ZelkAppCore/database/tests/RecordingLogger.h"
#include "ZelkVPN/app/DeepLinkService.h"

namespace zelk::app::testing {
namespace {

using Tab = PreferencesToolbarItem::Tab;

// Gives the word used in the expected strings. With no default label, a compiler can warn when the
// enum gains a value that has no case here.
std::string name(Tab tab) {
    switch (tab) {
        case Tab::presets: return "presets";
        case Tab::general: return "general";
        case Tab::autoConnect: return "autoConnect";
        case Tab::killSwitch: return "killSwitch";
        case Tab::superKillSwitch: return "superKillSwitch";
        case Tab::dns: return "dns";
        case Tab::darkWebMonitor: return "darkWebMonitor";
        case Tab::appearance: return "appearance";
        case Tab::otherApps: return "otherApps";
        case Tab::account: return "account";
        case Tab::referrals: return "referrals";
    }
    // Reached only by a value outside the cases above.
    return "?";
}

/// A service whose actions write what they were asked to do.
struct RecordingLinks {
    // The service's callbacks capture this, so a copied or moved recorder would have callbacks
    // that still write to the first one's list.
    std::vector<std::string> done;
    // Must stay declared before the service: members are initialized in declaration order, and the
    // service is constructed with this logger.
    std::shared_ptr<core::testing::RecordingLogger> log = std::make_shared<core::testing::RecordingLogger>();
    DeepLinkService service{
        {[this](const PreferencesToolbarItem& item) {
             // The suffix proves the screen as well as the tab: presets with any other screen is
             // recorded as "tab presets" and fails against "tab presets (list)".
             done.push_back("tab " + name(item.tab) +
                            (item.tab == Tab::presets && item.presetsScreen == PresetsScreen::list() ? " (list)" : ""));
         },
         [this](const std::string& url) { done.push_back("sign-in " + url); },
         [this] { done.push_back("mfa status"); }},
        log};
};

TEST(DeepLinkServiceTest, EachHostDoesWhatItsRowSays) {
    const struct {
        std::string url;
        // Expected actions in order; an empty list means the link must do nothing at all.
        std::vector<std::string> done;
    } cases[] = {
        {"zelkvpn-sl://resetVPNProfile", {}},
        {"zelkvpn-sl://login?code=abc&state=1", {"sign-in zelkvpn-sl://login?code=abc&state=1"}},
        {"zelkvpn-sl://generalSettings", {"tab general"}},
        {"zelkvpn-sl://autoConnectSettings", {"tab autoConnect"}},
        {"zelkvpn-sl://presetsSettings", {"tab presets (list)"}},
        {"zelkvpn-sl://killSwitchSettings", {"tab killSwitch"}},
        {"zelkvpn-sl://dnsSettings", {"tab dns"}},
        {"zelkvpn-sl://appearanceSettings", {"tab appearance"}},
        {"zelkvpn-sl://otherAppsSettings", {"tab otherApps"}},
        {"zelkvpn-sl://accountSettings", {"tab account"}},
        {"zelkvpn-sl://referralsSettings", {"tab referrals"}},
        {"zelkvpn-sl://openDetectedLeaks", {"tab darkWebMonitor"}},
        {"zelkvpn-sl://open_detected_leaks", {"tab darkWebMonitor"}},
        {"zelkvpn-sl://mfa_finished", {"tab account", "mfa status"}},
        // Path and query play no part; the scheme's letter case does not matter.
        {"zelkvpn-sl://dnsSettings/extra?x=1", {"tab dns"}},
        {"ZELKVPN-SL://dnsSettings", {"tab dns"}},
        // Hosts match in their own letter case only.
        {"zelkvpn-sl://opendetectedleaks", {}},
        {"zelkvpn-sl://GeneralSettings", {}},
        {"zelkvpn-sl://unknownHost", {}},
        // No host, no URL, another scheme: dropped.
        {"zelkvpn-sl:///generalSettings", {}},
        {"zelkvpn-sl:generalSettings", {}},
        {"not a link", {}},
        {"https://generalSettings", {}},
        {"https://example.com/login", {}},
    };
    for (const auto& c : cases) {
        RecordingLinks links;
        // Launching ends first, so the link acts at once instead of being held and leaving the
        // list empty.
        links.service.finishLaunching();
        links.service.open({c.url});
        EXPECT_EQ(links.done, c.done) << c.url;
    }
}

TEST(DeepLinkServiceTest, AnotherSchemeIsLogged) {
    RecordingLinks links;
    // Called without finishLaunching, so the refusal and its log entry must not depend on launch.
    links.service.handle("file://host/etc/passwd");
    EXPECT_TRUE(links.done.empty());
    EXPECT_TRUE(links.log->mentions("Ignoring a link of the scheme \"file\""));
}

TEST(DeepLinkServiceTest, LinksBeforeLaunchWaitAndKeepTheirOrder) {
    RecordingLinks links;
    links.service.open({"zelkvpn-sl://dnsSettings", "no link", "zelkvpn-sl://accountSettings"});
    links.service.open({"zelkvpn-sl://generalSettings"});
    EXPECT_TRUE(links.done.empty());
    // Four strings came in over two calls, but "no link" is not kept, which leaves three.
    EXPECT_EQ(links.service.openURLsAfterLaunch().size(), 3U);

    links.service.finishLaunching();
    // Arrival order holds across both open calls, and the held list is emptied so that nothing
    // runs twice.
    EXPECT_EQ(links.done, (std::vector<std::string>{"tab dns", "tab account", "tab general"}));
    EXPECT_TRUE(links.service.openURLsAfterLaunch().empty());

    links.service.open({"zelkvpn-sl://killSwitchSettings"});
    // Only the last entry is compared, as the list still holds the three earlier actions.
    EXPECT_EQ(links.done.back(), "tab killSwitch");
}

}  // namespace
}  // namespace zelk::app::testing
