/*
 * Connects the connect helper and the connection alerts to the application's screens by handing
 * each a set of callbacks. These run later, when a connection needs them, so no window has to
 * exist when they are installed.
 */
#include "ZelkVPN/app/ConnectRoutes.h"

#include "ZelkVPN/app/Router.h"
#include "ZelkVPN/connection/ConnectHelper.h"
#include "ZelkVPN/connection/ConnectionAlerts.h"
#include "ZelkVPN/installation/CorrectAppPathChecker.h"

namespace zelk::app {

void installConnectRoutes(std::function<QWidget*()> mainController) {
    ConnectHelper::Routes routes;
    routes.checkAppLocation = [] {
        // One checker for the life of the process.
        static const auto checker = CorrectAppPathChecker::make();
        // In the install folder the answer is immediate; elsewhere the user's choice in the modal
        // move window becomes the response.
        if (checker->isInApplicationsFolder()) return ConnectHelper::continueResponse;
        return checker->runModal(checker->makeMoveAppWindow());
    };
    routes.openSignIn = [] { Router::open(Router::Route::zelkAuth()); };
    routes.openKeychainScreen = [](std::function<void()> closeAction) {
        Router::open(Router::Route::keychain(std::move(closeAction)));
    };
    // Copied, not moved, because the alert routes below take the same callable.
    routes.mainController = mainController;
    ConnectHelper::setRoutes(std::move(routes));

    AlertRoutes alerts;
    alerts.mainController = std::move(mainController);
    alerts.openPresetEditor = [](const core::Preset& preset) {
        Router::open(Router::Route::preferences(PreferencesToolbarItem::presets(PresetsScreen::edit(preset.uuid()))));
    };
    setAlertRoutes(std::move(alerts));
}

}  // namespace zelk::app
