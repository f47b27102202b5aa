#pragma once

#include <map>
#include <string>
#include <vector>

namespace zelk::dnstool {

/// Reads the DNS servers that the OpenVPN server pushed from the
/// foreign_option_<n> variables that OpenVPN gives its scripts.
class OvpnForeignOptionParser {
public:
    /// The addresses of the "dhcp-option DNS <address>" options, in the order
    /// of the option numbers. Values that are not a valid IP address are left out.
    std::vector<std::string> dnsServers(const std::map<std::string, std::string>& from) const;
};

}  // namespace zelk::dnstool
