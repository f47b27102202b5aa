#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ZelkAppCore/api/APIRequestConvertible.h"
#include "ZelkAppCore/api/JSONCodable.h"
#include "ZelkAppCore/servers/ServerDecodable.h"

namespace zelk::core {

/// The service's answer to ServersCountRequest: {"count": integer}.
struct ServersCount {
    std::int64_t count = 0;
    static ServersCount decode(const Decoder& decoder);
};

/// One filter of a recommendation request: a query key and its value.
class ServerRecommendationFilter {
public:
    enum class Case { technologyId, technologyStatus, categoryId, countryId, cityId };

    static ServerRecommendationFilter technologyId(std::int64_t id) { return {Case::technologyId, id}; }
    static ServerRecommendationFilter technologyStatus(ServerDecodable::Technology::Status status) {
        return {Case::technologyStatus, ServerDecodable::Technology::rawValue(status)};
    }
    static ServerRecommendationFilter categoryId(std::int64_t id) { return {Case::categoryId, id}; }
    static ServerRecommendationFilter countryId(std::int64_t id) { return {Case::countryId, id}; }
    static ServerRecommendationFilter cityId(std::int64_t id) { return {Case::cityId, id}; }

    Case filterCase() const { return case_; }
    /// "filters[servers_technologies]", "filters[servers_technologies][pivot][status]",
    /// "filters[servers_groups]", "filters[country_id]" or "filters[country_city_id]".
    const char* queryKey() const;
    /// The id as an integer, the status as its text.
    const nlohmann::json& queryValue() const { return value_; }

private:
    ServerRecommendationFilter(Case filterCase, nlohmann::json value) : case_(filterCase), value_(std::move(value)) {}
    Case case_;
    nlohmann::json value_;
};

/// A GET request of the server catalogue without header fields of its own.
class ServerCatalogueRequest : public APIRequestConvertible {
public:
    platform::HTTPMethod method() const override { return platform::HTTPMethod::get; }
    std::optional<std::map<std::string, std::string>> headers() const override { return std::nullopt; }
    std::optional<platform::Parameters> params() const override { return params_; }

protected:
    std::optional<platform::Parameters> params_;
};

/// GET /v1/servers/count. Answer: ServersCount.
class ServersCountRequest final : public ServerCatalogueRequest {
public:
    std::string path() const override { return "/v1/servers/count"; }
};

/// GET /v1/servers with the id and load of `count` online servers. Answer: a list of ServerLoad.
class ServersLoadRequest final : public ServerCatalogueRequest {
public:
    explicit ServersLoadRequest(std::int64_t count);
    std::string path() const override { return "/v1/servers"; }
};

/// GET /v1/servers with every field of `limit` online servers, or of the one server
/// `serverID`. Without an id the query names no id at all. Answer: a list of ServerDecodable.
class ServersRequest final : public ServerCatalogueRequest {
public:
    ServersRequest(std::int64_t limit, std::optional<std::int64_t> serverID);
    std::string path() const override { return "/v1/servers"; }
};

/// GET /v1/servers/recommendations: the filters (the last of one key wins), online
/// technologies only, 20 servers at most; 3 s time-out. Answer: a list of
/// ServerDecodable, or null.
class ServerRecommendationsRequest final : public ServerCatalogueRequest {
public:
    explicit ServerRecommendationsRequest(const std::vector<ServerRecommendationFilter>& filters);
    std::string path() const override { return "/v1/servers/recommendations"; }
    double timeoutInterval() const override { return 3.0; }
};

}  // namespace zelk::core
