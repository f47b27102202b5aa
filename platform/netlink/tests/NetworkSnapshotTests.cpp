/*
 * Checks which default routes count as usable and how that becomes a reachability answer. The
 * first test applies one change per case to a fresh copy of the same hand-built snapshot and
 * compares both the flags and the list of usable routes. The second test goes through the real
 * provider, so it asserts only which addresses are accepted and which flag bits may appear, not
 * whether the machine is online.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/netlink/NetworkReachability.h"
#include "platform/netlink/NetworkSnapshot.h"

using namespace zelk::platform;

namespace {

// Interface indexes, not positions: in wiredIPv4 the links are stored in this order from 0, so
// kEth (2) is links[1] and kWlan (3) is links[2] in the cases below.
constexpr int kLoopback = 1;
constexpr int kEth = 2;
constexpr int kWlan = 3;

// Sets up, running and lowerUp together, since the cases below show that losing one of them makes
// the route unusable.
Link usableLink(int index, std::string name) {
    return {.index = index, .name = std::move(name), .hardwareType = 1, .up = true, .running = true, .lowerUp = true};
}

// Every address byte is 1, so the address is never the zero address. What the cases vary is the
// family, interface, scope and flags.
InterfaceAddress address(int index, int family, std::uint8_t scope = InterfaceAddress::scopeUniverse,
                         std::uint32_t flags = 0) {
    return {.interfaceIndex = index,
            .family = family,
            .address = std::vector<std::uint8_t>(family == AF_INET ? 4 : 16, 1),
            .scope = scope,
            .flags = flags};
}

// Table and type keep their defaults, which must describe a usable main-table route, or the
// unchanged first case would fail.
Route defaultRoute(int family, std::vector<int> out) { return {.family = family, .outputInterfaces = std::move(out)}; }

// A laptop on wired IPv4: loopback, eth with an address and the default route, wlan idle.
NetworkSnapshot wiredIPv4() {
    NetworkSnapshot s;
    s.links = {{.index = kLoopback,
                .name = "lo",
                .hardwareType = 772,
                .up = true,
                .running = true,
                .lowerUp = true,
                .loopback = true},
               usableLink(kEth, "eth0"),
               {.index = kWlan, .name = "wlan0", .hardwareType = 1, .up = true}};
    // The wired link's IPv6 address is link-local, so switching the default route to IPv6 is not
    // enough to make the snapshot reachable.
    s.addresses = {address(kLoopback, AF_INET, InterfaceAddress::scopeHost), address(kEth, AF_INET),
                   address(kEth, AF_INET6, InterfaceAddress::scopeLink)};
    s.defaultRoutes = {defaultRoute(AF_INET, {kEth})};
    return s;
}

struct Case {
    const char* name;
    std::function<void(NetworkSnapshot&)> change;
    bool reachable;
};

}  // namespace

TEST(NetworkSnapshot, AnyAddressFlagsFollowTheUsableDefaultRoute) {
    using S = NetworkSnapshot;
    const std::vector<Case> cases = {
        {"usable IPv4 default route", [](S&) {}, true},
        {"no default route", [](S& s) { s.defaultRoutes.clear(); }, false},
        {"link administratively down", [](S& s) { s.links[1].up = false; }, false},
        {"link not running", [](S& s) { s.links[1].running = false; }, false},
        {"link without carrier", [](S& s) { s.links[1].lowerUp = false; }, false},
        {"route over the loopback", [](S& s) { s.defaultRoutes = {defaultRoute(AF_INET, {kLoopback})}; }, false},
        {"route over an unknown interface", [](S& s) { s.defaultRoutes = {defaultRoute(AF_INET, {42})}; }, false},
        {"route over a link without carrier, other link up",
         [](S& s) { s.defaultRoutes = {defaultRoute(AF_INET, {kWlan})}; }, false},
        {"route without output interface", [](S& s) { s.defaultRoutes = {defaultRoute(AF_INET, {})}; }, false},
        {"no IPv4 address on the link",
         [](S& s) {
             std::erase_if(s.addresses, [](auto& a) { return a.family == AF_INET && a.interfaceIndex == kEth; });
         },
         false},
        {"IPv4 address on another link only",
         [](S& s) {
             // The address moves to wlan0 while the route stays on eth0: an address counts only on
             // the route's own interface.
             s.addresses.push_back(address(kWlan, AF_INET));
             std::erase_if(s.addresses, [](auto& a) { return a.family == AF_INET && a.interfaceIndex == kEth; });
         },
         false},
        {"route in another table", [](S& s) { s.defaultRoutes[0].table = 100; }, false},
        {"unreachable default route", [](S& s) { s.defaultRoutes[0].type = 2; }, false},
        {"IPv6 route, link-local address only", [](S& s) { s.defaultRoutes = {defaultRoute(AF_INET6, {kEth})}; },
         false},
        {"IPv6 route with a global address",
         [](S& s) {
             s.defaultRoutes = {defaultRoute(AF_INET6, {kEth})};
             s.addresses.push_back(address(kEth, AF_INET6));
         },
         true},
        {"IPv6 route, global address still tentative",
         [](S& s) {
             s.defaultRoutes = {defaultRoute(AF_INET6, {kEth})};
             // The 0 is the universe scope, written out to reach the flags parameter behind it.
             s.addresses.push_back(address(kEth, AF_INET6, 0, InterfaceAddress::flagTentative));
         },
         false},
        {"IPv6 route, optimistic address",
         [](S& s) {
             s.defaultRoutes = {defaultRoute(AF_INET6, {kEth})};
             // The optimistic flag outweighs the tentative one: the same address with just
             // flagTentative is refused in the earlier case.
             s.addresses.push_back(
                 address(kEth, AF_INET6, 0, InterfaceAddress::flagTentative | InterfaceAddress::flagOptimistic));
         },
         true},
        {"IPv6 route, duplicate address",
         [](S& s) {
             s.defaultRoutes = {defaultRoute(AF_INET6, {kEth})};
             s.addresses.push_back(address(kEth, AF_INET6, 0, InterfaceAddress::flagDadFailed));
         },
         false},
        {"IPv4 unusable, IPv6 usable",
         [](S& s) {
             // This disables the IPv4 route, so the expected answer can come only from the IPv6
             // route over wlan0. One usable route of either family is enough.
             s.links[1].running = false;
             s.links[2] = usableLink(kWlan, "wlan0");
             s.addresses.push_back(address(kWlan, AF_INET6));
             s.defaultRoutes.push_back(defaultRoute(AF_INET6, {kWlan}));
         },
         true},
        {"multipath: one hop down, one usable",
         [](S& s) {
             // The wlan0 hop still lacks running and lowerUp, so it stays unusable despite its
             // address. It is listed first so that a check stopping at the first hop would fail.
             s.links[2].up = true;
             s.addresses.push_back(address(kWlan, AF_INET));
             s.defaultRoutes = {defaultRoute(AF_INET, {kWlan, kEth})};
         },
         true},
        {"multipath: every hop unusable",
         [](S& s) {
             s.defaultRoutes = {defaultRoute(AF_INET, {kWlan, kLoopback})};
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, so no change carries over to the next.
        auto snapshot = wiredIPv4();
        c.change(snapshot);
        // Connection required is never part of the answer here.
        EXPECT_EQ(reachabilityFlagsForAnyAddress(snapshot), c.reachable ? ReachabilityFlag::reachable : 0u);
        // The route list must agree with the flags: it is empty exactly when the case is
        // unreachable.
        EXPECT_EQ(snapshot.usableDefaultRoutes().empty(), !c.reachable);
    }
}

TEST(RtnetlinkReachability, AnswersOnlyTheZeroAddressOfIPv4OrIPv6) {
    auto provider = RtnetlinkReachability::make();
    sockaddr_storage storage{};
    auto* address = reinterpret_cast<sockaddr*>(&storage);

    storage.ss_family = AF_INET;
    // 16 and 28 are the sizes of the IPv4 and IPv6 socket addresses, and the size has to match the
    // family.
    EXPECT_NE(provider->createWithAddress(address, 16), nullptr);
    EXPECT_EQ(provider->createWithAddress(address, 28), nullptr);  // wrong size
    EXPECT_EQ(provider->createWithAddress(nullptr, 16), nullptr);
    // Byte 4 is the first byte of the IPv4 address, after two bytes of family and two of port.
    reinterpret_cast<std::uint8_t*>(&storage)[4] = 10;  // 10.0.0.0 is not "any"
    EXPECT_EQ(provider->createWithAddress(address, 16), nullptr);

    // Clears the 10 written above, so the refusal is due to the family and not to a leftover
    // address.
    storage = {};
    storage.ss_family = AF_UNIX;
    EXPECT_EQ(provider->createWithAddress(address, sizeof(storage)), nullptr);

    // The query reads this namespace's state; whatever it is, it is a valid answer.
    storage = {};
    storage.ss_family = AF_INET;
    auto target = provider->createWithAddress(address, 16);
    ASSERT_NE(target, nullptr);
    auto flags = target->flags();
    ASSERT_TRUE(flags);
    // Masks out the reachable bit and requires the rest to be 0, so the test passes both with and
    // without a network.
    EXPECT_EQ(*flags & ~ReachabilityFlag::reachable, 0u);
}
