/*
 * Answers whether the machine has a usable way out, for the zero address of IPv4 or IPv6. Creating
 * a target checks the address and the family's support once; the target keeps neither, and each
 * call of its `flags` reads a new snapshot and reduces it to one bit.
 */
#include "platform/netlink/NetworkReachability.h"

#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/netlink/Rtnetlink.h"

namespace zelk::platform {

namespace {

// The family of a zero address of IPv4 or IPv6, or none for any other address.
std::optional<sa_family_t> zeroAddressFamily(const sockaddr* address, socklen_t length) {
    if (!address || length < static_cast<socklen_t>(sizeof(sa_family_t))) return std::nullopt;
    sa_family_t family;
    std::memcpy(&family, address, sizeof(family));
    // The length has to match the family's structure exactly; a family other than these two yields
    // 0 and is turned away.
    socklen_t expected = family == AF_INET ? sizeof(sockaddr_in) : family == AF_INET6 ? sizeof(sockaddr_in6) : 0;
    if (expected == 0 || length != expected) return std::nullopt;
    auto bytes = reinterpret_cast<const std::uint8_t*>(address);
    // Covers everything after the family, so a port other than zero also disqualifies the address.
    if (!std::all_of(bytes + sizeof(sa_family_t), bytes + length, [](std::uint8_t b) { return b == 0; }))
        return std::nullopt;
    return family;
}

// Tests support by opening a datagram socket of the family and closing it at once; a failure to
// open, for whatever reason, counts as no support.
bool kernelSupports(sa_family_t family) {
    int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

class AnyAddressTarget final : public ReachabilityTarget {
public:
    std::optional<ReachabilityFlags> flags() override {
        try {
            return reachabilityFlagsForAnyAddress(readNetworkSnapshot());
        } catch (const NetlinkError&) {
            return std::nullopt;
        }
    }
};

}  // namespace

ReachabilityFlags reachabilityFlagsForAnyAddress(const NetworkSnapshot& snapshot) {
    return snapshot.usableDefaultRoutes().empty() ? 0 : ReachabilityFlag::reachable;
}

std::unique_ptr<ReachabilityTarget> RtnetlinkReachability::createWithAddress(const sockaddr* address,
                                                                             socklen_t length) {
    auto family = zeroAddressFamily(address, length);
    if (!family || !kernelSupports(*family)) return nullptr;
    return std::make_unique<AnyAddressTarget>();
}

}  // namespace zelk::platform
