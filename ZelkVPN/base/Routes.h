#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ZelkVPN/base/PreferencesToolbarItem.h"

namespace zelk::core {
class AppStateManager;
class DBHelper;
class UserSession;
}  // namespace zelk::core

class QWidget;

namespace zelk::app {

class AnalyticsTrackable;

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

/// Where the router, the coordinator and the screens find the services they share.
/// Unset providers read `SharedServices::shared()`; tests set their own.
struct RouteServices {
    std::function<std::shared_ptr<core::AppStateManager>()> appStateManager;
    std::function<std::shared_ptr<core::DBHelper>()> dbHelper;
    /// The analytics event handlers of the trackers container.
    std::function<std::vector<std::shared_ptr<AnalyticsTrackable>>()> eventHandlers;
    /// The session whose stored user says whether someone is signed in.
    std::function<std::shared_ptr<core::UserSession>()> userSession;
    /// The main window (the application coordinator's); none without an application.
    std::function<QWidget*()> mainWindow;
};
void setRouteServices(RouteServices services);
RouteServices routeServices();

/// The `appstream:` link of the remote configuration's "new_account_app_id"; none
/// when absent or not a plain component id.
std::optional<std::string> newAppStorePageURL();

/// What a screen asks of the application's windows. The application's router
/// and coordinator answer (main thread only).
namespace routes {
/// Shows the route's window: the open one of its kind in front, or a new one.
void open(const Route& route);
/// Brings the main window to the front; `reason` names the action in the log.
void showMainWindow(const char* reason);
/// Whether the main window shows a sheet (a window-modal dialog); none without a main window.
std::optional<bool> mainWindowShowsSheet();
/// Starts the contact form over the application's window makers.
void startContactUs();
/// Places the main window's map pins again (after the signed-in user changed).
void reloadMapPins();
}  // namespace routes

}  // namespace zelk::app
