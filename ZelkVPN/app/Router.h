#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ZelkVPN/analytics/AnalyticsConstants.h"
#include "ZelkVPN/base/Routes.h"
#include "ZelkVPN/preferences/PreferencesController.h"
#include "ZelkVPN/uikit/PopUpController.h"

namespace zelk::app {

/// Opens every secondary window of the application: brings the open window of
/// a route to the front, or builds it. Main thread only.
class Router {
public:
    using Route = app::Route;
    /// Where the router and the coordinator find the application's shared services.
    using Services = RouteServices;
    static void setServices(Services services);
    static Services services();

    /// Shows the route's window: the open one of its kind in front (switched to the
    /// requested preferences tab when it is selectable), or a new one. The payload of
    /// a route whose window is open is dropped. A new keychain window returns when it closes.
    static void open(const Route& route);
    void present(const Route& route) const { open(route); }

    /// Whether the preferences window may show that tab now: one of the sidebar's ten tabs
    /// (whatever the referrals flag) that is accessible without asking for a log-in.
    static bool isSelectable(const PreferencesToolbarItem& item);
    /// The preferences window's content, on `initialTab` when it is selectable, else on the first sidebar tab.
    static PreferencesController* makePreferencesController(std::optional<PreferencesToolbarItem> initialTab);
    /// The Sentrel information, its text following the "sentrel" flag now. The caller owns it
    /// until a window takes it.
    static PopUpController* makeSentrelInfoController();
    /// The action of both consent buttons: the event, then "helpUsImprove", then the consent itself.
    static void recordDataConsent(Constants::Analytics::Event::Label label, bool helpUsImprove);
    /// Opens the store page of the new application ("new_account_app_id"), when there is one.
    static void openNewAppStorePage();
    /// The `appstream:` link of "new_account_app_id"; none when absent or not a plain component id.
    static std::optional<std::string> newAppStorePageURL();
};

}  // namespace zelk::app
