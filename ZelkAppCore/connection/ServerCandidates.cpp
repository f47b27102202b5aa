/*
 * Turns a connection target into either one fixed server or a set of stored servers with
 * recommendation filters carrying the ids of the place or category. search() answers targets that
 * name a server at once and passes the others to searchStored() inside a single read of the store.
 * It has to be called off the main queue. For a country target the category comes from a callback,
 * and defaultCategoryName() works out such a name from the categories the country supports.
 */
#include "ZelkAppCore/connection/ServerCandidates.h"

#include <stdexcept>

#include "ZelkAppCore/database/DBHelperServerCategory.h"
#include "platform/dispatch/DispatchQueue.h"

namespace zelk::core {

namespace {

constexpr const char* standardCategory = "standard";

ServerCandidates direct(Server server) {
    ServerCandidates result;
    result.kind = ServerCandidates::Kind::direct;
    result.server = std::move(server);
    return result;
}

/// The search, with the store already open on this thread.
ServerCandidates searchStored(const ConnectionTarget& target, const xpc::VPNProtocol& vpnProtocol,
                              const DBHelper& dbHelper,
                              const ServerCandidates::DefaultCategoryName& defaultCategoryName) {
    ServerCandidates result;
    result.kind = ServerCandidates::Kind::candidates;
    auto& filters = result.filters;
    // Only this protocol adds a technology filter. The store queries below receive the protocol in
    // every case, so for others just the stored servers depend on it.
    if (vpnProtocol.rawValue() == "wireguard_udp") {
        filters.push_back(ServerRecommendationFilter::technologyId(vpnProtocol.technologyId()));
    }
    using Case = ConnectionTarget::Case;
    switch (target.targetCase()) {
        case Case::server:
        case Case::categoryServer: return direct(*target.serverPayload());  // answered before the store is read
        case Case::city: {
            const auto& city = *target.cityPayload();
            filters.push_back(ServerRecommendationFilter::cityId(city.id));
            result.servers = dbHelper.serversWithCityName(vpnProtocol, city.name, std::nullopt);
            break;
        }
        case Case::country: {
            const auto& country = *target.countryPayload();
            filters.push_back(ServerRecommendationFilter::countryId(country.id));
            // The callback's category narrows only the stored servers; no category filter is added
            // for a plain country target. A plain city target, by contrast, is queried without a
            // category.
            result.servers =
                dbHelper.serversWithCountryCode(vpnProtocol, country.code, defaultCategoryName(country.code));
            break;
        }
        case Case::category: {
            const auto& category = *target.categoryPayload();
            filters.push_back(ServerRecommendationFilter::categoryId(category.id));
            result.servers = dbHelper.serversWithCountryCode(vpnProtocol, std::nullopt, category.name);
            break;
        }
        case Case::categoryCity: {
            const auto& category = *target.categoryPayload();
            const auto& city = *target.cityPayload();
            filters.push_back(ServerRecommendationFilter::cityId(city.id));
            filters.push_back(ServerRecommendationFilter::categoryId(category.id));
            result.servers =
                dbHelper.serversWithCityName(vpnProtocol, city.name, DBHelperServerCategory::category(category.name));
            break;
        }
        case Case::categoryCountry: {
            const auto& category = *target.categoryPayload();
            const auto& country = *target.countryPayload();
            filters.push_back(ServerRecommendationFilter::categoryId(category.id));
            filters.push_back(ServerRecommendationFilter::countryId(country.id));
            result.servers = dbHelper.serversWithCountryCode(vpnProtocol, country.code, category.name);
            break;
        }
        case Case::quick: {
            const auto standard = dbHelper.categoriesWith(standardCategory);
            // Without a stored standard category there is no id to filter by and front() would be
            // invalid, so a default-constructed result is returned, dropping a technology filter
            // added above.
            if (standard.empty()) return {};
            filters.push_back(ServerRecommendationFilter::categoryId(standard.front().id));
            result.servers = dbHelper.servers(vpnProtocol, {}, "");
            break;
        }
    }
    return result;
}

}  // namespace

ServerCandidates ServerCandidates::search(const ConnectionTarget& target, const xpc::VPNProtocol& vpnProtocol,
                                          const DBHelper& dbHelper, const DefaultCategoryName& defaultCategoryName) {
    // This check comes first, so even a target that needs no store access is refused on the main
    // queue.
    if (platform::DispatchQueue::isMainThread()) {
        throw std::logic_error("the server candidate search must not run on the main queue");
    }
    using Case = ConnectionTarget::Case;
    // Answering here means that a target naming its server does not depend on the store being
    // opened.
    if (target.targetCase() == Case::server || target.targetCase() == Case::categoryServer) {
        return direct(*target.serverPayload());
    }
    // Every query of the search opens the store on this thread and so gets this one, inside its read.
    const auto store = dbHelper.realmHelper()->realm();
    // When no store can be had up front, the search still runs, only without the enclosing read.
    if (!store) return searchStored(target, vpnProtocol, dbHelper, defaultCategoryName);
    ServerCandidates result;
    // The lambda hands its result out through the captured variable. Everything the search does
    // runs within this one read, such as the category lookup and server query of a `quick` target
    // and the category callback of a country.
    store->read([&] { result = searchStored(target, vpnProtocol, dbHelper, defaultCategoryName); });
    return result;
}

std::string ServerCandidates::defaultCategoryName(const DBHelper& dbHelper, const std::string& forCountryCode) {
    std::optional<std::string> first;
    for (const auto& category : dbHelper.supportedCategoriesForCountry(forCountryCode)) {
        const auto known = DBHelperServerCategory::category(category.name);
        if (!known) continue;
        // The standard category wins wherever it stands in the list, so the loop cannot stop at
        // the first known one. For an unknown name, then A, then standard, the answer is standard;
        // for an unknown name, then A, then B, it is A. With no known category at all it is
        // standard again.
        if (*known == DBHelperServerCategory::standard) return standardCategory;
        if (!first) first = known->rawValue();
    }
    return first.value_or(standardCategory);
}

}  // namespace zelk::core
