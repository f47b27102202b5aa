/*
 * Connects the sidebar to the running application: it fills the set of callbacks that the lists
 * use, and turns countries and categories into images. Some callbacks are copied from the current
 * routes, while the others ask the shared services each time they are called.
 */
#include "ZelkVPN/sidebar/SidebarServices.h"

#include "ZelkAppCore/servers/ServerFactory.h"
#include "ZelkAppCore/servers/ServerManager.h"
#include "ZelkVPN/analytics/DeviceKeyProvider.h"
#include "ZelkVPN/base/Routes.h"
#include "ZelkVPN/base/SharedServices.h"
#include "ZelkVPN/connection/ConnectHelper.h"
#include "ZelkVPN/connection/ConnectionAlerts.h"
#include "ZelkVPN/uikit/CountryFlags.h"
#include "ZelkVPN/uikit/ViewHelpers.h"

namespace zelk::app {

SidebarServices SidebarServices::applicationServices() {
    const auto routed = routeServices();
    SidebarServices services;
    services.dbHelper = routed.dbHelper;
    services.eventHandlers = routed.eventHandlers;
    services.connect = [](const core::ConnectionTarget& target, ConnectSource source) {
        SharedServices::shared().connectHelper()->connect(target, source);
    };
    services.notificationCenter = platform::NotificationCenter::defaultCenter();
    services.logger = [] { return SharedServices::shared().appLogger(); };
    services.appStateManager = routed.appStateManager;
    services.observeServerList = [](core::ServersUpdatable::Ptr observer) {
        SharedServices::shared().serverManager()->register_(std::move(observer));
    };
    // Unlike `connect` above, this hook lets no std::exception out to the caller. With no
    // presenter there is nothing to attach an alert to, so the failure goes to the log.
    services.connectPreset = [](const core::Preset& preset, ConnectSource source, QWidget* presenter) {
        try {
            SharedServices::shared().connectHelper()->connect(preset, source);
        } catch (const std::exception& error) {
            const auto& logger = SharedServices::shared().appLogger();
            if (presenter) {
                showAlertForConnectError(presenter, error, preset, logger);
            } else {
                logger->error(std::string("Could not connect with a preset: ") + error.what());
            }
        }
    };
    return services;
}

std::optional<core::Country> storedCountry(const core::DBHelper& db, const std::string& code) {
    return db.country(core::ServerFactory::flag(code));
}

QImage countryFlag(const core::Country& country, int side) { return countryFlagImage(country.code, side); }

LazyImage countryFlagWhenShown(const core::Country& country, int side) {
    // Captures a copy of the code and the side, not the country, since `country` may be gone by
    // the time the row is drawn.
    return LazyImage([code = country.code, side] { return countryFlagImage(code, side); });
}

QImage categoryImage(const core::ZelkServerCategory& category) {
    // The detour through QString lets toLower handle letters beyond ASCII. "Streaming servers"
    // loses its suffix and is looked up as "streaming".
    return imageNamed(QString::fromStdString(removingServersSuffix(category.name)).toLower().toStdString());
}

}  // namespace zelk::app
