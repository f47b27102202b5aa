#include "ZelkAppCore/servers/Server.h"

#include <algorithm>
#include <cctype>

#include "ZelkAppCore/account/UserSession.h"

namespace zelk::core {

namespace {

// In metres; each server mapped without a user position gets this same distance.
constexpr double kUnknownDistance = 10000.0;

double metres(const Location& location, const platform::Position& userLocation) {
    return userLocation.distance(platform::Position{location.lat, location.lng});
}

std::optional<platform::Position> sessionLocation() { return UserSession::current()->location(); }

}  // namespace

ZelkServerCategory ZelkServerCategory::mapModel(const ServerCategory& item) { return {item.id(), item.name()}; }

std::vector<ZelkServerCategory> ZelkServerCategory::mapModels(const std::vector<ServerCategory>& items) {
    std::vector<ZelkServerCategory> result;
    result.reserve(items.size());
    for (const auto& item : items) result.push_back(mapModel(item));
    return result;
}

ZelkServerTechnology ZelkServerTechnology::mapModel(const ServerTechnology& item) {
    // Positional, so the order must follow the fields of the struct: status and identifier are
    // both strings, and a swap would compile.
    return {item.id(), item.name(), item.status(), item.identifier(), item.publicKey()};
}

std::vector<ZelkServerTechnology> ZelkServerTechnology::mapModels(const std::vector<ServerTechnology>& items) {
    std::vector<ZelkServerTechnology> result;
    result.reserve(items.size());
    for (const auto& item : items) result.push_back(mapModel(item));
    return result;
}

ServerLoad ServerLoad::decode(const Decoder& decoder) {
    return ServerLoad{decoder.decode<std::int64_t>("id"), decoder.decode<std::int64_t>("load")};
}

// The ordered type keeps insertion order, so "id" is written before "load".
nlohmann::ordered_json ServerLoad::toJSON() const {
    nlohmann::ordered_json json;
    json["id"] = id;
    json["load"] = load;
    return json;
}

Server Server::mapModel(const ServerItem& item, const std::optional<platform::Position>& userLocation) {
    Server server;
    server.id = item.id();
    server.name = item.name();
    server.ipAddress = item.ipAddress();
    server.domain = item.domain();
    server.countryName = item.country();
    // ServerFactory stores the country code in the record's flag, in lower case.
    server.countryCode = item.flag();
    server.cityName = item.cityName();
    server.countryNumber = item.countryNumber();
    // Without a record the default position stands in, and the distance is measured to it.
    server.location = Location::mapModel(item.location());
    server.load = item.load();
    // A load of 99 is not yet overloaded, 100 is.
    server.isOverloaded = server.load > 99;
    server.isFavourite = item.favourite();
    server.categories = ZelkServerCategory::mapModels(item.categories());
    server.technologies = ZelkServerTechnology::mapModels(item.technologies());
    server.distance =
        Length(userLocation ? metres(server.location, *userLocation) : kUnknownDistance, LengthUnit::meter);
    server.version = item.version();
    server.creationDate = item.creationDate();
    return server;
}

std::vector<Server> Server::mapModels(const std::vector<ServerItem>& items,
                                      const std::optional<platform::Position>& userLocation) {
    std::vector<Server> result;
    result.reserve(items.size());
    for (const auto& item : items) result.push_back(mapModel(item, userLocation));
    return result;
}

Server Server::mapModel(const ServerItem& item) { return mapModel(item, sessionLocation()); }

std::vector<Server> Server::mapModels(const std::vector<ServerItem>& items) {
    std::vector<Server> result;
    result.reserve(items.size());
    // Reads the session position anew for each record, so a change during the loop applies from
    // the next record on. The overload with `userLocation` measures the whole list from one point.
    for (const auto& item : items) result.push_back(mapModel(item));
    return result;
}

bool Server::isObfuscated(const xpc::VPNProtocol& for_) const {
    if (for_.kind() != xpc::VPNProtocol::Kind::ovpn) return false;
    return std::any_of(categories.begin(), categories.end(), [](const ZelkServerCategory& category) {
        std::string lower = category.name;
        // The parameter is an unsigned char because std::tolower is undefined for negative values,
        // which bytes outside ASCII can have as plain char.
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        return lower.find("obfuscated") != std::string::npos;
    });
}

// Returns a copy, so the result does not depend on the server's lifetime. Records made by
// ServerFactory hold only technologies that were online in the list.
std::optional<ZelkServerTechnology> Server::tesselTechnology() const {
    const std::string wireguard = xpc::VPNProtocol::wireguard.rawValue();
    for (const auto& technology : technologies) {
        if (technology.identifier == wireguard) return technology;
    }
    return std::nullopt;
}

Length ServerModel::distance(const std::optional<Location>& location,
                             const std::optional<platform::Position>& userLocation) {
    // A missing location gives the fixed distance here, whereas Server::mapModel measures to a
    // default position for a record without one.
    if (!location || !userLocation) return Length(kUnknownDistance, LengthUnit::meter);
    return Length(metres(*location, *userLocation), LengthUnit::meter);
}

}  // namespace zelk::core
