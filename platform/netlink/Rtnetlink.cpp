/*
 * Talks to the kernel's routing service over a netlink socket, to list links, addresses and routes
 * and to delete routes and links. A request goes out through `send`, and `exchange` then reads
 * datagrams until the kernel marks the end, keeping only messages that carry the socket's port and
 * its latest sequence number. One socket therefore serves one request at a time. The free
 * functions each open their own socket, turn the collected payloads into structures, and read
 * again when the kernel reports that a listing was disturbed by a change. Failures travel as
 * `NetlinkError`.
 */
#include "platform/netlink/Rtnetlink.h"

#include <sys/socket.h>
#include <unistd.h>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cerrno>
#include <cstring>

#include "platform/netlink/RtnetlinkMessages.h"

namespace zelk::platform {

namespace {

// An `error` of 0 means that no system error applies, and the message then stays without the
// system's text.
[[noreturn]] void fail(NetlinkError::Code code, int error, const std::string& what) {
    throw NetlinkError(code, error, what + (error ? std::string(": ") + std::strerror(error) : std::string()));
}

// A disturbed snapshot is read again as a whole and its last attempt is accepted; a disturbed
// single dump is repeated alone and ends in an exception.
constexpr int kSnapshotAttempts = 3;
constexpr int kConsistentDumpAttempts = 5;

}  // namespace

RtnetlinkSocket::RtnetlinkSocket(std::chrono::milliseconds receiveTimeout, int protocol) {
    fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, protocol);
    if (fd_ < 0) fail(NetlinkError::Code::socket, errno, "cannot open route socket");

    // Splits the timeout because the microsecond part has to stay below one million: 2500 ms
    // becomes 2 s and 500000 µs.
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(receiveTimeout);
    timeval timeout{
        .tv_sec = static_cast<time_t>(seconds.count()),
        .tv_usec = static_cast<suseconds_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(receiveTimeout - seconds).count()),
    };
    // The port is left at zero so that the kernel picks one during bind; getsockname then reads it
    // back, and `exchange` needs it to recognise answers.
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    socklen_t length = sizeof(local);
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout)) != 0 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        // The error number is saved first, as close may overwrite it. The descriptor is closed by
        // hand because the destructor does not run when a constructor throws.
        int error = errno;
        ::close(fd_);
        fail(NetlinkError::Code::socket, error, "cannot bind route socket");
    }
    portId_ = local.nl_pid;
}

RtnetlinkSocket::~RtnetlinkSocket() {
    if (fd_ >= 0) ::close(fd_);
}

void RtnetlinkSocket::send(std::uint16_t requestType, std::uint16_t flags, std::span<const std::uint8_t> payload) {
    nlmsghdr header{};
    // The length counts the 16-byte header too: a 12-byte rtmsg payload gives 28.
    header.nlmsg_len = static_cast<std::uint32_t>(NLMSG_LENGTH(payload.size()));
    header.nlmsg_type = requestType;
    header.nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | flags);
    // Raised before use, so `sequence_` keeps the number of the latest request, which `exchange`
    // compares with the answers.
    header.nlmsg_seq = ++sequence_;
    header.nlmsg_pid = portId_;
    std::vector<std::uint8_t> message(NLMSG_HDRLEN, 0);
    std::memcpy(message.data(), &header, sizeof(header));
    message.insert(message.end(), payload.begin(), payload.end());

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    // A signal may interrupt the call before anything is sent; the request is then simply tried
    // again.
    do {
        sent = ::sendto(fd_, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel));
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) fail(NetlinkError::Code::send, errno, "cannot send route request");
    if (static_cast<std::size_t>(sent) != message.size())
        fail(NetlinkError::Code::send, 0, "route request sent in part");
}

std::vector<std::uint8_t> RtnetlinkSocket::receiveDatagram() {
    // Shared by the size probe and the real read, so both retry after a signal and both check the
    // sender. Returns the length reported by the kernel and the flags of the received message.
    auto receive = [this](void* buffer, std::size_t size, int flags, sockaddr_nl& sender) {
        iovec io{.iov_base = buffer, .iov_len = size};
        msghdr message{};
        message.msg_name = &sender;
        message.msg_namelen = sizeof(sender);
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        ssize_t received;
        do {
            received = ::recvmsg(fd_, &message, flags);
        } while (received < 0 && errno == EINTR);
        if (received < 0) {
            int error = errno;
            // A receive timeout shows up as EAGAIN, so it gets a text of its own.
            fail(NetlinkError::Code::receive, error,
                 error == EAGAIN || error == EWOULDBLOCK ? "no answer on route socket"
                                                         : "cannot receive from route socket");
        }
        // Port 0 belongs to the kernel; a message from another process on the machine is refused
        // here.
        if (message.msg_namelen != sizeof(sender) || sender.nl_pid != 0) {
            fail(NetlinkError::Code::malformed, 0, "route socket message not from the kernel");
        }
        return std::pair{static_cast<std::size_t>(received), message.msg_flags};
    };

    // Learn the datagram's size first so that nothing is cut off.
    sockaddr_nl sender{};
    std::uint8_t probe = 0;
    // MSG_PEEK leaves the datagram queued for the second read, and MSG_TRUNC makes the call return
    // the full length despite the one-byte buffer: a datagram of 3000 bytes gives 3000.
    auto [size, peekFlags] = receive(&probe, sizeof(probe), MSG_PEEK | MSG_TRUNC, sender);
    (void)peekFlags;
    // At least one byte, so that an empty datagram still has a buffer to be read into; the resize
    // below brings the length back to 0.
    std::vector<std::uint8_t> datagram(std::max<std::size_t>(size, 1));
    auto [received, flags] = receive(datagram.data(), datagram.size(), 0, sender);
    if (flags & MSG_TRUNC) fail(NetlinkError::Code::malformed, 0, "route socket message truncated");
    datagram.resize(received);
    return datagram;
}

// Returns the messages of one listing and sets `interrupted` afresh on each call, so a caller
// making several dumps has to collect the result after each.
std::vector<RtnetlinkSocket::DumpedMessage> RtnetlinkSocket::dump(std::uint16_t requestType, std::uint8_t family,
                                                                  bool& interrupted) {
    interrupted = false;
    // Every dump request carries the family-specific header of its kind;
    // the family is its first byte in each.
    std::vector<std::uint8_t> payload(requestType == RTM_GETLINK   ? sizeof(ifinfomsg)
                                      : requestType == RTM_GETADDR ? sizeof(ifaddrmsg)
                                                                   : sizeof(rtmsg),
                                      0);
    // The remaining header bytes stay zero and so name no particular interface or prefix.
    payload[0] = family;
    return exchange(requestType, NLM_F_DUMP, payload, &interrupted);
}

std::vector<RtnetlinkSocket::DumpedMessage> RtnetlinkSocket::exchange(std::uint16_t requestType, std::uint16_t flags,
                                                                      std::span<const std::uint8_t> payload) {
    return exchange(requestType, flags, payload, nullptr);
}

// Sends one request and gathers its answers, across as many datagrams as they take. The receive
// timeout applies to each wait for a datagram, not to the whole exchange.
std::vector<RtnetlinkSocket::DumpedMessage> RtnetlinkSocket::exchange(std::uint16_t requestType, std::uint16_t flags,
                                                                      std::span<const std::uint8_t> payload,
                                                                      bool* interrupted) {
    send(requestType, (flags & NLM_F_DUMP) ? flags : static_cast<std::uint16_t>(flags | NLM_F_ACK), payload);
    std::vector<DumpedMessage> messages;
    for (;;) {
        auto datagram = receiveDatagram();
        auto parts = rtnetlink::splitMessages(datagram);
        if (parts.empty()) fail(NetlinkError::Code::malformed, 0, "empty or malformed route socket message");
        for (const auto& part : parts) {
            // Answers to an earlier request of this socket are not ours to read.
            if (part.sequence != sequence_ || part.portId != portId_) continue;
            // The mark only gets recorded; reading goes on to the end of the dump, so that no
            // leftovers stay queued before a repeat. The pointer is null for callers that did not
            // ask.
            if ((part.flags & NLM_F_DUMP_INTR) && interrupted) *interrupted = true;
            switch (part.type) {
                case NLMSG_DONE: return messages;
                case NLMSG_ERROR: {
                    auto error = rtnetlink::parseError(part.payload);
                    if (!error) fail(NetlinkError::Code::malformed, 0, "malformed route socket error");
                    // The kernel acknowledges a request with an error message whose code is 0, so
                    // this is the successful end.
                    if (*error == 0) return messages;  // acknowledgement
                    fail(NetlinkError::Code::kernel, *error, "route request refused");
                }
                case NLMSG_NOOP: break;
                case NLMSG_OVERRUN: fail(NetlinkError::Code::receive, 0, "route socket overrun");
                // The payload is copied out, as the datagram is gone by the next turn of the loop.
                default: messages.push_back({part.type, {part.payload.begin(), part.payload.end()}});
            }
        }
    }
}

// Passes no flags, so `exchange` adds NLM_F_ACK and success also brings a message to wait for;
// without it a successful change could leave the loop waiting until the timeout. Returning means
// the kernel accepted the request.
void RtnetlinkSocket::request(std::uint16_t requestType, std::span<const std::uint8_t> payload) {
    exchange(requestType, 0, payload);
}

namespace {

// The messages of one dump of `family`, read again while the kernel marks the
// dump as interrupted by a concurrent change; throws when it stays so.
std::vector<RtnetlinkSocket::DumpedMessage> consistentDump(RtnetlinkSocket& socket, std::uint16_t requestType,
                                                           std::uint8_t family) {
    // The loop ends only by return or exception: the fifth disturbed dump throws, and messages of
    // disturbed dumps are dropped.
    for (int attempt = 1;; ++attempt) {
        bool interrupted = false;
        auto messages = socket.dump(requestType, family, interrupted);
        if (!interrupted) return messages;
        if (attempt == kConsistentDumpAttempts) fail(NetlinkError::Code::receive, 0, "route tables kept changing");
    }
}

}  // namespace

// Lists the routes of one table, IPv4 before IPv6. Messages that cannot be parsed are skipped, and
// a family the kernel does not support adds nothing.
std::vector<Route> readRoutes(std::uint32_t table) {
    RtnetlinkSocket socket;
    std::vector<Route> routes;
    for (std::uint8_t family : {std::uint8_t{AF_INET}, std::uint8_t{AF_INET6}}) {
        std::vector<RtnetlinkSocket::DumpedMessage> messages;
        try {
            messages = consistentDump(socket, RTM_GETROUTE, family);
        } catch (const NetlinkError& error) {
            if (error.code() == NetlinkError::Code::kernel && error.systemError() == EAFNOSUPPORT) continue;
            throw;
        }
        for (const auto& message : messages) {
            if (message.type != RTM_NEWROUTE) continue;
            auto route = rtnetlink::parseRoute(message.payload);
            // The request names no table, so the choice is made here on the answers.
            if (route && route->family == family && route->table == table) routes.push_back(std::move(*route));
        }
    }
    return routes;
}

std::vector<Link> readLinks() {
    RtnetlinkSocket socket;
    std::vector<Link> links;
    for (const auto& message : consistentDump(socket, RTM_GETLINK, AF_UNSPEC)) {
        if (message.type != RTM_NEWLINK) continue;
        if (auto link = rtnetlink::parseLink(message.payload)) links.push_back(std::move(*link));
    }
    return links;
}

// False means that the kernel found no such route (ESRCH), which lets a caller treat an earlier
// removal as a normal outcome; any other refusal is thrown.
bool deleteRoute(const Route& route) {
    RtnetlinkSocket socket;
    try {
        socket.request(RTM_DELROUTE, rtnetlink::deleteRouteRequest(route));
        return true;
    } catch (const NetlinkError& error) {
        if (error.code() == NetlinkError::Code::kernel && error.systemError() == ESRCH) return false;
        throw;
    }
}

// Works as `deleteRoute` does, with ENODEV as the sign that no interface has this index.
bool deleteLink(int index) {
    RtnetlinkSocket socket;
    try {
        socket.request(RTM_DELLINK, rtnetlink::deleteLinkRequest(index));
        return true;
    } catch (const NetlinkError& error) {
        if (error.code() == NetlinkError::Code::kernel && error.systemError() == ENODEV) return false;
        throw;
    }
}

// Gathers links, addresses and default routes with separate dumps over one socket. When one of
// them was marked as interrupted, all are read again, up to three times in total, since the parts
// are matched with each other by interface index.
NetworkSnapshot readNetworkSnapshot() {
    RtnetlinkSocket socket;
    NetworkSnapshot snapshot;
    for (int attempt = 1; attempt <= kSnapshotAttempts; ++attempt) {
        // Drops what a disturbed attempt collected; otherwise its entries would appear twice.
        snapshot = {};
        bool anyInterrupted = false;
        bool interrupted = false;

        for (const auto& message : socket.dump(RTM_GETLINK, AF_UNSPEC, interrupted)) {
            if (message.type != RTM_NEWLINK) continue;
            if (auto link = rtnetlink::parseLink(message.payload)) snapshot.links.push_back(std::move(*link));
        }
        // Added up after each dump, because the next one resets `interrupted` to false.
        anyInterrupted |= interrupted;

        for (const auto& message : socket.dump(RTM_GETADDR, AF_UNSPEC, interrupted)) {
            if (message.type != RTM_NEWADDR) continue;
            if (auto address = rtnetlink::parseAddress(message.payload))
                snapshot.addresses.push_back(std::move(*address));
        }
        anyInterrupted |= interrupted;

        for (std::uint8_t family : {std::uint8_t{AF_INET}, std::uint8_t{AF_INET6}}) {
            std::vector<RtnetlinkSocket::DumpedMessage> routes;
            try {
                routes = socket.dump(RTM_GETROUTE, family, interrupted);
            } catch (const NetlinkError& error) {
                // A kernel without the family has no routes of it.
                if (error.code() == NetlinkError::Code::kernel && error.systemError() == EAFNOSUPPORT) continue;
                throw;
            }
            anyInterrupted |= interrupted;
            for (const auto& message : routes) {
                if (message.type != RTM_NEWROUTE) continue;
                auto route = rtnetlink::parseRoute(message.payload);
                // An unknown family is answered with every family's routes.
                if (route && route->family == family && route->isDefault())
                    snapshot.defaultRoutes.push_back(std::move(*route));
            }
        }

        if (!anyInterrupted) break;
        // Still inconsistent after the last attempt: the newest view is the best there is.
    }
    return snapshot;
}

}  // namespace zelk::platform
