/*
 * Keeps the server catalogue in the object store and answers lookups and searches on it. The
 * catalogue changes in three ways, each within one write transaction: a full replacement, an
 * upsert by id, and a load update that also drops servers missing from the answer. Searches narrow
 * the stored servers by category, technology and text through shared filter helpers. The
 * RealmHelper methods hand out stored records; the DBHelper methods turn those into Server models
 * using the session's location, and the city and country searches also mark favourites. A query on
 * a store that cannot be opened answers with nothing rather than an error.
 */
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "ZelkAppCore/account/UserSession.h"
#include "ZelkAppCore/database/DBHelper.h"
#include "ZelkAppCore/database/StoreWrite.h"
#include "ZelkAppCore/servers/ServerFactory.h"
#include "ZelkAppCore/servers/VPNStateServer.h"

namespace zelk::core {

using platform::ObjectStore;
using platform::Predicate;
using platform::Results;

namespace {

/// Servers that offer one of the protocol's technologies: an OpenVPN transport also
/// through its obfuscated counterpart.
Results technologyFiltered(Results results, const std::optional<xpc::VPNProtocol>& vpnProtocol) {
    if (!vpnProtocol) return results;
    std::vector<std::string> identifiers{vpnProtocol->rawValue()};
    if (vpnProtocol->kind() == xpc::VPNProtocol::Kind::ovpn) {
        identifiers.push_back(xpc::VPNProtocol::ovpn(vpnProtocol->communicationProtocol().obfuscated()).rawValue());
    }
    std::vector<Predicate> terms;
    for (const auto& identifier : identifiers) {
        terms.push_back(RealmSearchHelper::termPredicate(identifier, SearchPredicate::technology));
    }
    return results.filter(Predicate::orPredicate(std::move(terms)));
}

/// Servers with a category title that contains the word of any of the cases; all of them for no case.
Results categoryFiltered(Results results, const std::vector<DBHelperServerCategory>& categories) {
    // Leaving early also keeps the "or" below from being built out of zero terms.
    if (categories.empty()) return results;
    std::vector<Predicate> terms;
    for (const auto category : categories) {
        terms.push_back(RealmSearchHelper::termPredicate(category.string(), SearchPredicate::categoryServer));
    }
    return results.filter(Predicate::orPredicate(std::move(terms)));
}

/// The query of `RealmHelper::servers`.
Results serverResults(ObjectStore& store, const std::optional<xpc::VPNProtocol>& withVPNProtocol,
                      const std::vector<DBHelperServerCategory>& categories, const std::string& searchText,
                      SearchPredicate kind) {
    // Each filter can only narrow the results, so the order of category, technology and text does
    // not change which servers match. An empty search text adds no filter at all, instead of
    // searching for the empty string.
    auto results =
        technologyFiltered(categoryFiltered(store.objects(ServerItem::className), categories), withVPNProtocol);
    if (!searchText.empty()) results = results.filter(RealmSearchHelper::termPredicate(searchText, kind));
    return results;
}

/// The first record, by country then country number, whose property equals the text.
std::optional<ServerItem> walk(const RealmHelper& helper, const char* property, const std::string& text) {
    auto store = helper.realm();
    if (!store) return std::nullopt;
    // The property name becomes part of the format string while the text goes in as the argument
    // for %@, so callers pass fixed names such as "domain". The sort makes the choice repeatable
    // when several records share a value: of two matches in one country with numbers 3 and 7,
    // number 3 is returned.
    auto first = store->objects(ServerItem::className)
                     .filter(Predicate::format(std::string(property) + " == %@", {text}))
                     .sorted({{"country", true}, {"countryNumber", true}})
                     .first();
    if (!first) return std::nullopt;
    return ServerItem(*first);
}

// Read again for each mapping, so models carry distances or other location data as of the moment
// of the query.
std::optional<platform::Position> storedUserLocation() { return UserSession::current()->location(); }

// A miss stays a miss, and the session's location is not read for it.
std::optional<Server> mapped(const std::optional<ServerItem>& item) {
    if (!item) return std::nullopt;
    return Server::mapModel(*item, storedUserLocation());
}

/// The ids of the servers the first favourites record names. The favourites belong to
/// the intents storage; a store without their type names none.
std::unordered_set<std::int64_t> favouriteServerIDs(const ObjectStore& store) {
    std::unordered_set<std::int64_t> ids;
    if (!store.schema().find("FavoriteConnections")) return ids;
    const auto favourites = store.objects("FavoriteConnections").first();
    if (!favourites) return ids;
    for (const auto& intent : favourites->list("connections").objects()) {
        // An intent with no linked server adds no id, and several intents for the same server
        // leave one entry in the set.
        if (const auto server = intent.link("server")) ids.insert(server->get<std::int64_t>("id"));
    }
    return ids;
}

/// The servers with `isFavourite` saying whether the favourites name them.
std::vector<Server> withFavouriteMarks(const ObjectStore& store, std::vector<Server> servers) {
    // The ids are collected once up front, so each server costs one set lookup instead of another
    // pass over the favourites. The flag is assigned for hits and misses alike, so any value set
    // earlier is overwritten.
    const auto favourites = favouriteServerIDs(store);
    for (auto& server : servers) server.isFavourite = favourites.count(server.id) > 0;
    return servers;
}

/// Adds or overwrites the records by id, `chunkSize` at a time, each chunk through the
/// store as opened on this thread: the same store, inside the caller's transaction.
void addInChunks(const RealmHelper& helper, const std::vector<platform::Object>& records) {
    // A configured size of zero or less is raised to 1. With a size of 0, `end` would equal
    // `start` and the loop would not finish.
    const auto size = static_cast<std::ptrdiff_t>(std::max(1, helper.chunkSize));
    for (auto start = records.begin(); start != records.end();) {
        // Comparing with the number of records left keeps `start + size` from running past the
        // end. For 2500 records and a size of 1000 the chunks hold 1000, 1000 and 500; for 2000
        // records there are two full chunks and no empty third one.
        const auto end = records.end() - start > size ? start + size : records.end();
        helper.openedRealm()->add(std::vector<platform::Object>(start, end), ObjectStore::UpdatePolicy::all);
        start = end;
    }
}

}  // namespace

// ---------------------------------------------------------------- RealmHelper: writes

void RealmHelper::replaceServers(const std::vector<ServerDecodable>& servers) {
    // Anything thrown while opening the store, or from within the transaction, ends here as a log
    // line. The method returns nothing, so a caller cannot tell a failed replacement from a
    // successful one except by the log or the stored servers.
    try {
        auto store = openedRealm();
        store->write([&] { replaceServersInTransaction(servers); });
    } catch (const std::exception& error) {
        logger->error(std::string("Replace servers error: ") + error.what());
    }
}

// Must be called inside an open write on this thread, because it starts no transaction itself.
// Checking the input and building the records come before the first removal, so bad input throws
// while the old catalogue is still untouched; a failure after that point depends on the caller's
// transaction rolling back.
void RealmHelper::replaceServersInTransaction(const std::vector<ServerDecodable>& servers) {
    // An unset list is an error of its own. A list that is set but empty lets no server through
    // and ends in the zero count error further down.
    if (!supportedProtocols) throw TransactionError::replaceServers("No supported protocols are set.");
    const std::unordered_set<std::string> supported(supportedProtocols->begin(), supportedProtocols->end());
    std::vector<platform::Object> records;
    records.reserve(servers.size());
    for (const auto& server : servers) {
        // One supported technology is enough. A server with none is dropped without a log line,
        // unlike a server without locations, which is logged with its id.
        const bool offered =
            std::any_of(server.technologies.begin(), server.technologies.end(),
                        [&](const auto& technology) { return supported.count(technology.identifier); });
        if (!offered) continue;
        if (server.locations.empty()) {
            logger->info("Skipping server without location: " + std::to_string(server.id));
            continue;
        }
        records.push_back(ServerFactory::create(server).object());
    }
    // Catches an empty download as well as one whose servers were all skipped above. Throwing here
    // keeps the old catalogue instead of replacing it with nothing.
    if (records.empty()) throw TransactionError::replaceServers("Retrieved server count is zero.");

    auto store = openedRealm();
    // Technologies are cleared together with the servers, so entries used by no new server do not
    // outlive the swap. The chunks that follow belong to the same transaction, so if the third
    // chunk fails, the removals and the first two chunks are undone with it.
    store->removeAll(ServerItem::className);
    store->removeAll(ServerTechnology::className);
    addInChunks(*this, records);
    // The remaining steps run after the insert because they work against the new catalogue; before
    // it, the old servers are gone and there is nothing to link to.
    relinkConnectionIntents();
    // The qualified name is required: the local vector `records` hides the function template of
    // the same name.
    markFavouriteServers(zelk::core::records<ServerItem>(records));
    deleteOrphanedCategories();
}

// Adds to the catalogue rather than replacing it. Stored servers missing from the list stay, and
// nothing is filtered by supported protocol.
void RealmHelper::saveServers(const std::vector<ServerItem>& servers) {
    std::vector<platform::Object> records;
    records.reserve(servers.size());
    for (const auto& server : servers) records.push_back(server.object());
    // A store that did not open takes the same path as a failed write: writeIn answers with the
    // reason and it is logged below.
    const auto error = writeIn(realm(), [&] { addInChunks(*this, records); });
    if (error) logger->error("Save server error: " + *error);
}

// Treats the answer as the complete list of current servers. With servers 1, 2 and 3 stored and
// loads for 2 and 4, server 2 gets its new load, 1 and 3 are removed, and 4 creates nothing.
void RealmHelper::updateServersLoad(const std::vector<ServerLoad>& loads) {
    // An empty answer would empty the catalogue until the next download.
    if (loads.empty()) return;
    auto store = realm();
    // writeIn returns before running the block when there is no store, which is why the block may
    // use `store` without a check.
    writeIn(store, [&] {
        std::unordered_map<std::int64_t, ServerItem> stored;
        // Indexing the stored servers by id first makes each load entry a single lookup instead of
        // a query.
        for (auto& object : store->objects(ServerItem::className).objects()) {
            ServerItem item(std::move(object));
            stored.emplace(item.id(), item);
        }
        std::unordered_set<std::int64_t> named;
        for (const auto& entry : loads) {
            // Ids are noted even when no stored server has them, which does no harm. If an id
            // occurs twice, the later load wins.
            named.insert(entry.id);
            if (auto found = stored.find(entry.id); found != stored.end()) found->second.setLoad(entry.load);
        }
        std::vector<platform::Object> unnamed;
        for (const auto& [id, item] : stored) {
            if (!named.count(id)) unnamed.push_back(item.object());
        }
        // Has to come before the category cleanup, since removing servers is what can leave a
        // category without any.
        store->remove(unnamed);
        deleteOrphanedCategories();
    });
}

// ---------------------------------------------------------------- RealmHelper: queries

std::optional<ServerItem> RealmHelper::findServerWith(const std::string& ipAddress) const {
    return walk(*this, "ipAddress", ipAddress);
}

std::optional<ServerItem> RealmHelper::findServer(const std::string& name) const { return walk(*this, "name", name); }

std::optional<ServerItem> RealmHelper::findServerByDomain(const std::string& domain) const {
    return walk(*this, "domain", domain);
}

// Goes by primary key instead of through `walk`: an id names at most one record, so no ordering is
// needed.
std::optional<ServerItem> RealmHelper::findServer(std::int64_t id) const {
    auto store = realm();
    if (!store) return std::nullopt;
    auto found = store->object(ServerItem::className, platform::Value(id));
    if (!found) return std::nullopt;
    return ServerItem(*found);
}

// No sort is applied, so callers must not rely on the order. An empty answer can mean no match or
// no store.
std::vector<ServerItem> RealmHelper::servers(const std::optional<xpc::VPNProtocol>& withVPNProtocol,
                                             const std::vector<DBHelperServerCategory>& categories,
                                             const std::string& searchText, SearchPredicate kind) const {
    auto store = realm();
    if (!store) return {};
    return records<ServerItem>(serverResults(*store, withVPNProtocol, categories, searchText, kind).objects());
}

std::vector<std::string> RealmHelper::serverFlags(const std::optional<xpc::VPNProtocol>& withVPNProtocol,
                                                  const std::vector<DBHelperServerCategory>& categories,
                                                  const std::string& searchText, SearchPredicate kind) const {
    auto store = realm();
    if (!store) return {};
    std::vector<std::string> flags;
    // Uses the same selection as `servers`, but yields each flag once. Values that hold no string
    // are skipped, as get_if gives null for them.
    for (auto& value : serverResults(*store, withVPNProtocol, categories, searchText, kind).distinctValues("flag")) {
        if (auto* text = std::get_if<std::string>(&value)) flags.push_back(std::move(*text));
    }
    return flags;
}

std::vector<ServerItem> RealmHelper::serversWithCountryCode(const std::optional<xpc::VPNProtocol>& withVPNProtocol,
                                                            const std::optional<std::string>& countryCode,
                                                            const std::optional<std::string>& category) const {
    auto store = realm();
    if (!store) return {};
    auto results = technologyFiltered(store->objects(ServerItem::className), withVPNProtocol);
    // These checks ask whether a value was given, not whether it has text, so an empty string
    // still adds a filter here, unlike the empty search text in `serverResults`.
    if (category)
        results = results.filter(RealmSearchHelper::termPredicate(*category, SearchPredicate::categoryServer));
    if (countryCode)
        results = results.filter(RealmSearchHelper::termPredicate(*countryCode, SearchPredicate::serverList));
    return records<ServerItem>(results.objects());
}

std::vector<ServerItem> RealmHelper::serversWithCityName(const std::optional<xpc::VPNProtocol>& withVPNProtocol,
                                                         const std::string& cityName,
                                                         const std::optional<DBHelperServerCategory>& category) const {
    auto store = realm();
    if (!store) return {};
    // The optional category becomes a list of none or one, so `categoryFiltered` can be reused and
    // an absent category means no filter.
    std::vector<DBHelperServerCategory> categories;
    if (category) categories.push_back(*category);
    auto results =
        categoryFiltered(technologyFiltered(store->objects(ServerItem::className), withVPNProtocol), categories);
    // Applied on every call, even for an empty city name.
    results = results.filter(RealmSearchHelper::termPredicate(cityName, SearchPredicate::cityServer));
    return records<ServerItem>(results.objects());
}

// ---------------------------------------------------------------- DBHelper: servers

void DBHelper::replaceServers(const std::vector<ServerDecodable>& servers) { realmHelper_->replaceServers(servers); }

void DBHelper::saveServers(const std::vector<ServerItem>& servers) { realmHelper_->saveServers(servers); }

void DBHelper::updateServersLoad(const std::vector<ServerLoad>& loads) { realmHelper_->updateServersLoad(loads); }

std::optional<Server> DBHelper::findServer(std::int64_t id) const { return mapped(realmHelper_->findServer(id)); }

std::optional<Server> DBHelper::findServer(const std::string& name) const {
    return mapped(realmHelper_->findServer(name));
}

std::optional<Server> DBHelper::findServerWith(const std::string& ipAddress) const {
    return mapped(realmHelper_->findServerWith(ipAddress));
}

std::optional<Server> DBHelper::findServerByDomain(const std::string& domain) const {
    return mapped(realmHelper_->findServerByDomain(domain));
}

// Unlike the city and country searches below, the result does not pass through
// `withFavouriteMarks`.
std::vector<Server> DBHelper::servers(const std::optional<xpc::VPNProtocol>& withVPNProtocol,
                                      const std::vector<DBHelperServerCategory>& categories,
                                      const std::string& searchText) const {
    return Server::mapModels(realmHelper_->servers(withVPNProtocol, categories, searchText, SearchPredicate::server),
                             storedUserLocation());
}

std::vector<std::string> DBHelper::serverFlags(const std::optional<xpc::VPNProtocol>& withVPNProtocol,
                                               const std::vector<DBHelperServerCategory>& categories,
                                               const std::string& searchText) const {
    auto flags = realmHelper_->serverFlags(withVPNProtocol, categories, searchText, SearchPredicate::server);
    // Conversion happens after duplicates were removed, so two stored values that convert to the
    // same flag would both be listed.
    for (auto& flag : flags) flag = ServerFactory::flag(std::move(flag));
    return flags;
}

// A store that cannot be opened counts as having no servers.
bool DBHelper::hasServers() const {
    auto store = realmHelper_->realm();
    return store && !store->objects(ServerItem::className).empty();
}

std::vector<Server> DBHelper::serversWithCityName(const std::optional<xpc::VPNProtocol>& withVPNProtocol,
                                                  const std::string& cityName,
                                                  const std::optional<DBHelperServerCategory>& category) const {
    // This handle is for reading the favourites; the RealmHelper call below opens the store for
    // itself.
    auto store = realmHelper_->realm();
    if (!store) return {};
    return withFavouriteMarks(*store,
                              Server::mapModels(realmHelper_->serversWithCityName(withVPNProtocol, cityName, category),
                                                storedUserLocation()));
}

std::vector<Server> DBHelper::serversWithCountryCode(const std::optional<xpc::VPNProtocol>& withVPNProtocol,
                                                     const std::optional<std::string>& countryCode,
                                                     const std::optional<std::string>& category) const {
    auto store = realmHelper_->realm();
    if (!store) return {};
    return withFavouriteMarks(
        *store, Server::mapModels(realmHelper_->serversWithCountryCode(withVPNProtocol, countryCode, category),
                                  storedUserLocation()));
}

// Gives the same answer as DBHelper::findServerWith, as both map the same RealmHelper lookup.
std::optional<Server> storedServer(const DBHelper& helper, const std::string& ipAddress) {
    return mapped(helper.realmHelper()->findServerWith(ipAddress));
}

}  // namespace zelk::core
