#pragma once

#include <memory>
#include <optional>
#include <string>

#include "dnstool/DnsSettings.h"
#include "dnstool/SystemConfiguration.h"

namespace zelk::dnstool {

/// Names and reads the dynamic-store keys of the system's DNS.
class DnsManager {
public:
    using Ptr = std::shared_ptr<DnsManager>;

    explicit DnsManager(SystemConfiguration::Ptr systemConfiguration) : config(std::move(systemConfiguration)) {}
    virtual ~DnsManager() = default;

    SystemConfiguration::Ptr config;
    const std::string globalIPv4 = "State:/Network/Global/IPv4";
    const std::string stateGlobalDns = "State:/Network/Global/DNS";
    const std::string setupServiceIdDns = "Setup:/Network/Service/%@/DNS";
    const std::string stateServiceIdDns = "State:/Network/Service/%@/DNS";

    /// The "PrimaryService" text of `globalIPv4`, when there is one.
    virtual std::optional<std::string> primaryServiceId() const;
    /// The configured DNS entity of a service.
    virtual std::optional<DnsSettings> setupDnsSettings(const std::string& forService) const;
    /// The current DNS entity of a service.
    virtual std::optional<DnsSettings> stateDnsSettings(const std::string& forService) const;

    /// A key pattern with "%@" replaced by the service identifier.
    static std::string serviceKey(const std::string& pattern, const std::string& serviceId);
};

}  // namespace zelk::dnstool
