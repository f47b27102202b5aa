/*
 * Picks the analytics source to report for a connection from two inputs: the kind of its target
 * and the place the resolver was made for. Row targets only tell the main window from everywhere
 * else, while a quick connection has its own source for each place named below.
 */
#include "ZelkVPN/sidebar/ConnectionSources.h"

namespace zelk::app {

ConnectSource SidebarConnectionInteractionResolver::connectSource(const core::ConnectionTarget& target) const {
    using Case = core::ConnectionTarget::Case;
    const bool mainWindow = containmentType_ == ComponentContainmentType::mainWindow;
    switch (target.targetCase()) {
        case Case::server:
        case Case::categoryServer: return mainWindow ? ConnectSource::sidebarServer : ConnectSource::statusBarServer;
        case Case::city:
        case Case::categoryCity: return mainWindow ? ConnectSource::sidebarCity : ConnectSource::statusBarCity;
        case Case::country:
        case Case::categoryCountry: return mainWindow ? ConnectSource::sidebarCountry : ConnectSource::statusBarCountry;
        case Case::category: return mainWindow ? ConnectSource::sidebarCategory : ConnectSource::statusBarCategory;
        case Case::quick:
            switch (containmentType_) {
                case ComponentContainmentType::mainWindow: return ConnectSource::quickConnect;
                case ComponentContainmentType::menuBar: return ConnectSource::statusBarQuickConnect;
                case ComponentContainmentType::dockIconRecents: return ConnectSource::dockIconBest;
            }
    }
    // Neither switch has a default, so a value that none of the cases names ends up here.
    return ConnectSource::quickConnect;
}

}  // namespace zelk::app
