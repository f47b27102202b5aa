#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "tests/service/FakeService.h"

// Scripted answers of the notification channel's paths of the fake service.
namespace zelk::tests::notifications {

/// The opt-in: the broker's endpoint and the login it hands out.
inline Route optIn(const std::string& endpoint, const std::string& username, const std::string& password,
                   std::optional<int> times = std::nullopt) {
    return Route{.method = "POST",
                 .path = "/v1/notifications/tokens",
                 .times = times,
                 .json = nlohmann::json{{"endpoint", endpoint}, {"username", username}, {"password", password}}};
}

/// "mqtts://127.0.0.1:<port>".
inline std::string brokerEndpoint(int port) { return "mqtts://127.0.0.1:" + std::to_string(port); }

}  // namespace zelk::tests::notifications
