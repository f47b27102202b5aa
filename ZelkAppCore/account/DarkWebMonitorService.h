#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ZelkAppCore/account/Breach.h"
#include "ZelkAppCore/api/APIRequestConvertible.h"
#include "ZelkAppCore/api/ZelkAPI.h"

namespace zelk::core {

/// A breach-scanner request: fixed path and method, no header fields.
class BreachScannerRequest : public APIRequestConvertible {
public:
    BreachScannerRequest(std::string path, platform::HTTPMethod method, std::optional<platform::Parameters> params,
                         bool jsonBody)
        : path_(std::move(path)), method_(method), params_(std::move(params)), jsonBody_(jsonBody) {}

    std::string path() const override { return path_; }
    platform::HTTPMethod method() const override { return method_; }
    std::optional<std::map<std::string, std::string>> headers() const override {
        return std::map<std::string, std::string>{};
    }
    std::optional<platform::Parameters> params() const override { return params_; }
    platform::ParameterEncoding::Ptr parameterEncoding() const override {
        return jsonBody_ ? platform::JSONEncoding::default_() : APIRequestConvertible::parameterEncoding();
    }

private:
    std::string path_;
    platform::HTTPMethod method_;
    std::optional<platform::Parameters> params_;
    bool jsonBody_;
};

/// GET /v1/breach-scanner/subscriptions → array of BreachScannerSubscription.
struct BreachSubscriptionsRequest final : BreachScannerRequest {
    BreachSubscriptionsRequest()
        : BreachScannerRequest("/v1/breach-scanner/subscriptions", platform::HTTPMethod::get, std::nullopt, false) {}
};

/// GET /v1/breach-scanner/breaches → array of Breach.
struct BreachesRequest final : BreachScannerRequest {
    BreachesRequest()
        : BreachScannerRequest("/v1/breach-scanner/breaches", platform::HTTPMethod::get, std::nullopt, false) {}
};

/// POST /v1/breach-scanner/subscriptions with the JSON body {"enabled": …} → BreachScannerSubscription.
struct CreateBreachSubscriptionRequest final : BreachScannerRequest {
    explicit CreateBreachSubscriptionRequest(bool enabled)
        : BreachScannerRequest("/v1/breach-scanner/subscriptions", platform::HTTPMethod::post,
                               platform::Parameters{{"enabled", enabled}}, true) {}
};

/// PATCH /v1/breach-scanner/subscriptions/<id> with the JSON body {"enabled": …} → BreachScannerSubscription.
struct UpdateBreachSubscriptionRequest final : BreachScannerRequest {
    UpdateBreachSubscriptionRequest(std::int64_t subscriptionId, bool enabled)
        : BreachScannerRequest("/v1/breach-scanner/subscriptions/" + std::to_string(subscriptionId),
                               platform::HTTPMethod::patch, platform::Parameters{{"enabled", enabled}}, true) {}
};

/// POST /v1/breach-scanner/sources/<source id>/acknowledgements without a body; the answer is not read.
struct AcknowledgeBreachRequest final : BreachScannerRequest {
    explicit AcknowledgeBreachRequest(std::int64_t sourceId)
        : BreachScannerRequest("/v1/breach-scanner/sources/" + std::to_string(sourceId) + "/acknowledgements",
                               platform::HTTPMethod::post, std::nullopt, true) {}
};

/// Switches the account's dark-web monitor on and off, loads its breaches and
/// acknowledges them. Keeps nothing between calls: every answer comes from the service.
class DarkWebMonitorServicing {
public:
    /// `on`: the subscription is enabled, with the breaches as the service listed them.
    /// `off`: there is no subscription, or it is disabled.
    struct BreachData {
        std::optional<std::vector<Breach>> breaches;  // none: off

        static BreachData on(std::vector<Breach> breaches) { return BreachData{std::move(breaches)}; }
        static BreachData off() { return BreachData{std::nullopt}; }
        bool isOn() const { return breaches.has_value(); }
        bool operator==(const BreachData&) const = default;
    };
    using BreachDataCallback = std::function<void(APIResult<BreachData>)>;
    /// None on success.
    using ClearCallback = std::function<void(std::optional<ResponseError>)>;

    using Ptr = std::shared_ptr<DarkWebMonitorServicing>;
    virtual ~DarkWebMonitorServicing() noexcept = default;

    /// The breaches while the first subscription is enabled, else `off`.
    virtual void loadBreachData(BreachDataCallback callback) = 0;
    /// Creates the subscription (none yet) or updates the first one to `enable`, then
    /// answers as the service's subscription says.
    virtual void updateStatus(bool enable, BreachDataCallback callback) = 0;
    /// Acknowledges the breach at the service; changes nothing here.
    virtual void clear(const Breach& breach, ClearCallback callback) = 0;
};

/// Callbacks run on the main queue, at most once per call; none when the service
/// object or the API is gone before the call's chain of requests ends.
class DarkWebMonitorService final : public DarkWebMonitorServicing,
                                    public std::enable_shared_from_this<DarkWebMonitorService> {
public:
    using BreachData = DarkWebMonitorServicing::BreachData;

    /// Must be owned by a shared_ptr: later requests of a call reach the service weakly.
    static std::shared_ptr<DarkWebMonitorService> make(API::Ptr api);
    explicit DarkWebMonitorService(API::Ptr client) : api(std::move(client)) {}

    void loadBreachData(BreachDataCallback callback) override;
    void updateStatus(bool enable, BreachDataCallback callback) override;
    void clear(const Breach& breach, ClearCallback callback) override;

    const API::Ptr api;

private:
    void loadBreaches(BreachDataCallback callback);
};

}  // namespace zelk::core
