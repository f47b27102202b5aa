#pragma once

// Checks of the addresses and domains that go into resolver configuration.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zelk::platform::dnstext {

/// An IPv4 or IPv6 address in the form inet_pton reads.
bool isAddress(const std::string& text);
/// A domain name of letters, digits, '-', '_' and '.', not starting with '-' or '.'.
bool isDomainName(std::string_view text);

/// The valid addresses of the list under `key`, in order.
std::vector<std::string> validAddresses(const nlohmann::json& entity, const char* key);
/// The valid domain names of the list under `key`, in order.
std::vector<std::string> validDomains(const nlohmann::json& entity, const char* key);

}  // namespace zelk::platform::dnstext
