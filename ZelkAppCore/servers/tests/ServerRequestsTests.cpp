/*
 * Checks how the server requests turn their arguments into a path, a JSON parameter object and an
 * encoded query, and how two small types decode good and bad JSON. Requests are built and
 * inspected directly, and none is sent. Expectations mostly compare params() as JSON; a few go
 * through query() to pin the exact encoded text too. There the keys come out in sorted order,
 * because a plain nlohmann::json object keeps its keys sorted.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ZelkAppCore/servers/ServerPickerStats.h"
#include "ZelkAppCore/servers/ServerRequests.h"
#include "platform/http/ParameterEncoding.h"

using namespace zelk::core;
using nlohmann::json;
using Filter = ServerRecommendationFilter;
using Status = ServerDecodable::Technology::Status;

namespace {

// Dereferences params(), so it takes only requests that have parameters; ServersCountRequest has
// none and must not be passed here.
std::string query(const APIRequestConvertible& request) {
    return zelk::platform::URLEncoding().query(*request.params());
}

}  // namespace

// Each filter writes one key, so a later filter replaces an earlier one of the same kind:
// cityId(1) then cityId(2) leaves 2. The status is the exception, as offline and maintenance both
// still end up as "online".
TEST(ServerRequests, RecommendationFiltersLastOfAKeyWinsAndOnlineIsForced) {
    struct Case {
        std::vector<Filter> filters;
        json params;
    };
    const std::string status = "filters[servers_technologies][pivot][status]";
    const std::vector<Case> cases{
        {{}, {{status, "online"}, {"limit", 20}}},
        {{Filter::countryId(81), Filter::technologyId(35), Filter::technologyStatus(Status::offline)},
         {{"filters[country_id]", 81}, {"filters[servers_technologies]", 35}, {status, "online"}, {"limit", 20}}},
        {{Filter::cityId(1), Filter::cityId(2), Filter::categoryId(11), Filter::technologyStatus(Status::maintenance)},
         {{"filters[country_city_id]", 2}, {"filters[servers_groups]", 11}, {status, "online"}, {"limit", 20}}},
    };
    for (const auto& c : cases) {
        ServerRecommendationsRequest request(c.filters);
        EXPECT_EQ(*request.params(), c.params);
        EXPECT_EQ(request.path(), "/v1/servers/recommendations");
        EXPECT_EQ(request.method(), zelk::platform::HTTPMethod::get);
        EXPECT_EQ(request.timeoutInterval(), 3.0);
        EXPECT_FALSE(request.headers());
    }
    // Brackets are percent-encoded in the keys, "[" as %5B and "]" as %5D, while the "=" and "&"
    // between pairs stay plain.
    EXPECT_EQ(query(ServerRecommendationsRequest({Filter::countryId(81)})),
              "filters%5Bcountry_id%5D=81&filters%5Bservers_technologies%5D%5Bpivot%5D%5Bstatus%5D=online&limit=20");
}

TEST(ServerRequests, CountLoadAndListRequests) {
    ServersCountRequest count;
    EXPECT_EQ(count.path(), "/v1/servers/count");
    EXPECT_FALSE(count.params());
    EXPECT_EQ(count.timeoutInterval(), 20);

    ServersLoadRequest loads(5000);
    EXPECT_EQ(loads.path(), "/v1/servers");
    EXPECT_EQ(*loads.params(), (json{{"fields[servers.load]", ""},
                                     {"fields[servers.id]", ""},
                                     {"filters[servers.status]", "online"},
                                     {"limit", 5000}}));
    // The id field comes before the load field here although the object above lists them the other
    // way round, since the order is that of the sorted keys.
    EXPECT_EQ(query(loads),
              "fields%5Bservers.id%5D=&fields%5Bservers.load%5D=&filters%5Bservers.status%5D=online&limit=5000");

    ServersRequest single(1, 1234);
    const auto params = *single.params();
    // 18 keys are shared with the full list below, and the id filter makes the nineteenth.
    EXPECT_EQ(params.size(), 19u);
    EXPECT_EQ(params["limit"], 1);
    EXPECT_EQ(params["filters[servers.id]"], 1234);
    EXPECT_EQ(params["filters[servers.status]"], "online");
    for (const char* field : {"fields[servers.created_at]", "fields[servers.groups.type.identifier]",
                              "fields[servers.technologies.metadata]", "fields[servers.specifications]"}) {
        EXPECT_EQ(params[field], "") << field;
    }
    // The closing "&" shows that 1234 is the whole value and not the start of a longer number.
    EXPECT_NE(query(single).find("filters%5Bservers.id%5D=1234&"), std::string::npos) << query(single);

    // The full list must not narrow the answer: no id key at all, so no "filters[servers.id]=" either.
    ServersRequest full(5321, std::nullopt);
    EXPECT_EQ(full.params()->size(), 18u);
    EXPECT_FALSE(full.params()->contains("filters[servers.id]"));
    EXPECT_EQ(query(full).find("filters%5Bservers.id%5D"), std::string::npos);
    EXPECT_NE(query(full).find("&limit=5321"), std::string::npos);
}

// The count must be a JSON integer: text holding digits, a fraction, null and a missing key each
// throw instead of being converted or defaulted.
TEST(ServerRequests, CountAnswerNeedsAnIntegerCount) {
    EXPECT_EQ(JSONCodable::decodeString<ServersCount>(R"({"count": 5321})", false).count, 5321);
    for (const char* bad : {R"({"count": "5321"})", R"({"count": 53.5})", R"({"total": 5321})", R"({"count": null})"}) {
        EXPECT_THROW(JSONCodable::decodeString<ServersCount>(bad, false), JSONCodable::DecodeError) << bad;
    }
}

TEST(ServerPickerStats, WritesOnlyPresentValuesAndReadsThemBack) {
    const ServerPickerStats full{ServerPickerStrategy::recommended, 3, 0.25};
    const ServerPickerStats bare{ServerPickerStrategy::noInternet, std::nullopt, std::nullopt};
    EXPECT_EQ(full.toJSON().dump(),
              R"({"usedStrategy":"recommended","serverCountFromAPI":3,"apiResponseDuration":0.25})");
    EXPECT_EQ(bare.toJSON().dump(), R"({"usedStrategy":"noInternet"})");
    for (const auto& stats : {full, bare}) {
        EXPECT_EQ(JSONCodable::decodeString<ServerPickerStats>(stats.toJSON().dump(), false), stats);
    }
    // The strategy is required and must be a known name, whereas the other two values may be
    // missing.
    EXPECT_THROW(JSONCodable::decodeString<ServerPickerStats>(R"({"usedStrategy":"fastest"})", false),
                 JSONCodable::DecodeError);
    EXPECT_THROW(JSONCodable::decodeString<ServerPickerStats>(R"({"serverCountFromAPI":1})", false),
                 JSONCodable::DecodeError);
}
