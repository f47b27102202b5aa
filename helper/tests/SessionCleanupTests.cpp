// Which routes and device an OpenVPN session left, its record file, and the
// cleanup at the daemon's start, against a network in memory.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "helper/SessionCleanup.h"
#include "helper/SystemLog.h"
#include "helper/tests/FakeSessionNetwork.h"
#include "tests/support/TestSupport.h"

using namespace zelk::helper;
using namespace zelk::helper::testing;
namespace fs = std::filesystem;

namespace {

// The protocol number Linux gives to routes the kernel adds by itself, such as the subnet route of
// a new address.
constexpr std::uint8_t kKernel = 2;
// What network managers mark their routes with.
constexpr std::uint8_t kStatic = 4, kDhcp = 16;

// Before the session: a LAN on eth0 (2) with IPv4 and IPv6 default routes, a
// point-to-point link ppp0 (5) with a default route without gateway, and a
// persistent tun device of someone else's (tun3, 4).
SessionRecord recordBefore() {
    SessionRecord record;
    // The running system's own boot id makes finishRecorded act on this record instead of just
    // removing it.
    record.bootId = SessionRecord::currentBootId();
    record.routesBefore = {
        route("default", "192.168.1.1", 2),      route("192.168.1.0/24", "", 2, kKernel),
        route("10.50.0.0/16", "192.168.1.1", 2), route("default", "", 5),
        route("default", "fe80::1", 2),          route("2001:db8:1::/64", "", 2, kKernel),
        route("2001:db8:5::/64", "fe80::1", 2),
    };
    // Index 3 is the default route of ppp0. A route inserted above it would shift this priority to
    // another one.
    record.routesBefore[3].priority = 900;
    // Index 9 is absent, which makes tun0 in linksNow a new link, while 4 is present, so tun3
    // counts as someone else's.
    record.linksBefore = {1, 2, 4, 5};
    record.device = "tun0";
    return record;
}

// Now: the session's device tun0 (9) is still there, held by no process
// (as a persistent device is once OpenVPN has gone).
std::vector<Link> linksNow(std::optional<bool> sessionDeviceCarrier = false) {
    // The last argument of link is the carrier: true means that a process holds the device open,
    // false that none does, and nullopt that it is unknown.
    return {link(1, "lo"), link(2, "eth0", "veth"), link(4, "tun3", "tun", false), link(5, "ppp0", "ppp"),
            link(9, "tun0", "tun", sessionDeviceCarrier)};
}

// Routes are compared by their text, so a failure prints readable routes. What describe leaves out
// goes unnoticed, for example the protocol.
std::vector<std::string> described(const std::vector<Route>& routes) {
    std::vector<std::string> texts;
    for (const auto& r : routes) texts.push_back(describe(r));
    return texts;
}

// Being new is not enough for a route to go. It must also run through the session device, through
// a default gateway of before, or look as OpenVPN writes it, and even then a new default route
// through the LAN stays. A route without gateway goes on link 5, whose old default had none
// either, but stays on links 2 and 4.
TEST(SessionLeftovers, OnlyNewRoutesThroughTheSessionDeviceOrAnOldDefaultGatewayOrWrittenAsOpenVpnWritesGo) {
    struct Case {
        const char* name;
        Route route;
        bool removed;
    };
    // Gateway and interface are those of the recorded default route, so only priority 600 makes
    // this one new. It has to stay all the same.
    auto newDefault = route("default", "192.168.1.1", 2);
    newDefault.priority = 600;
    const std::vector<Case> cases = {
        {"a route of before", route("10.50.0.0/16", "192.168.1.1", 2), false},
        {"a default route of before", route("default", "192.168.1.1", 2), false},
        {"new, through the session device", route("0.0.0.0/1", "10.8.0.1", 9), true},
        {"new, the session device's own subnet", route("10.8.0.0/24", "", 9, kKernel), true},
        {"new host route through the old default gateway", route("203.0.113.7/32", "192.168.1.1", 2), true},
        {"new, through the old default gateway", route("198.51.100.0/24", "192.168.1.1", 2), true},
        {"new, written as OpenVPN writes, through a host of the LAN", route("0.0.0.0/1", "192.168.1.77", 2), true},
        {"new, a network manager's, through another gateway", route("198.51.100.0/24", "192.168.1.254", 2, kStatic),
         false},
        {"new, a network manager's, the old gateway on another interface",
         route("198.51.100.0/24", "192.168.1.1", 4, kDhcp), false},
        {"new default route through the old gateway", newDefault, false},
        {"new default route through a host of the LAN", route("default", "192.168.1.77", 2), false},
        {"new, through someone else's tun device", route("172.16.0.0/12", "", 4), false},
        {"new, through the gatewayless default's link", route("192.0.2.9/32", "", 5), true},
        {"new, made by the kernel for an address there", route("10.64.0.0/24", "", 5, kKernel), false},
        {"IPv6 of before", route("2001:db8:5::/64", "fe80::1", 2), false},
        {"IPv6 new, through the session device", route("::/1", "", 9), true},
        {"IPv6 new host route through the old default gateway", route("2001:db8:99::1/128", "fe80::1", 2), true},
        {"IPv6 new, a network manager's, through another gateway", route("2001:db8:77::/64", "fe80::2", 2, kDhcp),
         false},
        {"IPv6 new, written as OpenVPN writes, through another gateway", route("2001:db8:78::/64", "fe80::2", 2), true},
        {"IPv4 gateway bytes do not match IPv6", route("2001:db8:66::/64", "", 2), false},
    };
    const auto record = recordBefore();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The LAN's kernel route accompanies each case. It is in the record, so it must not turn
        // up in the result, whatever happens to the route under test.
        const auto leftovers = sessionLeftovers(record, {c.route, route("192.168.1.0/24", "", 2, kKernel)}, linksNow());
        // The device is found independently of the routes, so it is expected even in rows where no
        // route goes.
        EXPECT_EQ(leftovers.device, 9);
        EXPECT_EQ(described(leftovers.routes),
                  c.removed ? std::vector<std::string>{describe(c.route)} : std::vector<std::string>{});
    }
}

// Asks another question than the cleanup does. The host route to the server is a leftover once the
// session is over, but during it OpenVPN's own packets need that way out, so it is not reported.
// Conversely, a new default route through a LAN host is reported here, though the cleanup leaves
// it alone.
TEST(SessionRoutes, OnlyTheHostRouteToTheServerMayLeaveOutsideTheTunnel) {
    struct Case {
        const char* name;
        Route route;
        bool around;
    };
    const std::vector<Case> cases = {
        {"through the session device", route("0.0.0.0/1", "10.8.0.1", 9), false},
        {"the session device's own subnet", route("10.8.0.0/24", "", 9, kKernel), false},
        {"host route to the server through the LAN gateway", route("203.0.113.7/32", "192.168.1.1", 2), false},
        {"host route to the server OpenVPN reached", route("203.0.113.8/32", "192.168.1.1", 2), false},
        {"IPv6 host route to the server", route("2001:db8:99::1/128", "fe80::1", 2), false},
        {"a network through the server's address", route("203.0.113.0/24", "192.168.1.1", 2), true},
        {"pushed, through the old default gateway", route("198.51.100.0/24", "192.168.1.1", 2), true},
        {"pushed, through a host of the LAN", route("198.51.100.0/24", "192.168.1.77", 2), true},
        {"host route to another host through the LAN", route("192.0.2.9/32", "192.168.1.1", 2), true},
        {"a default route through a host of the LAN", route("default", "192.168.1.77", 2), true},
        {"through the gatewayless default's link", route("192.0.2.0/24", "", 5), true},
        {"IPv6 through a host of the LAN", route("2001:db8:78::/64", "fe80::2", 2), true},
        {"a route of before", route("10.50.0.0/16", "192.168.1.1", 2), false},
        {"a network manager's, through the LAN", route("198.51.100.0/24", "192.168.1.254", 2, kStatic), false},
        {"made by the kernel for an address", route("10.64.0.0/24", "", 5, kKernel), false},
    };
    const auto record = recordBefore();
    const std::vector<std::string> servers = {"203.0.113.7", "203.0.113.8", "2001:db8:99::1"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(described(routesAroundTunnel(record, {c.route}, servers)),
                  c.around ? std::vector<std::string>{describe(c.route)} : std::vector<std::string>{});
    }
}

// The recorded name alone proves nothing, since a device of that name may be somebody else's. An
// unknown carrier counts like a held device, so in doubt the device stays.
TEST(SessionLeftovers, TheDeviceIsTheSessionsOnlyWhenNewAndHeldByNoProcess) {
    struct Case {
        const char* name;
        std::string device;
        std::vector<Link> links;
        bool removed;
    };
    // Several rows fail on one condition only: tun3 is an unheld tun device but has index 4, which
    // is in linksBefore, and br0 has the new index 9 and no carrier but is a bridge.
    const std::vector<Case> cases = {
        {"new persistent tun device", "tun0", linksNow(false), true},
        {"gone already", "tun0", {link(1, "lo"), link(2, "eth0", "veth")}, false},
        {"not named yet", "", linksNow(false), false},
        {"held open by a process", "tun0", linksNow(true), false},
        {"carrier unknown", "tun0", linksNow(std::nullopt), false},
        {"existed before the session", "tun3", linksNow(false), false},
        {"not a tun or tap device", "eth0", linksNow(false), false},
        {"a new device of another kind", "br0", {link(9, "br0", "bridge", false)}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto record = recordBefore();
        record.device = c.device;
        const auto throughDevice = route("0.0.0.0/1", "10.8.0.1", 9);
        const auto leftovers = sessionLeftovers(record, {throughDevice}, c.links);
        EXPECT_EQ(leftovers.device.has_value(), c.removed);
        // A device that is not the session's keeps its routes, too.
        EXPECT_EQ(leftovers.routes.size(), c.removed ? 1u : 0u);
    }
}

TEST(SessionRecordText, RoundTripsAndRefusesAnythingMalformed) {
    auto record = recordBefore();
    // The type of service here and the source prefix below are fields that recordBefore does not
    // set, so the round trip covers them as well.
    record.routesBefore[2].tos = 16;
    auto sourceRoute = route("2001:db8:8::/64", "fe80::1", 2);
    // route() only serves to turn the address text into bytes here. The prefix length is not
    // copied along and has to be set to match.
    sourceRoute.source = route("2001:db8:9::/56", "", 2).destination;
    sourceRoute.sourceLength = 56;
    record.routesBefore.push_back(sourceRoute);
    const auto parsed = SessionRecord::parse(record.text());
    ASSERT_TRUE(parsed) << record.text();
    // Equal texts stand in for comparing the routes field by field.
    EXPECT_EQ(parsed->text(), record.text());
    EXPECT_EQ(parsed->bootId, record.bootId);
    EXPECT_EQ(parsed->linksBefore, record.linksBefore);
    EXPECT_EQ(parsed->device, "tun0");
    // Read back, every route of before is still one of before.
    EXPECT_TRUE(sessionLeftovers(*parsed, record.routesBefore, linksNow()).routes.empty());

    // Parsed on its own first, so that rows built by appending to it can fail only because of the
    // added line. In a route line the first number is the family and the third the type. The line
    // ends with the gateway and the interface index, and - stands for an absent address.
    const std::string good = "session 1\nlink 2\nroute 4 254 1 3 0 0 0 10.0.0.0/8 - 192.168.1.1 2\n";
    ASSERT_TRUE(SessionRecord::parse(good));
    // One bad line refuses the whole record, so no cleanup works from half of one. The cut-off row
    // loses its last three characters, that is the space, the interface index and the line end.
    // The overlong device name has 16 characters, one more than Linux allows.
    const std::vector<std::pair<const char*, std::string>> bad = {
        {"empty", ""},
        {"cut off within a line", good.substr(0, good.size() - 3)},
        {"another header", "session 2\nlink 2\n"},
        {"an empty line", "session 1\n\nlink 2\n"},
        {"an unknown line", good + "rule 1\n"},
        {"an interface index below 1", "session 1\nlink 0\n"},
        {"an interface index that is no number", "session 1\nlink 2x\n"},
        {"a route with a field missing", "session 1\nroute 4 254 1 3 0 0 0 10.0.0.0/8 - 192.168.1.1\n"},
        {"a route of family 5", "session 1\nroute 5 254 1 3 0 0 0 10.0.0.0/8 - - 2\n"},
        {"an IPv6 address in an IPv4 route", "session 1\nroute 4 254 1 3 0 0 0 10.0.0.0/8 - fe80::1 2\n"},
        {"a prefix longer than the address", "session 1\nroute 4 254 1 3 0 0 0 10.0.0.0/33 - - 2\n"},
        {"an address with a zero length", "session 1\nroute 4 254 1 3 0 0 0 10.0.0.0/0 - - 2\n"},
        {"a type above 255", "session 1\nroute 4 254 256 3 0 0 0 10.0.0.0/8 - - 2\n"},
        {"a second device", good + "device tun0\ndevice tun1\n"},
        {"a device name with a slash", good + "device ../tun0\n"},
        {"a device name too long", good + "device tun0123456789abc\n"},
        {"a boot id with upper case", "session 1\nboot ABC\n"},
    };
    for (const auto& [name, text] : bad) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(SessionRecord::parse(text));
    }
}

// Gives each test a record path in a temporary directory, a network in memory and a captured log,
// so that all three effects of finishRecorded can be checked: what it deletes, whether the file is
// gone and what it reports.
class SessionRecordAtStart : public ::testing::Test {
protected:
    void SetUp() override {
        SystemLog::setSink([this](const std::string& message) { log_.record(message); });
    }
    // The sink captures the fixture and writes to log_, so it has to be replaced before the
    // members are destroyed.
    void TearDown() override { SystemLog::setSink({}); }

    zelk::testsupport::TemporaryDirectory dir_{"zelk-session"};
    zelk::testsupport::EventRecorder log_;
    FakeSessionNetwork network_;
    // Must stay below dir_, because members are initialised in the order of their declaration.
    const fs::path path_ = dir_ / "com.zelkvpn.osx.helper.session";
};

TEST_F(SessionRecordAtStart, ARecordOfThisBootIsCleanedUpAfterAndRemoved) {
    zelk::testsupport::writeFile(path_, recordBefore().text());
    // Two of the four routes are leftovers: the host route through the old default gateway and the
    // one through tun0. The default route was there before, and the static one belongs to a
    // network manager.
    network_.set({route("default", "192.168.1.1", 2), route("10.231.0.1/32", "192.168.1.1", 2),
                  route("198.51.100.0/24", "192.168.1.254", 2, kStatic), route("0.0.0.0/1", "10.8.0.1", 9)},
                 linksNow());
    SessionCleanup::finishRecorded(network_, path_.string());
    EXPECT_EQ(network_.deleted(), (std::vector<std::string>{"route 10.231.0.1/32 via 192.168.1.1 dev 2",
                                                            "route 0.0.0.0/1 via 10.8.0.1 dev 9", "link tun0"}));
    EXPECT_EQ(described(network_.mainTableRoutes()),
              (std::vector<std::string>{"default via 192.168.1.1 dev 2", "198.51.100.0/24 via 192.168.1.254 dev 2"}));
    EXPECT_FALSE(fs::exists(path_));
    // Compares the whole log, so a second message would fail the test, too.
    EXPECT_EQ(log_.events(),
              std::vector<std::string>{"Removed what the OpenVPN session left: 2 routes and the device tun0"});
}

// Interface indexes are handed out anew at each boot, so index 9 of an old record may now be a
// different device. Such a record must not lead to any deletion.
TEST_F(SessionRecordAtStart, ARecordThatDoesNotParseOrOfAnotherBootIsOnlyRemoved) {
    auto otherBoot = recordBefore();
    // Well formed, so the text still parses and only the comparison of boot ids turns it away.
    otherBoot.bootId = "00000000-0000-0000-0000-000000000000";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {recordBefore().text().substr(0, 40),
         "Removed the OpenVPN session record " + path_.string() + ": it does not parse"},
        {otherBoot.text(), "Removed the OpenVPN session record " + path_.string() + " of an earlier boot"},
    };
    for (const auto& [text, message] : cases) {
        SCOPED_TRACE(message);
        // Both rows share one fixture, and the check below expects exactly one message.
        log_.clear();
        zelk::testsupport::writeFile(path_, text);
        // With a usable record the host route and tun0 would be removed, as in the test above, so
        // an empty deleted() shows that the record was not acted on.
        network_.set({route("default", "192.168.1.1", 2), route("10.231.0.1/32", "192.168.1.1", 2)}, linksNow());
        SessionCleanup::finishRecorded(network_, path_.string());
        EXPECT_TRUE(network_.deleted().empty());
        EXPECT_FALSE(fs::exists(path_));
        EXPECT_EQ(log_.events(), std::vector<std::string>{message});
    }
    // No record: nothing to do, nothing to say.
    log_.clear();
    // The last round of the loop removed the file, so this call finds none.
    SessionCleanup::finishRecorded(network_, path_.string());
    EXPECT_TRUE(log_.events().empty());
}

}  // namespace
