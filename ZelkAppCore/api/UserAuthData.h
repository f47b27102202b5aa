#pragma once

#include <optional>
#include <string>

#include "ZelkAppCore/api/APIRequestConvertible.h"
#include "ZelkAppCore/api/JSONCodable.h"

namespace zelk::core {

// What the API client uses of the account and session services; those
// services own these types and build on them.

/// The user's tokens: {"token", "renew_token", "expires_at"}.
struct UserAuthData {
    std::string token;
    std::string renewToken;
    std::optional<Date> expiresAt;

    static UserAuthData decode(const Decoder& decoder);
    bool operator==(const UserAuthData&) const = default;
};

/// Told whenever new auth data has been stored (none after a sign-out).
class UserAuthDataObserverDelegate {
public:
    virtual ~UserAuthDataObserverDelegate() noexcept = default;
    virtual void userAuthDataDidChange(const std::optional<UserAuthData>& userAuthData) = 0;
};

/// POST /v1/users/tokens/renew with the renew token and an idempotency key.
class TokenRenewRequest final : public APIRequestConvertible {
public:
    TokenRenewRequest(std::string renewToken, std::string idempotentRequestId)
        : renewToken_(std::move(renewToken)), idempotentRequestId_(std::move(idempotentRequestId)) {}

    std::string path() const override { return "/v1/users/tokens/renew"; }
    platform::HTTPMethod method() const override { return platform::HTTPMethod::post; }
    std::optional<std::map<std::string, std::string>> headers() const override {
        return std::map<std::string, std::string>{{"Idempotency-Key", idempotentRequestId_}};
    }
    std::optional<platform::Parameters> params() const override {
        return platform::Parameters{{"renewToken", renewToken_}};
    }

private:
    std::string renewToken_;
    std::string idempotentRequestId_;
};

}  // namespace zelk::core
