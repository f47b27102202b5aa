// com.zelkvpn.osx.ovpnDnsManager: run by OpenVPN when the tunnel comes up
// ("set [dns=a.b.c.d,...]") and goes down ("restore"). Prints nothing and
// always exits with status 0, so that it never fails the tunnel.
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "dnstool/DnsManager.h"
#include "dnstool/DnsService.h"
#include "dnstool/DnsToolCommandLine.h"
#include "dnstool/SystemConfiguration.h"
#include "platform/dynamicstore/DynamicStore.h"

extern char** environ;

namespace {

std::shared_ptr<zelk::dnstool::DnsService> dnsService;

std::map<std::string, std::string> processEnvironment() {
    std::map<std::string, std::string> environment;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string text = *entry;
        auto equals = text.find('=');
        if (equals == std::string::npos) continue;
        environment.emplace(text.substr(0, equals), text.substr(equals + 1));
    }
    return environment;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace zelk;
    try {
        auto environment = processEnvironment();
        auto settings = platform::DynamicStoreSettings::fromEnvironment();
        // OpenVPN names the tunnel device in "dev"; systemd-resolved gives it the servers.
        if (auto dev = environment.find("dev"); dev != environment.end()) settings.resolver.link = dev->second;
        platform::DynamicStore::setDefaultSession(platform::DynamicStore::open(settings));

        auto config = std::make_shared<dnstool::SystemConfiguration>();
        auto manager = std::make_shared<dnstool::DnsManager>(config);
        dnsService =
            std::make_shared<dnstool::DnsService>("com.zelkvpn.osx.ovpnDnsManager", manager, "InterfaceDNSBackup",
                                                  "InterfaceManualDNSBackup", "GlobalDNSBackup");

        dnstool::runDnsTool(std::vector<std::string>(argv, argv + argc), environment, *dnsService);
    } catch (...) {
        // Nothing is reported: the exit status stays 0 whatever happened.
    }
    return 0;
}
