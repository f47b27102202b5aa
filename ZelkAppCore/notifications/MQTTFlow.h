#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "ZelkAppCore/api/APIRequestConvertible.h"
#include "ZelkAppCore/api/JSONCodable.h"
#include "ZelkAppCore/api/ZelkAPI.h"
#include "ZelkAppCore/notifications/MQTTCredentials.h"

namespace zelk::core {

struct PushNotificationDetails {
    /// Sent as "pns_id".
    std::int64_t pushPlatformId = 0;
    /// Sent as "pns_token".
    std::string pushDeviceToken;
};

/// What the opt-in tells the service about this installation's platform.
struct MQTTPlatformDetails {
    /// Sent as "platform_id"; the application sends 100.
    std::int64_t platformId = 0;
    std::optional<PushNotificationDetails> pushDetails;
};

/// POST /v1/notifications/tokens, form-encoded: "app_user_uid", "platform_id",
/// and "pns_id" and "pns_token" with push details.
class MQTTOptInApiRequest final : public APIRequestConvertible {
public:
    MQTTOptInApiRequest(const std::string& appHash, const MQTTPlatformDetails& platformDetails);

    std::string path() const override { return "/v1/notifications/tokens"; }
    platform::HTTPMethod method() const override { return platform::HTTPMethod::post; }
    std::optional<std::map<std::string, std::string>> headers() const override {
        return std::map<std::string, std::string>{{"Content-Type", "application/x-www-form-urlencoded"}};
    }
    std::optional<platform::Parameters> params() const override { return params_; }

private:
    platform::Parameters params_;
};

/// The opt-in's answer; all three keys are required.
struct MQTTOptInResponse {
    /// A URL text whose host and port name the broker.
    std::string endpoint;
    std::string username;
    std::string password;

    static MQTTOptInResponse decode(const Decoder& decoder);
    nlohmann::json toJSON() const { return {{"endpoint", endpoint}, {"username", username}, {"password", password}}; }
};

class MQTTFlowPresenting {
public:
    using Ptr = std::shared_ptr<MQTTFlowPresenting>;
    using OptInCompletion = std::function<void(std::optional<MQTTCredentials>)>;
    virtual ~MQTTFlowPresenting() noexcept = default;

    /// Sends the opt-in; the outcome reaches `optInCompletion` once, later.
    virtual void callOptInRequest(const MQTTPlatformDetails& platformDetails) = 0;
    virtual void setOptInCompletion(OptInCompletion completion) = 0;
};

/// Opts in with the service and turns the answer into broker credentials.
/// The completion runs on the main queue.
class MQTTFlow final : public MQTTFlowPresenting, public std::enable_shared_from_this<MQTTFlow> {
public:
    using Ptr = std::shared_ptr<MQTTFlow>;

    MQTTFlow(API::Ptr api, std::function<std::string()> appHashClosure)
        : api_(std::move(api)), appHashClosure_(std::move(appHashClosure)) {}

    void callOptInRequest(const MQTTPlatformDetails& platformDetails) override;
    void setOptInCompletion(OptInCompletion completion) override { optInCompletion_ = std::move(completion); }

    /// Credentials when the answer's endpoint is a URL with a host and a port,
    /// with the application hash of now as client id; otherwise none.
    void handleOptInResponse(const std::optional<MQTTOptInResponse>& response);

private:
    API::Ptr api_;
    std::function<std::string()> appHashClosure_;
    OptInCompletion optInCompletion_;
};

}  // namespace zelk::core
