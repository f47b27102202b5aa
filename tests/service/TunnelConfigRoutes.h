#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/service/FakeService.h"

// Scripted answers of the download host's tunnel configuration files: the OpenVPN
// templates and the Sentrel DNS list.
namespace zelk::tests::tunnelconfig {

/// The download host's name for the test domain.
inline std::string downloadHost() { return std::string("downloads.") + FakeService::testDomain; }

/// "/configs/templates/<ovpn|ovpn_xor>/<version>/template.xslt".
inline std::string templatePath(const std::string& version, bool isXor) {
    return std::string("/configs/templates/") + (isXor ? "ovpn_xor" : "ovpn") + "/" + version + "/template.xslt";
}

/// The template of a version and kind: `body` with `status`; `drop` closes the connection instead.
inline Route template_(const std::string& version, bool isXor, std::string body, int status = 200, bool drop = false) {
    return Route{.method = "GET",
                 .path = templatePath(version, isXor),
                 .host = downloadHost(),
                 .drop = drop,
                 .status = status,
                 .body = std::move(body)};
}

inline constexpr const char* sentrelPath = "/configs/dns/sentrel.json";

/// The Sentrel list file answered with `body` (any bytes) and `status`.
inline Route sentrel(const std::string& body, int status = 200) {
    return Route{.method = "GET",
                 .path = sentrelPath,
                 .host = downloadHost(),
                 .status = status,
                 .bytes = std::vector<std::uint8_t>(body.begin(), body.end())};
}

}  // namespace zelk::tests::tunnelconfig
