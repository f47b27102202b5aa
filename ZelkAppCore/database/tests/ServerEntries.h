/*
 * Builds decoded server lists from short descriptions and sets up a store ready to take them. A
 * test writes Entry values, overriding the fields it cares about, and decodables() expands them
 * into the ServerDecodable form that the database helper accepts. everyProtocol() supplies the
 * identifiers that ServerStoreFixture installs as supported, so that entries aren't dropped for
 * their technology unless a test narrows that list.
 */
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "ZelkAppCore/database/tests/StoreFixture.h"
#include "ZelkAppCore/servers/ServerDecodable.h"
#include "platform/defaults/UserDefaults.h"

namespace zelk::core::testing {

/// A decoded list entry: one location in the country and city given, the legacy
/// groups given (id, title), and online technologies with the identifiers given.
struct Entry {
    // Entries that leave this out share id 1, so a list of several must set it.
    std::int64_t id = 1;
    std::string name = "Server #1";
    std::string countryName = "Germany";
    std::string code = "DE";
    std::int64_t countryID = 81;
    std::string cityName = "Frankfurt";
    std::int64_t cityID = 2;
    std::vector<std::pair<std::int64_t, std::string>> groups;
    // Matches the one protocol that StoreFixture passes to its DBHelper, so a default entry counts
    // as supported there too.
    std::vector<std::string> technologies{"openvpn_udp"};
    std::string station = "10.0.0.1";
    std::string hostname = "de1.zelkvpn.test";
    double latitude = 50.0;
    double longitude = 8.0;
    // When false, the server gets no location at all; the country, city and coordinates above are
    // then ignored.
    bool withLocation = true;

    ServerDecodable decodable() const {
        ServerDecodable server;
        server.id = id;
        server.name = name;
        server.station = station;
        server.hostname = hostname;
        if (withLocation) {
            ServerDecodable::Location location;
            location.latitude = latitude;
            location.longitude = longitude;
            // The city lies one degree away from the location in both directions, 51 and 9 against
            // the default 50 and 8, so a test can tell which of the two a coordinate came from.
            location.country = {countryID, countryName, code, {cityID, cityName, latitude + 1, longitude + 1, "dns"}};
            server.locations.push_back(location);
        }
        for (const auto& [groupID, title] : groups)
            server.categories.push_back({groupID, title, {"legacy_group_category"}});
        // Ids restart at 1 for each server, so they don't identify a technology across servers:
        // ikev2 is 1 when listed first and 2 when listed second. Compare identifiers instead.
        std::int64_t technologyID = 1;
        for (const auto& identifier : technologies) {
            server.technologies.push_back(
                {technologyID++, identifier, identifier, ServerDecodable::Technology::Status::online, std::nullopt});
        }
        return server;
    }
};

/// A server of the given country and city (the entries' default is Germany, Frankfurt).
inline Entry abroad(std::int64_t id, std::string name, std::tuple<std::string, std::string, std::int64_t> country,
                    std::pair<std::string, std::int64_t> city,
                    std::vector<std::pair<std::int64_t, std::string>> groups) {
    // Binds to the by-value parameter, so moving the strings out below doesn't touch the caller's
    // tuple.
    auto& [countryName, code, countryID] = country;
    return {.id = id,
            .name = std::move(name),
            .countryName = std::move(countryName),
            .code = std::move(code),
            .countryID = countryID,
            .cityName = std::move(city.first),
            .cityID = city.second,
            .groups = std::move(groups)};
}

inline std::vector<ServerDecodable> decodables(const std::vector<Entry>& entries) {
    std::vector<ServerDecodable> result;
    for (const auto& entry : entries) result.push_back(entry.decodable());
    return result;
}

inline const std::vector<std::string>& everyProtocol() {
    // The order matters to tests that number servers along this list, from openvpn_udp as 1 to
    // wireguard_udp as 6.
    static const std::vector<std::string> all{"openvpn_udp",     "openvpn_tcp", "openvpn_xor_udp",
                                              "openvpn_xor_tcp", "ikev2",       "wireguard_udp"};
    return all;
}

/// A store whose helper supports every protocol, with user defaults of its own.
class ServerStoreFixture : public StoreFixture {
protected:
    // The base must run first, because it creates the db used here. The protocol list is set on
    // the current helper, so a test that calls reopen() gets a new helper and has to set it again.
    void SetUp() override {
        StoreFixture::SetUp();
        platform::UserDefaults::setStandard(std::make_shared<platform::UserDefaults>("tests", root.path() / "config"));
        db->realmHelper()->supportedProtocols = everyProtocol();
    }
    void TearDown() override {
        platform::UserDefaults::setStandard(nullptr);
        StoreFixture::TearDown();
    }
};

}  // namespace zelk::core::testing
