/*
 * Builds the query parameters of the server catalogue requests. Each constructor fills params_
 * once, and params() in the header hands out that stored set when the request is sent. Keys of the
 * form "fields[...]" name the wanted members, "filters[...]" narrows the choice of servers and
 * "limit" caps their number.
 */
#include "ZelkAppCore/servers/ServerRequests.h"

namespace zelk::core {

ServersCount ServersCount::decode(const Decoder& decoder) { return {decoder.decode<std::int64_t>("count")}; }

const char* ServerRecommendationFilter::queryKey() const {
    // There is no default label, so a compiler with switch warnings can point out a case that was
    // added without its key.
    switch (case_) {
        case Case::technologyId: return "filters[servers_technologies]";
        case Case::technologyStatus: return "filters[servers_technologies][pivot][status]";
        case Case::categoryId: return "filters[servers_groups]";
        case Case::countryId: return "filters[country_id]";
        case Case::cityId: return "filters[country_city_id]";
    }
    return "";
}

ServersLoadRequest::ServersLoadRequest(std::int64_t count) {
    params_ = platform::Parameters{{"fields[servers.load]", ""},
                                   {"fields[servers.id]", ""},
                                   {"filters[servers.status]", "online"},
                                   {"limit", count}};
}

ServersRequest::ServersRequest(std::int64_t limit, std::optional<std::int64_t> serverID) {
    auto params = platform::Parameters::object();
    // "load" becomes the key "fields[servers.load]", and so on. The decoder rejects an entry that
    // lacks, for example, its groups, specifications or technology pivot, so removing a name here
    // can make the whole list fail to decode.
    for (const char* field : {"created_at", "id", "name", "station", "hostname", "load", "locations", "groups.title",
                              "groups.id", "groups.type.identifier", "technologies.id", "technologies.identifier",
                              "technologies.name", "technologies.pivot", "technologies.metadata", "specifications"}) {
        params[std::string("fields[servers.") + field + "]"] = "";
    }
    params["filters[servers.status]"] = "online";
    // An entry without a value would reach the query as "filters[servers.id]=", which
    // the service may read as an id; the full list leaves the key out.
    if (serverID) params["filters[servers.id]"] = *serverID;
    params["limit"] = limit;
    params_ = std::move(params);
}

ServerRecommendationsRequest::ServerRecommendationsRequest(const std::vector<ServerRecommendationFilter>& filters) {
    auto params = platform::Parameters::object();
    // Assignment by key replaces an earlier value: country filters 81 and then 2 leave 2 alone in
    // the query.
    for (const auto& filter : filters) params[filter.queryKey()] = filter.queryValue();
    // Set after the loop, so that it overrides a status filter from the caller: a passed "offline"
    // still goes out as "online".
    const auto online = ServerRecommendationFilter::technologyStatus(ServerDecodable::Technology::Status::online);
    params[online.queryKey()] = online.queryValue();
    params["limit"] = 20;
    params_ = std::move(params);
}

}  // namespace zelk::core
