/*
 * Brings the records of an older store file to the current schema by running a fixed table of
 * steps. `migrate` picks the steps by the file's old version, while `performStep` picks one by its
 * place in the table. The steps share no variables: each sees the work of earlier ones only
 * through the store and the user defaults, so their order matters. Old records are read through
 * small helpers that turn a missing or differently typed property into an empty result, which lets
 * one step cope with files of several versions.
 */
#include "ZelkAppCore/database/RealmMigrations.h"

#include <array>
#include <cctype>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "platform/defaults/UserDefaults.h"

namespace zelk::core {

using platform::Migration;
using platform::Object;
using platform::ObjectStoreError;
using platform::ObjectStoreErrorCode;
using platform::Value;

namespace {

// The steps name record types and properties as the files of each version hold them.

constexpr const char* lastServerDownloadTimeKey = "lastServerDownloadTimeKey";

/// A scalar property's value; none when the record has no scalar of that name.
std::optional<Value> valueOf(const Object& record, const std::string& property) {
    try {
        return record.value(property);
    } catch (const ObjectStoreError& error) {
        // Only the missing-property error means "none"; an error with another code leaves the step
        // and ends the whole migration.
        if (error.code() != ObjectStoreErrorCode::invalidProperty) throw;
        return std::nullopt;
    }
}

// Empty in three cases alike: no such property, a none value, or a value of another type. Nothing
// is converted, so an integer 5 does not come back as "5".
std::optional<std::string> textOf(const Object& record, const std::string& property) {
    const auto value = valueOf(record, property);
    const auto* text = value ? std::get_if<std::string>(&*value) : nullptr;
    return text ? std::optional(*text) : std::nullopt;
}

std::optional<std::int64_t> integerOf(const Object& record, const std::string& property) {
    const auto value = valueOf(record, property);
    const auto* number = value ? std::get_if<std::int64_t>(&*value) : nullptr;
    return number ? std::optional(*number) : std::nullopt;
}

/// What a link property of an old record holds: the linked record, and whether
/// anything is set at all (a link to a record, or a value where a link was).
/// A link to a record that is not stored is not set.
struct LinkValue {
    std::optional<Object> record;
    bool set = false;
};

LinkValue linkOf(const Object& record, const std::string& property) {
    try {
        auto target = record.link(property);
        const bool set = target.has_value();
        return {std::move(target), set};
    } catch (const ObjectStoreError& error) {
        if (error.code() != ObjectStoreErrorCode::invalidProperty) throw;
    }
    // The property is not a link in this record, so it is read again as a plain value. Such a
    // value counts as set although there is no record to hand out, which lets callers tell an
    // unreadable server from no server.
    const auto value = valueOf(record, property);
    return {std::nullopt, value && !platform::isNone(*value)};
}

/// Sets a property of a new record; a value the property cannot hold leaves it as it is.
void setIfAccepted(Object& record, const std::string& property, const Value& value) {
    try {
        record.set(property, value);
    } catch (const ObjectStoreError& error) {
        if (error.code() != ObjectStoreErrorCode::invalidValue) throw;
    }
}

/// Renames a property when the file has `oldName` and the new schema `newName` (and
/// no longer `oldName`), both of one kind.
void renameWhenPresent(Migration& migration, const std::string& type, const std::string& oldName,
                       const std::string& newName) {
    const platform::ObjectSchema* before = migration.oldSchema().find(type);
    const platform::ObjectSchema* after = migration.newSchema().find(type);
    const platform::Property* from = before ? before->property(oldName) : nullptr;
    const platform::Property* to = after ? after->property(newName) : nullptr;
    // When the new schema still has the old name, both properties exist side by side and keep
    // their own data.
    if (!from || !to || after->property(oldName)) return;
    if (from->type != to->type || from->isList != to->isList || from->objectType != to->objectType) return;
    migration.renameProperty(type, oldName, newName);
}

// The time is kept in the user defaults, not in the store, so deleting records does not clear it.
// Steps that delete or renumber server data have to call this themselves.
void removeLastServerDownloadTime() { platform::UserDefaults::standard()->removeObject(lastServerDownloadTimeKey); }

std::string lowercased(std::string text) {
    // `tolower` is undefined for negative values, which a plain `char` above 127 can be, hence the
    // cast to unsigned first.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// ---------------------------------------------------------------- steps

void renumberServerCategories(Migration& migration) {
    // Tried in this order: a name with "standard" and "double" is a double category.
    static constexpr std::array<std::pair<const char*, std::int64_t>, 6> words{{
        {"dedicated", 9},
        {"onion", 3},
        {"obfuscated", 17},
        {"p2p", 15},
        {"double", 1},
        {"standard", 11},
    }};
    migration.enumerateObjects("ServerCategory", [&](const Object& oldObject, std::optional<Object> newObject) {
        if (!newObject) return;
        std::optional<std::int64_t> id;
        if (const auto name = textOf(oldObject, "name")) {
            const std::string lowered = lowercased(*name);
            for (const auto& [word, number] : words) {
                if (lowered.find(word) != std::string::npos) {
                    id = number;
                    break;
                }
            }
        }
        if (id) {
            newObject->set("id", *id);
        } else {
            migration.deleteObject(*newObject);
        }
    });
    renameWhenPresent(migration, "User", "serviceUsername", "usernameHash");
    removeLastServerDownloadTime();
}

void deleteHistoryAndRecentCountries(Migration& migration) {
    migration.deleteData("ConnectionHistoryItem");
    migration.deleteData("RecentCountry");
}

void renameServerAddress(Migration& migration) {
    renameWhenPresent(migration, "ServerItem", "ip_address", "ipAddress");
    migration.deleteData("GeoUnit");
}

void deleteServerFeatures(Migration& migration) {
    migration.enumerateObjects(
        "ServerFeature", [&](const Object& oldObject, std::optional<Object>) { migration.deleteObject(oldObject); });
}

void deleteHistoryWithoutServer(Migration& migration) {
    migration.enumerateObjects("ConnectionHistoryItem", [&](const Object& oldObject, std::optional<Object>) {
        // A plain value in place of the link also counts as a server, so that record stays; only
        // an empty link, a none value or a missing property deletes it.
        if (!linkOf(oldObject, "server").set) migration.deleteObject(oldObject);
    });
}

void keepLastAuthData(Migration& migration) {
    std::size_t count = 0;
    // The callback is not told which record is the last, so a first pass counts them. With 3
    // records the second pass deletes those at counter 1 and 2 and keeps the one at 3, where 3 < 3
    // fails.
    migration.enumerateObjects("AuthData", [&](const Object&, std::optional<Object>) { ++count; });
    if (count < 2) return;
    std::size_t counter = 1;
    migration.enumerateObjects("AuthData", [&](const Object& oldObject, std::optional<Object>) {
        if (counter < count) migration.deleteObject(oldObject);
        ++counter;
    });
}

void resetAutoConnectKey(Migration& migration) {
    migration.enumerateObjects("AutoConnectConfigItem", [](const Object&, std::optional<Object> newObject) {
        // Every record gets the same value, so records of this type can no longer be told apart by
        // this property.
        if (newObject) newObject->set("primaryKey", std::int64_t{0});
    });
}

void emptyAckMessages(Migration& migration) {
    migration.enumerateObjects("NotificationItem", [](const Object&, std::optional<Object> newObject) {
        if (newObject) newObject->list("ackMessages").removeAll();
    });
}

// Listed at two thresholds: a file at version 30 gets it once, a file below 30 twice, the second
// time with these records already deleted.
void deleteLocationsAndServers(Migration& migration) {
    for (const char* type : {"CountryItem", "CityItem", "LocationItem", "ServerCategory", "ServerItem"})
        migration.deleteData(type);
    removeLastServerDownloadTime();
}

// Turns history items and favourites into intents, each group gathered in the list of one holder
// record that is created even when there is nothing to put in it. A version below 36 is also below
// 43, so in a `migrate` run the last step deletes these intents and holders again; they outlast
// the step only when `performStep` runs it alone.
void makeConnectionIntents(Migration& migration) {
    // Filled before both loops below, which look servers up by id. A multimap, because ids may
    // repeat among the records while a migration runs.
    std::multimap<std::int64_t, Object> servers;  // the new records, by id
    migration.enumerateObjects("ServerItem", [&](const Object&, std::optional<Object> newObject) {
        if (!newObject) return;
        if (const auto id = integerOf(*newObject, "id")) servers.emplace(*id, *newObject);
    });
    auto linkServers = [&](Object& intent, std::int64_t id) {
        const auto [first, last] = servers.equal_range(id);
        // Each match replaces the link set before, so of two servers with one id the last
        // enumerated stays linked. With no match the link is left unset.
        for (auto it = first; it != last; ++it) intent.setLink("server", it->second);
    };

    platform::List recents = migration.createObject("RecentConnections").list("connections");
    migration.enumerateObjects("ConnectionHistoryItem", [&](const Object& oldObject, std::optional<Object>) {
        Object intent = migration.createObject("ConnectionIntentItem");
        for (const char* property : {"connectionCount", "timestamp", "primaryKey"}) {
            if (const auto value = valueOf(oldObject, property)) setIfAccepted(intent, property, *value);
        }
        const LinkValue server = linkOf(oldObject, "server");
        // Three outcomes: no server set, and the intent is listed without a link; a server with an
        // integer id, and it is listed with a link if that id is stored; a server whose id cannot
        // be read, and it is kept out of the list.
        if (server.set) {
            const auto id = server.record ? integerOf(*server.record, "id") : std::nullopt;
            if (!id) return;
            linkServers(intent, *id);
        }
        recents.append(intent);
    });
    // Must come after the loop, which still reads these records.
    migration.deleteData("ConnectionHistoryItem");

    platform::List favourites = migration.createObject("FavoriteConnections").list("connections");
    migration.enumerateObjects("FavoriteServerItem", [&](const Object& oldObject, std::optional<Object>) {
        Object intent = migration.createObject("ConnectionIntentItem");
        const auto id = integerOf(oldObject, "serverId");
        if (!id) return;
        // The key is the server id as decimal text, so id 42 gives "42".
        intent.set("primaryKey", std::to_string(*id));
        linkServers(intent, *id);
        favourites.append(intent);
    });
    migration.deleteData("FavoriteServerItem");
}

void deleteIntentsAndSetCityCountryCodes(Migration& migration) {
    for (const char* type : {"ConnectionIntentItem", "FavoriteConnections", "RecentConnections"})
        migration.deleteData(type);
    std::map<std::string, std::string> codes;  // country name -> code; the last of a name wins
    // All countries are read before the first city, since a city's code is looked up by its
    // country name. A city whose country is not found keeps its code unchanged.
    migration.enumerateObjects("CountryItem", [&](const Object&, std::optional<Object> newObject) {
        if (!newObject) return;
        auto name = textOf(*newObject, "name");
        auto code = textOf(*newObject, "code");
        if (name && code) codes[*name] = *code;
    });
    migration.enumerateObjects("CityItem", [&](const Object& oldObject, std::optional<Object> newObject) {
        const auto countryName = textOf(oldObject, "countryName");
        if (!newObject || !countryName) return;
        if (auto it = codes.find(*countryName); it != codes.end()) setIfAccepted(*newObject, "countryCode", it->second);
    });
}

// `threshold` is the first version that no longer needs the step.
struct Step {
    std::uint64_t threshold;
    void (*run)(Migration&);
};

// `performStep` counts by position, so a step inserted in the middle renumbers all those after it;
// a new one belongs at the end with a higher threshold.
constexpr std::array<Step, 12> steps{{
    {19, renumberServerCategories},
    {20, deleteHistoryAndRecentCountries},
    {21, renameServerAddress},
    {22, deleteServerFeatures},
    {24, deleteHistoryWithoutServer},
    {26, keepLastAuthData},
    {27, resetAutoConnectKey},
    {28, emptyAckMessages},
    {30, deleteLocationsAndServers},
    {31, deleteLocationsAndServers},
    {36, makeConnectionIntents},
    {43, deleteIntentsAndSetCityCountryCodes},
}};

}  // namespace

void RealmMigrations::migrate(Migration& migration, std::uint64_t oldSchemaVersion, std::uint64_t newSchemaVersion,
                              const LoggerDescriber::Ptr& logger) {
    if (logger) {
        logger->info("Will perform migrations from version: " + std::to_string(oldSchemaVersion) + " to " +
                     std::to_string(newSchemaVersion));
    }
    for (const Step& step : steps) {
        // The comparison is strict: a file at version 27 skips the step at 27 and runs those at
        // 28, 30, 31, 36 and 43. The new version plays no part in the choice and is only logged.
        if (oldSchemaVersion < step.threshold) step.run(migration);
    }
}

void RealmMigrations::performStep(unsigned number, Migration& migration) {
    // The number is a position, not a threshold: 11 runs `makeConnectionIntents`, whose threshold
    // is 36. Zero must be refused before the subtraction, which would wrap around on an unsigned
    // value.
    if (number >= 1 && number <= steps.size()) steps[number - 1].run(migration);
}

}  // namespace zelk::core
