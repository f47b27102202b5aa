#pragma once

#include <map>
#include <optional>
#include <string>

#include "ZelkAppCore/api/DomainRotation.h"
#include "platform/bundle/Bundle.h"
#include "platform/http/Session.h"

namespace zelk::core {

/// A request to the service: its path on the base URL of its endpoint role,
/// method, parameters and header fields. Converted afresh for every attempt.
class APIRequestConvertible : public platform::URLRequestConvertible {
public:
    virtual std::string path() const = 0;
    virtual platform::HTTPMethod method() const = 0;
    virtual std::optional<std::map<std::string, std::string>> headers() const = 0;
    virtual std::optional<platform::Parameters> params() const = 0;
    /// Seconds; 20 unless the request gives its own.
    virtual double timeoutInterval() const { return 20; }
    /// The URL (form) encoding whose destination depends on the method, unless the request gives its own.
    virtual platform::ParameterEncoding::Ptr parameterEncoding() const { return platform::URLEncoding::default_(); }
    /// `api` unless the request gives its own.
    virtual DomainRotation baseRotation() const { return DomainRotation::api; }

    /// The base URL of the role (which may fetch a new domain suffix) with the
    /// path appended, the method, the header fields with the system's user
    /// agent, the cache ignored, the time-out, then the parameters as encoded.
    /// Throws DomainSuffixParser::Error or the encoding's error.
    platform::URLRequest asURLRequest() const final;
};

/// A request whose header fields its sender sets (such as the token header),
/// without parameters unless it gives its own.
class HeaderedRequest : public APIRequestConvertible {
public:
    std::optional<std::map<std::string, std::string>> headers() const override { return headers_; }
    std::optional<platform::Parameters> params() const override { return std::nullopt; }
    void setHeaders(std::optional<std::map<std::string, std::string>> headers) { headers_ = std::move(headers); }

private:
    std::optional<std::map<std::string, std::string>> headers_;
};

struct AuthorizationHeaderField {
    std::string key;
    std::string value;
};

/// "Authorization": "Basic " and the Base64 of "token:<token>".
AuthorizationHeaderField authorizationHeaderField(const std::string& token);

/// The user agent of every request of the process, made once from the main
/// bundle and the operating system's version.
const std::string& userAgent();
/// The user agent for a main bundle and an operating system version "major.minor.patch".
std::string makeUserAgent(const platform::Bundle& mainBundle, const std::string& systemVersion);
/// The running kernel's version as "major.minor.patch".
std::string operatingSystemVersion();

}  // namespace zelk::core
