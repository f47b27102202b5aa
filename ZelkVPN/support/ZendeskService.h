#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace zelk::app {

/// Sends a support request to the help desk.
class ZendeskServiceProviding {
public:
    using Ptr = std::shared_ptr<ZendeskServiceProviding>;
    virtual ~ZendeskServiceProviding() noexcept = default;
    /// Posts a new request from `email` with `message` and the system report; `completion`
    /// hears once, on the main queue, whether the help desk took it.
    virtual void sendRequest(const std::string& email, const std::string& message,
                             std::function<void(bool)> completion) = 0;
};

/// The help desk's requests endpoint over the general HTTP client (no token, no
/// pinning, no retry). Only a 2xx answer counts as taken: an error answer, a
/// time-out or a dropped connection is a failure the user can retry at once.
class ZendeskService final : public ZendeskServiceProviding {
public:
    /// The installation's setting naming the help desk's host (see `core::serviceSetting`).
    static constexpr const char* helpDeskHostSetting = "helpDeskHost";
    static constexpr const char* requestsPath = "/api/v2/requests.json";
    static constexpr const char* subject = "ZelkVPN macOS App Support";
    static constexpr const char* tag = "zelkvpn";

    /// "https://<host>/api/v2/requests.json"; none without a host setting.
    static std::optional<std::string> requestsURL();
    /// The request's JSON body: the message followed by `report`.
    static nlohmann::json requestBody(const std::string& email, const std::string& message, const std::string& report);

    void sendRequest(const std::string& email, const std::string& message,
                     std::function<void(bool)> completion) override;

    /// Seconds a transfer may go without progress.
    double timeoutInterval = 60;
};

}  // namespace zelk::app
