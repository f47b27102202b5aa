#pragma once

#include <QImage>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ZelkAppCore/connection/AppStateManager.h"
#include "ZelkAppCore/connection/ConnectionTarget.h"
#include "ZelkAppCore/connection/Preset.h"
#include "ZelkAppCore/database/DBHelper.h"
#include "ZelkAppCore/servers/Country.h"
#include "ZelkAppCore/servers/ServerManager.h"
#include "ZelkVPN/analytics/Analytics.h"
#include "ZelkVPN/uikit/ViewHelpers.h"
#include "platform/notifications/NotificationCenter.h"

class QWidget;

namespace zelk::app {

/// What the sidebar's lists read and tell; `applicationServices()` gives the application's.
struct SidebarServices {
    std::function<core::DBHelper::Ptr()> dbHelper;
    std::function<void(const core::ConnectionTarget&, ConnectSource)> connect;
    std::function<std::vector<AnalyticsTrackable::Ptr>()> eventHandlers;
    platform::NotificationCenter::Ptr notificationCenter;
    std::function<core::LoggerDescriber::Ptr()> logger;
    /// Connects with a preset; a failure is shown on the presenter, when one is given.
    std::function<void(const core::Preset&, ConnectSource, QWidget* presenter)> connectPreset;
    /// The state manager whose states the rows show; none: rows show no state.
    std::function<core::AppStateManager::Ptr()> appStateManager;
    /// Tells `observer` of every server-list update from now on; empty: nobody does.
    std::function<void(core::ServersUpdatable::Ptr observer)> observeServerList;

    static SidebarServices applicationServices();
};

/// The stored country of a server's or city's code: countries are stored under the
/// list's lower-case codes, a server or city may carry the service's own case ("DE").
std::optional<core::Country> storedCountry(const core::DBHelper& db, const std::string& code);

/// A country's round flag at `side` by `side` points; null when it has none.
QImage countryFlag(const core::Country& country, int side = 16);
/// The same, drawn when a row first shows it.
LazyImage countryFlagWhenShown(const core::Country& country, int side = 16);
/// A category's image: the one named by its name without " servers", lower-cased, at its
/// own size; null when there is none.
QImage categoryImage(const core::ZelkServerCategory& category);

}  // namespace zelk::app
