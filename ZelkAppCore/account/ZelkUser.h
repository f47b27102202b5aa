#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ZelkAppCore/api/APIRequestConvertible.h"
#include "ZelkAppCore/api/JSONCodable.h"
#include "ZelkAppCore/database/AccountRecords.h"

namespace zelk::core {

struct ServiceCredentials;

/// The answer of UserDetailsRequest.
struct CurrentUser {
    std::int64_t id = 0;     // "id"
    std::string username;    // "username"
    std::string email;       // "email"
    Date createdAt;          // "created_at"
    Date updatedAt;          // "updated_at"
    Date passwordExpiresAt;  // "password_expires_at"

    static CurrentUser decode(const Decoder& decoder);
    nlohmann::ordered_json toJSON() const;

    /// A new, not yet stored user record: the account's fields, the credentials'
    /// user name and password as `usernameHash` and `passwordHash`, no services.
    User dbObject(const ServiceCredentials& credentials) const;
};

/// One service of the account; the answer of UserServicesRequest is an array of them.
struct UserService {
    struct Info {
        std::int64_t id = 0;     // "id"
        std::string name;        // "name"
        std::string identifier;  // "identifier"

        static Info decode(const Decoder& decoder);
        nlohmann::ordered_json toJSON() const;
        bool operator==(const Info&) const = default;
    };

    std::int64_t id = 0;  // "id"
    Date expiresAt;       // "expires_at"
    Info info;            // "service"

    static UserService decode(const Decoder& decoder);
    nlohmann::ordered_json toJSON() const;
    bool operator==(const UserService&) const = default;

    /// Whole seconds from `now` until `expiresAt`, cut toward zero; negative once passed.
    std::int64_t expiresIn(Date now) const;
    std::int64_t expiresIn() const { return expiresIn(std::chrono::system_clock::now()); }
};

/// The VPN service credentials the tunnels log in with (answer of
/// ServiceCredentialsRequest). `password` and `privateKey` are secrets: nothing
/// here describes or logs them.
struct ServiceCredentials {
    std::int64_t id = 0;     // "id"
    Date createdAt;          // "created_at"
    Date updatedAt;          // "updated_at"
    std::string username;    // "username"
    std::string password;    // "password"
    std::string privateKey;  // "tessel_private_key"

    static ServiceCredentials decode(const Decoder& decoder);
    nlohmann::ordered_json toJSON() const;
};

/// The signed-in user as the rest of the system sees it.
struct ZelkUser {
    std::int64_t id = 0;
    std::optional<std::string> username;
    std::optional<std::string> email;
    std::optional<std::string> usernameHash;
    std::optional<std::string> passwordHash;
    std::optional<std::string> countryCode;
    std::optional<Date> passwordExpiresAt;
    std::optional<Date> createdAt;
    std::vector<UserService> services;

    explicit ZelkUser(std::vector<UserService> userServices) : services(std::move(userServices)) {}
    /// Every property of a stored user, its services in list order.
    explicit ZelkUser(const User& record);

    /// A new, not yet stored record with every field, one new service record per service.
    User dbObject() const;
    bool operator==(const ZelkUser&) const = default;
};

namespace detail {
/// A GET request of the account without parameters.
class AccountGetRequest : public HeaderedRequest {
public:
    platform::HTTPMethod method() const override { return platform::HTTPMethod::get; }
};
}  // namespace detail

/// GET /v1/users/current → CurrentUser.
class UserDetailsRequest final : public detail::AccountGetRequest {
public:
    std::string path() const override { return "/v1/users/current"; }
};

/// GET /v1/users/services → array of UserService.
class UserServicesRequest final : public detail::AccountGetRequest {
public:
    std::string path() const override { return "/v1/users/services"; }
};

/// GET /v1/users/services/credentials → ServiceCredentials.
class ServiceCredentialsRequest final : public detail::AccountGetRequest {
public:
    std::string path() const override { return "/v1/users/services/credentials"; }
};

/// POST /v1/users/tokens with the user name and password (form-encoded) → UserAuthData.
class CreateTokenRequest final : public APIRequestConvertible {
public:
    CreateTokenRequest(std::string username, std::string password)
        : username_(std::move(username)), password_(std::move(password)) {}

    std::string path() const override { return "/v1/users/tokens"; }
    platform::HTTPMethod method() const override { return platform::HTTPMethod::post; }
    std::optional<std::map<std::string, std::string>> headers() const override { return std::nullopt; }
    std::optional<platform::Parameters> params() const override {
        return platform::Parameters{{"username", username_}, {"password", password_}};
    }

private:
    std::string username_;
    std::string password_;
};

/// DELETE /v1/users/tokens: ends the session's tokens at the service.
class DeleteTokenRequest final : public HeaderedRequest {
public:
    std::string path() const override { return "/v1/users/tokens"; }
    platform::HTTPMethod method() const override { return platform::HTTPMethod::delete_; }
};

}  // namespace zelk::core
