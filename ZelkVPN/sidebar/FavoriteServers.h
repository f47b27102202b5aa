#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "ZelkAppCore/connection/ConnectionIntent.h"
#include "ZelkAppCore/database/DBHelper.h"
#include "ZelkVPN/analytics/Analytics.h"
#include "ZelkVPN/base/ComponentContainmentType.h"
#include "ZelkVPN/sidebar/SidebarItems.h"
#include "ZelkVPN/sidebar/SidebarServices.h"

namespace zelk::app {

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
