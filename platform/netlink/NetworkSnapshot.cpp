/*
 * Decides from already collected links, addresses and routes which default routes can carry
 * traffic. A route counts once one of its output interfaces has both a usable link and a routable
 * address of the route's family; nothing here asks the kernel.
 */
#include "platform/netlink/NetworkSnapshot.h"

#include <algorithm>

namespace zelk::platform {

bool InterfaceAddress::isRoutable() const {
    // Any other scope is refused, link (253) and host (254) included.
    if (scope != scopeUniverse && scope != scopeSite) return false;
    if (flags & flagDadFailed) return false;
    // An optimistic address may be used while detection still runs.
    if ((flags & flagTentative) && !(flags & flagOptimistic)) return false;
    return true;
}

// The pointer aims into `links` and is good only until that vector changes.
const Link* NetworkSnapshot::link(int index) const {
    auto it = std::find_if(links.begin(), links.end(), [index](const Link& l) { return l.index == index; });
    return it == links.end() ? nullptr : &*it;
}

bool NetworkSnapshot::hasRoutableAddress(int interfaceIndex, int family) const {
    return std::any_of(addresses.begin(), addresses.end(), [&](const InterfaceAddress& a) {
        return a.interfaceIndex == interfaceIndex && a.family == family && a.isRoutable();
    });
}

bool NetworkSnapshot::isUsable(const Route& route) const {
    return std::any_of(route.outputInterfaces.begin(), route.outputInterfaces.end(), [&](int index) {
        const Link* out = link(index);
        return out && out->isUsable() && hasRoutableAddress(index, route.family);
    });
}

std::vector<Route> NetworkSnapshot::usableDefaultRoutes() const {
    std::vector<Route> usable;
    for (const auto& route : defaultRoutes) {
        if (route.isDefault() && isUsable(route)) usable.push_back(route);
    }
    return usable;
}

}  // namespace zelk::platform
