#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ZelkAppCore/account/UserSession.h"
#include "ZelkAppCore/connection/AppStateManager.h"
#include "ZelkAppCore/database/DBHelper.h"
#include "ZelkVPN/analytics/Analytics.h"
#include "ZelkVPN/preferences/PreferencesController.h"
#include "ZelkVPN/preferences/PreferencesToolbarItem.h"
#include "ZelkVPN/uikit/PopUpController.h"

namespace zelk::app {

/// Opens every secondary window of the application: brings the open window of
/// a route to the front, or builds it. Main thread only.
class Router {
public:
    /// A window the application asks for.
    struct Route {
        enum class Kind {
            preferences,
            keychain,
            zelkAuth,
            rating,
            sentrel,
            privacyDataConsent,
            passwordExpired,
            presetsIntro,
            appMove,
        };
        Kind kind;
        /// `preferences`: the tab to show, none for the first one.
        std::optional<PreferencesToolbarItem> tab;
        /// `keychain`: run when the window closes.
        std::function<void()> closeAction;

        static Route preferences(std::optional<PreferencesToolbarItem> tab = {});
        static Route keychain(std::function<void()> closeAction);
        static Route zelkAuth() { return {Kind::zelkAuth}; }
        static Route rating() { return {Kind::rating}; }
        static Route sentrel() { return {Kind::sentrel}; }
        static Route privacyDataConsent() { return {Kind::privacyDataConsent}; }
        static Route passwordExpired() { return {Kind::passwordExpired}; }
        static Route presetsIntro() { return {Kind::presetsIntro}; }
        static Route appMove() { return {Kind::appMove}; }
    };

    /// Where the router and the coordinator find the application's shared services.
    /// Unset providers read `SharedServices::shared()`; tests set their own.
    struct Services {
        std::function<core::AppStateManager::Ptr()> appStateManager;
        std::function<core::DBHelper::Ptr()> dbHelper;
        /// The analytics event handlers of the trackers container.
        std::function<std::vector<AnalyticsTrackable::Ptr>()> eventHandlers;
        /// The session whose stored user says whether someone is signed in.
        std::function<core::UserSession::Ptr()> userSession;
    };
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
    static void recordDataConsent(const std::string& label, bool helpUsImprove);
    /// Opens the store page of the new application ("new_account_app_id"), when there is one.
    static void openNewAppStorePage();
    /// The `appstream:` link of "new_account_app_id"; none when absent or not a plain component id.
    static std::optional<std::string> newAppStorePageURL();
};

}  // namespace zelk::app
