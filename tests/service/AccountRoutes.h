#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tests/service/FakeService.h"

// Scripted answers of the account, token and breach-scanner paths of the fake service.
namespace zelk::tests::account {

inline nlohmann::json currentUser(std::int64_t id, const std::string& username) {
    return {{"id", id},
            {"username", username},
            {"email", username + "@example.test"},
            {"created_at", "2020-01-02 03:04:05"},
            {"updated_at", "2021-01-02 03:04:05"},
            {"password_expires_at", "2030-01-02 03:04:05"}};
}

inline nlohmann::json serviceCredentials(const std::string& username, const std::string& password,
                                         const std::string& privateKey) {
    return {{"id", 1},
            {"created_at", "2020-01-02 03:04:05"},
            {"updated_at", "2020-01-02 03:04:05"},
            {"username", username},
            {"password", password},
            {"tessel_private_key", privateKey}};
}

/// The answer to GET /v1/helpers/ips/insights: what the service sees of the client.
inline nlohmann::json insights(double latitude, double longitude, const std::string& countryCode,
                               const std::string& country = "Austria", const std::string& city = "Vienna") {
    return {{"ip", "198.51.100.7"}, {"isp", "Example"},       {"isp_asn", "64500"},
            {"protected", false},   {"country", country},     {"city", city},
            {"latitude", latitude}, {"longitude", longitude}, {"country_code", countryCode}};
}

inline nlohmann::json tokenPair(const std::string& token, const std::string& renewToken,
                                const nlohmann::json& expiresAt = "2030-01-02 03:04:05") {
    return {{"token", token}, {"renew_token", renewToken}, {"expires_at", expiresAt}};
}

inline nlohmann::json subscription(std::int64_t id, bool enabled, std::int64_t userId = 5) {
    return {{"user_id", userId},
            {"id", id},
            {"email", "ann@example.test"},
            {"updated_at", "2021-05-01 10:00:00"},
            {"created_at", "2021-04-01 10:00:00"},
            {"last_modified_at", nullptr},
            {"last_sync_at", "2021-05-02 10:00:00"},
            {"enabled", enabled}};
}

inline nlohmann::json breach(std::int64_t sourceId, std::int64_t subscriptionId, bool acknowledged = false) {
    return {{"source_id", sourceId},
            {"subscription_id", subscriptionId},
            {"name", "Breach " + std::to_string(sourceId)},
            {"description", "Found in a dump"},
            {"leaks", {"email", "password"}},
            {"acknowledged", acknowledged}};
}

inline constexpr const char* subscriptionsPath = "/v1/breach-scanner/subscriptions";
inline constexpr const char* breachesPath = "/v1/breach-scanner/breaches";

inline Route get(const std::string& path, nlohmann::json body, int status = 200) {
    return Route{.method = "GET", .path = path, .status = status, .json = std::move(body)};
}

inline Route answer(const std::string& method, const std::string& path, nlohmann::json body, int status = 200) {
    return Route{.method = method, .path = path, .status = status, .json = std::move(body)};
}

/// The three stateful steps of the browser sign-in: the log-in request, whose page
/// lies under `pageBase`, the page (a 302 to the application's link with a one-time
/// exchange token) and the token request, which answers `tokens` only to the
/// attempt's verifier.
///
/// `preferredFlow` "registration" plays the sign-up: the log-in request of another flow is refused.
inline std::vector<Route> browserSignIn(const std::string& pageBase, const nlohmann::json& tokens,
                                        const std::string& preferredFlow = "") {
    nlohmann::json login = {{"signIn", "login"}, {"pageBase", pageBase}};
    if (!preferredFlow.empty()) login["preferredFlow"] = preferredFlow;
    return {Route{.method = "POST", .path = "/v1/users/oauth/login", .extra = std::move(login)},
            Route{.method = "GET", .path = "/signin/page", .extra = {{"signIn", "page"}}},
            Route{.method = "GET", .path = "/v1/users/oauth/token", .json = tokens, .extra = {{"signIn", "token"}}}};
}

/// The answer to GET /v1/alerts: one alert per (group, identifier).
inline nlohmann::json accountAlerts(const std::vector<std::pair<std::string, std::string>>& alerts) {
    auto list = nlohmann::json::array();
    for (const auto& [group, identifier] : alerts) list.push_back({{"group", group}, {"identifier", identifier}});
    return list;
}

inline constexpr const char* alertsPath = "/v1/alerts";
inline constexpr const char* passwordChangePath = "/v1/users/passwords/change-request";

/// The password-change request: accepted (204) or refused with `status`.
inline Route passwordChangeRequest(int status = 204) {
    if (status >= 300) return answer("POST", passwordChangePath, {{"errors", {{"code", status}}}}, status);
    return Route{.method = "POST", .path = passwordChangePath, .status = status, .body = std::string()};
}

}  // namespace zelk::tests::account
