/*
 * Checks the rtnetlink parsers and request builders against payloads that the helpers below
 * assemble byte by byte. A header builder fills a zeroed kernel structure, Payload appends
 * attributes to it, and the parse function under test gets those bytes without the netlink message
 * header. Just the splitting test wraps payloads into whole messages with message(). Integers are
 * in host byte order and addresses in network order, as on a real netlink socket. The last test
 * asks the running kernel instead, so it depends on the machine it runs on.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/netlink/Rtnetlink.h"
#include "platform/netlink/RtnetlinkMessages.h"

using namespace zelk::platform;
namespace rt = zelk::platform::rtnetlink;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Netlink aligns messages and attributes to 4 bytes. The added zeros are not counted in any length
// field, so lengths have to be taken before this runs.
void pad(Bytes& bytes) {
    while (bytes.size() % 4) bytes.push_back(0);
}

template <typename T>
void appendRaw(Bytes& bytes, const T& value) {
    auto raw = reinterpret_cast<const std::uint8_t*>(&value);
    bytes.insert(bytes.end(), raw, raw + sizeof(T));
}

// The header goes in at the current end of the buffer, so that end has to be aligned already. Its
// length covers the 4-byte header and the data but not the padding: text("lo") is 3 bytes, so the
// length says 7 and the attribute takes 8 bytes.
void appendAttribute(Bytes& bytes, std::uint16_t type, const Bytes& data) {
    rtattr header{static_cast<unsigned short>(RTA_LENGTH(data.size())), type};
    appendRaw(bytes, header);
    bytes.insert(bytes.end(), data.begin(), data.end());
    pad(bytes);
}

template <typename T>
Bytes raw(const T& value) {
    Bytes bytes;
    appendRaw(bytes, value);
    return bytes;
}

Bytes text(const std::string& s) {
    Bytes bytes(s.begin(), s.end());
    bytes.push_back(0);
    return bytes;
}

Bytes ipv4(const char* text) {
    Bytes bytes(4);
    inet_pton(AF_INET, text, bytes.data());
    return bytes;
}

Bytes ipv6(const char* text) {
    Bytes bytes(16);
    inet_pton(AF_INET6, text, bytes.data());
    return bytes;
}

// A message payload: a family header followed by attributes.
template <typename Header>
struct Payload {
    Bytes bytes;
    explicit Payload(const Header& header) {
        appendRaw(bytes, header);
        pad(bytes);
    }
    // Returns a reference so that calls chain, also on a temporary. The tests copy the payload or
    // use its bytes within the same statement, before the temporary is destroyed.
    Payload& attribute(std::uint16_t type, const Bytes& data) {
        appendAttribute(bytes, type, data);
        return *this;
    }
};

// One whole netlink message around a payload.
Bytes message(std::uint16_t type, const Bytes& payload, std::uint32_t sequence = 1) {
    nlmsghdr header{};
    // Counts the 16-byte header and the payload without the final padding; the 4-byte payload of
    // the NLMSG_DONE message gives 20.
    header.nlmsg_len = NLMSG_LENGTH(payload.size());
    header.nlmsg_type = type;
    header.nlmsg_seq = sequence;
    Bytes bytes = raw(header);
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    pad(bytes);
    return bytes;
}

ifinfomsg linkHeader(int index, unsigned flags, unsigned short type = 1) {
    ifinfomsg header{};
    header.ifi_index = index;
    header.ifi_flags = flags;
    header.ifi_type = type;
    return header;
}

ifaddrmsg addressHeader(int family, int index, std::uint8_t prefix, std::uint8_t scope = RT_SCOPE_UNIVERSE,
                        std::uint8_t flags = 0) {
    ifaddrmsg header{};
    header.ifa_family = static_cast<std::uint8_t>(family);
    header.ifa_index = static_cast<std::uint32_t>(index);
    header.ifa_prefixlen = prefix;
    header.ifa_scope = scope;
    // The header has 8 bits for flags. IFA_F_NOPREFIXROUTE is 0x200 and does not fit, so such
    // flags go in an IFA_FLAGS attribute.
    header.ifa_flags = flags;
    return header;
}

// The defaults describe a unicast route in the main table, so a destination length of 0 makes a
// default route. rtm_table has 8 bits; larger table numbers need RTA_TABLE.
rtmsg routeHeader(int family, std::uint8_t destinationLength, std::uint8_t table = RT_TABLE_MAIN,
                  std::uint8_t type = RTN_UNICAST) {
    rtmsg header{};
    header.rtm_family = static_cast<std::uint8_t>(family);
    header.rtm_dst_len = destinationLength;
    header.rtm_table = table;
    header.rtm_type = type;
    header.rtm_protocol = RTPROT_BOOT;
    return header;
}

// A hop is an 8-byte structure followed by its own attributes, and its length covers both. Nothing
// is padded here, so the attributes have to come padded, as appendAttribute leaves them: an IPv4
// gateway adds 8 bytes, for a length of 16.
Bytes nextHop(int index, const Bytes& attributes = {}) {
    rtnexthop hop{};
    hop.rtnh_len = static_cast<unsigned short>(sizeof(rtnexthop) + attributes.size());
    hop.rtnh_ifindex = index;
    Bytes bytes = raw(hop);
    bytes.insert(bytes.end(), attributes.begin(), attributes.end());
    return bytes;
}

}  // namespace

// The MTU stands before the name, so the name is found only by walking over another attribute. The
// three links then separate the conditions of isUsable(): full flags, no carrier, and loopback.
TEST(RtnetlinkMessages, ParsesLinkNameFlagsAndType) {
    auto up = Payload(linkHeader(3, IFF_UP | IFF_RUNNING | IFF_BROADCAST | 0x10000))
                  .attribute(IFLA_MTU, raw(std::uint32_t{1500}))
                  .attribute(IFLA_IFNAME, text("eth0"));
    auto link = rt::parseLink(up.bytes);
    ASSERT_TRUE(link);
    EXPECT_EQ(link->index, 3);
    EXPECT_EQ(link->name, "eth0");
    EXPECT_EQ(link->hardwareType, 1);
    EXPECT_TRUE(link->up && link->running && link->lowerUp);
    EXPECT_FALSE(link->loopback);
    EXPECT_TRUE(link->isUsable());

    // Administratively up, but the carrier is gone (IFF_LOWER_UP and IFF_RUNNING clear).
    auto noCarrier = rt::parseLink(Payload(linkHeader(4, IFF_UP)).attribute(IFLA_IFNAME, text("veth0")).bytes);
    ASSERT_TRUE(noCarrier);
    EXPECT_TRUE(noCarrier->up);
    EXPECT_FALSE(noCarrier->running || noCarrier->lowerUp);
    EXPECT_FALSE(noCarrier->isUsable());

    // It has the same up, running and 0x10000 bits as eth0 above, so a missing carrier cannot be
    // why it is unusable.
    auto loopback = rt::parseLink(Payload(linkHeader(1, IFF_UP | IFF_RUNNING | IFF_LOOPBACK | 0x10000, 772))
                                      .attribute(IFLA_IFNAME, text("lo"))
                                      .bytes);
    ASSERT_TRUE(loopback);
    EXPECT_TRUE(loopback->loopback);
    EXPECT_FALSE(loopback->isUsable());
}

TEST(RtnetlinkMessages, ParsesTheLinkKindAndItsCarrier) {
    Bytes info;
    appendAttribute(info, IFLA_INFO_KIND, text("tun"));
    // The type field carries the nested bit here and on IFLA_LINKINFO; the kind is found only if
    // the parser masks that bit off the latter.
    appendAttribute(info, IFLA_INFO_DATA | NLA_F_NESTED, Bytes(8, 0));
    // Administratively down: the flags say nothing of the carrier, IFLA_CARRIER does.
    auto tun = rt::parseLink(Payload(linkHeader(9, 0))
                                 .attribute(IFLA_IFNAME, text("tun0"))
                                 .attribute(IFLA_LINKINFO | NLA_F_NESTED, info)
                                 .attribute(IFLA_CARRIER, Bytes{1})
                                 .bytes);
    ASSERT_TRUE(tun);
    EXPECT_EQ(tun->name, "tun0");
    EXPECT_EQ(tun->kind, "tun");
    EXPECT_EQ(tun->carrier, true);
    EXPECT_FALSE(tun->lowerUp);

    auto plain = rt::parseLink(Payload(linkHeader(1, IFF_UP)).attribute(IFLA_IFNAME, text("lo")).bytes);
    ASSERT_TRUE(plain);
    EXPECT_TRUE(plain->kind.empty());
    EXPECT_FALSE(plain->carrier);
}

TEST(RtnetlinkMessages, ParsesAddressesPreferringLocalAndFullFlags) {
    // Point-to-point: IFA_ADDRESS is the peer, IFA_LOCAL our own address.
    auto pointToPoint = Payload(addressHeader(AF_INET, 5, 32))
                            .attribute(IFA_ADDRESS, ipv4("10.8.0.1"))
                            .attribute(IFA_LOCAL, ipv4("10.8.0.6"))
                            .attribute(IFA_LABEL, text("tun0"));
    auto address = rt::parseAddress(pointToPoint.bytes);
    ASSERT_TRUE(address);
    EXPECT_EQ(address->interfaceIndex, 5);
    EXPECT_EQ(address->family, AF_INET);
    EXPECT_EQ(address->prefixLength, 32);
    // IFA_ADDRESS comes first in the payload, so taking the first address found would give the
    // peer.
    EXPECT_EQ(address->address, ipv4("10.8.0.6"));

    // IPv6 carries only IFA_ADDRESS; IFA_FLAGS replaces the 8-bit header flags.
    auto v6 = Payload(addressHeader(AF_INET6, 2, 64, RT_SCOPE_UNIVERSE, 0))
                  .attribute(IFA_ADDRESS, ipv6("2001:db8::5"))
                  .attribute(IFA_FLAGS, raw(std::uint32_t{IFA_F_TENTATIVE | IFA_F_NOPREFIXROUTE}));
    address = rt::parseAddress(v6.bytes);
    ASSERT_TRUE(address);
    EXPECT_EQ(address->address, ipv6("2001:db8::5"));
    // 0x40 and 0x200 give 0x240, which shows that the 32-bit attribute was read rather than the
    // header's zero.
    EXPECT_EQ(address->flags, std::uint32_t{IFA_F_TENTATIVE | IFA_F_NOPREFIXROUTE});
    EXPECT_FALSE(address->isRoutable());

    auto linkLocal = rt::parseAddress(
        Payload(addressHeader(AF_INET6, 2, 64, RT_SCOPE_LINK)).attribute(IFA_ADDRESS, ipv6("fe80::1")).bytes);
    ASSERT_TRUE(linkLocal);
    EXPECT_FALSE(linkLocal->isRoutable());

    // Other families, and addresses of the wrong size, are not addresses of ours.
    EXPECT_FALSE(rt::parseAddress(Payload(addressHeader(AF_PACKET, 2, 0)).attribute(IFA_ADDRESS, Bytes(6, 1)).bytes));
    // An IPv4 header with 16 address bytes is refused, since the size has to match the family.
    EXPECT_FALSE(rt::parseAddress(Payload(addressHeader(AF_INET, 2, 24)).attribute(IFA_ADDRESS, ipv6("::1")).bytes));
    EXPECT_FALSE(rt::parseAddress(Payload(addressHeader(AF_INET, 2, 24)).bytes));
}

// A default route here needs three things at once: destination length 0, the main table and a
// forwarding type. The first route has them all, and the next three each break one.
TEST(RtnetlinkMessages, ParsesRoutesAndTellsDefaultOnes) {
    auto plain = Payload(routeHeader(AF_INET, 0))
                     .attribute(RTA_TABLE, raw(std::uint32_t{RT_TABLE_MAIN}))
                     .attribute(RTA_GATEWAY, ipv4("192.168.1.1"))
                     .attribute(RTA_OIF, raw(std::uint32_t{2}))
                     .attribute(RTA_PRIORITY, raw(std::uint32_t{100}));
    auto route = rt::parseRoute(plain.bytes);
    ASSERT_TRUE(route);
    EXPECT_EQ(route->family, AF_INET);
    EXPECT_EQ(route->gateway, ipv4("192.168.1.1"));
    EXPECT_EQ(route->outputInterfaces, std::vector<int>{2});
    EXPECT_EQ(route->priority, 100u);
    EXPECT_TRUE(route->isDefault());

    // A table number above 255 shows only in RTA_TABLE; the header says "compat".
    auto otherTable = rt::parseRoute(Payload(routeHeader(AF_INET6, 0, RT_TABLE_COMPAT))
                                         .attribute(RTA_TABLE, raw(std::uint32_t{51820}))
                                         .attribute(RTA_OIF, raw(std::uint32_t{7}))
                                         .bytes);
    ASSERT_TRUE(otherTable);
    EXPECT_EQ(otherTable->table, 51820u);
    EXPECT_FALSE(otherTable->isDefault());

    auto unreachable = rt::parseRoute(Payload(routeHeader(AF_INET6, 0, RT_TABLE_MAIN, RTN_UNREACHABLE))
                                          .attribute(RTA_OIF, raw(std::uint32_t{1}))
                                          .bytes);
    ASSERT_TRUE(unreachable);
    EXPECT_FALSE(unreachable->isDefault());

    auto subnet = rt::parseRoute(Payload(routeHeader(AF_INET, 24))
                                     .attribute(RTA_DST, ipv4("10.0.0.0"))
                                     .attribute(RTA_OIF, raw(std::uint32_t{2}))
                                     .bytes);
    ASSERT_TRUE(subnet);
    EXPECT_EQ(subnet->destination, ipv4("10.0.0.0"));
    EXPECT_FALSE(subnet->isDefault());

    EXPECT_FALSE(rt::parseRoute(Payload(routeHeader(AF_MPLS, 0)).bytes));
}

TEST(RtnetlinkMessages, ParsesEveryNextHopOfAMultipathRoute) {
    Bytes gatewayAttribute;
    appendAttribute(gatewayAttribute, RTA_GATEWAY, ipv4("10.0.1.1"));
    Bytes hops = nextHop(2, gatewayAttribute);
    Bytes second = nextHop(5);
    hops.insert(hops.end(), second.begin(), second.end());
    // A hop whose length runs past the attribute ends the list.
    Bytes broken = nextHop(9);
    // This is a byte of the 16-bit length. On a little-endian host the hop now claims 200 bytes
    // where 8 are left, on a big-endian one even more.
    broken[0] = 200;
    hops.insert(hops.end(), broken.begin(), broken.end());

    auto route = rt::parseRoute(Payload(routeHeader(AF_INET, 0)).attribute(RTA_MULTIPATH, hops).bytes);
    ASSERT_TRUE(route);
    EXPECT_EQ(route->outputInterfaces, (std::vector<int>{2, 5}));
    EXPECT_TRUE(route->multipath);
    EXPECT_TRUE(route->isDefault());
}

// Follows a route from a kernel-style dump through parseRoute into deleteRouteRequest, then parses
// the request again. This works because the request starts with the rtmsg itself, without a
// netlink header. A field lost on the way could make the kernel delete a different route, so they
// are compared one by one.
TEST(RtnetlinkMessages, ADeleteRequestNamesExactlyTheRouteItDeletes) {
    // The header says compat and the attribute gives the main table. The parsed table has to come
    // from RTA_TABLE, and the request puts it back into the header, where it fits in 8 bits.
    auto header = routeHeader(AF_INET6, 64, RT_TABLE_COMPAT);
    header.rtm_src_len = 56;
    header.rtm_tos = 0;
    header.rtm_scope = RT_SCOPE_UNIVERSE;
    header.rtm_protocol = RTPROT_RA;
    auto dumped = rt::parseRoute(Payload(header)
                                     .attribute(RTA_TABLE, raw(std::uint32_t{RT_TABLE_MAIN}))
                                     .attribute(RTA_DST, ipv6("2001:db8:1::"))
                                     .attribute(RTA_SRC, ipv6("2001:db8:9::"))
                                     .attribute(RTA_GATEWAY, ipv6("fe80::1"))
                                     .attribute(RTA_OIF, raw(std::uint32_t{2}))
                                     .attribute(RTA_PRIORITY, raw(std::uint32_t{1024}))
                                     .bytes);
    ASSERT_TRUE(dumped);
    EXPECT_EQ(dumped->source, ipv6("2001:db8:9::"));
    EXPECT_EQ(dumped->sourceLength, 56);
    EXPECT_FALSE(dumped->multipath);

    const auto request = rt::deleteRouteRequest(*dumped);
    ASSERT_GE(request.size(), sizeof(rtmsg));
    rtmsg sent{};
    std::memcpy(&sent, request.data(), sizeof sent);
    EXPECT_EQ(sent.rtm_scope, RT_SCOPE_NOWHERE);  // whatever its scope
    EXPECT_EQ(sent.rtm_table, RT_TABLE_MAIN);
    auto named = rt::parseRoute(request);
    ASSERT_TRUE(named);
    EXPECT_EQ(named->family, AF_INET6);
    EXPECT_EQ(named->table, dumped->table);
    EXPECT_EQ(named->protocol, RTPROT_RA);
    EXPECT_EQ(named->type, RTN_UNICAST);
    EXPECT_EQ(named->destination, dumped->destination);
    EXPECT_EQ(named->destinationLength, 64);
    EXPECT_EQ(named->source, dumped->source);
    EXPECT_EQ(named->sourceLength, 56);
    EXPECT_EQ(named->gateway, dumped->gateway);
    EXPECT_EQ(named->outputInterfaces, std::vector<int>{2});
    EXPECT_EQ(named->priority, 1024u);

    // A table above 255 goes only in RTA_TABLE.
    Route other{.family = AF_INET, .table = 51820, .destinationLength = 24};
    other.destination = ipv4("10.9.0.0");
    other.outputInterfaces = {7};
    std::memcpy(&sent, rt::deleteRouteRequest(other).data(), sizeof sent);
    // 51820 does not fit in 8 bits: cut to its low byte it would name table 108. The header
    // therefore names no table and the attribute carries the number.
    EXPECT_EQ(sent.rtm_table, RT_TABLE_UNSPEC);
    named = rt::parseRoute(rt::deleteRouteRequest(other));
    ASSERT_TRUE(named);
    EXPECT_EQ(named->table, 51820u);
    EXPECT_TRUE(named->gateway.empty());

    const auto link = rt::deleteLinkRequest(9);
    ASSERT_EQ(link.size(), sizeof(ifinfomsg));
    ifinfomsg linkSent{};
    std::memcpy(&linkSent, link.data(), sizeof linkSent);
    EXPECT_EQ(linkSent.ifi_index, 9);
}

TEST(RtnetlinkMessages, SplittingStopsAtLengthsThatDoNotFit) {
    auto first = message(RTM_NEWLINK, Payload(linkHeader(1, 0)).attribute(IFLA_IFNAME, text("lo")).bytes, 7);
    auto second = message(NLMSG_DONE, raw(0), 7);
    Bytes datagram = first;
    datagram.insert(datagram.end(), second.begin(), second.end());
    auto messages = rt::splitMessages(datagram);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].type, RTM_NEWLINK);
    EXPECT_EQ(messages[0].sequence, 7u);
    EXPECT_EQ(rt::parseLink(messages[0].payload)->name, "lo");
    EXPECT_EQ(messages[1].type, NLMSG_DONE);

    // A header that claims more bytes than arrived, or fewer than itself.
    Bytes overlong = datagram;
    Bytes third = message(RTM_NEWLINK, Bytes(32, 0));
    // The message is 48 bytes, but its length field now claims at least 255. The two messages
    // before it are still returned.
    third[0] = 0xff;
    overlong.insert(overlong.end(), third.begin(), third.end());
    EXPECT_EQ(rt::splitMessages(overlong).size(), 2u);
    Bytes tiny = first;
    // On a little-endian host the length is now 4, less than the 16-byte header. A walk that went
    // by it would step into the middle of the header.
    tiny[0] = 4;
    tiny[1] = tiny[2] = tiny[3] = 0;
    EXPECT_TRUE(rt::splitMessages(tiny).empty());
    EXPECT_TRUE(rt::splitMessages(Bytes(10, 0)).empty());

    // Attributes: the nested bit is masked off, an overlong one ends the walk.
    Bytes attributes;
    appendAttribute(attributes, IFLA_IFNAME | NLA_F_NESTED, text("x"));
    appendAttribute(attributes, IFLA_MTU, raw(std::uint32_t{1}));
    // Both attributes take 8 bytes, so 8 from the end is the first length byte of the second one.
    // On a little-endian host it now claims 60 bytes where 8 remain.
    attributes[attributes.size() - 8] = 60;
    auto parsed = rt::splitAttributes(attributes);
    ASSERT_EQ(parsed.size(), 1u);
    EXPECT_EQ(parsed[0].type, IFLA_IFNAME);

    // Headers too short for their structure give nothing.
    EXPECT_FALSE(rt::parseLink(Bytes(8, 0)));
    EXPECT_FALSE(rt::parseAddress(Bytes(4, 0)));
    EXPECT_FALSE(rt::parseRoute(Bytes(8, 0)));
    EXPECT_FALSE(rt::parseError(Bytes(2, 0)));
    // The kernel reports an error as a negative errno; parseError turns it positive. The code
    // alone is enough, without the message header that follows it in a real reply.
    EXPECT_EQ(rt::parseError(raw(-EPERM)), EPERM);
}

// Every network namespace has a loopback interface; reading it proves the
// socket conversation against the running kernel.
TEST(RtnetlinkSocket, SnapshotOfThisNamespaceHoldsTheLoopback) {
    auto snapshot = readNetworkSnapshot();
    auto loopback =
        std::find_if(snapshot.links.begin(), snapshot.links.end(), [](const Link& l) { return l.name == "lo"; });
    ASSERT_NE(loopback, snapshot.links.end());
    EXPECT_TRUE(loopback->loopback);
    EXPECT_GT(loopback->index, 0);
    // A namespace without a default route gives an empty list, and the loop then checks nothing.
    for (const auto& route : snapshot.defaultRoutes) {
        EXPECT_TRUE(route.isDefault());
        EXPECT_TRUE(route.family == AF_INET || route.family == AF_INET6);
    }
}
