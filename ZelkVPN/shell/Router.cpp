/*
 * Turns a route into a window on screen: an existing window of the route's type is presented
 * again, otherwise its content is built, wrapped in a ChildWindow and presented. Builders and
 * callbacks reach shared objects through services(), which fills unset providers with those of
 * SharedServices. The preferences route also switches tabs in a window that is already open.
 * Remote config decides whether the referrals tab is listed and which store page the move window
 * leads to.
 */
#include "ZelkVPN/shell/Router.h"

#include <algorithm>
#include <cctype>

#include "ZelkVPN/account/PasswordExpiredFlow.h"
#include "ZelkVPN/account/ZelkAuthPopUpController.h"
#include "ZelkVPN/account/ZelkAuthService.h"
#include "ZelkVPN/presets/PresetsIntroController.h"
#include "ZelkVPN/shell/DefaultsKeys.h"
#include "ZelkVPN/shell/LocalizedStrings.h"
#include "ZelkVPN/shell/RemoteConfigHelper.h"
#include "ZelkVPN/shell/SharedServices.h"
#include "ZelkVPN/support/RatingController.h"
#include "ZelkVPN/uikit/ChildWindow.h"
#include "ZelkVPN/uikit/InformationScreens.h"
#include "ZelkVPN/uikit/ViewHelpers.h"
#include "platform/desktop/DesktopServices.h"

namespace zelk::app {

namespace {

// A function-local static exists from the first call on, whichever of setServices and services
// comes first. Access is not locked, which relies on the main-thread rule.
Router::Services& storedServices() {
    static Router::Services services;
    return services;
}

/// Brings the open window of type `W` to the front, or presents the one `build` makes.
template <class W, class Build>
void openOrBuild(Build&& build) {
    // The window type is the lookup key, so two routes sharing a type would bring up each other's
    // window. The builder does not run when a window is found, and its side effects are then
    // skipped too.
    if (const auto open = existingChildWindow<W>()) {
        open->present();
        return;
    }
    const std::shared_ptr<ChildWindow> window = build();
    window->present();
}

/// An AppStream component id: reverse-DNS letters, digits, dots, dashes and
/// underscores, starting with a letter or digit.
bool isPlainComponentID(const std::string& id) {
    // The cast is needed because std::isalnum is undefined for negative char values, which bytes
    // above 127 can be. "com.example.app" passes; "-app" and "a/b" do not, so the id cannot add
    // other parts to the link built from it.
    if (id.empty() || id.size() > 255 || !std::isalnum(static_cast<unsigned char>(id.front()))) return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
    });
}

}  // namespace

Router::Route Router::Route::preferences(std::optional<PreferencesToolbarItem> tab) {
    return {Kind::preferences, tab, {}};
}

Router::Route Router::Route::keychain(std::function<void()> closeAction) {
    return {Kind::keychain, std::nullopt, std::move(closeAction)};
}

void Router::setServices(Services services) { storedServices() = std::move(services); }

Router::Services Router::services() {
    // Fallbacks go into a copy, so the stored providers keep their gaps. SharedServices is reached
    // when a fallback is called, not here, so asking for the providers creates no service.
    Services services = storedServices();
    if (!services.appStateManager) {
        services.appStateManager = [] { return SharedServices::shared().appStateManager(); };
    }
    if (!services.dbHelper) services.dbHelper = [] { return SharedServices::shared().dbHelper(); };
    if (!services.eventHandlers) {
        services.eventHandlers = [] { return SharedServices::shared().analyticsTrackers().eventHandlers; };
    }
    if (!services.userSession) services.userSession = [] { return SharedServices::shared().userSession(); };
    return services;
}

void Router::open(const Route& route) {
    using Kind = Route::Kind;
    switch (route.kind) {
        case Kind::preferences:
            // This route does not use openOrBuild because an open window may still have to change
            // its tab. If its content is not a PreferencesController, the cast gives null and the
            // window is just brought forward.
            if (const auto open = existingChildWindow<PreferencesWindow>()) {
                open->present();
                auto* controller = dynamic_cast<PreferencesController*>(open->contentViewController());
                if (route.tab && controller && isSelectable(*route.tab)) controller->select(*route.tab);
                return;
            }
            ChildWindow::make<PreferencesWindow>(makePreferencesController(route.tab))->present();
            return;
        case Kind::keychain:
            // Capturing the route by reference is sound because openOrBuild runs the builder
            // before it returns.
            return openOrBuild<KeychainWindow>([&] {
                return ChildWindow::make<KeychainWindow>(
                    new InformationForUserViewController(makeKeychainInfoDTO(route.closeAction)));
            });
        case Kind::zelkAuth:
            return openOrBuild<ZelkAuthWindow>([] {
                return ChildWindow::make<ZelkAuthWindow>(
                    new ZelkAuthPopUpController(services().appStateManager(), ZelkAuthService::shared()));
            });
        case Kind::rating:
            return openOrBuild<RatingWindow>([] { return ChildWindow::make<RatingWindow>(new RatingController()); });
        case Kind::sentrel:
            return openOrBuild<SentrelWindow>(
                [] { return ChildWindow::make<SentrelWindow>(makeSentrelInfoController()); });
        case Kind::privacyDataConsent:
            return openOrBuild<PrivacyDataWindow>([] {
                auto* bottomView = fromNib<PrivacyInfoBottomView>();
                // Both buttons record the consent as accepted; they differ in the event label and
                // in the value stored for helpUsImprove.
                bottomView->configureMainButton(strings::agree(), [] { recordDataConsent("on", true); });
                bottomView->configureSecondaryButton(strings::agreeToRequired(),
                                                     [] { recordDataConsent("off", false); });
                return ChildWindow::make<PrivacyDataWindow>(
                    new PrivacyInfoViewController(makePrivacyConsentContent(bottomView)));
            });
        case Kind::passwordExpired:
            return openOrBuild<PasswordExpiredWindow>([] { return PasswordExpiredFlow().flowWindow(); });
        case Kind::presetsIntro:
            return openOrBuild<PresetsIntroWindow>([] {
                // The screen is tracked inside the builder, so bringing an open intro window to
                // the front sends no second event.
                for (const auto& handler : services().eventHandlers()) {
                    handler->trackScreen(AnalyticsScreen::presetsIntro);
                }
                return ChildWindow::make<PresetsIntroWindow>(new PresetsIntroController());
            });
        case Kind::appMove:
            return openOrBuild<AppMoveWindow>([] {
                return ChildWindow::make<AppMoveWindow>(
                    new InformationForUserViewController(makeMoveAppDTO(&Router::openNewAppStorePage)));
            });
    }
}

bool Router::isSelectable(const PreferencesToolbarItem& item) {
    const auto& listed = PreferencesToolbarItem::sidebarItems();
    const bool inSidebar =
        std::any_of(listed.begin(), listed.end(), [&](const auto& each) { return each.sameTab(item); });
    return inSidebar && item.isAccessible(false);
}

PreferencesController* Router::makePreferencesController(std::optional<PreferencesToolbarItem> initialTab) {
    const bool referralsEnabled =
        RemoteConfigHelper::make()->boolValue(RemoteConfigHelper::RemoteParam::referralsEnabled);
    std::vector<PreferencesToolbarItem> tabs;
    for (const auto& item : PreferencesToolbarItem::sidebarItems()) {
        if (item.tab != PreferencesToolbarItem::Tab::referrals || referralsEnabled) tabs.push_back(item);
    }
    // The fallback to the general tab covers an empty list, on which front() would be undefined.
    PreferencesToolbarItem initial =
        tabs.empty() ? PreferencesToolbarItem{PreferencesToolbarItem::Tab::general} : tabs.front();
    if (initialTab && isSelectable(*initialTab)) initial = *initialTab;

    // Sidebar and controller receive the same initial tab so that the selected row and the shown
    // page agree. The controller needs the sidebar in its constructor, so the sidebar's link back
    // can be set only afterwards.
    auto* sidebar = new PreferencesSidebarController(std::move(tabs), initial);
    auto* controller = new PreferencesController(sidebar, initial);
    sidebar->interactor = controller;
    return controller;
}

PopUpController* Router::makeSentrelInfoController() {
    // The flag is read once, while building, so a pop-up already on screen keeps its text when the
    // flag changes.
    const bool sentrel = DefaultsKeys::userDefaults()->bool_(DefaultsKeys::sentrel().keyPath);
    return new PopUpController(
        strings::sentrelInfoTitle(),
        sentrel ? strings::sentrelInfoDescriptionEnabled() : strings::sentrelInfoDescriptionDisabled(),
        strings::sentrelDoneButtonText(), AnalyticsScreen::sentrelInfo, nullptr, [](const std::string& screen) {
            // The handlers are looked up when the pop-up reports its screen, so providers set
            // after it was built are used.
            for (const auto& handler : services().eventHandlers()) handler->trackScreen(screen);
        });
}

void Router::recordDataConsent(const std::string& label, bool helpUsImprove) {
    sendEventToHandlers(services().eventHandlers(), "onboarding", "data_consent_approve", label);
    const auto defaults = DefaultsKeys::userDefaults();
    defaults->set(helpUsImprove, DefaultsKeys::helpUsImprove().keyPath);
    // Acceptance is stored last, so code that finds it set also finds the helpUsImprove choice in
    // place.
    defaults->set(true, DefaultsKeys::appDataCollectionAccepted().keyPath);
}

std::optional<std::string> Router::newAppStorePageURL() {
    const auto id = RemoteConfigHelper::make()->stringValue(RemoteConfigHelper::RemoteParam::newAccountAppId);
    // A rejected id is treated like an absent one, and openNewAppStorePage then does nothing. An
    // id of "com.example.app" gives "appstream:com.example.app".
    if (!id || !isPlainComponentID(*id)) return std::nullopt;
    return "appstream:" + *id;
}

void Router::openNewAppStorePage() {
    if (const auto url = newAppStorePageURL()) platform::DesktopServices::openURL(*url);
}

}  // namespace zelk::app
