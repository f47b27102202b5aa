/*
 * Turns a command line and an environment into at most one call on the DNS service. For "set",
 * servers found in the arguments take precedence over those pushed through the environment, and
 * with neither nothing is installed. isIpAddress is the common filter for both sources.
 */
#include "dnstool/DnsToolCommandLine.h"

#include <arpa/inet.h>

#include <regex>

#include "dnstool/OvpnForeignOptionParser.h"

namespace zelk::dnstool {

bool isIpAddress(const std::string& text) {
    unsigned char buffer[sizeof(struct in6_addr)];
    return ::inet_pton(AF_INET, text.c_str(), buffer) == 1 || ::inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

std::vector<std::string> dnsServers(const std::vector<std::string>& fromArguments) {
    // Repeated commas are taken, so that "a,,b" still gives both servers.
    static const std::regex assignment(R"(dns=((?:\d{1,4}\.\d{1,4}\.\d{1,4}\.\d{1,4},*)*))");
    std::vector<std::string> result;
    for (const auto& argument : fromArguments) {
        std::smatch match;
        if (!std::regex_search(argument, match, assignment)) continue;
        // A later dns= argument replaces an earlier one entirely, even when it yields no server
        // itself.
        result.clear();
        const std::string list = match[1].str();
        std::size_t start = 0;
        while (start <= list.size()) {
            auto comma = list.find(',', start);
            auto piece = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
            if (!piece.empty() && isIpAddress(piece)) result.push_back(piece);
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
    }
    return result;
}

void runDnsTool(const std::vector<std::string>& commandLine, const std::map<std::string, std::string>& environment,
                DnsService& dnsService) {
    // Makes both commandLine[1] and begin() + 2 valid; with exactly two elements the argument list
    // is empty.
    if (commandLine.size() < 2) return;
    const std::string& verb = commandLine[1];
    if (verb == "set") {
        auto servers = dnsServers(std::vector<std::string>(commandLine.begin() + 2, commandLine.end()));
        if (servers.empty()) servers = OvpnForeignOptionParser().dnsServers(environment);
        // Going on with an empty list would replace the system's DNS with an entity that names no
        // servers.
        if (servers.empty()) return;
        dnsService.set(servers);
    } else if (verb == "restore") {
        dnsService.restore();
    }
}

}  // namespace zelk::dnstool
