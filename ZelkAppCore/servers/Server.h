#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ZelkAppCore/api/JSONCodable.h"
#include "ZelkAppCore/api/Location.h"
#include "ZelkAppCore/database/ServerRecords.h"
#include "ZelkXPCDataStructures/VPNProtocol.h"
#include "platform/position/Position.h"

namespace zelk::core {

/// A server category as the rest of the system sees it. Equal (and hashed) by name alone.
struct ZelkServerCategory {
    std::int64_t id = 0;
    std::string name;

    static ZelkServerCategory mapModel(const ServerCategory& item);
    static std::vector<ZelkServerCategory> mapModels(const std::vector<ServerCategory>& items);

    bool operator==(const ZelkServerCategory& other) const { return name == other.name; }
};

/// A technology a server offers.
struct ZelkServerTechnology {
    std::int64_t id = 0;
    std::string name;
    std::string status;
    std::string identifier;
    std::optional<std::string> publicKey;

    static ZelkServerTechnology mapModel(const ServerTechnology& item);
    static std::vector<ZelkServerTechnology> mapModels(const std::vector<ServerTechnology>& items);
};

/// A server's id and load, as the load refresh answers them: {"id": int, "load": int}.
struct ServerLoad {
    std::int64_t id = 0;
    std::int64_t load = 0;

    static ServerLoad decode(const Decoder& decoder);
    nlohmann::ordered_json toJSON() const;
};

/// A snapshot of a stored server.
struct Server {
    // What the local pick reads of each of thousands of servers comes first, in one cache line.
    std::int64_t id = 0;
    Location location;
    std::int64_t load = 0;
    Date creationDate;
    std::string countryCode;
    std::string name;
    std::string ipAddress;
    std::string domain;
    std::string countryName;
    std::string cityName;
    std::int64_t countryNumber = 0;
    bool isOverloaded = false;
    bool isFavourite = false;
    std::vector<ZelkServerCategory> categories;
    std::vector<ZelkServerTechnology> technologies;
    Length distance;
    std::string version;

    /// The server of a record, its distance measured from `userLocation` (10000 m without one).
    static Server mapModel(const ServerItem& item, const std::optional<platform::Position>& userLocation);
    static std::vector<Server> mapModels(const std::vector<ServerItem>& items,
                                         const std::optional<platform::Position>& userLocation);
    /// As above with the position the session keeps (read for each record).
    static Server mapModel(const ServerItem& item);
    static std::vector<Server> mapModels(const std::vector<ServerItem>& items);

    /// Whether an OpenVPN connection to the server is obfuscated: some category
    /// name holds "obfuscated" in any letter case. Never for IKEv2 or Tessel.
    bool isObfuscated(const xpc::VPNProtocol& for_) const;
    /// The first technology whose identifier is exactly "wireguard_udp".
    std::optional<ZelkServerTechnology> tesselTechnology() const;
};

struct ServerModel {
    /// The distance in metres from the user to the location; 10000 when either is missing.
    static Length distance(const std::optional<Location>& location,
                           const std::optional<platform::Position>& userLocation);
};

}  // namespace zelk::core

template <>
struct std::hash<zelk::core::ZelkServerCategory> {
    std::size_t operator()(const zelk::core::ZelkServerCategory& category) const {
        return std::hash<std::string>{}(category.name);
    }
};
