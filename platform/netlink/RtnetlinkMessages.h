#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/netlink/NetworkSnapshot.h"

/// Decoding of rtnetlink messages. Every function reads only inside the bytes
/// it is given: a message or attribute whose length does not fit ends the walk
/// instead of being read past.
namespace zelk::platform::rtnetlink {

/// One netlink message: its header fields and the bytes after the header.
struct Message {
    std::uint16_t type = 0;
    std::uint16_t flags = 0;
    std::uint32_t sequence = 0;
    std::uint32_t portId = 0;
    std::span<const std::uint8_t> payload;
};

/// One attribute: its type (without the nested and byte-order bits) and data.
struct Attribute {
    std::uint16_t type = 0;
    std::span<const std::uint8_t> data;
};

/// The messages of one datagram, in order.
std::vector<Message> splitMessages(std::span<const std::uint8_t> datagram);

/// The attributes in `bytes`, in order.
std::vector<Attribute> splitAttributes(std::span<const std::uint8_t> bytes);

/// The link of an RTM_NEWLINK payload, or none when it is too short.
/// Attributes it does not know are skipped.
std::optional<Link> parseLink(std::span<const std::uint8_t> payload);

/// The address of an RTM_NEWADDR payload, or none when it is too short, of
/// another family than IPv4 or IPv6, or carries no address of the family's size.
std::optional<InterfaceAddress> parseAddress(std::span<const std::uint8_t> payload);

/// The route of an RTM_NEWROUTE payload, or none when it is too short or of
/// another family than IPv4 or IPv6.
std::optional<Route> parseRoute(std::span<const std::uint8_t> payload);

/// The payload of an RTM_DELROUTE request that deletes exactly `route`: in its
/// table, with its destination, source, type of service, protocol, gateway,
/// output interface (a single-hop route's) and metric.
std::vector<std::uint8_t> deleteRouteRequest(const Route& route);

/// The payload of an RTM_DELLINK request for the interface `index`.
std::vector<std::uint8_t> deleteLinkRequest(int index);

/// The error number of an NLMSG_ERROR payload (0 for an acknowledgement,
/// otherwise a positive errno), or none when it is too short.
std::optional<int> parseError(std::span<const std::uint8_t> payload);

}  // namespace zelk::platform::rtnetlink
