/*
 * Reads one server list entry from JSON into a tree of plain structs. Each decode reads its own
 * members and lets the child types decode theirs, so an error deep in the tree ends the decoding
 * of the entire entry. Two members are treated more leniently: a missing load becomes an empty
 * optional, and unreadable technology metadata only costs the public key. ServerFactory later
 * turns the result into a record to store.
 */
#include "ZelkAppCore/servers/ServerDecodable.h"

namespace zelk::core {

ServerDecodable::Category::TypeProperty ServerDecodable::Category::TypeProperty::decode(const Decoder& decoder) {
    return TypeProperty{decoder.decode<std::string>("identifier")};
}

ServerDecodable::Category ServerDecodable::Category::decode(const Decoder& decoder) {
    Category category;
    category.id = decoder.decode<std::int64_t>("id");
    category.title = decoder.decode<std::string>("title");
    // Only the identifier of the nested object is kept; ServerFactory::create compares it to pick
    // the groups that become categories.
    category.type = decoder.decode<TypeProperty>("type");
    return category;
}

ServerDecodable::Location::Country::City ServerDecodable::Location::Country::City::decode(const Decoder& decoder) {
    City city;
    city.id = decoder.decode<std::int64_t>("id");
    city.name = decoder.decode<std::string>("name");
    city.latitude = decoder.decode<double>("latitude");
    city.longitude = decoder.decode<double>("longitude");
    city.dnsName = decoder.decode<std::string>("dns_name");
    return city;
}

ServerDecodable::Location::Country ServerDecodable::Location::Country::decode(const Decoder& decoder) {
    Country country;
    country.id = decoder.decode<std::int64_t>("id");
    country.name = decoder.decode<std::string>("name");
    country.code = decoder.decode<std::string>("code");
    // A single object, not a list: the location names the one city the server stands in.
    country.city = decoder.decode<City>("city");
    return country;
}

ServerDecodable::Location ServerDecodable::Location::decode(const Decoder& decoder) {
    Location location;
    location.id = decoder.decode<std::int64_t>("id");
    location.longitude = decoder.decode<double>("longitude");
    location.latitude = decoder.decode<double>("latitude");
    location.country = decoder.decode<Country>("country");
    return location;
}

ServerDecodable::Value ServerDecodable::Value::decode(const Decoder& decoder) {
    Value value;
    value.id = decoder.decode<std::int64_t>("id");
    value.value = decoder.decode<std::string>("value");
    return value;
}

ServerDecodable::Specification ServerDecodable::Specification::decode(const Decoder& decoder) {
    Specification specification;
    specification.id = decoder.decode<std::int64_t>("id");
    specification.title = decoder.decode<std::string>("title");
    specification.identifier = decoder.decode<std::string>("identifier");
    // An empty array is accepted; ServerFactory::version then falls back to "1.0.0".
    specification.values = decoder.decode<std::vector<Value>>("values");
    return specification;
}

// "Online" with a capital gives none, which Technology::decode turns into a decoding error.
std::optional<ServerDecodable::Technology::Status> ServerDecodable::Technology::statusFromRawValue(
    const std::string& rawValue) {
    if (rawValue == "online") return Status::online;
    if (rawValue == "offline") return Status::offline;
    if (rawValue == "maintenance") return Status::maintenance;
    return std::nullopt;
}

// The inverse of statusFromRawValue for the three cases; ServerFactory stores this text in the
// record.
std::string ServerDecodable::Technology::rawValue(Status value) {
    switch (value) {
        case Status::online: return "online";
        case Status::offline: return "offline";
        case Status::maintenance: return "maintenance";
    }
    // Reached only by a value outside the enumerators, and needed so that every path returns a
    // string.
    return "offline";
}

ServerDecodable::Technology::TesselPublicKey ServerDecodable::Technology::TesselPublicKey::decode(
    const Decoder& decoder) {
    TesselPublicKey key;
    key.name = decoder.decode<std::string>("name");
    key.value = decoder.decode<std::string>("value");
    return key;
}

ServerDecodable::Technology ServerDecodable::Technology::decode(const Decoder& decoder) {
    Technology technology;
    technology.id = decoder.decode<std::int64_t>("id");
    technology.identifier = decoder.decode<std::string>("identifier");
    technology.name = decoder.decode<std::string>("name");
    // The status is not a member of the technology itself but lies one level down, at "pivot" and
    // then "status".
    const Decoder pivot = decoder.nested("pivot");
    const auto statusDecoder = pivot.nested("status");
    const auto statusText = statusDecoder.decodeSingle<std::string>();
    const auto decodedStatus = statusFromRawValue(statusText);
    // The next line dereferences the optional, so it depends on dataCorrupted throwing rather than
    // returning.
    if (!decodedStatus) statusDecoder.dataCorrupted("Cannot initialize Status from invalid String value " + statusText);
    technology.status = *decodedStatus;
    // A key list the decoder cannot read is no error: the technology has no key then.
    // Most technologies have no list at all: that needs no thrown error.
    if (decoder.contains("metadata")) {
        try {
            // The whole list is decoded before the search begins, so one malformed element loses
            // the key even when a good "public_key" stands before it.
            for (const auto& key : decoder.decode<std::vector<TesselPublicKey>>("metadata")) {
                if (key.name == "public_key") {
                    technology.publicKey = key.value;
                    // The first match wins; later elements of the same name are ignored.
                    break;
                }
            }
        } catch (const DecodingError&) {
            technology.publicKey.reset();
        }
    }
    return technology;
}

// A few keys differ from the members they fill: "created_at" goes to createdAt and "groups" to
// categories.
ServerDecodable ServerDecodable::decode(const Decoder& decoder) {
    ServerDecodable server;
    server.id = decoder.decode<std::int64_t>("id");
    server.createdAt = decoder.decode<Date>("created_at");
    server.categories = decoder.decode<std::vector<Category>>("groups");
    server.name = decoder.decode<std::string>("name");
    server.station = decoder.decode<std::string>("station");
    server.hostname = decoder.decode<std::string>("hostname");
    // An entry without a load still decodes. ServerFactory::create and ServerManager::handleLoads
    // both count the missing load as 0.
    server.load = decoder.decodeIfPresent<std::int64_t>("load");
    // The key must be there, but its array may be empty, and ServerFactory::create then leaves the
    // country, city and position unset.
    server.locations = decoder.decode<std::vector<Location>>("locations");
    server.specifications = decoder.decode<std::vector<Specification>>("specifications");
    server.technologies = decoder.decode<std::vector<Technology>>("technologies");
    return server;
}

}  // namespace zelk::core
