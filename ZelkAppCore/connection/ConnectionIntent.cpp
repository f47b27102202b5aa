/*
 * Registers the stored record types for intents and their two lists, and turns a stored intent
 * back into a plain value.
 */
#include "ZelkAppCore/connection/ConnectionIntent.h"

#include "platform/objectstore/Schema.h"

namespace zelk::core {

namespace {

using platform::ObjectSchema;
using platform::ObjectSchemaRegistration;
using platform::Property;

// The property names must equal the strings used by the getters and setters of
// ConnectionIntentItem, and the links name the classes those getters wrap.
const ObjectSchemaRegistration connectionIntentItemType{ObjectSchema{
    ConnectionIntentItem::className,
    "primaryKey",
    {Property::integer("connectionCount"), Property::integer("timestamp"), Property::string("primaryKey"),
     Property::link("country", CountryItem::className), Property::link("city", CityItem::className),
     Property::link("category", ServerCategory::className), Property::link("server", ServerItem::className)}}};

// Recents and favourites differ in class name alone, so one builder keeps their layout equal.
ObjectSchema connectionListType(const char* name) {
    return ObjectSchema{
        name, "id", {Property::integer("id"), Property::list("connections", ConnectionIntentItem::className)}};
}

const ObjectSchemaRegistration recentConnectionsType{connectionListType(RecentConnections::className)};
const ObjectSchemaRegistration favoriteConnectionsType{connectionListType(FavoriteConnections::className)};

}  // namespace

// Links that are not set are passed on as none, and the factory derives the target from those
// present.
ConnectionIntent ConnectionIntentItem::connectionIntent() const {
    return ConnectionIntent(connectionCount(), timestamp(),
                            ConnectionTargetFactory::create(country(), city(), category(), server()));
}

}  // namespace zelk::core
