#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/objectstore/ObjectStore.h"

namespace zelk::core::testing {

/// Record types as earlier versions of the application declared them: the former
/// types, the current types in an earlier shape, and the current types as they are.
namespace oldTypes {

using platform::ObjectSchema;
using platform::Property;

/// A type as the process registers it now.
inline ObjectSchema current(const std::string& name) { return *platform::ObjectSchemaRegistry::schema()->find(name); }

inline std::vector<ObjectSchema> current(const std::vector<std::string>& names) {
    std::vector<ObjectSchema> types;
    for (const auto& name : names) types.push_back(current(name));
    return types;
}

/// The server records with the types they link and list, as they are now.
inline std::vector<ObjectSchema> currentServers() {
    return current({"LocationItem", "ServerCategory", "ServerTechnology", "ServerItem"});
}

inline ObjectSchema user() {
    return {"User",
            std::nullopt,
            {Property::integer("id"), Property::string("username").makeOptional(),
             Property::string("serviceUsername").makeOptional()}};
}

/// Known by its name; the integer id came later.
inline ObjectSchema serverCategory() {
    return {"ServerCategory", std::nullopt, {Property::string("name").makeOptional(), Property::string("Description")}};
}

/// `id` is given to write a damaged file (a text id).
inline ObjectSchema serverItem(Property id = Property::integer("id")) {
    return {"ServerItem",
            std::nullopt,
            {std::move(id), Property::string("name"), Property::string("ip_address"),
             Property::list("categories", "ServerCategory")}};
}

/// `server` is given to write a damaged file (a text where the link was).
inline ObjectSchema connectionHistoryItem(Property server = Property::link("server", "ServerItem")) {
    return {"ConnectionHistoryItem",
            std::nullopt,
            {Property::string("primaryKey"), Property::integer("connectionCount"), Property::integer("timestamp"),
             std::move(server)}};
}

inline ObjectSchema favoriteServerItem(Property serverId = Property::integer("serverId")) {
    return {"FavoriteServerItem", std::nullopt, {std::move(serverId)}};
}

inline ObjectSchema recentCountry() { return {"RecentCountry", std::nullopt, {Property::string("code")}}; }
inline ObjectSchema geoUnit() { return {"GeoUnit", std::nullopt, {Property::string("name")}}; }
inline ObjectSchema serverFeature() { return {"ServerFeature", std::nullopt, {Property::string("name")}}; }

}  // namespace oldTypes

/// Writes a store file as an earlier version did: the record types `types` at
/// schema version `version`, filled by `fill` in one write transaction, encrypted
/// with `key` when one is given. The store is closed when it returns.
inline void writeOldStore(const std::filesystem::path& path, std::uint64_t version,
                          std::vector<platform::ObjectSchema> types,
                          const std::function<void(platform::ObjectStore&)>& fill,
                          const std::optional<std::vector<std::uint8_t>>& key = std::nullopt) {
    std::filesystem::create_directories(path.parent_path());
    platform::StoreConfiguration configuration;
    configuration.path = path;
    configuration.schemaVersion = version;
    configuration.schema = std::make_shared<const platform::Schema>(std::move(types));
    configuration.setEncryptionKey(key);
    auto store = platform::ObjectStore::open(configuration);
    store->write([&] { fill(*store); });
}

/// The record counts of the types that a store file (of a version below 1000) still
/// holds and the process no longer registers. Raises the file's version to 1000.
inline std::map<std::string, std::size_t> formerTypeRecords(const std::filesystem::path& path,
                                                            const std::optional<std::vector<std::uint8_t>>& key) {
    std::map<std::string, std::size_t> counts;
    platform::StoreConfiguration configuration;
    configuration.path = path;
    configuration.schemaVersion = 1000;
    configuration.setEncryptionKey(key);
    configuration.migrationBlock = [&](platform::Migration& migration, std::uint64_t) {
        for (const auto& type : migration.oldSchema().types()) {
            if (migration.newSchema().find(type.name)) continue;
            std::size_t& count = counts[type.name];
            migration.enumerateObjects(type.name,
                                       [&](const platform::Object&, std::optional<platform::Object>) { ++count; });
        }
    };
    platform::ObjectStore::open(configuration);
    return counts;
}

}  // namespace zelk::core::testing
