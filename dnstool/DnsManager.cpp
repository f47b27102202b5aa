/*
 * Builds dynamic-store keys from a service identifier and reads the entities under them through
 * `config`, giving none when a key holds no dictionary.
 */
#include "dnstool/DnsManager.h"

namespace zelk::dnstool {

// Only the first "%@" is replaced, and a pattern without one comes back unchanged:
// "State:/Network/Service/%@/DNS" with "A1" gives "State:/Network/Service/A1/DNS".
std::string DnsManager::serviceKey(const std::string& pattern, const std::string& serviceId) {
    std::string key = pattern;
    if (auto at = key.find("%@"); at != std::string::npos) key.replace(at, 2, serviceId);
    return key;
}

std::optional<std::string> DnsManager::primaryServiceId() const {
    auto value = config->copyValue(globalIPv4);
    if (!value) return std::nullopt;
    auto it = value->find("PrimaryService");
    // get<std::string> throws on other JSON types, so the type is checked first.
    if (it == value->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<DnsSettings> DnsManager::setupDnsSettings(const std::string& forService) const {
    auto value = config->copyValue(serviceKey(setupServiceIdDns, forService));
    if (!value) return std::nullopt;
    return DnsSettings(*value);
}

std::optional<DnsSettings> DnsManager::stateDnsSettings(const std::string& forService) const {
    auto value = config->copyValue(serviceKey(stateServiceIdDns, forService));
    if (!value) return std::nullopt;
    return DnsSettings(*value);
}

}  // namespace zelk::dnstool
