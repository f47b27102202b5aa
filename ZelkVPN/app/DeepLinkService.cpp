/*
 * Turns links into actions of the application. open() handles a link at once or, before the launch
 * is done, queues it for finishLaunching(). handle() then checks the scheme, looks the host up in
 * a fixed table and calls one of the injected actions, which by default open preferences, pass on
 * a sign-in or refresh the multi-factor status.
 */
#include "ZelkVPN/app/DeepLinkService.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include "ZelkVPN/account/AccountServices.h"
#include "ZelkVPN/account/ZelkAuthService.h"
#include "ZelkVPN/app/Router.h"
#include "ZelkVPN/base/RemoteConfigHelper.h"
#include "ZelkVPN/base/SharedServices.h"
#include "ZelkVPN/preferences/MFAService.h"
#include "platform/http/URL.h"

namespace zelk::app {

namespace {

using Tab = PreferencesToolbarItem::Tab;

// The table's declared size must match its entries: a spare slot would hold a null host, which the
// comparison in handle() can't take.
struct HostRoute {
    const char* host;
    std::optional<Tab> tab;  // none: not a preferences tab
};

// Hosts are matched exactly, letter case included.
constexpr std::array<HostRoute, 14> hostRoutes{{
    {"resetVPNProfile", std::nullopt},
    {"login", std::nullopt},
    {"generalSettings", Tab::general},
    {"autoConnectSettings", Tab::autoConnect},
    {"presetsSettings", Tab::presets},
    {"killSwitchSettings", Tab::killSwitch},
    {"dnsSettings", Tab::dns},
    {"appearanceSettings", Tab::appearance},
    {"otherAppsSettings", Tab::otherApps},
    {"accountSettings", Tab::account},
    {"referralsSettings", Tab::referrals},
    {"openDetectedLeaks", Tab::darkWebMonitor},
    {"mfa_finished", Tab::account},
    {"open_detected_leaks", Tab::darkWebMonitor},
}};

// Only the link's scheme is lowered, so the constant has to be lower case. Giving both ends to the
// comparison makes a mere prefix fail.
bool isOurScheme(const std::string& scheme) {
    const std::string ours = DeepLinkService::scheme;
    return std::equal(scheme.begin(), scheme.end(), ours.begin(), ours.end(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == static_cast<unsigned char>(b);
    });
}

}  // namespace

DeepLinkService::Actions DeepLinkService::applicationActions() {
    return {
        [](const PreferencesToolbarItem& tab) { Router::open(Router::Route::preferences(tab)); },
        [](const std::string& url) { ZelkAuthService::shared()->handleCallback(url); },
        [] {
            // Making the service refreshes the shared status; the request keeps it until it answers.
            auto& services = SharedServices::shared();
            MFAService::make(std::make_shared<UserSessionHelper>(services.userSession(),
                                                                 services.autoConnectRulesManager(), nullptr),
                             RemoteConfigHelper::make());
        },
    };
}

// Without a logger the shared services' one is used, so logger_ need not be tested on that
// account.
DeepLinkService::DeepLinkService(Actions actions, core::LoggerDescriber::Ptr logger)
    : actions_(std::move(actions)), logger_(logger ? std::move(logger) : SharedServices::shared().appLogger()) {}

void DeepLinkService::open(const std::vector<std::string>& urls) {
    for (const auto& url : urls) {
        // Text that doesn't parse is dropped here and never takes a place in the queue.
        if (!platform::URL::make(url)) continue;
        if (hasFinishedLaunching_) {
            handle(url);
        } else {
            openURLsAfterLaunch_.push_back(url);
        }
    }
}

void DeepLinkService::finishLaunching() {
    // Set before the queue is drained, so a link opened by one of the handled links goes straight
    // through instead of into a queue nobody empties again.
    hasFinishedLaunching_ = true;
    const auto queued = std::exchange(openURLsAfterLaunch_, {});
    for (const auto& url : queued) handle(url);
}

void DeepLinkService::handle(const std::string& text) {
    const auto url = platform::URL::make(text);
    if (!url || url->host().empty()) return;
    if (!isOurScheme(url->scheme())) {
        logger_->info("Ignoring a link of the scheme \"" + url->scheme() + "\"");
        return;
    }
    const auto route = std::find_if(hostRoutes.begin(), hostRoutes.end(),
                                    [&](const HostRoute& candidate) { return url->host() == candidate.host; });
    // A host missing from the table is ignored without a log entry.
    if (route == hostRoutes.end()) return;
    const std::string host = route->host;
    if (host == "login") {
        // The whole link is passed on, not just the host, because the sign-in service needs what
        // follows it.
        if (actions_.handleSignInCallback) actions_.handleSignInCallback(text);
        return;
    }
    if (!route->tab) return;
    // The presets tab opens on its list.
    const PreferencesToolbarItem tab{*route->tab, PresetsScreen::list()};
    if (actions_.openPreferences) actions_.openPreferences(tab);
    // This host does two things: it opens the account tab through its table entry, then asks for
    // the new status.
    if (host == "mfa_finished" && actions_.refreshMFAStatus) actions_.refreshMFAStatus();
}

}  // namespace zelk::app
