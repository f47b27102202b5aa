#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "ZelkAppCore/connection/ConnectionIntent.h"
#include "ZelkAppCore/connection/Preset.h"
#include "ZelkAppCore/database/DBHelper.h"
#include "ZelkVPN/analytics/Analytics.h"
#include "ZelkVPN/base/ComponentContainmentType.h"
#include "ZelkVPN/sidebar/SidebarItems.h"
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

    static SidebarServices applicationServices();
};

/// The favourite servers of one place: their section of the sidebar, the star of a
/// server row and the remove button of a favourite row. Made shared: the rows'
/// actions hold it weakly and do nothing once it is gone.
class FavoriteServersHelper : public std::enable_shared_from_this<FavoriteServersHelper> {
public:
    using Services = SidebarServices;

    explicit FavoriteServersHelper(ComponentContainmentType containmentType,
                                   Services services = SidebarServices::applicationServices());

    ComponentContainmentType containmentType() const { return containmentType_; }

    /// The favourites section: a header and one row per favourite server usable with
    /// the selected protocol, in the order they were added; empty without one.
    std::vector<std::shared_ptr<SidebarItemProtocol>> favoriteItems() const;

    /// Adds the stored server of `server.id` to the favourites, or removes it when it is
    /// one, and reports which; an id that is not stored changes nothing.
    static void toggleFavorite(const core::Server& server,
                               const Services& services = SidebarServices::applicationServices());
    /// Removes the favourite, reports it and posts "SidebarController.ReloadFavorites".
    static void removeFavorite(const core::ConnectionIntent& favorite,
                               const Services& services = SidebarServices::applicationServices());

private:
    ComponentContainmentType containmentType_;
    Services services_;
};

}  // namespace zelk::app
