#pragma once

#include <filesystem>
#include <string_view>

namespace zelk::platform {

/// What kind of network an interface connects to.
enum class InterfaceKind {
    wifi,
    wired,
    loopback,
    tunnel,
    other,
};

/// The kernel's interface directory in sysfs.
inline const std::filesystem::path defaultSysClassNet{"/sys/class/net"};

/// Classifies an interface by what sysfs shows of it under `sysClassNet`:
/// - the loopback hardware type → loopback;
/// - a `wireless` or `phy80211` entry → wifi;
/// - a `tun_flags` entry (tun and tap) or an IP-tunnel hardware type
///   (IPIP, IPv6 tunnel, SIT, GRE, IPv6 GRE, or no hardware header on a
///   virtual device, as WireGuard) → tunnel;
/// - a `bridge` entry → other;
/// - the Ethernet hardware type → wired;
/// - anything else, an unreadable type, or a name that is not a plain
///   interface name → other.
/// sysfs shows the interfaces of the network namespace it was mounted in.
InterfaceKind interfaceKind(std::string_view interfaceName,
                            const std::filesystem::path& sysClassNet = defaultSysClassNet);

}  // namespace zelk::platform
