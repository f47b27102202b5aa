/*
 * Collects DNS servers from environment variables in two passes: the first picks variables by name
 * and sorts them by number, the second looks up each value and cuts it down to the address.
 */
#include "dnstool/OvpnForeignOptionParser.h"

#include <algorithm>
#include <regex>
#include <utility>

#include "dnstool/DnsToolCommandLine.h"

namespace zelk::dnstool {

std::vector<std::string> OvpnForeignOptionParser::dnsServers(const std::map<std::string, std::string>& from) const {
    static const std::regex namePattern(R"(\bforeign_option_([\d]*)\b)");
    static const std::regex dnsPattern(R"(dhcp-option DNS ([\w.]*))");
    static const std::string prefix = "dhcp-option DNS ";

    // OpenVPN numbers its options in the order the server pushed them.
    std::vector<std::pair<long long, std::string>> names;
    for (const auto& [name, value] : from) {
        std::smatch match;
        if (!std::regex_search(name, match, namePattern)) continue;
        const std::string digits = match[1].str();
        long long number = -1;
        // Up to 17 digits fit a long long, so stoll cannot overflow; a missing or longer number
        // stays -1 and sorts first.
        if (!digits.empty() && digits.size() < 18) number = std::stoll(digits);
        names.emplace_back(number, name);
    }
    // The map orders names as text, which puts foreign_option_10 ahead of foreign_option_2. Equal
    // numbers keep the map's order.
    std::stable_sort(names.begin(), names.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

    std::vector<std::string> servers;
    for (const auto& [number, name] : names) {
        const std::string& value = from.at(name);
        if (!std::regex_search(value, dnsPattern)) continue;
        std::string server = value;
        for (auto at = server.find(prefix); at != std::string::npos; at = server.find(prefix, at))
            server.erase(at, prefix.size());
        if (isIpAddress(server)) servers.push_back(server);
    }
    return servers;
}

}  // namespace zelk::dnstool
