#pragma once

#include <map>
#include <optional>
#include <string>

#include "ZelkAppCore/api/APIRequestConvertible.h"
#include "ZelkAppCore/api/Location.h"

namespace zelk::core {

/// GET /v1/helpers/ips/insights: what the service sees of the client's connection.
class ISPDetailsRequest final : public HeaderedRequest {
public:
    std::string path() const override { return "/v1/helpers/ips/insights"; }
    platform::HTTPMethod method() const override { return platform::HTTPMethod::get; }
};

/// The answer to ISPDetailsRequest.
struct ISPDetails {
    std::string ipAddress;                          // "ip"
    std::optional<std::string> serviceProvider;     // "isp"; none for "Unknown"
    std::optional<std::string> serviceProviderASN;  // "isp_asn": a text, or a whole number as text
    bool protected_ = false;                        // "protected"
    std::string countryName;                        // "country"
    std::string countryCode;                        // "country_code", as received
    std::string city;                               // "city"
    Location location;                              // "latitude", "longitude"

    static ISPDetails decode(const Decoder& decoder);
};

}  // namespace zelk::core
