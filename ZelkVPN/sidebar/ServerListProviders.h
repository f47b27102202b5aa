#pragma once

#include <memory>
#include <vector>

#include "ZelkAppCore/servers/Country.h"
#include "ZelkAppCore/servers/Server.h"
#include "ZelkVPN/sidebar/ConnectionSources.h"
#include "ZelkVPN/sidebar/FavoriteServers.h"
#include "ZelkVPN/sidebar/ServerListItems.h"

namespace zelk::app {

/// The servers in the order of the application's lists (lower load, then shorter
/// distance), equal ones keeping their order.
std::vector<core::Server> orderedServers(std::vector<core::Server> servers);

/// What the three providers share: the resolver of the sidebar that opened the
/// popover and the services the rows read and call. Made shared and never changed.
class ServerListDataProvider : public ServerListDataProviding,
                               public std::enable_shared_from_this<ServerListDataProvider> {
public:
    void items(const ServerListDataType& type,
               std::function<void(std::optional<ServerListItems>)> completion) const final;
    /// The answer, read on the calling thread.

protected:
    ServerListDataProvider(std::shared_ptr<const SidebarConnectionInteractionResolver> resolver,
                           SidebarServices services)
        : resolver_(std::move(resolver)), services_(std::move(services)) {}
    /// Server rows of `servers` in list order, each connecting to `target(server)`.
    ServerListItems serverRows(std::vector<core::Server> servers,
                               const std::function<core::ConnectionTarget(const core::Server&)>& target) const;
    std::function<void()> connectAction(const core::ConnectionTarget& target) const;

    std::shared_ptr<const SidebarConnectionInteractionResolver> resolver_;
    SidebarServices services_;
};

/// The lists of a country: its regions and its servers (of a category).
class ServerListCountryDataProvider final : public ServerListDataProvider {
public:
    ServerListCountryDataProvider(core::Country country,
                                  std::shared_ptr<const SidebarConnectionInteractionResolver> resolver,
                                  SidebarServices services = SidebarServices::applicationServices())
        : ServerListDataProvider(std::move(resolver), std::move(services)), country_(std::move(country)) {}
    std::optional<ServerListItems> readItems(const ServerListDataType& type) const override;

private:
    core::Country country_;
};

/// The servers of a city.
class ServerListRegionDataProvider final : public ServerListDataProvider {
public:
    ServerListRegionDataProvider(core::City city, std::shared_ptr<const SidebarConnectionInteractionResolver> resolver,
                                 SidebarServices services = SidebarServices::applicationServices())
        : ServerListDataProvider(std::move(resolver), std::move(services)), city_(std::move(city)) {}
    std::optional<ServerListItems> readItems(const ServerListDataType& type) const override;

private:
    core::City city_;
};

/// The lists of a server category: its countries and its servers in all countries.
class ServerListCategoryDataProvider final : public ServerListDataProvider {
public:
    ServerListCategoryDataProvider(core::ZelkServerCategory category,
                                   std::shared_ptr<const SidebarConnectionInteractionResolver> resolver,
                                   SidebarServices services = SidebarServices::applicationServices())
        : ServerListDataProvider(std::move(resolver), std::move(services)), category_(std::move(category)) {}
    std::optional<ServerListItems> readItems(const ServerListDataType& type) const override;

private:
    core::ZelkServerCategory category_;
};

}  // namespace zelk::app
