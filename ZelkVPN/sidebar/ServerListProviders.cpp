/*
 * Turns the database's cities, countries and servers into popover rows that carry their own click
 * actions. A caller either uses items, which moves the work to the global queue and brings the
 * answer to the main one, or calls readItems directly on a background thread. Each provider's
 * readItems picks the query for the asked kind, and server lists go through serverRows, which
 * sorts them and builds the rows. An answer of nullopt means there is no such list, while an empty
 * list is still an answer, and the popover's segments depend on that difference.
 */
#include "ZelkVPN/sidebar/ServerListProviders.h"

#include <algorithm>

#include "ZelkVPN/base/DefaultsKeys.h"
#include "ZelkVPN/sidebar/ServerSorting.h"
#include "platform/dispatch/DispatchQueue.h"

namespace zelk::app {

ServerListDataType ServerListDataType::fromRawValue(int rawValue) {
    if (rawValue == 0) return region();
    if (rawValue == 1) return server(core::DBHelperServerCategory::standard);
    return country();
}

std::vector<core::Server> orderedServers(std::vector<core::Server> servers) {
    std::stable_sort(servers.begin(), servers.end(), serverSortPredicate);
    return servers;
}

// shared_from_this needs a provider already owned by a shared_ptr; one made on the stack would
// throw std::bad_weak_ptr here. The captured pointer keeps the provider alive until the read ends,
// even if the popover drops it first.
void ServerListDataProvider::items(const ServerListDataType& type,
                                   std::function<void(std::optional<ServerListItems>)> completion) const {
    // Nothing of a provider changes after it is made: the read shares it.
    auto self = shared_from_this();
    platform::DispatchQueue::global()->async([self, type, completion = std::move(completion)]() mutable {
        auto answer = self->readItems(type);
        platform::DispatchQueue::main()->async(
            [completion = std::move(completion), answer = std::move(answer)]() mutable {
                completion(std::move(answer));
            });
    });
}

// The connection source is resolved now, while the row is being made, and not at the click. The
// closure holds copies of the connect function, the target and the source, so it doesn't depend on
// the provider's lifetime.
std::function<void()> ServerListDataProvider::connectAction(const core::ConnectionTarget& target) const {
    return
        [connect = services_.connect, target, source = resolver_->connectSource(target)] { connect(target, source); };
}

ServerListItems ServerListDataProvider::serverRows(
    std::vector<core::Server> servers, const std::function<core::ConnectionTarget(const core::Server&)>& target) const {
    ServerListItems rows;
    // The size has to be read before the loop header moves `servers` away.
    rows.reserve(servers.size());
    for (const auto& server : orderedServers(std::move(servers))) {
        // The star's action owns copies of the services and the server, so it too can outlive the
        // provider. The load image is fixed from the load at read time; a later load shows up only
        // in newly read rows.
        rows.push_back(std::make_shared<ServerListItem>(
            server.name, std::make_shared<ServerLoadImage>(ServerLoadImage::forLoad(server.load)), server.isFavourite,
            connectAction(target(server)),
            [services = services_, server] { FavoriteServersHelper::toggleFavorite(server, services); }));
    }
    return rows;
}

std::optional<ServerListItems> ServerListCountryDataProvider::readItems(const ServerListDataType& type) const {
    const auto db = services_.dbHelper();
    switch (type.kind) {
        case ServerListDataType::Kind::region: {
            const auto cities = db->citiesByCountryName(country_.name);
            // A country with one city has no region list, as its single row would stand for the
            // whole country. Three cities give three rows, and none gives an empty list, which
            // still counts as an answer.
            if (cities.size() == 1) return std::nullopt;
            ServerListItems rows;
            for (const auto& city : cities) {
                rows.push_back(std::make_shared<RegionCountryListItem>(
                    city.name, std::make_shared<ListItemImage>(), connectAction(core::ConnectionTarget::city(city))));
            }
            return rows;
        }
        case ServerListDataType::Kind::server: {
            const auto category = type.category ? std::optional<std::string>(type.category->string()) : std::nullopt;
            return serverRows(db->serversWithCountryCode(DefaultsKeys::currentVPNProtocol(), country_.code, category),
                              [](const core::Server& server) { return core::ConnectionTarget::server(server); });
        }
        case ServerListDataType::Kind::country: return std::nullopt;
    }
    return std::nullopt;
}

// A city has no regions or countries to offer, so the popover ends up with the servers segment
// alone. The category in `type` is not used here.
std::optional<ServerListItems> ServerListRegionDataProvider::readItems(const ServerListDataType& type) const {
    if (type.kind != ServerListDataType::Kind::server) return std::nullopt;
    return serverRows(
        services_.dbHelper()->serversWithCityName(DefaultsKeys::currentVPNProtocol(), city_.name, std::nullopt),
        [](const core::Server& server) { return core::ConnectionTarget::server(server); });
}

std::optional<ServerListItems> ServerListCategoryDataProvider::readItems(const ServerListDataType& type) const {
    const auto db = services_.dbHelper();
    switch (type.kind) {
        case ServerListDataType::Kind::region: return std::nullopt;
        case ServerListDataType::Kind::country: {
            const auto known = core::DBHelperServerCategory::category(category_.name);
            // A category name the helper doesn't know gives an empty list and not nullopt, so the
            // popover keeps its countries segment, without rows.
            if (!known) return ServerListItems{};
            const auto countries = db->countries(DefaultsKeys::currentVPNProtocol(), {*known}, "");
            if (countries.size() == 1) return std::nullopt;
            ServerListItems rows;
            for (const auto& country : countries) {
                const auto flag = countryFlagWhenShown(country);
                rows.push_back(std::make_shared<RegionCountryListItem>(
                    country.name, std::make_shared<CountryImage>(flag, flag),
                    connectAction(core::ConnectionTarget::categoryCountry(category_, country))));
            }
            return rows;
        }
        // The provider's own category name selects the servers, whatever `type.category` holds,
        // and no country code is passed.
        case ServerListDataType::Kind::server:
            return serverRows(
                db->serversWithCountryCode(DefaultsKeys::currentVPNProtocol(), std::nullopt, category_.name),
                [category = category_](const core::Server& server) {
                    return core::ConnectionTarget::categoryServer(category, server);
                });
    }
    // The switch returns for each kind; this line is for a value outside the enumeration.
    return std::nullopt;
}

}  // namespace zelk::app
