#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ZelkAppCore/api/APIRequestConvertible.h"
#include "ZelkAppCore/api/JSONCodable.h"
#include "ZelkAppCore/api/ZelkAPI.h"

namespace zelk::core {

// ---------------------------------------------------------------- registration and password change

/// POST /v1/users/passwords/change-request, no body.
class PasswordChangeRequest final : public HeaderedRequest {
public:
    std::string path() const override { return "/v1/users/passwords/change-request"; }
    platform::HTTPMethod method() const override { return platform::HTTPMethod::post; }
};

/// POST /v1/users with "email", "password" and, when given, "metadata" as one nested value.
class RegisterRequest final : public HeaderedRequest {
public:
    RegisterRequest(const std::string& email, const std::string& password,
                    const std::optional<nlohmann::json>& metadata = std::nullopt);

    std::string path() const override { return "/v1/users"; }
    platform::HTTPMethod method() const override { return platform::HTTPMethod::post; }
    std::optional<platform::Parameters> params() const override { return params_; }
    void setParams(std::optional<platform::Parameters> params) { params_ = std::move(params); }

private:
    std::optional<platform::Parameters> params_;
};

// ---------------------------------------------------------------- account alerts

/// The account's alerts, decoded from the answer's top-level array.
class AccountAlerts {
public:
    enum class Group { billing };
    enum class AlertIdentifier { billingInformationExpiringSoon, billingInformationExpired, recurringDisabled };
    enum class MetadataName { actionPath, project };

    class Alert {
    public:
        std::string group;
        std::string identifier;

        /// The identifier as a known case, or none.
        std::optional<AlertIdentifier> alertIdentifier() const;
        /// The value of the first metadata entry of that name (which may itself be none).
        std::optional<std::string> metadata(MetadataName for_) const;

        static Alert decode(const Decoder& decoder);

    private:
        struct Metadata {
            std::string name;
            std::optional<std::string> value;
            static Metadata decode(const Decoder& decoder);
        };
        std::optional<std::vector<Metadata>> metadata_;
    };

    /// The first alert of the group whose identifier is a known one.
    std::optional<Alert> operator[](Group group) const;

    static AccountAlerts decode(const Decoder& decoder);

private:
    std::vector<Alert> alerts_;
};

std::string rawValue(AccountAlerts::Group value);
std::string rawValue(AccountAlerts::AlertIdentifier value);
std::string rawValue(AccountAlerts::MetadataName value);
std::optional<AccountAlerts::Group> accountAlertGroup(const std::string& rawValue);
std::optional<AccountAlerts::AlertIdentifier> accountAlertIdentifier(const std::string& rawValue);
std::optional<AccountAlerts::MetadataName> accountAlertMetadataName(const std::string& rawValue);

/// GET /v1/alerts → AccountAlerts.
class AccountAlertsRequest final : public HeaderedRequest {
public:
    std::string path() const override { return "/v1/alerts"; }
    platform::HTTPMethod method() const override { return platform::HTTPMethod::get; }
};

// ---------------------------------------------------------------- multi-factor status, trusted pass, referrals

struct MFAStatus {
    enum class StatusType { enabled, disabled, unavailable };
    StatusType status = StatusType::unavailable;
    static MFAStatus decode(const Decoder& decoder);
};
std::string rawValue(MFAStatus::StatusType value);
std::optional<MFAStatus::StatusType> mfaStatusType(const std::string& rawValue);

/// A one-time pass that signs the user in on the account web site. `token` is a secret.
struct TrustedPass {
    std::string id;     // "owner_id"
    std::string token;  // "token"
    static TrustedPass decode(const Decoder& decoder);
};

struct ReferralsModel {
    std::string url;  // "url"
    static ReferralsModel decode(const Decoder& decoder);
};

/// GET /v1/users/oauth/mfa/status → MFAStatus.
class MFAStatusRequest final : public HeaderedRequest {
public:
    std::string path() const override { return "/v1/users/oauth/mfa/status"; }
    platform::HTTPMethod method() const override { return platform::HTTPMethod::get; }
};

/// POST /v1/users/oauth/tokens/trusted, no body → TrustedPass.
class TrustedPassTokenRequest final : public HeaderedRequest {
public:
    std::string path() const override { return "/v1/users/oauth/tokens/trusted"; }
    platform::HTTPMethod method() const override { return platform::HTTPMethod::post; }
};

/// GET /v1/users/referrals → ReferralsModel.
class ReferralsRequest final : public HeaderedRequest {
public:
    std::string path() const override { return "/v1/users/referrals"; }
    platform::HTTPMethod method() const override { return platform::HTTPMethod::get; }
};

class ReferralsServicing {
public:
    using Ptr = std::shared_ptr<ReferralsServicing>;
    virtual ~ReferralsServicing() noexcept = default;
    virtual void requestReferrals(std::function<void(APIResult<ReferralsModel>)> completion) = 0;
};

/// Fetches the account's referral link. The completion does not need the service to live on.
class ReferralsService final : public ReferralsServicing {
public:
    explicit ReferralsService(API::Ptr api) : api_(std::move(api)) {}
    void requestReferrals(std::function<void(APIResult<ReferralsModel>)> completion) override;

private:
    API::Ptr api_;
};

}  // namespace zelk::core

namespace zelk::core {

/// POST /v1/users/oauth/logout: ends a browser sign-in's tokens at the service.
class ZelkAuthLogoutRequest final : public HeaderedRequest {
public:
    std::string path() const override { return "/v1/users/oauth/logout"; }
    platform::HTTPMethod method() const override { return platform::HTTPMethod::post; }
};

}  // namespace zelk::core
