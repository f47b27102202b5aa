/*
 * Keeps the recent and the favourite connections as two list records over one shared pool of
 * intent records, and turns them back into value models. A target's primary key identifies its
 * intent record, so both lists can point at the same one. Adding goes through stampIntoList inside
 * a write transaction, removing goes through removeFromList, and reading passes the list's records
 * to connectionIntents, which drops those the given protocol cannot serve. The DBHelper methods at
 * the end forward to RealmHelper or to a short-lived ConnectionHistory. After server records
 * change, relinkConnectionIntents and markFavouriteServers reconnect stored intents to them.
 */
#include <algorithm>
#include <cctype>
#include <chrono>
#include <unordered_set>

#include "ZelkAppCore/database/DBHelper.h"
#include "ZelkAppCore/database/DatabaseDefaultLogger.h"
#include "ZelkAppCore/database/StoreWrite.h"
#include "platform/dispatch/Clock.h"

namespace zelk::core {

using platform::ObjectStore;

namespace {

// Floors to whole seconds, so two intents recorded within the same second carry equal timestamps;
// getRecentHistory sorts with that in mind.
std::int64_t nowInWholeSeconds() {
    const auto sinceEpoch = platform::DispatchClock::current()->date().time_since_epoch();
    return std::chrono::floor<std::chrono::seconds>(sinceEpoch).count();
}

// An empty completion is allowed; calling an empty std::function would throw.
void report(const std::function<void(bool)>& completion, bool written) {
    if (completion) completion(written);
}

/// The first record of a list type, or none.
template <class List>
std::optional<List> firstList(const ObjectStore& store) {
    auto first = store.objects(List::className).first();
    if (!first) return std::nullopt;
    return List(std::move(*first));
}

// Assigns all four links every time, so an intent that is linked again does not keep a mix of old
// and new records.
void link(ConnectionIntentItem& item, const ConnectionTargetFactory::StoredItems& records) {
    item.setCountry(records.countryItem);
    item.setCity(records.cityItem);
    item.setCategory(records.category);
    item.setServer(records.serverItem);
}

/// Inside a write transaction: the list record (made and stored when missing) and the
/// intent record of the target (made when missing), stamped now, linked to the target's
/// records and appended to the list unless it is there.
template <class List>
void stampIntoList(const RealmHelper& helper, ObjectStore& store, const ConnectionIntent& intent,
                   const std::function<void(ConnectionIntentItem&, bool found)>& found) {
    const auto records = ConnectionTargetFactory::storedItems(intent.target(), helper);
    const std::string key = intent.target().primaryKey();
    const auto stored = firstList<List>(store);
    // A missing list starts as a fresh record outside the store. It is filled first and stored by
    // the last statement, and a new intent record has no add of its own: it reaches the store
    // through the list.
    auto list = stored.value_or(List());
    ConnectionIntentItem item;
    // The lookup covers every intent record, not just this list's entries. A target that is
    // already a favourite therefore reuses its record when it becomes a recent, and the new
    // timestamp shows in both lists.
    const auto existing = store.object(ConnectionIntentItem::className, platform::Value(key));
    if (existing) {
        item = ConnectionIntentItem(*existing);
    } else {
        item.setPrimaryKey(key);
    }
    // Runs after the key is settled and before the stamp, so the caller can adjust the record
    // within the same transaction.
    if (found) found(item, existing.has_value());
    item.setTimestamp(nowInWholeSeconds());
    link(item, records);
    // Adding a target again refreshes its record but neither duplicates the entry nor moves it
    // within the list.
    if (!list.object().list("connections").contains(item.object())) list.appendConnection(item);
    if (!stored) store.add(list.object(), ObjectStore::UpdatePolicy::all);
}

/// Drops the list's first entry of the key in one write transaction. Answers whether it
/// did; a failed write is logged with `failure`, the key and the error's text.
template <class List>
bool removeFromList(const RealmHelper& helper, const std::string& key, const std::string& failure) {
    // A store that does not open, a missing list and an unknown key all answer false without a
    // write or a log line; only a failed write is logged.
    auto store = helper.realm();
    const auto list = store ? firstList<List>(*store) : std::nullopt;
    if (!list) return false;
    auto connections = list->object().list("connections");
    std::optional<std::size_t> position;
    // The loop condition ends the scan once a position is set. With keys a, b, a and the key a,
    // position becomes 0 and the later entry is left alone.
    for (std::size_t index = 0; index < connections.size() && !position; ++index) {
        if (connections.objectAt(index).template get<std::string>("primaryKey") == key) position = index;
    }
    if (!position) return false;
    // Takes the entry off this list only, so the other list can go on using the same intent
    // record.
    const auto error = writeIn(store, [&] { connections.remove(*position); });
    if (error) databaseDefaultLogger()->error(failure + key + ". " + *error);
    return !error;
}

// Only the name is lowered, so the words must already be in lower case. The name "P2P Servers"
// with the words "standard" and "p2p" becomes "p2p servers" and matches the second; an empty word
// list matches nothing.
bool matchesAnyWord(const std::string& name, const std::vector<std::string>& words) {
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return std::any_of(words.begin(), words.end(),
                       [&](const std::string& word) { return lower.find(word) != std::string::npos; });
}

}  // namespace

// ---------------------------------------------------------------- RealmHelper

void RealmHelper::add(const ConnectionIntent& favorite, const std::function<void(bool)>& completion) {
    const std::string key = favorite.target().primaryKey();
    auto store = realm();
    // Passes no hook, so marking a favourite leaves the connection count as it was.
    const auto error = writeIn(store, [&] { stampIntoList<FavoriteConnections>(*this, *store, favorite, nullptr); });
    if (error) {
        databaseDefaultLogger()->error("Failed to add favorite ConnectionItem. Primary key: " + key + ". " + *error);
    }
    report(completion, !error);
}

void RealmHelper::remove(const ConnectionIntent& favorite, const std::function<void(bool)>& completion) {
    report(completion, removeFromList<FavoriteConnections>(*this, favorite.target().primaryKey(),
                                                           "Failed to remove favorite ConnectionItem. Primary key: "));
}

// Compares primary keys, not whole intents, so differing timestamps or counts do not matter.
// Without a store or a favourites list the answer is false.
bool RealmHelper::isFavorite(const ConnectionIntent& intent) const {
    auto store = realm();
    if (!store) return false;
    const auto favourites = firstList<FavoriteConnections>(*store);
    if (!favourites) return false;
    const std::string key = intent.target().primaryKey();
    const auto connections = favourites->connections();
    return std::any_of(connections.begin(), connections.end(),
                       [&](const ConnectionIntentItem& item) { return item.primaryKey() == key; });
}

// Gathers what the protocol supports once, then checks each intent against it, which avoids
// querying the store per intent. The result keeps the order of `from`, which getUserFavourites
// depends on.
std::vector<ConnectionIntent> RealmHelper::connectionIntents(const std::vector<ConnectionIntentItem>& from,
                                                             const xpc::VPNProtocol& supporting) const {
    std::vector<std::string> categoryWords;
    for (const auto category : DBHelperServerCategory::supported(supporting))
        categoryWords.push_back(category.string());
    std::unordered_set<std::string> cityNames;
    for (const auto& city : citiesSupporting(supporting)) cityNames.insert(city.name());
    std::unordered_set<std::string> countryCodes;
    std::unordered_set<std::string> flags;
    for (const auto& server : servers(supporting, {}, "", SearchPredicate::server)) {
        // Looks a country up once per distinct flag: servers flagged US, US, DE cause two lookups.
        // A flag without a country record adds no code, so intents for that country are dropped.
        if (!flags.insert(server.flag()).second) continue;
        if (const auto country = this->country(server.flag())) countryCodes.insert(country->code());
    }

    // These four checks dereference a payload without testing it, so each may be called only for a
    // target case that carries that payload. The switch below keeps to this.
    const auto categoryHolds = [&](const ConnectionTarget& target) {
        return matchesAnyWord(target.categoryPayload()->name, categoryWords);
    };
    const auto serverHolds = [&](const ConnectionTarget& target) {
        const auto& categories = target.serverPayload()->categories;
        return std::any_of(categories.begin(), categories.end(), [&](const ZelkServerCategory& category) {
            return matchesAnyWord(category.name, categoryWords);
        });
    };
    const auto cityHolds = [&](const ConnectionTarget& target) {
        return cityNames.count(target.cityPayload()->name) > 0;
    };
    const auto countryHolds = [&](const ConnectionTarget& target) {
        return countryCodes.count(target.countryPayload()->code) > 0;
    };

    std::vector<ConnectionIntent> usable;
    for (const auto& item : from) {
        // `target` may refer into `intent`, so the intent is moved into the result only after the
        // last use of `target`.
        auto intent = item.connectionIntent();
        const auto& target = intent.target();
        bool holds = false;
        switch (target.targetCase()) {
            case ConnectionTarget::Case::server: holds = serverHolds(target); break;
            case ConnectionTarget::Case::city: holds = cityHolds(target); break;
            case ConnectionTarget::Case::country: holds = countryHolds(target); break;
            case ConnectionTarget::Case::category: holds = categoryHolds(target); break;
            // Combined targets must pass both checks: a category and city target is dropped when
            // the city has a supporting server but the category's name matches none of the words.
            case ConnectionTarget::Case::categoryServer: holds = categoryHolds(target) && serverHolds(target); break;
            case ConnectionTarget::Case::categoryCity: holds = categoryHolds(target) && cityHolds(target); break;
            case ConnectionTarget::Case::categoryCountry: holds = categoryHolds(target) && countryHolds(target); break;
            // A quick target names no server, place or category to check, so it is left out of
            // every listing.
            case ConnectionTarget::Case::quick: holds = false; break;
        }
        if (holds) usable.push_back(std::move(intent));
    }
    return usable;
}

// Rebuilds the links of every intent record, recents and favourites alike, from its primary key
// alone, since the key can be decoded back into the target's stored records.
void RealmHelper::relinkConnectionIntents() {
    auto store = openedRealm();
    try {
        for (auto& object : store->objects(ConnectionIntentItem::className).objects()) {
            ConnectionIntentItem item(std::move(object));
            link(item, ConnectionTargetFactory::decode(item.primaryKey(), *this));
        }
    } catch (const std::exception& error) {
        databaseDefaultLogger()->error(std::string("Failed to relink recents error: ") + error.what());
        // Rethrown after logging, so the caller learns that relinking stopped partway.
        throw;
    }
}

// Points favourites at the records in `in` that have the same server id and flags those records.
// Favourites without a linked server, or whose id is not in `in`, stay untouched.
void RealmHelper::markFavouriteServers(const std::vector<ServerItem>& in) {
    auto store = openedRealm();
    const auto favourites = firstList<FavoriteConnections>(*store);
    if (!favourites) return;
    for (auto item : favourites->connections()) {
        const auto linked = item.server();
        if (!linked) continue;
        // Read before setServer below replaces the link it comes from.
        const auto id = linked->id();
        const auto match =
            std::find_if(in.begin(), in.end(), [&](const ServerItem& server) { return server.id() == id; });
        if (match == in.end()) continue;
        item.setServer(*match);
        // The elements of `in` are const, so the flag is set through a copy, which relies on the
        // copy addressing the same stored record.
        ServerItem(*match).setFavourite(true);
    }
}

// ---------------------------------------------------------------- DBHelper::ConnectionHistory

void DBHelper::ConnectionHistory::add(const ConnectionIntent& historyItem,
                                      const std::function<void(bool)>& completion) {
    const std::string key = historyItem.target().primaryKey();
    auto store = realmHelper->realm();
    const auto error = writeIn(store, [&] {
        stampIntoList<RecentConnections>(
            *realmHelper, *store, historyItem, [&](ConnectionIntentItem& item, bool found) {
                // `found` is also true for a target that was only a favourite until now, because
                // both lists share the record.
                databaseDefaultLogger()->debug(std::string(found ? "Found existing recent history item, with type: "
                                                                 : "Creating new recent history item, with type: ") +
                                               key);
                // Counts within the same transaction as the stamp, so a failed write raises
                // neither. A stored count of 4 becomes 5.
                item.setConnectionCount(item.connectionCount() + 1);
            });
    });
    if (error) {
        databaseDefaultLogger()->error("Failed to add recent ConnectionIntent.\nPrimary key: " + key + ". " + *error);
    }
    report(completion, !error);
}

void DBHelper::ConnectionHistory::remove(const ConnectionIntent& connectionHistory,
                                         const std::function<void(bool)>& completion) {
    report(completion, removeFromList<RecentConnections>(*realmHelper, connectionHistory.target().primaryKey(),
                                                         "Failed to remove recent. Primary key: "));
}

std::vector<ConnectionIntent> DBHelper::ConnectionHistory::getRecentHistory(const xpc::VPNProtocol& withVPNProtocol,
                                                                            std::int64_t itemCount) const {
    auto store = realmHelper->realm();
    const auto recents = store ? firstList<RecentConnections>(*store) : std::nullopt;
    if (!recents) {
        databaseDefaultLogger()->verbose("Returning zero recent ConnectionItems");
        return {};
    }
    // Filters before cutting to the count, so unusable recents do not use up places: with five
    // recents, two of them unusable, a count of 3 still gives three.
    auto intents = realmHelper->connectionIntents(recents->connections(), withVPNProtocol);
    // Stable, because whole-second timestamps can tie and tied entries must keep their list order.
    std::stable_sort(intents.begin(), intents.end(), [](const ConnectionIntent& a, const ConnectionIntent& b) {
        return a.timestamp() > b.timestamp();
    });
    // A count below zero asks for nothing, as zero does.
    const auto kept = static_cast<std::size_t>(std::clamp<std::int64_t>(itemCount, 0, std::ssize(intents)));
    intents.erase(intents.begin() + static_cast<std::ptrdiff_t>(kept), intents.end());
    databaseDefaultLogger()->verbose("Returning " + std::to_string(kept) + " recent ConnectionItems");
    return intents;
}

// ---------------------------------------------------------------- DBHelper

std::vector<ConnectionIntent> DBHelper::getRecentHistory(const xpc::VPNProtocol& withVPNProtocol,
                                                         std::int64_t itemCount) const {
    return ConnectionHistory(realmHelper_).getRecentHistory(withVPNProtocol, itemCount);
}

void DBHelper::update(const ConnectionIntent& connectionHistory) {
    // No completion is passed, so a failed write shows only in the log.
    ConnectionHistory(realmHelper_).add(connectionHistory);
}

void DBHelper::remove(const ConnectionIntent& connectionHistory, const std::function<void(bool)>& completion) {
    ConnectionHistory(realmHelper_).remove(connectionHistory, completion);
}

std::vector<ConnectionIntent> DBHelper::getUserFavourites(const xpc::VPNProtocol& withVPNProtocol) const {
    auto store = realmHelper_->realm();
    const auto favourites = store ? firstList<FavoriteConnections>(*store) : std::nullopt;
    if (!favourites) return {};
    return realmHelper_->connectionIntents(favourites->connections(), withVPNProtocol);
}

void DBHelper::favoriteAdd(const ConnectionIntent& connection) { realmHelper_->add(connection); }

void DBHelper::favoriteRemove(const ConnectionIntent& connection) { realmHelper_->remove(connection); }

bool DBHelper::isFavorite(const ConnectionIntent& connection) const { return realmHelper_->isFavorite(connection); }

}  // namespace zelk::core
