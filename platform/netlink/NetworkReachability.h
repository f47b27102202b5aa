#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/netlink/NetworkSnapshot.h"

namespace zelk::platform {

/// Reachability flags, numbered as the rest of the system expects them.
using ReachabilityFlags = std::uint32_t;
namespace ReachabilityFlag {
inline constexpr ReachabilityFlags transientConnection = 1 << 0;
inline constexpr ReachabilityFlags reachable = 1 << 1;
inline constexpr ReachabilityFlags connectionRequired = 1 << 2;
}  // namespace ReachabilityFlag

/// A reachability query bound to one target address.
class ReachabilityTarget {
public:
    virtual ~ReachabilityTarget() noexcept = default;
    /// The current flags of the target, or none when they cannot be read.
    virtual std::optional<ReachabilityFlags> flags() = 0;
};

/// Makes reachability queries.
class ReachabilityProviding {
public:
    using Ptr = std::shared_ptr<ReachabilityProviding>;
    virtual ~ReachabilityProviding() noexcept = default;
    /// A query for the socket address, or null when none can be made for it.
    virtual std::unique_ptr<ReachabilityTarget> createWithAddress(const sockaddr* address, socklen_t length) = 0;
};

/// The flags of the "any" address for a snapshot: reachable when some default
/// route (of either family) is usable; connection required is never set, as
/// Linux brings no link up on demand by itself.
ReachabilityFlags reachabilityFlagsForAnyAddress(const NetworkSnapshot& snapshot);

/// Reachability from the kernel's routing state, read over rtnetlink in the
/// network namespace of the thread that asks for the flags.
///
/// Only the zero ("any") address is answered: an IPv4 `sockaddr_in` or IPv6
/// `sockaddr_in6` of full size, all zero but the family. A query for it is
/// made when the kernel supports the family; its flags do not depend on the
/// family, since either family's default route carries traffic to "anywhere".
/// Reading fails (no flags) when the route socket fails.
class RtnetlinkReachability final : public ReachabilityProviding {
public:
    static Ptr make() { return std::make_shared<RtnetlinkReachability>(); }
    std::unique_ptr<ReachabilityTarget> createWithAddress(const sockaddr* address, socklen_t length) override;
};

}  // namespace zelk::platform
