#include <gtest/gtest.h>

#include <unordered_set>

#include "ZelkAppCore/servers/Server.h"

namespace zelk::core {
namespace {

using xpc::VPNProtocol;

// The id is the same for all records, since no test here tells servers apart by it.
ServerItem record(std::int64_t load, std::optional<LocationItem> location = std::nullopt) {
    ServerItem item;
    item.setId(1);
    item.setLoad(load);
    item.setLocation(location);
    return item;
}

ServerCategory category(std::int64_t id, const std::string& name) {
    ServerCategory item;
    item.setId(id);
    item.setName(name);
    return item;
}

ServerTechnology technology(std::int64_t id, const std::string& identifier, std::optional<std::string> key = {}) {
    ServerTechnology item;
    item.setId(id);
    item.setIdentifier(identifier);
    item.setPublicKey(key);
    return item;
}

// The limit lies between 99 and 100, and a negative load is not overloaded. The stored record and
// the mapped model each answer the question, so both are held to the same values.
TEST(ServerModel, OverloadedAboveNinetyNine) {
    for (const auto& [load, overloaded] :
         std::vector<std::pair<std::int64_t, bool>>{{99, false}, {100, true}, {-1, false}}) {
        EXPECT_EQ(Server::mapModel(record(load), std::nullopt).isOverloaded, overloaded) << load;
        EXPECT_EQ(record(load).isOverloaded(), overloaded) << load;
    }
}

TEST(ServerModel, LocationAndDistance) {
    const platform::Position user{50.0, 8.0};
    // A default Location carries the fallback coordinates that mapModel uses for a server without
    // a stored location.
    const Location fallback;
    const Server withoutLocation = Server::mapModel(record(0), user);
    EXPECT_EQ(withoutLocation.location.lat, 37.647275);
    EXPECT_EQ(withoutLocation.location.lng, -84.553558);
    // Measured to the default point, not the unknown distance.
    EXPECT_DOUBLE_EQ(withoutLocation.distance.value, user.distance({fallback.lat, fallback.lng}));
    EXPECT_EQ(withoutLocation.distance.unit, LengthUnit::meter);

    const Server located = Server::mapModel(record(0, LocationItem{50.0, 9.0}), user);
    // One degree of longitude at 50 degrees north is about 111.3 km × cos 50°, or 71.5 km, so the
    // value is in metres.
    EXPECT_NEAR(located.distance.value, 71500, 1000);
    EXPECT_EQ(Server::mapModel(record(0, LocationItem{50.0, 9.0}), std::nullopt).distance.value, 10000.0);

    // Called directly, distance() has no fallback place: if either side is missing it returns
    // 10000.0, the value for an unknown distance.
    EXPECT_EQ(ServerModel::distance(std::nullopt, user).value, 10000.0);
    EXPECT_EQ(ServerModel::distance(Location{1, 1}, std::nullopt).value, 10000.0);
    EXPECT_NEAR(ServerModel::distance(Location{50.0, 9.0}, user).value, located.distance.value, 1e-6);
}

TEST(ServerModel, ObfuscatedOnlyForOpenVPNWithAnObfuscatedCategory) {
    ServerItem item = record(0);
    item.appendCategory(category(1, "Standard"));
    // The match is on part of the name and ignores case, and it need not be in the first category.
    item.appendCategory(category(17, "Servers OBFUSCATED here"));
    const Server obfuscated = Server::mapModel(item, std::nullopt);
    const Server plain = Server::mapModel(record(0), std::nullopt);
    for (const auto& p : VPNProtocol::allCases) {
        // The category alone is not enough: for any other kind of protocol the answer is false.
        const bool openVPN = p.kind() == VPNProtocol::Kind::ovpn;
        EXPECT_EQ(obfuscated.isObfuscated(p), openVPN) << p.rawValue();
        EXPECT_FALSE(plain.isObfuscated(p)) << p.rawValue();
    }
}

TEST(ServerModel, CategoriesAndTechnologiesInStoredOrder) {
    ServerItem item = record(0);
    item.appendCategory(category(3, "Onion"));
    item.appendCategory(category(1, "Double"));
    item.appendTechnology(technology(1, "ikev2"));
    // The identifier is compared with case, so the upper-case entry is passed over. Of the two
    // exact matches the earlier one wins, which gives the key "first".
    item.appendTechnology(technology(35, "WIREGUARD_UDP", "upper"));
    item.appendTechnology(technology(36, "wireguard_udp", "first"));
    item.appendTechnology(technology(37, "wireguard_udp", "second"));
    const Server server = Server::mapModel(item, std::nullopt);
    ASSERT_EQ(server.categories.size(), 2u);
    EXPECT_EQ(server.categories[0].id, 3);
    EXPECT_EQ(server.categories[1].name, "Double");
    ASSERT_EQ(server.technologies.size(), 4u);
    EXPECT_EQ(server.technologies[0].publicKey, std::nullopt);
    ASSERT_TRUE(server.tesselTechnology());
    EXPECT_EQ(server.tesselTechnology()->publicKey, "first");

    Server none = server;
    // Keeps ikev2 and the upper-case entry, neither of which matches.
    none.technologies.resize(2);
    EXPECT_FALSE(none.tesselTechnology());
}

TEST(ServerModel, CategoriesAreEqualByName) {
    const ZelkServerCategory a{1, "P2P"};
    const ZelkServerCategory b{2, "P2P"};
    EXPECT_EQ(a, b);
    EXPECT_NE(a, (ZelkServerCategory{1, "p2p"}));
    // The hash has to agree with equality: were the id part of it, the set could hold both.
    EXPECT_EQ((std::unordered_set<ZelkServerCategory>{a, b}.size()), 1u);
}

TEST(ServerModel, LoadDecodesStrictly) {
    const auto load = JSONCodable::decodeString<std::vector<ServerLoad>>(R"([{"id": 3, "load": 45}])", false);
    ASSERT_EQ(load.size(), 1u);
    EXPECT_EQ(load[0].id, 3);
    EXPECT_EQ(load[0].load, 45);
    // A missing field, a number given as text and a null all throw; none is replaced by a default.
    for (const char* bad :
         {R"([{"id": 3}])", R"([{"load": 3}])", R"([{"id": 3, "load": "45"}])", R"([{"id": 3, "load": null}])"}) {
        EXPECT_THROW(JSONCodable::decodeString<std::vector<ServerLoad>>(bad, false), JSONCodable::DecodeError) << bad;
    }
}

}  // namespace
}  // namespace zelk::core
