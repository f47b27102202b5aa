/*
 * Declares how server, category, technology, country, city and position records are laid out in
 * the store, and implements the parts of `ServerItem` that deal with links, lists and the creation
 * time. The accessors in the header find properties by the same strings, so a name changed here
 * must change there and in the migration steps as well.
 */
#include "ZelkAppCore/database/ServerRecords.h"

#include "platform/objectstore/Schema.h"

namespace zelk::core {

using platform::ObjectSchema;
using platform::ObjectSchemaRegistration;
using platform::Property;

namespace {

// The record types are part of the store file's schema: their names and property names are the file's.
const ObjectSchemaRegistration locationItemType{
    ObjectSchema{locationItemClassName, std::nullopt, {Property::real("lat"), Property::real("long")}}};

// "servers" is the reverse side of the "categories" list of `ServerItem` and follows from it, so
// it is changed by editing that list.
const ObjectSchemaRegistration serverCategoryType{
    ObjectSchema{ServerCategory::className,
                 "id",
                 {Property::string("name"), Property::integer("id"), Property::string("Description"),
                  Property::linkingObjects("servers", ServerItem::className, "categories")}}};

// Without a primary key, several records may carry the same "id", one for each server that offers
// the technology.
const ObjectSchemaRegistration serverTechnologyType{
    ObjectSchema{ServerTechnology::className,
                 std::nullopt,
                 {Property::integer("id"), Property::string("identifier"), Property::string("name"),
                  Property::string("status"), Property::string("publicKey").makeOptional()}}};

// "ipAddress" receives the old "ip_address" values in `renameServerAddress`, which renames only
// when both properties are of one kind.
const ObjectSchemaRegistration serverItemType{ObjectSchema{
    ServerItem::className,
    "id",
    {Property::integer("id").makeIndexed(), Property::string("name").makeIndexed(), Property::string("domain"),
     Property::string("ipAddress"), Property::string("flag").makeIndexed(), Property::integer("countryNumber"),
     Property::string("country"), Property::string("cityName"), Property::link("location", locationItemClassName),
     Property::integer("load"), Property::boolean("favourite"), Property::date("creationDate"),
     Property::string("version"), Property::list("categories", ServerCategory::className),
     Property::list("technologies", ServerTechnology::className)}}};

const ObjectSchemaRegistration countryItemType{
    ObjectSchema{CountryItem::className,
                 "id",
                 {Property::integer("id"), Property::string("name"), Property::string("code").makeIndexed(),
                  Property::real("longitude"), Property::real("latitude")}}};

// The country is held as text, not as a link; the last migration step matches "countryName" with a
// country's "name" to fill "countryCode".
const ObjectSchemaRegistration cityItemType{ObjectSchema{
    CityItem::className,
    "id",
    {Property::integer("id"), Property::string("name").makeIndexed(), Property::string("dnsName"),
     Property::string("countryName"), Property::string("countryCode"), Property::real("lat"), Property::real("long")}}};

}  // namespace

// Only a newly made record gets the current time; wrapping an existing object leaves its date
// alone.
ServerItem::ServerItem() : Record(platform::Object(className)) { setCreationDate(std::chrono::system_clock::now()); }

std::optional<LocationItem> ServerItem::location() const {
    const auto linked = object_.link("location");
    if (!linked) return std::nullopt;
    // A copy of the two numbers: changing it does not touch the record until it is passed to
    // `setLocation`.
    return LocationItem{linked->get<double>("lat"), linked->get<double>("long")};
}

void ServerItem::setLocation(const std::optional<LocationItem>& value) {
    if (!value) {
        object_.setLink("location", std::nullopt);
        return;
    }
    // A new position record is made on every call, even for equal coordinates; the one linked
    // before is not updated.
    object_.setLink("location", platform::Object(locationItemClassName, {{"lat", value->lat}, {"long", value->long_}}));
}

std::vector<ServerCategory> ServerItem::categories() const {
    // The vector is built anew on each call, so adding to it does not change the stored list;
    // `appendCategory` does that.
    return records<ServerCategory>(object_.list("categories").objects());
}

std::vector<ServerTechnology> ServerItem::technologies() const {
    return records<ServerTechnology>(object_.list("technologies").objects());
}

}  // namespace zelk::core
