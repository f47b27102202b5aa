#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/service/FakeService.h"

// Scripted answers of the server catalogue's paths of the fake service. The list,
// load and single-server requests share "/v1/servers" and are told apart by their query.
namespace zelk::tests::servers {

inline Route count(const nlohmann::json& count, double delay = 0) {
    return Route{
        .method = "GET", .path = "/v1/servers/count", .delay = delay, .json = nlohmann::json{{"count", count}}};
}

/// The query of the full list: all fields, no server id.
inline nlohmann::json listQuery() {
    return {{"queryParams", {{"fields[servers.locations]", ""}, {"filters[servers.id]", nullptr}}}};
}

/// The full list.
inline Route list(nlohmann::json servers, double delay = 0) {
    return Route{
        .method = "GET", .path = "/v1/servers", .delay = delay, .json = std::move(servers), .extra = listQuery()};
}

/// The full list answered with the bytes of a file.
inline Route listFile(std::filesystem::path body) {
    return Route{.method = "GET", .path = "/v1/servers", .bodyFile = std::move(body), .extra = listQuery()};
}

/// The loads: ids and loads only.
inline Route loads(nlohmann::json loads, double delay = 0) {
    return Route{.method = "GET",
                 .path = "/v1/servers",
                 .delay = delay,
                 .json = std::move(loads),
                 .extra = {{"queryParams", {{"fields[servers.load]", ""}, {"fields[servers.locations]", nullptr}}}}};
}

/// The single server of the id (limit 1).
inline Route single(std::int64_t id, nlohmann::json servers, int status = 200) {
    return Route{.method = "GET",
                 .path = "/v1/servers",
                 .status = status,
                 .json = std::move(servers),
                 .extra = {{"queryParams", {{"filters[servers.id]", std::to_string(id)}, {"limit", "1"}}}}};
}

/// The recommendations; with `hold`, the answer waits for release(hold).
inline Route recommendations(nlohmann::json answer, const std::string& hold = {}) {
    Route route{.method = "GET", .path = "/v1/servers/recommendations", .json = std::move(answer)};
    if (!hold.empty()) route.extra = {{"hold", hold}};
    return route;
}

/// The recommendations chosen from the list in the file as the service chooses them:
/// the servers that the query's country, city, group and technology filters name,
/// least loaded first, at most the query's limit.
inline Route recommendationsFrom(std::filesystem::path catalogue) {
    return Route{.method = "GET",
                 .path = "/v1/servers/recommendations",
                 .bodyFile = std::move(catalogue),
                 .extra = {{"recommend", true}}};
}

/// {"id", "load"} of each entry of a list (load 0 where it has none).
inline nlohmann::json loadsOf(const nlohmann::json& servers) {
    auto result = nlohmann::json::array();
    for (const auto& server : servers) {
        const auto load = server.contains("load") && server["load"].is_number() ? server["load"] : nlohmann::json(0);
        result.push_back({{"id", server["id"]}, {"load", load}});
    }
    return result;
}

/// Lets the answers held back under `name` go.
inline void release(const FakeService& service, const std::string& name) {
    std::ofstream(service.directory() / ("release-" + name)).put('\n');
}

}  // namespace zelk::tests::servers
