#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ZelkAppCore/connection/ConnectionTarget.h"
#include "ZelkAppCore/database/AccountRecords.h"
#include "ZelkAppCore/database/ServerRecords.h"

namespace zelk::core {

/// A target connected to, with how often and when (whole seconds since 1970).
class ConnectionIntent {
public:
    /// Count 0, timestamp 0.
    explicit ConnectionIntent(ConnectionTarget target) : target_(std::move(target)) {}
    ConnectionIntent(std::int64_t connectionCount, std::int64_t timestamp, ConnectionTarget target)
        : connectionCount_(connectionCount), timestamp_(timestamp), target_(std::move(target)) {}

    std::int64_t connectionCount() const { return connectionCount_; }
    std::int64_t timestamp() const { return timestamp_; }
    const ConnectionTarget& target() const { return target_; }

private:
    std::int64_t connectionCount_ = 0;
    std::int64_t timestamp_ = 0;
    ConnectionTarget target_;
};

/// The record of an intent, keyed by the target's primary key ("primaryKey"), so one
/// record per target. Its links are cleared when the linked record is deleted.
class ConnectionIntentItem final : public Record {
public:
    static constexpr const char* className = "ConnectionIntentItem";
    ConnectionIntentItem() : Record(platform::Object(className)) {}
    explicit ConnectionIntentItem(platform::Object object) : Record(std::move(object)) {}

    std::int64_t connectionCount() const { return get<std::int64_t>("connectionCount"); }
    std::int64_t timestamp() const { return get<std::int64_t>("timestamp"); }
    std::string primaryKey() const { return get<std::string>("primaryKey"); }
    std::optional<CountryItem> country() const { return linked<CountryItem>("country"); }
    std::optional<CityItem> city() const { return linked<CityItem>("city"); }
    std::optional<ServerCategory> category() const { return linked<ServerCategory>("category"); }
    std::optional<ServerItem> server() const { return linked<ServerItem>("server"); }

    void setConnectionCount(std::int64_t value) { set("connectionCount", value); }
    void setTimestamp(std::int64_t value) { set("timestamp", value); }
    void setPrimaryKey(std::string value) { set("primaryKey", std::move(value)); }
    void setCountry(const std::optional<CountryItem>& value) { setLinked("country", value); }
    void setCity(const std::optional<CityItem>& value) { setLinked("city", value); }
    void setCategory(const std::optional<ServerCategory>& value) { setLinked("category", value); }
    void setServer(const std::optional<ServerItem>& value) { setLinked("server", value); }

    /// The intent of the record: its count and timestamp, and the target its links describe.
    ConnectionIntent connectionIntent() const;

private:
    template <class Item>
    std::optional<Item> linked(const char* property) const {
        auto object = object_.link(property);
        if (!object) return std::nullopt;
        return Item(std::move(*object));
    }
    template <class Item>
    void setLinked(const char* property, const std::optional<Item>& item) {
        object_.setLink(property, item ? std::optional<platform::Object>(item->object()) : std::nullopt);
    }
};

/// What the recents and the favourites records share: primary key "id" (always 0) and
/// the list of intent records, in the order first appended.
class ConnectionIntentList : public Record {
public:
    std::int64_t id() const { return get<std::int64_t>("id"); }
    std::vector<ConnectionIntentItem> connections() const {
        return records<ConnectionIntentItem>(object_.list("connections").objects());
    }
    void appendConnection(const ConnectionIntentItem& item) { object_.list("connections").append(item.object()); }

protected:
    using Record::Record;
};

class RecentConnections final : public ConnectionIntentList {
public:
    static constexpr const char* className = "RecentConnections";
    RecentConnections() : ConnectionIntentList(platform::Object(className)) {}
    explicit RecentConnections(platform::Object object) : ConnectionIntentList(std::move(object)) {}
};

class FavoriteConnections final : public ConnectionIntentList {
public:
    static constexpr const char* className = "FavoriteConnections";
    FavoriteConnections() : ConnectionIntentList(platform::Object(className)) {}
    explicit FavoriteConnections(platform::Object object) : ConnectionIntentList(std::move(object)) {}
};

}  // namespace zelk::core
