#pragma once

// The generated server catalogue stored through the real store, for the
// benchmarks that read it back.

#include <cstddef>
#include <string>
#include <vector>

#include "ZelkAppCore/database/DBHelper.h"
#include "ZelkAppCore/servers/ServerDecodable.h"
#include "tests/fixtures/ServerListGenerator.h"

namespace zelk::bench {

/// The protocols the benchmarks' stores keep servers of.
inline const std::vector<std::string> kCatalogueProtocols{"openvpn_udp", "openvpn_tcp", "ikev2", "wireguard_udp"};

/// A generated list of `count` servers, decoded and stored as the server-list update
/// stores it: its countries and cities, then its servers.
inline void storeGeneratedCatalogue(core::DBHelper& db, std::size_t count) {
    const std::string json = testing::serverListJSON(count);
    const auto servers = core::JSONCodable::decodeString<std::vector<core::ServerDecodable>>(json, false);
    db.replaceLocations(servers);
    db.replaceServers(servers);
}

}  // namespace zelk::bench
