#pragma once

#include "platform/netlink/NetworkReachability.h"

namespace zelk::reachability {

/// Whether the network can be reached right now: a snapshot taken on demand
/// for the zero ("any") address, with no state kept between calls. Callable
/// from any thread; blocks only for the flag query.
class Reachability final {
public:
    Reachability() = delete;

    /// True when the flags could be read and the reachable flag is set.
    static bool isNetworkReachable();
    /// True when the flags could be read, the reachable flag is set and the
    /// connection-required flag is clear.
    static bool isConnectedToNetwork();

    /// Replaces where the flags come from (the kernel's routing state over
    /// rtnetlink by default); null restores the default. For tests.
    static void setFlagSource(platform::ReachabilityProviding::Ptr source);

private:
    static std::optional<platform::ReachabilityFlags> reachabilityFlags();
};

}  // namespace zelk::reachability
