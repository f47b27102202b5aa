#pragma once

// What an OpenVPN session leaves in the network when OpenVPN cannot take it
// down itself (killed, crashed, or without root after `user nobody`), and how
// the daemon removes it: after every end of OpenVPN, and at its own start for
// a session that a previous instance of the daemon left.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/netlink/NetworkSnapshot.h"

namespace zelk::helper {

/// The daemon's view of its network namespace, as far as a session's cleanup
/// needs it.
class SessionNetwork {
public:
    using Ptr = std::shared_ptr<SessionNetwork>;
    virtual ~SessionNetwork() noexcept = default;

    /// The routes of the main table, IPv4 and IPv6. Throws on failure.
    virtual std::vector<platform::Route> mainTableRoutes() = 0;
    /// Every link. Throws on failure.
    virtual std::vector<platform::Link> links() = 0;
    /// Deletes exactly this route; one already gone is no failure. Throws on failure.
    virtual void deleteRoute(const platform::Route& route) = 0;
    /// Deletes the link with the index; one already gone is no failure. Throws on failure.
    virtual void deleteLink(int index) = 0;

    /// The daemon's own namespace, through rtnetlink.
    static Ptr system();
};

/// The network just before a session started (the main table's routes that
/// have one output interface, and the interface indexes), and the session's
/// device once OpenVPN has named it.
struct SessionRecord {
    /// The system's boot the session ran in: the record file outlives a
    /// restart of the system, the session's routes and device do not.
    std::string bootId;
    std::vector<platform::Route> routesBefore;
    std::vector<int> linksBefore;
    std::string device;  // empty until known

    /// The record file's text.
    std::string text() const;
    /// A record from its file's text; none unless every line is well formed.
    static std::optional<SessionRecord> parse(std::string_view text);
    /// The identifier of the running system's boot; empty when unknown.
    static std::string currentBootId();
};

/// What a session set up and left.
struct SessionLeftovers {
    std::vector<platform::Route> routes;
    std::optional<int> device;  // interface index
};

/// Which of the main table's `routes` and the `links` of now the session of
/// `record` set up and left:
/// - its device: the link named by the record, when it did not exist before
///   the session, is a tun or tap device, and no process holds it open (it
///   has no carrier);
/// - the unicast routes that did not exist before the session and leave
///   through one interface: through that device; or (a default route and a
///   route the kernel made for an address excepted) through the gateway and
///   interface of a default route that existed before (OpenVPN's
///   "net_gateway"), or through any gateway of an interface of before when
///   written as OpenVPN writes routes (protocol "boot": a pushed route
///   through a host of the LAN).
/// Nothing else: a route of before, or one a network manager wrote through
/// another gateway, stays.
SessionLeftovers sessionLeftovers(const SessionRecord& record, const std::vector<platform::Route>& routes,
                                  const std::vector<platform::Link>& links);

/// Which of the main table's `routes` of now OpenVPN wrote during the session
/// of `record` around its tunnel: new unicast routes written as OpenVPN
/// writes them (protocol "boot") through an interface of before, whatever
/// their gateway, except a host route to one of `servers` (what
/// `redirect-gateway` adds so that the tunnel's own packets reach the server).
/// Such a route, pushed by a server or named in a template, would send
/// traffic of every user of the machine to a host of the LAN outside the tunnel.
std::vector<platform::Route> routesAroundTunnel(const SessionRecord& record, const std::vector<platform::Route>& routes,
                                                const std::vector<std::string>& servers);

/// The cleanup of one OpenVPN session, kept in a root-only record file at
/// `recordPath` while the session runs (none when the path is empty).
/// Thread-safe.
class SessionCleanup {
public:
    SessionCleanup(SessionNetwork::Ptr network, std::string recordPath);

    /// Takes the snapshot, just before OpenVPN starts, and writes the record.
    /// Throws when the network cannot be read.
    void begin();
    /// OpenVPN named its device: the record keeps it.
    void deviceOpened(const std::string& name);
    /// While the session runs: removes the routes around its tunnel (see
    /// routesAroundTunnel) and answers them; none when the network cannot
    /// be read (logged).
    std::vector<platform::Route> removeRoutesAroundTunnel(const std::vector<std::string>& servers);
    /// After OpenVPN has ended: removes what the session left, then the
    /// record. Logs what fails; never throws.
    void finish();

    /// At the daemon's start, once no OpenVPN of a previous instance runs:
    /// cleans up after the session of the record at `recordPath`, if any, and
    /// removes the record. A record that does not parse, or that an earlier
    /// boot of the system left, is removed (and logged) without anything else.
    static void finishRecorded(SessionNetwork& network, const std::string& recordPath);

private:
    void writeRecord();

    const SessionNetwork::Ptr network_;
    const std::string recordPath_;
    std::mutex mutex_;  // guards record_
    std::optional<SessionRecord> record_;
};

}  // namespace zelk::helper
