/*
 * Declares the property layout of six record types to the object store through constants at
 * namespace scope, so no function has to be called for it. The record classes look properties up
 * by the same strings, so a name, type or optional mark changed here has to change there too. The
 * functions after the constants convert between stored values and plain C++ ones: optionals become
 * Values, and stored lists become vectors.
 */
#include "ZelkAppCore/database/AccountRecords.h"

#include "platform/objectstore/Schema.h"

namespace zelk::core {

using platform::ObjectSchema;
using platform::ObjectSchemaRegistration;
using platform::Property;
using platform::PropertyType;

namespace {

// The record types are part of the store file's schema: their names and property names are the file's.
const ObjectSchemaRegistration userServiceItemType{
    ObjectSchema{UserServiceItem::className,
                 "id",
                 {Property::integer("id"), Property::date("expiresAt"), Property::integer("serviceID"),
                  Property::string("name"), Property::string("identifier")}}};

// There is no primary key, so nothing in this layout stops a second user from being added;
// RealmHelper::replaceUser keeps the count at one by removing the old user first. The services
// list refers to UserServiceItem records, which have a key of their own.
const ObjectSchemaRegistration userType{ObjectSchema{
    User::className,
    std::nullopt,
    {Property::integer("id"), Property::string("username").makeOptional(), Property::string("email").makeOptional(),
     Property::string("usernameHash").makeOptional(), Property::string("passwordHash").makeOptional(),
     Property::list("services", UserServiceItem::className), Property::string("countryCode").makeOptional(),
     Property::date("passwordExpiresAt").makeOptional(), Property::date("createdAt").makeOptional()}}};

const ObjectSchemaRegistration authDataType{
    ObjectSchema{AuthData::className,
                 "id",
                 {Property::integer("id"), Property::string("token").makeOptional(),
                  Property::string("renewToken").makeOptional(), Property::date("expiresAt").makeOptional()}}};

const ObjectSchemaRegistration autoConnectConfigItemType{ObjectSchema{
    AutoConnectConfigItem::className,
    AutoConnectConfigItem::primaryKey(),
    {Property::integer("connectRule"), Property::integer("primaryKey"), Property::boolean("isEthernetTrusted"),
     Property::primitiveList("wifiExceptionSSIDs", PropertyType::string)}}};

const ObjectSchemaRegistration breachItemType{
    ObjectSchema{BreachItem::className,
                 "sourceId",
                 {Property::integer("sourceId"), Property::integer("subscriptionId"), Property::string("name"),
                  Property::string("details"), Property::boolean("isCleared"),
                  Property::primitiveList("leaks", PropertyType::string)}}};

const ObjectSchemaRegistration breachScannerSubscriptionItemType{ObjectSchema{
    BreachScannerSubscriptionItem::className,
    "userId",
    {Property::integer("userId"), Property::integer("subscriptionId"), Property::string("email"),
     Property::date("updatedAt"), Property::date("createdAt"), Property::date("lastModifiedAt").makeOptional(),
     Property::date("lastSyncAt").makeOptional(), Property::boolean("enabled")}}};

}  // namespace

// An empty text counts as present and is stored as an empty text; only nullopt becomes the none
// Value.
platform::Value storedValue(const std::optional<std::string>& text) {
    return text ? platform::Value(*text) : platform::Value();
}

platform::Value storedValue(const std::optional<Date>& date) {
    return date ? platform::Value(*date) : platform::Value();
}

// Copies the list in its order. std::get throws when an element holds something other than a text,
// so this suits only properties declared as lists of strings.
std::vector<std::string> Record::texts(const char* listProperty) const {
    std::vector<std::string> result;
    for (const auto& value : object_.list(listProperty).values()) result.push_back(std::get<std::string>(value));
    return result;
}

std::vector<UserServiceItem> User::services() const {
    std::vector<UserServiceItem> result;
    for (auto& item : object_.list("services").objects()) result.emplace_back(std::move(item));
    return result;
}

BreachScannerSubscriptionItem::BreachScannerSubscriptionItem() : Record(platform::Object(className)) {
    // One reading of the clock serves both dates, so a new record starts with updatedAt equal to
    // createdAt.
    const Date now = std::chrono::system_clock::now();
    setUpdatedAt(now);
    setCreatedAt(now);
}

}  // namespace zelk::core
