/*
 * Tells whether the network can be reached by asking a flag source about the zero address and
 * testing bits of the answer. Both public checks go through reachabilityFlags, where a missing
 * answer counts as not reachable.
 */
#include "ZelkReachability/Reachability.h"

#include <netinet/in.h>

#include <mutex>

namespace zelk::reachability {

using platform::ReachabilityFlags;
using platform::ReachabilityFlag::connectionRequired;
using platform::ReachabilityFlag::reachable;

namespace {

std::mutex sourceMutex;
platform::ReachabilityProviding::Ptr customSource;

platform::ReachabilityProviding::Ptr flagSource() {
    {
        // Guards only the choice of source, so the flag query runs without the lock.
        std::lock_guard lock(sourceMutex);
        if (customSource) return customSource;
    }
    // Made once, on the first call that finds no custom source.
    static const auto system = platform::RtnetlinkReachability::make();
    return system;
}

}  // namespace

void Reachability::setFlagSource(platform::ReachabilityProviding::Ptr source) {
    std::lock_guard lock(sourceMutex);
    customSource = std::move(source);
}

std::optional<ReachabilityFlags> Reachability::reachabilityFlags() {
    auto source = flagSource();

    sockaddr_in zeroAddress{};
    zeroAddress.sin_family = AF_INET;
    auto target = source->createWithAddress(reinterpret_cast<const sockaddr*>(&zeroAddress), sizeof(zeroAddress));
    // IPv6 is tried only when no IPv4 target could be made, not when IPv4 is unreachable.
    if (!target) {
        sockaddr_in6 zeroAddress6{};
        zeroAddress6.sin6_family = AF_INET6;
        target = source->createWithAddress(reinterpret_cast<const sockaddr*>(&zeroAddress6), sizeof(zeroAddress6));
    }
    if (!target) return std::nullopt;
    return target->flags();
}

bool Reachability::isNetworkReachable() {
    auto flags = reachabilityFlags();
    return flags && (*flags & reachable) != 0;
}

bool Reachability::isConnectedToNetwork() {
    auto flags = reachabilityFlags();
    return flags && (*flags & reachable) != 0 && (*flags & connectionRequired) == 0;
}

}  // namespace zelk::reachability
