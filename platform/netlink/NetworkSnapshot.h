#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zelk::platform {

/// One network interface as the kernel reports it.
struct Link {
    int index = 0;
    std::string name;
    std::uint16_t hardwareType = 0;  // ARPHRD_* value
    bool up = false;                 // administratively up
    bool running = false;            // operationally up
    bool lowerUp = false;            // carrier present
    bool loopback = false;
    /// The driver kind from the link information ("tun" for tun and tap
    /// devices, "veth", ...); empty for a device without one.
    std::string kind;
    /// The carrier, also of a device that is administratively down
    /// (IFLA_CARRIER); a tun or tap device has one while a process holds it.
    std::optional<bool> carrier;

    /// Whether traffic can leave through this interface: up, running, with
    /// carrier, and not the loopback.
    bool isUsable() const { return up && running && lowerUp && !loopback; }
};

/// One address of an interface.
struct InterfaceAddress {
    // Address scopes and flags as the kernel numbers them.
    static constexpr std::uint8_t scopeUniverse = 0;
    static constexpr std::uint8_t scopeSite = 200;
    static constexpr std::uint8_t scopeLink = 253;
    static constexpr std::uint8_t scopeHost = 254;
    static constexpr std::uint32_t flagTentative = 0x40;
    static constexpr std::uint32_t flagDadFailed = 0x08;
    static constexpr std::uint32_t flagOptimistic = 0x04;

    int interfaceIndex = 0;
    int family = 0;                     // AF_INET or AF_INET6
    std::vector<std::uint8_t> address;  // 4 or 16 bytes, network order
    std::uint8_t prefixLength = 0;
    std::uint8_t scope = scopeUniverse;
    std::uint32_t flags = 0;

    /// Whether the address can be the source of traffic beyond the link:
    /// global (or site) scope, and not still waiting for or failed in
    /// duplicate address detection.
    bool isRoutable() const;
};

/// One route of the kernel's routing tables.
struct Route {
    static constexpr std::uint32_t mainTable = 254;
    static constexpr std::uint8_t typeUnicast = 1;
    static constexpr std::uint8_t protocolKernel = 2;  // made by the kernel for an address
    static constexpr std::uint8_t protocolBoot = 3;    // the default of route changes (OpenVPN's, `ip route`)

    int family = 0;  // AF_INET or AF_INET6
    std::uint32_t table = mainTable;
    std::uint8_t type = typeUnicast;
    std::uint8_t destinationLength = 0;
    std::uint8_t protocol = 0;
    std::uint32_t priority = 0;
    std::vector<std::uint8_t> destination;  // empty for the default route
    std::vector<std::uint8_t> gateway;      // empty when there is none
    /// Output interfaces: one for a plain route, one per next hop for a
    /// multipath route.
    std::vector<int> outputInterfaces;
    std::uint8_t scope = 0;
    std::uint8_t tos = 0;
    std::uint8_t sourceLength = 0;
    std::vector<std::uint8_t> source;  // source prefix (IPv6), empty when none
    bool multipath = false;            // the next hops came in RTA_MULTIPATH

    /// 0.0.0.0/0 or ::/0 in the main table, forwarding normally.
    bool isDefault() const { return destinationLength == 0 && table == mainTable && type == typeUnicast; }
};

/// The kernel's view of the network at one moment: every link, every
/// address, and the default routes of IPv4 and IPv6.
struct NetworkSnapshot {
    std::vector<Link> links;
    std::vector<InterfaceAddress> addresses;
    std::vector<Route> defaultRoutes;

    /// The link with the index, or null.
    const Link* link(int index) const;
    /// Whether the interface has a routable address of the family.
    bool hasRoutableAddress(int interfaceIndex, int family) const;
    /// Whether the route leaves through a usable link that has a routable
    /// address of the route's family (for a multipath route: any next hop).
    bool isUsable(const Route& route) const;
    /// The default routes that are usable, in the kernel's order.
    std::vector<Route> usableDefaultRoutes() const;
};

}  // namespace zelk::platform
