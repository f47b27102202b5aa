#pragma once

#include <map>
#include <string>
#include <vector>

#include "dnstool/DnsService.h"

namespace zelk::dnstool {

/// The servers of the last argument that holds a dns=<a.b.c.d>,... assignment;
/// addresses that are not valid IPv4 addresses are left out.
std::vector<std::string> dnsServers(const std::vector<std::string>& fromArguments);

/// Whether inet_pton reads the text as an IPv4 or IPv6 address.
bool isIpAddress(const std::string& text);

/// The tool's work for one command line (program path first) and environment:
/// "set" installs the servers from the arguments, else from the pushed
/// options, when there are any; "restore" restores; anything else does nothing.
void runDnsTool(const std::vector<std::string>& commandLine, const std::map<std::string, std::string>& environment,
                DnsService& dnsService);

}  // namespace zelk::dnstool
