#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ZelkAppCore/servers/Country.h"
#include "ZelkAppCore/servers/Server.h"
#include "ZelkVPN/sidebar/ConnectionSources.h"
#include "ZelkVPN/sidebar/FavoriteServers.h"
#include "ZelkVPN/sidebar/PopoverPresentable.h"
#include "ZelkVPN/sidebar/SidebarItems.h"

namespace zelk::app {

/// The rows the sidebar and its search share: a row per country with servers for
/// the selected protocol, and a row per specialty category, each with its connect
/// action and the "dots" button of its server-list popover. Made shared; reads the
/// store on the calling thread.
class CommonDataProvider : public std::enable_shared_from_this<CommonDataProvider> {
public:
    CommonDataProvider(std::string searchText, std::shared_ptr<PopoverPresentable> dataPresentable,
                       std::shared_ptr<const SidebarConnectionInteractionResolver> connectionInteractionHandler,
                       SidebarServices services = SidebarServices::applicationServices());

    const std::string& searchText() const { return searchText_; }
    std::shared_ptr<PopoverPresentable> dataPresentable() const { return dataPresentable_.lock(); }
    const std::shared_ptr<FavoriteServersHelper>& favoriteServersHelper() const { return favoriteServersHelper_; }

    /// Replaces `servers()` with the stored servers matching the search text, in list order.
    void loadServers();
    const std::vector<core::Server>& servers() const { return servers_; }

    /// The countries with a standard server for the protocol and a server the search
    /// text finds (whether or not `loadServers` ran), each once, by name (normalised,
    /// by code point).
    std::vector<core::Country> countries() const;
    std::vector<std::shared_ptr<SidebarItemProtocol>> countryItems() const;
    /// The categories offered for the protocol (and matching every word of the text).
    std::vector<core::ZelkServerCategory> categories() const;
    /// One row per category but the standard ones, by name.
    std::vector<std::shared_ptr<SidebarItemProtocol>> specialtyItems() const;

private:
    std::function<void()> connectAction(const core::ConnectionTarget& target) const;
    /// Connects while the provider lives.
    std::function<void()> weakConnectAction(const core::ConnectionTarget& target) const;
    /// The "dots" button: the popover of what `makeDTO` describes, while the provider lives.
    RightSideButtonConfiguration dotsButton(std::function<ServerListDTO(const CommonDataProvider&)> makeDTO) const;
    std::function<void()> reloadFavoritesAction() const;

    std::string searchText_;
    /// Weak: the controller owns, through its data, this provider.
    std::weak_ptr<PopoverPresentable> dataPresentable_;
    std::shared_ptr<const SidebarConnectionInteractionResolver> connectionInteractionHandler_;
    std::shared_ptr<FavoriteServersHelper> favoriteServersHelper_;
    std::vector<core::Server> servers_;
    bool serversLoaded_ = false;
    SidebarServices services_;
};

}  // namespace zelk::app
