/*
 * Derives the paths and the OpenVPN argument list once, in the constructor, from a tool directory,
 * a configuration path and DNS servers. The socket and password paths follow the configuration
 * file, while the two executables follow the directory.
 */
#include "helper/OvpnParamsBuilder.h"

#include <filesystem>

namespace zelk::helper {

namespace {

// A path "/a/b.conf" gives "/a/" plus the name; a bare "b.conf" has no parent and gives the name
// alone, relative to the working directory.
std::string siblingPath(const std::string& file, const char* name) {
    const std::filesystem::path parent = std::filesystem::path(file).parent_path();
    return parent.empty() ? std::string(name) : (parent / name).string();
}

}  // namespace

// Fields are initialised in the order the class declares them: `managementParams` must stay last,
// because buildParams() reads the others.
OvpnParamsBuilder::OvpnParamsBuilder(const std::string& directory, std::string configPath_,
                                     std::vector<std::string> dns_)
    : dns(std::move(dns_)),
      ovpnPath(directory + "/ovpn"),
      configPath(std::move(configPath_)),
      dnsManagerPath(directory + "/com.zelkvpn.osx.ovpnDnsManager"),
      managementPasswordPath(siblingPath(configPath, managementPasswordFileName)),
      managementSocketPath(siblingPath(configPath, managementSocketFileName)),
      managementParams(buildParams()) {}

std::string OvpnParamsBuilder::dnsParam() const {
    // Servers a and b give "dns=a,b".
    if (dns.empty()) return {};
    std::string param = "dns=";
    for (std::size_t i = 0; i < dns.size(); ++i) {
        if (i > 0) param += ',';
        param += dns[i];
    }
    return param;
}

// OpenVPN runs the --up and --down commands only from script security 2 on, and splits each of
// those strings into program and arguments itself.
std::vector<std::string> OvpnParamsBuilder::buildParams() const {
    return {
        "--management",
        managementSocketPath,
        "unix",
        managementPasswordPath,
        "--management-query-passwords",
        "--management-hold",
        "--script-security",
        "2",
        "--mute",
        "5",
        "--hand-window",
        "30",
        // A server must not make the stop wait: a pushed exit notification
        // holds OpenVPN's end for as many seconds as the server asks.
        "--pull-filter",
        "ignore",
        "explicit-exit-notify",
        "--dev",
        "tun",
        "--config",
        configPath,
        "--ifconfig-ipv6",
        "fd00::1",
        "fd00::2",
        "--route-ipv6",
        "2000::/3",
        "--suppress-timestamps",
        "--up",
        dnsManagerPath + " set " + dnsParam(),
        "--down",
        dnsManagerPath + " restore",
    };
}

}  // namespace zelk::helper
