/*
 * Turns raw netlink bytes into links, addresses and routes, and builds the payloads of delete
 * requests. A received datagram goes through splitMessages, and each message's payload can then go
 * to the parse function for its type, which copies out the fixed header and walks the attributes
 * behind it with splitAttributes. Messages and attributes are views into the caller's buffer, so
 * that buffer must outlive them, while the parse functions copy the bytes they keep. The request
 * builders work the other way: fixed header first, then attributes, each padded to 4 bytes. No
 * state is kept between calls.
 */
#include "platform/netlink/RtnetlinkMessages.h"

#include <sys/socket.h>

#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace zelk::platform::rtnetlink {

namespace {

constexpr std::uint32_t kFlagLowerUp = 0x10000;  // IFF_LOWER_UP, not in <net/if.h>
// These are bits of ifi_flags, tested one by one in parseLink. For example 0x11043 has the up,
// running and lower-up bits set and the loopback bit clear.
constexpr std::uint32_t kFlagUp = 0x1;
constexpr std::uint32_t kFlagLoopback = 0x8;
constexpr std::uint32_t kFlagRunning = 0x40;

// Rounds up to a multiple of 4: 5 becomes 8, and 8 stays 8. Netlink length fields leave out the
// padding, so the walks need this to find where the next item starts.
constexpr std::size_t align4(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

// Copies the bytes out instead of casting the pointer, because the offset need not be aligned for
// T. It checks no bounds: callers must first make sure that offset + sizeof(T) lies inside the
// span.
template <typename T>
T read(std::span<const std::uint8_t> bytes, std::size_t offset = 0) {
    T value{};
    std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return value;
}

// Takes the first four bytes in host byte order. Too short an attribute gives none, so callers
// keep the value they already had.
std::optional<std::uint32_t> readU32(const Attribute& attribute) {
    if (attribute.data.size() < sizeof(std::uint32_t)) return std::nullopt;
    return read<std::uint32_t>(attribute.data);
}

// The 0 for other families doubles as "not supported": parseAddress and parseRoute drop such a
// message, and otherwise use the size to filter address attributes.
std::size_t addressSize(int family) {
    switch (family) {
        case AF_INET: return 4;
        case AF_INET6: return 16;
        default: return 0;
    }
}

std::vector<std::uint8_t> bytesOf(std::span<const std::uint8_t> data) { return {data.begin(), data.end()}; }

// The text of a string attribute, up to its NUL.
std::string textOf(std::span<const std::uint8_t> data) {
    // Without a NUL, find returns the end of the data, so the whole attribute becomes the text and
    // nothing behind it is read.
    auto end = std::find(data.begin(), data.end(), std::uint8_t{0});
    return {data.begin(), end};
}

// The driver kind in IFLA_LINKINFO.
std::string linkKind(std::span<const std::uint8_t> bytes) {
    // The data of IFLA_LINKINFO is itself a list of attributes, so the same walk is used one level
    // down.
    for (const auto& attribute : splitAttributes(bytes)) {
        if (attribute.type == IFLA_INFO_KIND) return textOf(attribute.data);
    }
    return {};
}

// Appends the bytes of `value`, then pads to the next 4-byte boundary.
template <typename T>
void appendAligned(std::vector<std::uint8_t>& bytes, const T& value) {
    // The object's bytes go out as they lie in memory, so T must be a plain struct without
    // pointers. Padding is counted from the start of the vector, which therefore has to be the
    // start of the payload.
    const auto* raw = reinterpret_cast<const std::uint8_t*>(&value);
    bytes.insert(bytes.end(), raw, raw + sizeof(T));
    bytes.resize(align4(bytes.size()), 0);
}

void appendAttribute(std::vector<std::uint8_t>& bytes, std::uint16_t type, std::span<const std::uint8_t> data) {
    // The length covers the header and the data but not the padding added below: 4 bytes of data
    // give 8, and 5 bytes give 9 although 12 are appended.
    appendAligned(bytes, rtattr{static_cast<unsigned short>(RTA_LENGTH(data.size())), type});
    bytes.insert(bytes.end(), data.begin(), data.end());
    bytes.resize(align4(bytes.size()), 0);
}

void appendU32(std::vector<std::uint8_t>& bytes, std::uint16_t type, std::uint32_t value) {
    std::uint8_t data[sizeof value];
    std::memcpy(data, &value, sizeof value);
    appendAttribute(bytes, type, data);
}

// The output interfaces of an RTA_MULTIPATH attribute: one rtnexthop per hop,
// each followed by its own attributes within its length.
std::vector<int> nextHopInterfaces(std::span<const std::uint8_t> bytes) {
    std::vector<int> interfaces;
    std::size_t offset = 0;
    while (bytes.size() - offset >= sizeof(rtnexthop)) {
        auto hop = read<rtnexthop>(bytes, offset);
        // A length below the header size, such as 0, would keep the walk from advancing, and one
        // beyond the rest would read outside the attribute. Hops found before that point are still
        // returned.
        if (hop.rtnh_len < sizeof(rtnexthop) || hop.rtnh_len > bytes.size() - offset) break;
        if (hop.rtnh_ifindex > 0) interfaces.push_back(hop.rtnh_ifindex);
        offset += std::min<std::size_t>(align4(hop.rtnh_len), bytes.size() - offset);
    }
    return interfaces;
}

}  // namespace

std::vector<Message> splitMessages(std::span<const std::uint8_t> datagram) {
    std::vector<Message> messages;
    std::size_t offset = 0;
    while (datagram.size() - offset >= sizeof(nlmsghdr)) {
        auto header = read<nlmsghdr>(datagram, offset);
        if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > datagram.size() - offset) break;
        messages.push_back({
            .type = header.nlmsg_type,
            .flags = header.nlmsg_flags,
            .sequence = header.nlmsg_seq,
            .portId = header.nlmsg_pid,
            .payload = datagram.subspan(offset + sizeof(nlmsghdr), header.nlmsg_len - sizeof(nlmsghdr)),
        });
        // The last message may lack its padding. With 18 bytes holding one message of length 18,
        // align4 gives 20, but the step is cut to 18 and the loop ends. Without the cut, the
        // unsigned subtraction in the loop condition would wrap to a huge number.
        offset += std::min<std::size_t>(align4(header.nlmsg_len), datagram.size() - offset);
    }
    return messages;
}

std::vector<Attribute> splitAttributes(std::span<const std::uint8_t> bytes) {
    std::vector<Attribute> attributes;
    std::size_t offset = 0;
    while (bytes.size() - offset >= sizeof(rtattr)) {
        auto header = read<rtattr>(bytes, offset);
        if (header.rta_len < sizeof(rtattr) || header.rta_len > bytes.size() - offset) break;
        // Flag bits in the type would defeat the comparisons in the parse functions: a nested
        // IFLA_LINKINFO can arrive as 0x8012, and the mask brings it back to 0x12.
        attributes.push_back({
            .type = static_cast<std::uint16_t>(header.rta_type & NLA_TYPE_MASK),
            .data = bytes.subspan(offset + sizeof(rtattr), header.rta_len - sizeof(rtattr)),
        });
        offset += std::min<std::size_t>(align4(header.rta_len), bytes.size() - offset);
    }
    return attributes;
}

std::optional<Link> parseLink(std::span<const std::uint8_t> payload) {
    // This check covers the attribute walk below too: ifinfomsg is 16 bytes, already a multiple of
    // 4, so the subspan can start at the end of the payload but not after it.
    if (payload.size() < sizeof(ifinfomsg)) return std::nullopt;
    auto info = read<ifinfomsg>(payload);
    Link link{
        .index = info.ifi_index,
        .hardwareType = info.ifi_type,
        .up = (info.ifi_flags & kFlagUp) != 0,
        .running = (info.ifi_flags & kFlagRunning) != 0,
        .lowerUp = (info.ifi_flags & kFlagLowerUp) != 0,
        .loopback = (info.ifi_flags & kFlagLoopback) != 0,
    };
    for (const auto& attribute : splitAttributes(payload.subspan(align4(sizeof(ifinfomsg))))) {
        if (attribute.type == IFLA_IFNAME) link.name = textOf(attribute.data);
        if (attribute.type == IFLA_LINKINFO) link.kind = linkKind(attribute.data);
        if (attribute.type == IFLA_CARRIER && !attribute.data.empty()) link.carrier = attribute.data[0] != 0;
    }
    return link;
}

std::optional<InterfaceAddress> parseAddress(std::span<const std::uint8_t> payload) {
    if (payload.size() < sizeof(ifaddrmsg)) return std::nullopt;
    auto info = read<ifaddrmsg>(payload);
    std::size_t size = addressSize(info.ifa_family);
    if (size == 0) return std::nullopt;
    InterfaceAddress address{
        .interfaceIndex = static_cast<int>(info.ifa_index),
        .family = info.ifa_family,
        .prefixLength = info.ifa_prefixlen,
        .scope = info.ifa_scope,
        .flags = info.ifa_flags,
    };
    // Both are collected before choosing, so the result does not depend on the order of the
    // attributes.
    std::optional<std::vector<std::uint8_t>> local, peer;
    for (const auto& attribute : splitAttributes(payload.subspan(align4(sizeof(ifaddrmsg))))) {
        switch (attribute.type) {
            case IFA_LOCAL:
                // Data of the wrong size for the family counts as absent, so a malformed IFA_LOCAL
                // falls back to IFA_ADDRESS.
                if (attribute.data.size() == size) local = bytesOf(attribute.data);
                break;
            case IFA_ADDRESS:
                if (attribute.data.size() == size) peer = bytesOf(attribute.data);
                break;
            case IFA_FLAGS:
                // The full 32-bit flags; the header holds only the low 8 bits.
                if (auto flags = readU32(attribute)) address.flags = *flags;
                break;
            default: break;
        }
    }
    // On a point-to-point link IFA_ADDRESS is the peer and IFA_LOCAL our own.
    if (local) address.address = std::move(*local);
    else if (peer) address.address = std::move(*peer);
    else return std::nullopt;
    return address;
}

std::optional<Route> parseRoute(std::span<const std::uint8_t> payload) {
    if (payload.size() < sizeof(rtmsg)) return std::nullopt;
    auto info = read<rtmsg>(payload);
    std::size_t size = addressSize(info.rtm_family);
    if (size == 0) return std::nullopt;
    Route route{
        .family = info.rtm_family,
        .table = info.rtm_table,
        .type = info.rtm_type,
        .destinationLength = info.rtm_dst_len,
        .protocol = info.rtm_protocol,
        .scope = info.rtm_scope,
        .tos = info.rtm_tos,
        .sourceLength = info.rtm_src_len,
    };
    // A default route carries no RTA_DST, so its destination stays empty and its destination
    // length is 0.
    for (const auto& attribute : splitAttributes(payload.subspan(align4(sizeof(rtmsg))))) {
        switch (attribute.type) {
            case RTA_TABLE:
                // Tables above 255 appear only here.
                if (auto table = readU32(attribute)) route.table = *table;
                break;
            case RTA_OIF:
                if (auto index = readU32(attribute); index && *index > 0)
                    route.outputInterfaces.push_back(static_cast<int>(*index));
                break;
            case RTA_MULTIPATH:
                // Set even if the hops yield one interface or none, because deleteRouteRequest
                // relies on it to leave out RTA_OIF.
                route.multipath = true;
                for (int index : nextHopInterfaces(attribute.data)) route.outputInterfaces.push_back(index);
                break;
            case RTA_DST:
                if (attribute.data.size() == size) route.destination = bytesOf(attribute.data);
                break;
            case RTA_SRC:
                if (attribute.data.size() == size) route.source = bytesOf(attribute.data);
                break;
            case RTA_GATEWAY:
                if (attribute.data.size() == size) route.gateway = bytesOf(attribute.data);
                break;
            case RTA_PRIORITY:
                if (auto priority = readU32(attribute)) route.priority = *priority;
                break;
            default: break;
        }
    }
    return route;
}

std::vector<std::uint8_t> deleteRouteRequest(const Route& route) {
    rtmsg header{};
    header.rtm_family = static_cast<std::uint8_t>(route.family);
    header.rtm_dst_len = route.destinationLength;
    header.rtm_src_len = route.sourceLength;
    header.rtm_tos = route.tos;
    // The header field has 8 bits. Table 254 fits, while table 1000 is sent as RT_TABLE_UNSPEC
    // here and in full in the RTA_TABLE attribute below.
    header.rtm_table = route.table < 256 ? static_cast<std::uint8_t>(route.table) : std::uint8_t{RT_TABLE_UNSPEC};
    header.rtm_protocol = route.protocol;
    // The route's own scope is therefore not part of what the kernel matches.
    header.rtm_scope = RT_SCOPE_NOWHERE;  // any scope
    header.rtm_type = route.type;
    std::vector<std::uint8_t> bytes;
    appendAligned(bytes, header);
    appendU32(bytes, RTA_TABLE, route.table);
    // Empty fields are left out instead of being sent with no data. For a default route the
    // destination length of 0 in the header says enough.
    if (!route.destination.empty()) appendAttribute(bytes, RTA_DST, route.destination);
    if (!route.source.empty()) appendAttribute(bytes, RTA_SRC, route.source);
    if (!route.gateway.empty()) appendAttribute(bytes, RTA_GATEWAY, route.gateway);
    // One RTA_OIF cannot describe several hops, so a multipath route is identified by its other
    // fields.
    if (route.outputInterfaces.size() == 1 && !route.multipath)
        appendU32(bytes, RTA_OIF, static_cast<std::uint32_t>(route.outputInterfaces.front()));
    appendU32(bytes, RTA_PRIORITY, route.priority);
    return bytes;
}

// The payload is the bare header with no attributes, so the index alone selects the interface.
std::vector<std::uint8_t> deleteLinkRequest(int index) {
    ifinfomsg header{};
    header.ifi_family = AF_UNSPEC;
    header.ifi_index = index;
    std::vector<std::uint8_t> bytes;
    appendAligned(bytes, header);
    return bytes;
}

// The kernel sends the errno negated: -2 becomes 2 (ENOENT), and the 0 of an acknowledgement stays
// 0. Whatever follows the first int, such as the echoed request header, is ignored.
std::optional<int> parseError(std::span<const std::uint8_t> payload) {
    if (payload.size() < sizeof(int)) return std::nullopt;
    return -read<int>(payload);
}

}  // namespace zelk::platform::rtnetlink
