#pragma once

#include <linux/netlink.h>

#include <chrono>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/netlink/NetworkSnapshot.h"

namespace zelk::platform {

/// A failure to talk to the kernel's routing socket.
class NetlinkError : public std::runtime_error {
public:
    enum class Code {
        socket,     // the socket could not be opened or bound
        send,       // a request could not be sent
        receive,    // receiving failed or timed out
        kernel,     // the kernel answered a request with an error
        malformed,  // an answer was truncated or not from the kernel
    };

    NetlinkError(Code code, int systemError, const std::string& what)
        : std::runtime_error(what), code_(code), systemError_(systemError) {}

    Code code() const { return code_; }
    /// The errno behind the failure, or 0.
    int systemError() const { return systemError_; }

private:
    Code code_;
    int systemError_;
};

/// A route socket (AF_NETLINK, NETLINK_ROUTE), or another netlink protocol's
/// (NETLINK_GENERIC), of the calling thread's network namespace at the time it
/// is opened. One thread at a time.
class RtnetlinkSocket {
public:
    /// A raw message of a dump: its type and the bytes after the header.
    struct DumpedMessage {
        std::uint16_t type = 0;
        std::vector<std::uint8_t> payload;
    };

    /// Opens and binds the socket; throws NetlinkError.
    explicit RtnetlinkSocket(std::chrono::milliseconds receiveTimeout = std::chrono::seconds(5),
                             int protocol = NETLINK_ROUTE);
    ~RtnetlinkSocket();
    RtnetlinkSocket(const RtnetlinkSocket&) = delete;
    RtnetlinkSocket& operator=(const RtnetlinkSocket&) = delete;

    /// Runs one dump request (RTM_GETLINK, RTM_GETADDR or RTM_GETROUTE) for the
    /// family and returns its messages. `interrupted` tells whether the kernel
    /// marked the dump as inconsistent because the tables changed meanwhile.
    /// Throws NetlinkError.
    std::vector<DumpedMessage> dump(std::uint16_t requestType, std::uint8_t family, bool& interrupted);

    /// Sends one request that changes something (RTM_DELROUTE, RTM_DELLINK)
    /// with its payload and waits for the kernel's acknowledgement. Throws
    /// NetlinkError; a refusal has the code `kernel` and the kernel's errno.
    void request(std::uint16_t requestType, std::span<const std::uint8_t> payload);

    /// Sends one request of any type with its payload and returns the messages of
    /// the answer: a dump's (`flags` NLM_F_DUMP) up to its end, or a request's
    /// answer up to the kernel's acknowledgement, which it asks for. Throws
    /// NetlinkError; a refusal has the code `kernel` and the kernel's errno.
    std::vector<DumpedMessage> exchange(std::uint16_t requestType, std::uint16_t flags,
                                        std::span<const std::uint8_t> payload);

private:
    std::vector<DumpedMessage> exchange(std::uint16_t requestType, std::uint16_t flags,
                                        std::span<const std::uint8_t> payload, bool* interrupted);
    void send(std::uint16_t requestType, std::uint16_t flags, std::span<const std::uint8_t> payload);
    std::vector<std::uint8_t> receiveDatagram();

    int fd_ = -1;
    std::uint32_t portId_ = 0;
    std::uint32_t sequence_ = 0;
};

/// Reads links, addresses and the IPv4 and IPv6 default routes of the main
/// table from the calling thread's network namespace. A dump that the kernel
/// marks as interrupted by a concurrent change is read again a few times.
/// Throws NetlinkError.
NetworkSnapshot readNetworkSnapshot();

/// Every route of the routing table `table`, IPv4 and IPv6, read from the
/// calling thread's network namespace. Throws NetlinkError, also when every
/// attempt was interrupted by a concurrent change.
std::vector<Route> readRoutes(std::uint32_t table = Route::mainTable);

/// Every link of the calling thread's network namespace. Throws NetlinkError
/// as readRoutes does.
std::vector<Link> readLinks();

/// Deletes exactly `route` (see rtnetlink::deleteRouteRequest); false when the
/// kernel has no such route (any more). Throws NetlinkError.
bool deleteRoute(const Route& route);

/// Deletes the interface with the index, and with it its addresses and
/// routes; false when there is no such interface (any more). Throws NetlinkError.
bool deleteLink(int index);

}  // namespace zelk::platform
