/*
 * Wraps the store's untyped objects in classes with typed getters and setters. A class either
 * passes its className to platform::Object to make a new record or takes an Object read from the
 * store; after that, single values go by property name through Record's get and set, and nothing
 * is cached here. Optional texts and dates pass through storedValue on the way in and come back as
 * std::optional. The name strings have to agree with the registered schemas, because the compiler
 * can't check them.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ZelkAppCore/api/JSONCodable.h"
#include "platform/objectstore/Object.h"

namespace zelk::core {

/// A stored record seen through the properties of its type. A record made with the
/// default constructor is new (not yet stored) and holds the type's initial values;
/// one made from a store's Object reads and writes that stored record. Copies share
/// the record, as Objects do.
class Record {
public:
    // Hands the underlying Object to the store's add and observe calls. Since Objects share their
    // record, a change made through it shows in this wrapper too.
    const platform::Object& object() const { return object_; }

protected:
    // Protected, so that a new Record comes from a type that supplies a className or an existing
    // Object. The caller pairs the Object with the matching wrapper, as when a result of
    // objects(User::className) is given to User.
    explicit Record(platform::Object object) : object_(std::move(object)) {}

    // T follows the property's declaration: a plain type for a required property and std::optional
    // for one marked makeOptional. So "expiresAt" is read as Date on UserServiceItem but as
    // std::optional<Date> on AuthData.
    template <class T>
    T get(const char* property) const {
        return object_.get<T>(property);
    }
    // Begins no write of its own. RealmHelper and DBHelper change stored records inside writeIn,
    // while a new record can be filled beforehand, as DBHelper::setUserAuthData does.
    void set(const char* property, platform::Value value) { object_.set(property, std::move(value)); }
    std::vector<std::string> texts(const char* listProperty) const;

    // The only data member: the derived classes add none, so passing one of them as const Record&,
    // as addOrUpdate requires, loses nothing.
    platform::Object object_;
};

/// An optional text or date as a stored value (none stays none).
platform::Value storedValue(const std::optional<std::string>& text);
platform::Value storedValue(const std::optional<Date>& date);

/// One service of the signed-in account. Primary key "id".
class UserServiceItem final : public Record {
public:
    static constexpr const char* className = "UserServiceItem";
    UserServiceItem() : Record(platform::Object(className)) {}
    explicit UserServiceItem(platform::Object object) : Record(std::move(object)) {}

    std::int64_t id() const { return get<std::int64_t>("id"); }
    Date expiresAt() const { return get<Date>("expiresAt"); }
    std::int64_t serviceID() const { return get<std::int64_t>("serviceID"); }
    std::string name() const { return get<std::string>("name"); }
    std::string identifier() const { return get<std::string>("identifier"); }

    // The key identifies the service in the store. RealmHelper::replaceUser adds services without
    // an update policy, so the services of one user are expected to have different ids.
    void setId(std::int64_t value) { set("id", value); }
    void setExpiresAt(Date value) { set("expiresAt", value); }
    void setServiceID(std::int64_t value) { set("serviceID", value); }
    void setName(std::string value) { set("name", std::move(value)); }
    void setIdentifier(std::string value) { set("identifier", std::move(value)); }
};

/// The signed-in user; no primary key (the database keeps at most one).
/// `usernameHash` and `passwordHash` hold the VPN service credentials as received.
class User final : public Record {
public:
    static constexpr const char* className = "User";
    User() : Record(platform::Object(className)) {}
    explicit User(platform::Object object) : Record(std::move(object)) {}

    std::int64_t id() const { return get<std::int64_t>("id"); }
    std::optional<std::string> username() const { return get<std::optional<std::string>>("username"); }
    std::optional<std::string> email() const { return get<std::optional<std::string>>("email"); }
    std::optional<std::string> usernameHash() const { return get<std::optional<std::string>>("usernameHash"); }
    std::optional<std::string> passwordHash() const { return get<std::optional<std::string>>("passwordHash"); }
    // Builds a new vector of wrappers on each call. The wrappers share the listed records, so a
    // setter called on one changes that service, while adding to the vector leaves the user's list
    // as it was.
    std::vector<UserServiceItem> services() const;
    std::optional<std::string> countryCode() const { return get<std::optional<std::string>>("countryCode"); }
    std::optional<Date> passwordExpiresAt() const { return get<std::optional<Date>>("passwordExpiresAt"); }
    std::optional<Date> createdAt() const { return get<std::optional<Date>>("createdAt"); }

    void setId(std::int64_t value) { set("id", value); }
    void setUsername(const std::optional<std::string>& value) { set("username", storedValue(value)); }
    void setEmail(const std::optional<std::string>& value) { set("email", storedValue(value)); }
    void setUsernameHash(const std::optional<std::string>& value) { set("usernameHash", storedValue(value)); }
    void setPasswordHash(const std::optional<std::string>& value) { set("passwordHash", storedValue(value)); }
    // Puts the service's own Object in the list, after those already there, without looking for an
    // equal entry.
    void appendService(const UserServiceItem& service) { object_.list("services").append(service.object()); }
    void setCountryCode(const std::optional<std::string>& value) { set("countryCode", storedValue(value)); }
    void setPasswordExpiresAt(const std::optional<Date>& value) { set("passwordExpiresAt", storedValue(value)); }
    void setCreatedAt(const std::optional<Date>& value) { set("createdAt", storedValue(value)); }
};

/// The stored token pair. Primary key "id" (always 0 as the database writes it).
class AuthData final : public Record {
public:
    static constexpr const char* className = "AuthData";
    AuthData() : Record(platform::Object(className)) {}
    explicit AuthData(platform::Object object) : Record(std::move(object)) {}

    std::int64_t id() const { return get<std::int64_t>("id"); }
    std::optional<std::string> token() const { return get<std::optional<std::string>>("token"); }
    std::optional<std::string> renewToken() const { return get<std::optional<std::string>>("renewToken"); }
    std::optional<Date> expiresAt() const { return get<std::optional<Date>>("expiresAt"); }

    void setId(std::int64_t value) { set("id", value); }
    void setToken(const std::optional<std::string>& value) { set("token", storedValue(value)); }
    void setRenewToken(const std::optional<std::string>& value) { set("renewToken", storedValue(value)); }
    void setExpiresAt(const std::optional<Date>& value) { set("expiresAt", storedValue(value)); }
};

/// The one auto-connect configuration. Primary key "primaryKey" (always 0).
class AutoConnectConfigItem final : public Record {
public:
    static constexpr const char* className = "AutoConnectConfigItem";
    static const char* primaryKey() { return "primaryKey"; }
    AutoConnectConfigItem() : Record(platform::Object(className)) {}
    explicit AutoConnectConfigItem(platform::Object object) : Record(std::move(object)) {}

    /// The stored rule integer, whatever it is.
    std::int64_t connectRule() const { return get<std::int64_t>("connectRule"); }
    // Named apart from the static primaryKey(), which returns the property's name, because C++
    // doesn't let a static and a non-static member function share a name and parameter list.
    std::int64_t primaryKeyValue() const { return get<std::int64_t>("primaryKey"); }
    bool isEthernetTrusted() const { return get<bool>("isEthernetTrusted"); }
    std::vector<std::string> wifiExceptionSSIDs() const { return texts("wifiExceptionSSIDs"); }

    // The key has no setter, so a new configuration keeps the initial one, and addOrUpdate
    // overwrites the stored configuration instead of adding a second.
    void setConnectRule(std::int64_t value) { set("connectRule", value); }
    void setEthernetTrusted(bool value) { set("isEthernetTrusted", value); }
    // Adds one name and offers no way to take one out. To replace the list, fill a new record and
    // store it under the same key, as DBHelper::updateAutoConnectConfig does.
    void appendWifiExceptionSSID(const std::string& name) {
        object_.list("wifiExceptionSSIDs").append(platform::Value(name));
    }
};

/// A breach found for a breach-scanner subscription. Primary key "sourceId".
class BreachItem final : public Record {
public:
    static constexpr const char* className = "BreachItem";
    BreachItem() : Record(platform::Object(className)) {}
    explicit BreachItem(platform::Object object) : Record(std::move(object)) {}

    std::int64_t sourceId() const { return get<std::int64_t>("sourceId"); }
    std::int64_t subscriptionId() const { return get<std::int64_t>("subscriptionId"); }
    std::string name() const { return get<std::string>("name"); }
    std::string details() const { return get<std::string>("details"); }
    bool isCleared() const { return get<bool>("isCleared"); }
    std::vector<std::string> leaks() const { return texts("leaks"); }

    // The key under which DBHelper::updateBreach stores the record: a second breach with the same
    // sourceId takes the place of the first.
    void setSourceId(std::int64_t value) { set("sourceId", value); }
    void setSubscriptionId(std::int64_t value) { set("subscriptionId", value); }
    void setName(std::string value) { set("name", std::move(value)); }
    void setDetails(std::string value) { set("details", std::move(value)); }
    void setCleared(bool value) { set("isCleared", value); }
    void appendLeak(const std::string& leak) { object_.list("leaks").append(platform::Value(leak)); }
};

/// The user's breach-scanner subscription. Primary key "userId". A new record's
/// `updatedAt` and `createdAt` are the moment it was made.
class BreachScannerSubscriptionItem final : public Record {
public:
    static constexpr const char* className = "BreachScannerSubscriptionItem";
    BreachScannerSubscriptionItem();
    explicit BreachScannerSubscriptionItem(platform::Object object) : Record(std::move(object)) {}

    std::int64_t userId() const { return get<std::int64_t>("userId"); }
    std::int64_t subscriptionId() const { return get<std::int64_t>("subscriptionId"); }
    std::string email() const { return get<std::string>("email"); }
    Date updatedAt() const { return get<Date>("updatedAt"); }
    Date createdAt() const { return get<Date>("createdAt"); }
    // This date and lastSyncAt may be none, unlike updatedAt and createdAt, which the schema
    // requires and the default constructor fills.
    std::optional<Date> lastModifiedAt() const { return get<std::optional<Date>>("lastModifiedAt"); }
    std::optional<Date> lastSyncAt() const { return get<std::optional<Date>>("lastSyncAt"); }
    bool enabled() const { return get<bool>("enabled"); }

    // Being the key, this allows one subscription per user: saving another for the same user
    // overwrites the earlier one, even when its subscriptionId differs.
    void setUserId(std::int64_t value) { set("userId", value); }
    void setSubscriptionId(std::int64_t value) { set("subscriptionId", value); }
    void setEmail(std::string value) { set("email", std::move(value)); }
    void setUpdatedAt(Date value) { set("updatedAt", value); }
    void setCreatedAt(Date value) { set("createdAt", value); }
    void setLastModifiedAt(const std::optional<Date>& value) { set("lastModifiedAt", storedValue(value)); }
    void setLastSyncAt(const std::optional<Date>& value) { set("lastSyncAt", storedValue(value)); }
    void setEnabled(bool value) { set("enabled", value); }
};

}  // namespace zelk::core
