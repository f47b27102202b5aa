/*
 * Opens the application's secondary windows and gives the code that builds them their shared
 * services. `Router::open` switches on the kind of route, looks for an open window of that kind's
 * type and raises it, or else builds a controller and wraps it in a new window. Services come from
 * `routeServices()`, which completes a replaceable set with the accessors of `SharedServices`. The
 * functions in `routes` offer the same actions, and a few on the main window, to callers that need
 * not know `Router`.
 */
#include "ZelkVPN/app/Router.h"

#include <algorithm>

#include "ZelkVPN/account/PasswordExpiredFlow.h"
#include "ZelkVPN/account/ZelkAuthPopUpController.h"
#include "ZelkVPN/account/ZelkAuthService.h"
#include "ZelkVPN/analytics/AnalyticsTrackersContainer.h"
#include "ZelkVPN/app/AppDelegate.h"
#include "ZelkVPN/app/WindowsFactory.h"
#include "ZelkVPN/app/ZelkApplication.h"
#include "ZelkVPN/base/DefaultsKeys.h"
#include "ZelkVPN/base/LocalizedStrings.h"
#include "ZelkVPN/base/RemoteConfigHelper.h"
#include "ZelkVPN/base/SharedServices.h"
#include "ZelkVPN/installation/CorrectAppPathChecker.h"
#include "ZelkVPN/mainwindow/main/MainViewController.h"
#include "ZelkVPN/mainwindow/window/SplitViewStackConfigurator.h"
#include "ZelkVPN/presets/PresetsIntroController.h"
#include "ZelkVPN/support/RatingController.h"
#include "ZelkVPN/uikit/ChildWindow.h"
#include "ZelkVPN/uikit/InformationScreens.h"
#include "ZelkVPN/uikit/ViewHelpers.h"
#include "platform/desktop/DesktopServices.h"

namespace zelk::app {

namespace {

// Created on first use, so a set can be stored at any point of start-up. Reads and writes take no
// lock: both belong on the main thread.
RouteServices& storedServices() {
    static RouteServices services;
    return services;
}

/// Brings the open window of type `W` to the front, or presents the one `build` makes.
template <class W, class Build>
void openOrBuild(Build&& build) {
    // The look-up goes by window type alone, so each route needs a type of its own: two routes
    // sharing one would raise each other's window. `build` does not run when a window is found,
    // and neither do its side effects.
    if (const auto open = existingChildWindow<W>()) {
        open->present();
        return;
    }
    const std::shared_ptr<ChildWindow> window = build();
    window->present();
}

}  // namespace

// Replaces the whole set and merges nothing: a member left empty falls back to the shared service
// at the next `routeServices()`.
void setRouteServices(RouteServices services) { storedServices() = std::move(services); }

// Fills the gaps in a copy, so the stored set keeps only what was given to it. The defaults are
// functions that reach `SharedServices` when called: fetching the set creates no service.
RouteServices routeServices() {
    RouteServices services = storedServices();
    if (!services.appStateManager) {
        services.appStateManager = [] { return SharedServices::shared().appStateManager(); };
    }
    if (!services.dbHelper) services.dbHelper = [] { return SharedServices::shared().dbHelper(); };
    if (!services.eventHandlers) {
        services.eventHandlers = [] { return SharedServices::shared().analyticsTrackers().eventHandlers; };
    }
    if (!services.userSession) services.userSession = [] { return SharedServices::shared().userSession(); };
    if (!services.mainWindow) {
        services.mainWindow = []() -> QWidget* {
            // There may be no delegate yet; the result is then null, and users of `mainWindow`
            // have to check for it.
            AppDelegate* delegate = ZelkApplication::appDelegate();
            return delegate ? &delegate->appCoordinator().window() : nullptr;
        };
    }
    return services;
}

void Router::setServices(Services services) { setRouteServices(std::move(services)); }

Router::Services Router::services() { return routeServices(); }

void Router::open(const Route& route) {
    using Kind = Route::Kind;
    switch (route.kind) {
        case Kind::preferences:
            // Not done through `openOrBuild`, because an open preferences window may also have to
            // change its tab.
            if (const auto open = existingChildWindow<PreferencesWindow>()) {
                open->present();
                auto* controller = dynamic_cast<PreferencesController*>(open->contentViewController());
                // A tab that cannot be selected is ignored, and the window comes to the front with
                // its present tab.
                if (route.tab && controller && isSelectable(*route.tab)) controller->select(*route.tab);
                return;
            }
            ChildWindow::make<PreferencesWindow>(makePreferencesController(route.tab))->present();
            return;
        case Kind::keychain:
            // Capturing the route by reference is enough, since `openOrBuild` runs the builder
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
            return openOrBuild<RatingWindow>([] {
                return ChildWindow::make<RatingWindow>(
                    new RatingController(services().eventHandlers(),
                                         [](const std::string& url) { platform::DesktopServices::openURL(url); }));
            });
        case Kind::sentrel:
            return openOrBuild<SentrelWindow>(
                [] { return ChildWindow::make<SentrelWindow>(makeSentrelInfoController()); });
        case Kind::privacyDataConsent:
            return openOrBuild<PrivacyDataWindow>([] {
                auto* bottomView = fromNib<PrivacyInfoBottomView>();
                bottomView->configureMainButton(
                    strings::agree(), [] { recordDataConsent(Constants::Analytics::Event::Label::on, true); });
                // This button records consent as well: "helpUsImprove" becomes false, but the data
                // collection still counts as accepted.
                bottomView->configureSecondaryButton(strings::agreeToRequired(), [] {
                    recordDataConsent(Constants::Analytics::Event::Label::off, false);
                });
                return ChildWindow::make<PrivacyDataWindow>(
                    new PrivacyInfoViewController(makePrivacyConsentContent(bottomView)));
            });
        case Kind::passwordExpired:
            return openOrBuild<PasswordExpiredWindow>([] { return PasswordExpiredFlow::make()->flowWindow(); });
        case Kind::presetsIntro:
            return openOrBuild<PresetsIntroWindow>([] {
                // Sent from the builder, so raising an intro that is already open does not count
                // as another view.
                track(services().eventHandlers(), TrackingEvent::screenView(AnalyticsScreen::presetsIntro));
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
    // Read once per window: a change of the flag shows in the next preferences window that is
    // built.
    const bool referralsEnabled =
        RemoteConfigHelper::make()->boolValue(RemoteConfigHelper::RemoteParam::referralsEnabled);
    std::vector<PreferencesToolbarItem> tabs;
    for (const auto& item : PreferencesToolbarItem::sidebarItems()) {
        if (item.tab != PreferencesToolbarItem::Tab::referrals || referralsEnabled) tabs.push_back(item);
    }
    // The fallback guards `front()`, which must not be called on an empty list.
    PreferencesToolbarItem initial =
        tabs.empty() ? PreferencesToolbarItem{PreferencesToolbarItem::Tab::general} : tabs.front();
    if (initialTab && isSelectable(*initialTab)) initial = *initialTab;

    // The sidebar and the controller get the same initial tab, so the highlighted row and the
    // content agree from the start.
    auto* sidebar = new PreferencesSidebarController(std::move(tabs), initial);
    auto* controller = new PreferencesController(sidebar, initial);
    // The two refer to each other: the controller takes the sidebar when constructed, so the way
    // back can only be set afterwards.
    sidebar->interactor = controller;
    return controller;
}

PopUpController* Router::makeSentrelInfoController() {
    const bool sentrel = DefaultsKeys::userDefaults()->bool_(DefaultsKeys::sentrel().keyPath);
    return new PopUpController(
        strings::sentrelInfoTitle(),
        sentrel ? strings::sentrelInfoDescriptionEnabled() : strings::sentrelInfoDescriptionDisabled(),
        strings::sentrelDoneButtonText(), Constants::Analytics::caseName(AnalyticsScreen::sentrelInfo), nullptr,
        [](const std::string&) {
            // The string passed in is not used; the event names its screen itself.
            track(services().eventHandlers(), TrackingEvent::screenView(AnalyticsScreen::sentrelInfo));
        });
}

void Router::recordDataConsent(Constants::Analytics::Event::Label label, bool helpUsImprove) {
    track(services().eventHandlers(),
          TrackingEvent::onboarding(Constants::Analytics::Event::Action::dataConsentApprove, label));
    const auto defaults = DefaultsKeys::userDefaults();
    defaults->set(helpUsImprove, DefaultsKeys::helpUsImprove().keyPath);
    // Written last, so code that finds the consent given also finds the "helpUsImprove" choice
    // that belongs to it.
    defaults->set(true, DefaultsKeys::appDataCollectionAccepted().keyPath);
}

// The `app::` is needed: without it the name would find this member, which would call itself
// without end.
std::optional<std::string> Router::newAppStorePageURL() { return app::newAppStorePageURL(); }

void Router::openNewAppStorePage() {
    if (const auto url = newAppStorePageURL()) platform::DesktopServices::openURL(*url);
}

namespace routes {

void open(const Route& route) { Router::open(route); }

void showMainWindow(const char* reason) {
    // Without a main window nothing happens, and the reason is not converted either.
    if (QWidget* window = routeServices().mainWindow()) {
        activateWindow(window, fromRawValue<Constants::Analytics::Event::Action>(reason));
    }
}

// Has three answers: none without a main window, true when a visible modal window is its direct
// child, false otherwise. Embedded widgets and non-modal windows do not count, nor does a dialog
// whose parent lies deeper in the tree.
std::optional<bool> mainWindowShowsSheet() {
    QWidget* window = routeServices().mainWindow();
    if (!window) return std::nullopt;
    for (QWidget* child : window->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        if (child->isWindow() && child->isVisible() && child->windowModality() != Qt::NonModal) return true;
    }
    return false;
}

void startContactUs() { makeContactUsCoordinator()->start(); }

// The delegate, the configurator and the map may each be absent; the call then does nothing.
void reloadMapPins() {
    AppDelegate* delegate = ZelkApplication::appDelegate();
    const auto& configurator = delegate ? delegate->appCoordinator().splitViewConfigurator() : nullptr;
    if (auto* map = configurator ? configurator->mainViewController() : nullptr) map->assignCountriesAndServers();
}

}  // namespace routes

}  // namespace zelk::app
