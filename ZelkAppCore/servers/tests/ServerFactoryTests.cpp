/*
 * Checks how ServerFactory turns a decoded catalogue entry into a stored server record. Each test
 * starts from entry(), changes the members it is about, runs ServerFactory::create and reads the
 * record back. Two tables fix the rules for the values that have to be worked out, the country
 * number and the version. The last two tests cover a full entry, where groups and technologies are
 * filtered, and a sparse one, where defaults fill the gaps.
 */
#include <gtest/gtest.h>

#include "ZelkAppCore/servers/Server.h"
#include "ZelkAppCore/servers/ServerFactory.h"

namespace zelk::core {
namespace {

using Technology = ServerDecodable::Technology;

// Two traps are built in: the city's coordinates (50.0, 8.0) differ from the location's (50.11,
// 8.68), and a second, blank location follows the real one. A factory that reads the wrong pair or
// the wrong location fails BuildsTheRecord.
ServerDecodable entry() {
    ServerDecodable server;
    server.id = 42;
    server.createdAt = Date(std::chrono::seconds(1700000000));
    server.name = "Germany #512";
    server.station = "10.1.2.3";
    server.hostname = "de512.zelkvpn.test";
    ServerDecodable::Location location;
    location.latitude = 50.11;
    location.longitude = 8.68;
    location.country = {81, "Germany", "DE", {2, "Frankfurt am Main", 50.0, 8.0, "frankfurt"}};
    server.locations = {location, ServerDecodable::Location{}};
    return server;
}

// The number follows the last "#" of a line that has a digit after it and at least one character
// before it. The first line with such a "#" decides, so "A #5\nB #6" gives 5, while "#5\nx#6"
// gives 6 because the first "#" starts its line. Digits of other scripts belong to the run but
// cannot be converted, so "12" followed by one gives 0, as does a number too large for 64 bits.
TEST(ServerFactory, CountryNumberFromTheName) {
    // 1 MiB of "a#": read in one pass (a backtracking match would not end in hours).
    std::string pairs;
    for (int i = 0; i < 512 * 1024; ++i) pairs += "a#";
    // In pairs alone no "#" has a digit after it, so the result is 0. One appended 9 makes the
    // very last "#" count, and in the final case the first line yields nothing and the second
    // gives 12.
    const std::vector<std::pair<std::string, std::int64_t>> cases{
        {"Germany #512", 512},
        {"Germany #0512", 512},
        {"Germany #512 Extra words", 512},
        {"Germany #512b7", 512},
        {"A #12 B #34", 34},
        {"A #12 B #", 12},
        {"A #12 B #x", 12},
        {"A #12#34#", 34},
        {"##5", 5},
        {"#5#", 0},
        {"#7", 0},
        {"Germany #", 0},
        {"", 0},
        {"#", 0},
        {"Germany 512", 0},
        {"a#1", 1},
        {"A #5\nB #6", 5},
        {"A #\nB #6", 6},
        {"\n#6", 0},
        {"#5\nx#6", 6},
        {"A \r#6", 0},
        {"A \v#6", 0},
        {"A \f#6", 0},
        {"A \u0085#6", 0},  // next line
        {"A \u2028#6", 0},  // line separator
        {"A \u2029#6", 0},  // paragraph separator
        {"A \t#6", 6},
        {"\xff#6", 6},                   // not UTF-8: still a character
        {"\xe2\x80#6", 6},               // a cut sequence
        {"A #99999999999999999999", 0},  // does not fit
        {"A #9223372036854775807", 9223372036854775807},
        {"A #\u0663", 0},  // a decimal digit outside 0 to 9
        {"A #12\u0663", 0},
        {"A #5 B #\u0663", 0},  // the last "#" with a digit after it decides
        {"A #\u0663 B #5", 5},
        {"A #\U0001D7D8", 0},  // a digit outside the basic plane
        {pairs, 0},
        {pairs + "9", 9},
        {pairs + "\n" + pairs + "12", 12},
    };
    for (const auto& [name, number] : cases) {
        // The name is cut to 40 bytes because the generated ones would fill a failure message with
        // a megabyte of text.
        SCOPED_TRACE(name.substr(0, 40));
        ServerDecodable server = entry();
        server.name = name;
        EXPECT_EQ(ServerFactory::create(server).countryNumber(), number);
    }
}

TEST(ServerFactory, VersionText) {
    using Spec = ServerDecodable::Specification;
    // The first specification whose identifier is exactly "version" decides, and its first value
    // is taken. If that one has no values the result is "1.0.0", even though a later specification
    // offers "9.9.9". The title plays no part, and "Version" as an identifier does not match.
    const std::vector<std::pair<std::vector<Spec>, std::string>> cases{
        {{}, "1.0.0"},
        {{Spec{1, "Version", "version", {{1, "2.1.0"}, {2, "3.0.0"}}}}, "2.1.0"},
        {{Spec{1, "Version", "version", {}}, Spec{2, "Version", "version", {{1, "9.9.9"}}}}, "1.0.0"},
        {{Spec{1, "Other", "Version", {{1, "2.0"}}}}, "1.0.0"},
        {{Spec{1, "Other", "other", {{1, "2.0"}}}, Spec{2, "Version", "version", {{1, "4.0"}}}}, "4.0"},
    };
    for (const auto& [specifications, version] : cases) {
        ServerDecodable server = entry();
        server.specifications = specifications;
        EXPECT_EQ(ServerFactory::create(server).version(), version);
    }
}

TEST(ServerFactory, BuildsTheRecord) {
    ServerDecodable server = entry();
    server.load = 100;
    // Groups of the type "legacy_group_category" are kept in their order; "regions" is dropped, so
    // ids 11, 19 and 15 become 11 and 15.
    server.categories = {{11, "Standard VPN servers", {"legacy_group_category"}},
                         {19, "Europe", {"regions"}},
                         {15, "P2P", {"legacy_group_category"}}};
    // Only online technologies reach the record: maintenance and offline are dropped, which leaves
    // two of the four in their original order.
    server.technologies = {{1, "ikev2", "IKEv2", Technology::Status::maintenance, std::nullopt},
                           {35, "wireguard_udp", "Tessel", Technology::Status::online, "KEY"},
                           {5, "openvpn_tcp", "OpenVPN TCP", Technology::Status::offline, std::nullopt},
                           {3, "openvpn_udp", "OpenVPN UDP", Technology::Status::online, std::nullopt}};
    const ServerItem item = ServerFactory::create(server);
    EXPECT_EQ(item.id(), 42);
    EXPECT_EQ(item.creationDate(), server.createdAt);
    EXPECT_EQ(item.name(), "Germany #512");
    EXPECT_EQ(item.domain(), "de512.zelkvpn.test");
    EXPECT_EQ(item.ipAddress(), "10.1.2.3");
    EXPECT_EQ(item.country(), "Germany");
    // The decoded code "DE" is written in lower case, the form the flag image names are built
    // from.
    EXPECT_EQ(item.flag(), "de");
    EXPECT_EQ(item.cityName(), "Frankfurt am Main");
    EXPECT_EQ(item.load(), 100);
    EXPECT_TRUE(Server::mapModel(item, std::nullopt).isOverloaded);
    // The location's own coordinates, not the city's.
    ASSERT_TRUE(item.location());
    EXPECT_EQ(item.location()->lat, 50.11);
    EXPECT_EQ(item.location()->long_, 8.68);

    const auto categories = item.categories();
    // ASSERT ends the test here on a wrong size, since the indexing below would read past a
    // shorter list.
    ASSERT_EQ(categories.size(), 2u);
    EXPECT_EQ(categories[0].id(), 11);
    EXPECT_EQ(categories[0].name(), "Standard VPN servers");
    EXPECT_EQ(categories[1].name(), "P2P");
    EXPECT_EQ(categories[1].description(), "");

    const auto technologies = item.technologies();
    ASSERT_EQ(technologies.size(), 2u);
    EXPECT_EQ(technologies[0].identifier(), "wireguard_udp");
    EXPECT_EQ(technologies[0].status(), "online");
    EXPECT_EQ(technologies[0].publicKey(), "KEY");
    EXPECT_EQ(technologies[1].identifier(), "openvpn_udp");
    EXPECT_EQ(technologies[1].publicKey(), std::nullopt);
}

TEST(ServerFactory, SparseEntryStillGivesACompleteRecord) {
    ServerDecodable server = entry();
    // A name without "#" leads to country number 0. The load, groups, specifications and
    // technologies are those entry() leaves unset.
    server.name = "Germany";
    const ServerItem item = ServerFactory::create(server);
    EXPECT_EQ(item.load(), 0);
    EXPECT_EQ(item.version(), "1.0.0");
    EXPECT_EQ(item.countryNumber(), 0);
    EXPECT_TRUE(item.categories().empty());
    EXPECT_TRUE(item.technologies().empty());
    EXPECT_FALSE(item.favourite());
}

}  // namespace
}  // namespace zelk::core
