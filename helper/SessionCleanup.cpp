/*
 * Compares the network with a snapshot taken before an OpenVPN session and removes what the
 * session added. begin() fills `record_` and writes it to the record file, deviceOpened() adds the
 * device and rewrites the file, removeRoutesAroundTunnel() works in between, and finish() deletes
 * routes, then the device, then the file. If the daemon stops before that, finishRecorded() parses
 * the file at the next start and goes through the same removal. The selection functions only
 * compare lists; reading and deleting go through SessionNetwork, and `mutex_` is held for the
 * whole of each session call.
 */
#include "helper/SessionCleanup.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "helper/SystemLog.h"
#include "platform/files/AtomicFile.h"
#include "platform/netlink/Rtnetlink.h"

namespace zelk::helper {

namespace {

using platform::Link;
using platform::Route;

// Written first by text() and compared whole by parse(): after a change here, records already on
// disk no longer parse, and finishRecorded() drops them without a cleanup.
constexpr std::string_view kRecordHeader = "session 1";

// ---- the selection ----

bool hasOneInterface(const Route& route) { return !route.multipath && route.outputInterfaces.size() == 1; }

// Protocol and scope are left out, so a route of before that was rewritten with another protocol
// still counts as existing and stays. The metric is compared: the same destination with a new
// metric is a new route.
bool sameRoute(const Route& a, const Route& b) {
    return a.family == b.family && a.table == b.table && a.type == b.type && a.tos == b.tos &&
           a.priority == b.priority && a.destinationLength == b.destinationLength && a.destination == b.destination &&
           a.sourceLength == b.sourceLength && a.source == b.source && a.gateway == b.gateway &&
           a.outputInterfaces == b.outputInterfaces;
}

// The session's device: named by OpenVPN, made during the session, a tun or
// tap device, and held by no process (OpenVPN's output can be made to name
// any device; one that another program still uses is not this session's).
std::optional<int> sessionDevice(const SessionRecord& record, const std::vector<Link>& links) {
    // Until OpenVPN has named a device, none is selected, however new a tun link may be.
    if (record.device.empty()) return std::nullopt;
    // The name finds the link, the index tells its age: if "tun0" had index 5 before and a "tun0"
    // with index 9 exists now, it was made since.
    for (const auto& link : links) {
        if (link.name != record.device) continue;
        const bool existedBefore =
            std::find(record.linksBefore.begin(), record.linksBefore.end(), link.index) != record.linksBefore.end();
        // A tun or tap device has a carrier while a process holds it.
        const bool heldByNoProcess = link.carrier == false;
        // One failed check ends the search with no device; no other link is tried in its place.
        if (existedBefore || link.kind != "tun" || !heldByNoProcess) return std::nullopt;
        return link.index;
    }
    return std::nullopt;
}

// ---- the record's text ----

std::string addressText(int family, const std::vector<std::uint8_t>& bytes) {
    // An empty address, as a default route has, is written as zeros so that the field is not
    // blank. Sixteen bytes serve both families, and parsePrefix() turns the zeros back into an
    // empty address.
    std::uint8_t zero[16] = {};
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(family, bytes.empty() ? zero : bytes.data(), text, sizeof text);
    return text;
}

std::optional<std::vector<std::uint8_t>> parseAddress(int family, std::string_view text) {
    std::vector<std::uint8_t> bytes(family == AF_INET ? 4 : 16);
    // The longest text form of an address, with its terminator, fits INET6_ADDRSTRLEN, so longer
    // text is refused before it is copied. The copy is needed because inet_pton wants a terminated
    // string.
    if (text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
    if (::inet_pton(family, std::string(text).c_str(), bytes.data()) != 1) return std::nullopt;
    return bytes;
}

// The whole text must be the number: "12x", "+1", " 1" and an empty text are refused, and so is a
// value out of range for T, such as 256 for a std::uint8_t.
template <typename T>
std::optional<T> parseNumber(std::string_view text) {
    T value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// "address/length"; a zero length gives no address, as the kernel reports it.
bool parsePrefix(int family, std::string_view text, std::vector<std::uint8_t>& address, std::uint8_t& length) {
    const auto slash = text.find('/');
    if (slash == std::string_view::npos) return false;
    auto bytes = parseAddress(family, text.substr(0, slash));
    auto bits = parseNumber<std::uint8_t>(text.substr(slash + 1));
    // The length may reach 32 for the 4 bytes of IPv4 and 128 for the 16 of IPv6.
    if (!bytes || !bits || *bits > bytes->size() * 8) return false;
    length = *bits;
    // sameRoute() compares addresses byte for byte, so a parsed default route must have the same
    // empty destination as one read from the kernel. A zero length with a nonzero address is
    // refused, since clearing it would hide the contradiction.
    if (length == 0) {
        if (std::any_of(bytes->begin(), bytes->end(), [](std::uint8_t b) { return b != 0; })) return false;
        address.clear();
    } else {
        address = std::move(*bytes);
    }
    return true;
}

// The permitted characters include neither space nor newline, so an accepted identifier stays one
// field of one line in the record.
bool isBootId(std::string_view id) {
    return !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-';
    });
}

// Linux limits interface names to 15 characters and a terminator.
bool isDeviceName(std::string_view name) {
    return !name.empty() && name.size() <= 15 && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
               c == '-';
    });
}

std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const auto space = line.find(' ', start);
        // At the last field `space` is npos, and substr cuts the oversized count to the rest of
        // the line. Two spaces in a row give an empty field, and an empty line gives one empty
        // field, so callers may read the first field unchecked.
        parts.push_back(line.substr(start, space - start));
        if (space == std::string_view::npos) return parts;
        start = space + 1;
    }
}

// route <4|6> <table> <type> <protocol> <scope> <tos> <metric> <destination>/<length>
//       <source>/<length>|- <gateway>|- <interface>
std::string routeLine(const Route& route) {
    std::ostringstream line;
    // The one-byte numbers are widened because a stream would print them as characters. The route
    // must have an output interface, since front() is read at the end; callers pass routes that
    // hasOneInterface() accepted.
    line << "route " << (route.family == AF_INET ? 4 : 6) << ' ' << route.table << ' ' << unsigned{route.type} << ' '
         << unsigned{route.protocol} << ' ' << unsigned{route.scope} << ' ' << unsigned{route.tos} << ' '
         << route.priority << ' ' << addressText(route.family, route.destination) << '/'
         << unsigned{route.destinationLength} << ' '
         << (route.sourceLength == 0
                 ? std::string("-")
                 : addressText(route.family, route.source) + "/" + std::to_string(route.sourceLength))
         << ' ' << (route.gateway.empty() ? std::string("-") : addressText(route.family, route.gateway)) << ' '
         << route.outputInterfaces.front();
    return line.str();
}

std::optional<Route> parseRouteLine(const std::vector<std::string_view>& part) {
    // The word "route" and its eleven values. The order must match routeLine(), as the fields are
    // known by position alone.
    if (part.size() != 12) return std::nullopt;
    Route route;
    // The family comes first because it decides how the addresses further on are read.
    if (part[1] == "4") route.family = AF_INET;
    else if (part[1] == "6") route.family = AF_INET6;
    else return std::nullopt;
    const auto table = parseNumber<std::uint32_t>(part[2]);
    const auto type = parseNumber<std::uint8_t>(part[3]);
    const auto protocol = parseNumber<std::uint8_t>(part[4]);
    const auto scope = parseNumber<std::uint8_t>(part[5]);
    const auto tos = parseNumber<std::uint8_t>(part[6]);
    const auto metric = parseNumber<std::uint32_t>(part[7]);
    const auto interface = parseNumber<int>(part[11]);
    // Interface indexes start at 1, so zero and negative numbers are refused along with fields
    // that are not numbers.
    if (!table || !type || !protocol || !scope || !tos || !metric || !interface || *interface <= 0) return std::nullopt;
    route.table = *table;
    route.type = *type;
    route.protocol = *protocol;
    route.scope = *scope;
    route.tos = *tos;
    route.priority = *metric;
    route.outputInterfaces = {*interface};
    if (!parsePrefix(route.family, part[8], route.destination, route.destinationLength)) return std::nullopt;
    if (part[9] != "-" && !parsePrefix(route.family, part[9], route.source, route.sourceLength)) return std::nullopt;
    if (part[10] != "-") {
        auto gateway = parseAddress(route.family, part[10]);
        if (!gateway) return std::nullopt;
        route.gateway = std::move(*gateway);
    }
    return route;
}

// ---- the removal ----

std::string leftoversText(const SessionLeftovers& leftovers, const std::string& device) {
    // One route and a device "tun0" give "1 route and the device tun0"; two routes alone give "2
    // routes".
    std::string text = std::to_string(leftovers.routes.size()) + (leftovers.routes.size() == 1 ? " route" : " routes");
    if (leftovers.device) text += " and the device " + device;
    return text;
}

void removeLeftovers(SessionNetwork& network, const SessionRecord& record) {
    SessionLeftovers leftovers;
    // Both lists are needed to select anything, so when either cannot be read, nothing is deleted.
    try {
        leftovers = sessionLeftovers(record, network.mainTableRoutes(), network.links());
    } catch (const std::exception& error) {
        SystemLog::write(std::string("Cannot read what the OpenVPN session left: ") + error.what());
        return;
    }
    if (leftovers.routes.empty() && !leftovers.device) return;
    bool failed = false;
    // Each deletion has its own try block, so that one refusal does not keep the remaining routes
    // and the device in place.
    for (const auto& route : leftovers.routes) {
        try {
            network.deleteRoute(route);
        } catch (const std::exception& error) {
            failed = true;
            SystemLog::write("Cannot remove a route that the OpenVPN session left (" + routeLine(route) +
                             "): " + error.what());
        }
    }
    if (leftovers.device) {
        try {
            network.deleteLink(*leftovers.device);
        } catch (const std::exception& error) {
            failed = true;
            SystemLog::write("Cannot remove the device " + record.device +
                             " that the OpenVPN session left: " + error.what());
        }
    }
    // The count is of what was selected: after "Tried to remove" it includes the routes whose
    // deletion failed.
    SystemLog::write(std::string(failed ? "Tried to remove" : "Removed") +
                     " what the OpenVPN session left: " + leftoversText(leftovers, record.device));
}

void removeRecordFile(const std::string& path) {
    std::error_code error;
    // remove() answers false without an error when the file does not exist, and that case is not
    // logged.
    if (!std::filesystem::remove(path, error) && error) {
        SystemLog::write("Cannot remove the OpenVPN session record " + path + ": " + error.message());
    }
}

// Keeps no state: each call reads or changes the network at that moment, so a list answered
// earlier does not follow later deletions.
class NetlinkSessionNetwork final : public SessionNetwork {
public:
    std::vector<Route> mainTableRoutes() override { return platform::readRoutes(Route::mainTable); }
    std::vector<Link> links() override { return platform::readLinks(); }
    void deleteRoute(const Route& route) override { platform::deleteRoute(route); }
    void deleteLink(int index) override { platform::deleteLink(index); }
};

}  // namespace

SessionNetwork::Ptr SessionNetwork::system() { return std::make_shared<NetlinkSessionNetwork>(); }

// ---- SessionRecord ----

std::string SessionRecord::text() const {
    // Every line, the last included, ends with a newline, which parse() relies on to notice a cut
    // text.
    std::string text = std::string(kRecordHeader) + "\n";
    if (!bootId.empty()) text += "boot " + bootId + "\n";
    for (int index : linksBefore) text += "link " + std::to_string(index) + "\n";
    // A line has room for one interface, so multipath routes are left out; the selections skip
    // them too and never delete one.
    for (const auto& route : routesBefore) {
        if (hasOneInterface(route)) text += routeLine(route) + "\n";
    }
    if (!device.empty()) text += "device " + device + "\n";
    return text;
}

std::optional<SessionRecord> SessionRecord::parse(std::string_view text) {
    // A text cut in the middle of a line lacks the final newline and is refused. Taking that
    // newline off keeps the loop from seeing an empty last line.
    if (text.empty() || text.back() != '\n') return std::nullopt;
    text.remove_suffix(1);
    SessionRecord record;
    bool first = true;
    // `start` may equal the size, so even an empty remainder is checked against the header. After
    // the last line `end` is the size and `start` passes it, which ends the loop.
    for (std::size_t start = 0; start <= text.size();) {
        const auto end = std::min(text.find('\n', start), text.size());
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (first) {
            if (line != kRecordHeader) return std::nullopt;
            first = false;
            continue;
        }
        const auto part = fields(line);
        // The check for an empty `bootId` makes a second "boot" line fall through to the refusal
        // at the end, as a second "device" line does. "link" and "route" lines may repeat.
        if (part[0] == "boot" && part.size() == 2 && record.bootId.empty() && isBootId(part[1])) {
            record.bootId = std::string(part[1]);
        } else if (part[0] == "link" && part.size() == 2) {
            const auto index = parseNumber<int>(part[1]);
            if (!index || *index <= 0) return std::nullopt;
            record.linksBefore.push_back(*index);
        } else if (part[0] == "route") {
            auto route = parseRouteLine(part);
            if (!route) return std::nullopt;
            record.routesBefore.push_back(std::move(*route));
        } else if (part[0] == "device" && part.size() == 2 && record.device.empty() && isDeviceName(part[1])) {
            record.device = std::string(part[1]);
        } else {
            // One unknown or malformed line voids the whole record: with a route of before
            // missing, that route would look new and could be deleted.
            return std::nullopt;
        }
    }
    return record;
}

// When the file cannot be read, `id` stays empty and the answer is empty.
std::string SessionRecord::currentBootId() {
    std::ifstream file("/proc/sys/kernel/random/boot_id");
    std::string id;
    std::getline(file, id);
    return isBootId(id) ? id : std::string();
}

// ---- the selection ----

SessionLeftovers sessionLeftovers(const SessionRecord& record, const std::vector<Route>& routes,
                                  const std::vector<Link>& links) {
    SessionLeftovers leftovers;
    // Found before the routes, because leaving through this device is the first ground for
    // selecting one.
    leftovers.device = sessionDevice(record, links);
    std::vector<const Route*> defaultsBefore;
    // A machine with several uplinks has several default routes, and each counts. The pointers
    // refer into `record`, which outlives them here.
    for (const auto& route : record.routesBefore) {
        if (route.isDefault() && hasOneInterface(route)) defaultsBefore.push_back(&route);
    }
    const auto throughDefaultGateway = [&](const Route& route) {
        if (route.destinationLength == 0 || route.protocol == Route::protocolKernel) return false;
        return std::any_of(defaultsBefore.begin(), defaultsBefore.end(), [&](const Route* before) {
            // Gateway and interface must match the same default route. If the default was through
            // gateway G on interface 2, a new host route through G on 2 is selected, but one
            // through G on 3 is not selected on this ground.
            return before->family == route.family && before->gateway == route.gateway &&
                   before->outputInterfaces == route.outputInterfaces;
        });
    };
    // OpenVPN writes its routes, those of the template and those the server
    // pushes, as "boot" routes through a gateway; network managers mark theirs
    // with their own protocols. Only routes through an interface of before
    // count (a new device's routes are its own), and a new default route
    // never on this ground alone: a DHCP client may write one as "boot" too.
    const auto writtenLikeOpenVpn = [&record](const Route& route) {
        const int through = route.outputInterfaces.front();
        return route.protocol == Route::protocolBoot && !route.gateway.empty() && route.destinationLength != 0 &&
               std::find(record.linksBefore.begin(), record.linksBefore.end(), through) != record.linksBefore.end();
    };
    for (const auto& route : routes) {
        // This filter must precede the tests below, which call front() on the interface list.
        if (route.table != Route::mainTable || route.type != Route::typeUnicast || !hasOneInterface(route)) continue;
        const bool existedBefore = std::any_of(record.routesBefore.begin(), record.routesBefore.end(),
                                               [&](const Route& before) { return sameRoute(before, route); });
        // Checked before any ground for selection, so a route of before stays even if it fits one
        // of them.
        if (existedBefore) continue;
        // Without a device the first comparison is false, as an empty optional equals no index.
        // With one, a new default route through the tunnel is selected here, though both other
        // grounds refuse default routes.
        if (route.outputInterfaces.front() == leftovers.device || throughDefaultGateway(route) ||
            writtenLikeOpenVpn(route)) {
            leftovers.routes.push_back(route);
        }
    }
    return leftovers;
}

std::vector<Route> routesAroundTunnel(const SessionRecord& record, const std::vector<Route>& routes,
                                      const std::vector<std::string>& servers) {
    const auto toServer = [&servers](const Route& route) {
        // A host route has 32 bits for 4 address bytes or 128 for 16. A /24 that merely contains a
        // server is not excepted.
        if (route.destinationLength != route.destination.size() * 8) return false;
        const std::string destination = addressText(route.family, route.destination);
        // Servers are compared as text, so `servers` must hold addresses in the form inet_ntop
        // prints, which for IPv6 is lower case and shortened.
        return std::find(servers.begin(), servers.end(), destination) != servers.end();
    };
    std::vector<Route> around;
    for (const auto& route : routes) {
        // Unlike in sessionLeftovers(), a new "boot" default route is not spared for being a
        // default route, and a route without a gateway counts too.
        if (route.table != Route::mainTable || route.type != Route::typeUnicast || !hasOneInterface(route) ||
            route.protocol != Route::protocolBoot || toServer(route)) {
            continue;
        }
        const int through = route.outputInterfaces.front();
        // An interface that was not there before may be the tunnel itself, whose routes must stay
        // while the session runs.
        if (std::find(record.linksBefore.begin(), record.linksBefore.end(), through) == record.linksBefore.end()) {
            continue;
        }
        const bool existedBefore = std::any_of(record.routesBefore.begin(), record.routesBefore.end(),
                                               [&](const Route& before) { return sameRoute(before, route); });
        if (!existedBefore) around.push_back(route);
    }
    return around;
}

// ---- SessionCleanup ----

SessionCleanup::SessionCleanup(SessionNetwork::Ptr network, std::string recordPath)
    : network_(std::move(network)), recordPath_(std::move(recordPath)) {}

void SessionCleanup::begin() {
    std::lock_guard lock(mutex_);
    // Built apart and moved into `record_` only after both reads: if one throws, the earlier state
    // and the file stay as they were.
    SessionRecord record;
    record.bootId = SessionRecord::currentBootId();
    for (auto& route : network_->mainTableRoutes()) {
        if (hasOneInterface(route)) record.routesBefore.push_back(std::move(route));
    }
    for (const auto& link : network_->links()) record.linksBefore.push_back(link.index);
    record_ = std::move(record);
    writeRecord();
}

void SessionCleanup::deviceOpened(const std::string& name) {
    std::lock_guard lock(mutex_);
    // Does nothing before begin() or after finish(). A repeated name does not rewrite the file; a
    // different one replaces the name before it.
    if (!record_ || record_->device == name) return;
    record_->device = name;
    writeRecord();
}

std::vector<Route> SessionCleanup::removeRoutesAroundTunnel(const std::vector<std::string>& servers) {
    std::lock_guard lock(mutex_);
    if (!record_) return {};
    std::vector<Route> around;
    try {
        // Read anew at each call, so routes that OpenVPN adds later are found by calling again.
        around = routesAroundTunnel(*record_, network_->mainTableRoutes(), servers);
    } catch (const std::exception& error) {
        SystemLog::write(std::string("Cannot read the routes of the OpenVPN session: ") + error.what());
        return {};
    }
    for (const auto& route : around) {
        try {
            network_->deleteRoute(route);
            SystemLog::write("Removed a route of the OpenVPN session outside its tunnel (" + routeLine(route) + ")");
        } catch (const std::exception& error) {
            SystemLog::write("Cannot remove a route of the OpenVPN session outside its tunnel (" + routeLine(route) +
                             "): " + error.what());
        }
    }
    // Holds every selected route, including those whose deletion failed and was logged.
    return around;
}

void SessionCleanup::finish() {
    std::lock_guard lock(mutex_);
    if (!record_) return;
    // The file goes last: if the daemon is killed during the removal, the record is still there
    // for finishRecorded(). Once `record_` is reset, a second call returns at once.
    removeLeftovers(*network_, *record_);
    record_.reset();
    if (!recordPath_.empty()) removeRecordFile(recordPath_);
}

// Callers hold `mutex_` and have set `record_`. A failed write is only logged, since finish()
// works from the copy in memory; what is lost is the cleanup after a restart of the daemon.
void SessionCleanup::writeRecord() {
    if (recordPath_.empty()) return;
    // Cached is enough: it must outlive the daemon, not the system, whose
    // restart takes the session's routes and device along.
    std::error_code error;
    if (!platform::writeFileAtomically(recordPath_, record_->text(), 0600, &error, platform::Durability::cached)) {
        SystemLog::write("Cannot write the OpenVPN session record " + recordPath_ + ": " + error.message());
    }
}

void SessionCleanup::finishRecorded(SessionNetwork& network, const std::string& recordPath) {
    std::error_code error;
    // symlink_status() does not follow links, so a link whose target is gone still counts as
    // present and is removed below.
    if (recordPath.empty() || !std::filesystem::exists(std::filesystem::symlink_status(recordPath, error))) return;
    // A file that cannot be opened gives an empty text, which does not parse, so it takes the
    // first branch.
    std::ifstream file(recordPath, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    const auto record = SessionRecord::parse(text.str());
    // The boot is compared before anything is deleted, because after a restart of the system the
    // recorded indexes and device name may belong to other interfaces.
    if (!record) {
        SystemLog::write("Removed the OpenVPN session record " + recordPath + ": it does not parse");
    } else if (record->bootId != SessionRecord::currentBootId()) {
        SystemLog::write("Removed the OpenVPN session record " + recordPath + " of an earlier boot");
    } else {
        removeLeftovers(network, *record);
    }
    // Reached in all three cases, also when some deletions failed, so a record is not tried again
    // at the next start.
    removeRecordFile(recordPath);
}

}  // namespace zelk::helper
