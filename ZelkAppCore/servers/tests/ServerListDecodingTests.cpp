/*
 * Checks how the service's server list is decoded from JSON: what must be present, what may be
 * missing and what is ignored. entry() gives a valid server as a JSON value, a test case alters
 * one part of it, and decode or decodeList sends the result through the real text decoder. The
 * lenient cases inspect the decoded server, whereas the strict ones expect the whole list to be
 * refused. A generated list at the end exercises many entries at once.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ZelkAppCore/servers/ServerDecodable.h"
#include "tests/fixtures/ServerListGenerator.h"

namespace zelk::core {
namespace {

using nlohmann::json;

// There is no "metadata" member here, so the unchanged entry decodes to a technology without a
// public key. Cases that need a key add the member themselves.
json technology(const std::string& status = "online") {
    return {{"id", 35},
            {"identifier", "wireguard_udp"},
            {"name", "Tessel"},
            {"pivot", {{"technology_id", 35}, {"server_id", 1}, {"status", status}}}};
}

// A complete entry that must decode as it stands. The tables below rely on this: if a case fails,
// the cause is its own change and not the base.
json entry() {
    return {
        {"id", 7},
        {"created_at", "2023-04-05 06:07:08"},
        {"name", "Germany #7"},
        {"station", "10.0.0.7"},
        {"hostname", "de7.zelkvpn.test"},
        {"load", 12},
        {"locations", json::array({{{"id", 1},
                                    {"longitude", 8},
                                    {"latitude", 50},
                                    {"country",
                                     {{"id", 81},
                                      {"name", "Germany"},
                                      {"code", "DE"},
                                      {"city",
                                       {{"id", 2},
                                        {"name", "Frankfurt"},
                                        {"latitude", 50.1},
                                        {"longitude", 8.6},
                                        {"dns_name", "frankfurt"}}}}}}})},
        {"groups",
         json::array(
             {{{"id", 11}, {"title", "Standard VPN servers"}, {"type", {{"identifier", "legacy_group_category"}}}}})},
        {"specifications", json::array({{{"id", 8},
                                         {"title", "Version"},
                                         {"identifier", "version"},
                                         {"values", json::array({{{"id", 1}, {"value", "2.1.0"}}})}}})},
        {"technologies", json::array({technology()})}};
}

// The value is dumped to text first, so parsing is tested along with the mapping to members.
ServerDecodable decode(const json& value) { return JSONCodable::decodeString<ServerDecodable>(value.dump(), false); }

std::vector<ServerDecodable> decodeList(const json& value) {
    return JSONCodable::decodeString<std::vector<ServerDecodable>>(value.dump(), false);
}

TEST(ServerListDecoding, ReadsEveryMemberOfAnEntry) {
    const auto server = decode(entry());
    EXPECT_EQ(server.id, 7);
    // The date is encoded back and compared as text, which checks both directions and needs no
    // time point worked out by hand.
    EXPECT_EQ(JSONCodable::encodeDate(server.createdAt), "2023-04-05 06:07:08");
    EXPECT_EQ(server.name, "Germany #7");
    EXPECT_EQ(server.station, "10.0.0.7");
    EXPECT_EQ(server.hostname, "de7.zelkvpn.test");
    EXPECT_EQ(server.load, 12);
    ASSERT_EQ(server.locations.size(), 1u);
    // Integer coordinates are numbers.
    EXPECT_EQ(server.locations[0].longitude, 8.0);
    EXPECT_EQ(server.locations[0].country.code, "DE");
    EXPECT_EQ(server.locations[0].country.city.dnsName, "frankfurt");
    // at() throws on an empty list, which fails the test cleanly; plain indexing would be
    // undefined there.
    EXPECT_EQ(server.categories.at(0).type.identifier, "legacy_group_category");
    EXPECT_EQ(server.specifications.at(0).values.at(0).value, "2.1.0");
    EXPECT_EQ(server.technologies.at(0).status, ServerDecodable::Technology::Status::online);
    EXPECT_FALSE(server.technologies.at(0).publicKey);
}

TEST(ServerListDecoding, OptionalAndLenientMembers) {
    struct Case {
        const char* what;
        std::function<void(json&)> change;
        std::function<void(const ServerDecodable&)> check;
    };
    // These changes must not cause an error. They fix where the decoder is tolerant: an absent or
    // null load, keys it does not know, an empty location list, and metadata in an unexpected
    // shape.
    const std::vector<Case> cases{
        {"null load", [](json& e) { e["load"] = nullptr; }, [](const auto& s) { EXPECT_FALSE(s.load); }},
        {"no load", [](json& e) { e.erase("load"); }, [](const auto& s) { EXPECT_FALSE(s.load); }},
        {"unknown keys",
         [](json& e) {
             e["extra"] = {{"x", 1}};
             e["technologies"][0]["more"] = true;
         },
         [](const auto& s) { EXPECT_EQ(s.id, 7); }},
        {"empty locations", [](json& e) { e["locations"] = json::array(); },
         [](const auto& s) { EXPECT_TRUE(s.locations.empty()); }},
        {"pivot ids of any type",
         [](json& e) {
             // Of the pivot, the status is what matters: a text and a null in place of the two ids
             // pass, so the decoder must not start to require integers there.
             e["technologies"][0]["pivot"] = {{"technology_id", "x"}, {"server_id", nullptr}, {"status", "offline"}};
         },
         [](const auto& s) { EXPECT_EQ(s.technologies[0].status, ServerDecodable::Technology::Status::offline); }},
        {"key element without value",
         [](json& e) {
             // A "public_key" element without a value counts as no key and does not fail the
             // entry.
             e["technologies"][0]["metadata"] = json::array({{{"name", "public_key"}}});
         },
         [](const auto& s) { EXPECT_FALSE(s.technologies[0].publicKey); }},
        {"key after another element",
         [](json& e) {
             // The key is found by its element's name, not by its position, so another element in
             // front must not hide it.
             e["technologies"][0]["metadata"] =
                 json::array({{{"name", "x"}, {"value", "1"}}, {{"name", "public_key"}, {"value", "K"}}});
         },
         [](const auto& s) { EXPECT_EQ(s.technologies[0].publicKey, "K"); }},
        {"two keys: the first",
         [](json& e) {
             // When the name occurs twice the first element wins, so "A" is kept and "B" is
             // ignored.
             e["technologies"][0]["metadata"] =
                 json::array({{{"name", "public_key"}, {"value", "A"}}, {{"name", "public_key"}, {"value", "B"}}});
         },
         [](const auto& s) { EXPECT_EQ(s.technologies[0].publicKey, "A"); }},
        {"metadata not an array", [](json& e) { e["technologies"][0]["metadata"] = "public_key"; },
         [](const auto& s) { EXPECT_FALSE(s.technologies[0].publicKey); }},
        {"metadata null", [](json& e) { e["technologies"][0]["metadata"] = nullptr; },
         [](const auto& s) { EXPECT_FALSE(s.technologies[0].publicKey); }},
        {"groups of any kind",
         [](json& e) {
             // Decoding keeps groups of every type. Dropping "regions" is the work of
             // ServerFactory, so a filter added here would break this case.
             e["groups"].push_back({{"id", 19}, {"title", "Europe"}, {"type", {{"identifier", "regions"}}}});
         },
         [](const auto& s) { EXPECT_EQ(s.categories.size(), 2u); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh entry for each case, so that one change cannot leak into the next.
        json value = entry();
        c.change(value);
        c.check(decode(value));
    }
}

TEST(ServerListDecoding, OneBadEntryFailsTheWholeList) {
    // Types are not converted: the text "7" and the fraction 7.5 are both refused as an id. The
    // load may be missing, but when it is present as a text it fails too. Statuses are compared
    // with their exact case, so "Online" is as unknown as "retired".
    const std::vector<std::pair<const char*, std::function<void(json&)>>> cases{
        {"id missing", [](json& e) { e.erase("id"); }},
        {"id a text", [](json& e) { e["id"] = "7"; }},
        {"id a fraction", [](json& e) { e["id"] = 7.5; }},
        {"name null", [](json& e) { e["name"] = nullptr; }},
        {"station a number", [](json& e) { e["station"] = 10; }},
        {"hostname missing", [](json& e) { e.erase("hostname"); }},
        {"load a text", [](json& e) { e["load"] = "12"; }},
        {"date in another form", [](json& e) { e["created_at"] = "2023-04-05T06:07:08Z"; }},
        {"groups missing", [](json& e) { e.erase("groups"); }},
        {"group without type", [](json& e) { e["groups"][0].erase("type"); }},
        {"locations null", [](json& e) { e["locations"] = nullptr; }},
        {"city without dns_name", [](json& e) { e["locations"][0]["country"]["city"].erase("dns_name"); }},
        {"latitude a text", [](json& e) { e["locations"][0]["latitude"] = "50"; }},
        {"specifications missing", [](json& e) { e.erase("specifications"); }},
        {"value without value", [](json& e) { e["specifications"][0]["values"][0].erase("value"); }},
        {"technologies missing", [](json& e) { e.erase("technologies"); }},
        {"technology without pivot", [](json& e) { e["technologies"][0].erase("pivot"); }},
        {"pivot without status", [](json& e) { e["technologies"][0]["pivot"].erase("status"); }},
        {"status in capitals", [](json& e) { e["technologies"][0]["pivot"]["status"] = "Online"; }},
        {"unknown status", [](json& e) { e["technologies"][0]["pivot"]["status"] = "retired"; }},
    };
    for (const auto& [what, change] : cases) {
        SCOPED_TRACE(what);
        json bad = entry();
        change(bad);
        // The bad entry stands between two good ones. A decoder that skipped it and returned the
        // other two servers would fail here, as would one that stopped with a different type of
        // exception.
        EXPECT_THROW(decodeList(json::array({entry(), bad, entry()})), JSONCodable::DecodeError);
    }
}

TEST(ServerListDecoding, DecodesTheGeneratedList) {
    // The size asked for here is tied to the counts below; a different number of servers needs a
    // new expected key count.
    const auto servers = JSONCodable::decodeString<std::vector<ServerDecodable>>(testing::serverListJSON(120), false);
    ASSERT_EQ(servers.size(), 120u);
    int keys = 0;
    // One counter for each status, indexed by the enum's numeric value. A status with a value
    // above 2 would write past the end, so the array has to grow with the enum.
    int statuses[3] = {};
    for (const auto& server : servers) {
        for (const auto& technology : server.technologies) {
            // has_value() adds 1 for a technology with a key and 0 for one without.
            keys += technology.publicKey.has_value();
            ++statuses[static_cast<int>(technology.status)];
        }
    }
    EXPECT_EQ(keys, 60);  // two of the four key forms give a key
    // The exact split is left open; it is enough that the generated list contains each of the
    // three statuses at least once.
    EXPECT_GT(statuses[0], 0);
    EXPECT_GT(statuses[1], 0);
    EXPECT_GT(statuses[2], 0);
}

}  // namespace
}  // namespace zelk::core
