/*
 * Checks which configurations OVPNConfigValidator accepts and what text it hands on for them. Most
 * tests are tables: expectCases passes each content to validates, which writes it to a temporary
 * file, builds a validator on that path and compares the answer of validate with the expected one.
 * Rules about accounts run against FakeAccounts, a list held in memory, so that the result doesn't
 * depend on the host; one test uses the system's own accounts instead. The canonical text is empty
 * until validate has succeeded, so the tests that compare it call validate first.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "helper/ZelkOVPNConfigProvider/OVPNConfigValidator.h"
#include "tests/support/TestSupport.h"

using zelk::helper::AccountDatabase;
using zelk::helper::OVPNConfigValidator;
using TempDir = zelk::testsupport::TemporaryDirectory;

namespace {

const std::string kPem = "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIU\n-----END CERTIFICATE-----\n";
// Ends with a line feed, as kClient does through it, so that a test can append further lines
// directly.
const std::string kCa = "<ca>\n" + kPem + "</ca>\n";
// A configuration that is valid by itself, as the first table checks. When a test appends one line
// and the result is refused, that line is the reason.
const std::string kClient = "client\ndev tun\nproto udp\nremote 10.1.2.3 1194\nauth-user-pass\nverb 3\n" + kCa;

// A fixed view of the system's accounts.
class FakeAccounts final : public AccountDatabase {
public:
    // Public and changeable, so that a test can fill the lists and alter them later while
    // validators share the same object.
    std::vector<Account> all;
    std::vector<Group> groups;

    // Looks for an exact name and returns a copy of the first match, or nothing when the name is
    // missing.
    std::optional<Account> account(const std::string& name) const override {
        const auto found = std::find_if(all.begin(), all.end(), [&](const Account& a) { return a.name == name; });
        return found == all.end() ? std::nullopt : std::optional(*found);
    }
    std::optional<Group> group(const std::string& name) const override {
        const auto found = std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.name == name; });
        return found == groups.end() ? std::nullopt : std::optional(*found);
    }
    // Finds a group by number, for when only an id is known. If two groups shared an id, the one
    // listed first would be returned.
    std::optional<Group> groupWithId(std::uint32_t gid) const override {
        const auto found = std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.gid == gid; });
        return found == groups.end() ? std::nullopt : std::optional(*found);
    }
};

// Gives the verdict on one content. The validator's constructor reads the file and throws
// ConfigError when it can't or when the bytes are not UTF-8; that is not caught here, so content
// that is not UTF-8 ends the test with an error and does not count as refused.
bool validates(const std::string& content, AccountDatabase::Ptr accounts = AccountDatabase::system()) {
    // Declared before the validator is made, so it outlives it.
    TempDir dir;
    return OVPNConfigValidator(dir.write("config.ovpn", content).string(), std::move(accounts)).validate();
}

struct Case {
    // A std::string because FilesOnlyInline puts its names together at run time.
    std::string name;
    // May hold a NUL, provided the case gives the length explicitly.
    std::string content;
    bool valid;
};

// Checks cases independently of each other: a mismatch is reported by name and the loop goes on.
// All cases share one account database, which the validator gets as a shared pointer.
void expectCases(const std::vector<Case>& cases, const AccountDatabase::Ptr& accounts = AccountDatabase::system()) {
    for (const auto& c : cases) {
        EXPECT_EQ(validates(c.content, accounts), c.valid) << c.name;
    }
}

}  // namespace

TEST(OVPNConfigValidator, AllowedAndRejectedLines) {
    expectCases({
        {"typical client", kClient, true},
        {"empty file", "", true},
        {"comments and blank lines only", "# one\n\n   \n\t# two\n; three\n", true},
        {"directive alone", "nobind", true},
        {"leading blanks and tabs", "  \tremote 1.2.3.4\n\t # comment\n", true},
        {"CR LF line ends", "client\r\nremote 1.2.3.4 443\r\n", true},
        {"remote-random has its own entry", "remote-random\n", true},
        {"remote-random-x matches no entry", "remote-random-x\n", false},
        {"directive joined to more text", "remotex 1.2.3.4\n", false},
        {"capital letters", "Remote 1.2.3.4\n", false},
        {"unknown directive", "client\nfoo bar\n", false},
        // OpenVPN's own syntax: the directive is what OpenVPN reads.
        {"semicolon comment", "; up /bin/sh\n", true},
        {"double dash", "--remote 1.2.3.4\n", true},
        {"quoted name", "\"remote\" '1.2.3.4'\n", true},
        {"two-word entry", "scramble obfuscate secret\n", true},
        {"two-word entry with two blanks", "scramble \t obfuscate secret\n", true},
        {"two-word entry quoted as one word", "\"scramble obfuscate\" secret\n", false},
        {"first word of the two-word entry alone", "scramble secret\n", false},
    });
}

// Tries each line in three places: at the top level, after a tab, and inside a connection block.
// The surrounding text is valid without it, so the refusal comes from the line.
TEST(OVPNConfigValidator, EveryDangerousDirectiveIsRejected) {
    const std::vector<std::string> dangerous = {
        "up /bin/sh",
        "down /bin/sh",
        "plugin /tmp/x.so",
        "script-security 3",
        "script-security 2",
        "route-up /bin/sh",
        "route-pre-down /bin/sh",
        "client-connect /bin/sh",
        "client-disconnect /bin/sh",
        "ipchange /bin/sh",
        "learn-address /bin/sh",
        "auth-user-pass-verify /bin/sh via-env",
        "tls-crypt-v2-verify /bin/sh",
        "tls-verify /bin/sh",
        "iproute /bin/sh",
        "engine dynamic",
        "log /etc/passwd",
        "log-append /etc/passwd",
        "status /etc/passwd 1",
        "writepid /etc/passwd",
        "replay-persist /etc/passwd",
        "tls-export-cert /tmp",
        "genkey secret /etc/passwd",
        "config /tmp/other.ovpn",
        "setenv FOO bar",
        "management 0.0.0.0 1",
        "cd /tmp",
        "daemon",
        "ifconfig-pool-persist /etc/passwd",
        "chroot /tmp",
        "dev-node /dev/null",
        "capath /etc",
        "http-proxy 127.0.0.1 3128 /etc/shadow basic",
        "socks-proxy 127.0.0.1 1080 /etc/shadow",
        "askpass /etc/shadow",
        "tls-crypt /etc/shadow",
        "tls-crypt-v2 /etc/shadow",
        // A device that outlives the session, or another's removed.
        "mktun",
        "rmtun",
        // Listening, or binding a local port another user could take first.
        "lport 22",
        "local 0.0.0.0",
        "bind",
        "tls-server",
        "server 10.8.0.0 255.255.255.0",
        "server-ipv6 fd00:1::/64",
        "port-share 127.0.0.1 22",
    };
    for (const auto& line : dangerous) {
        EXPECT_FALSE(validates(kClient + line + "\n")) << line;
        EXPECT_FALSE(validates(kClient + "\t" + line + "\n")) << line;
        // Inside a connection block too.
        EXPECT_FALSE(validates(kClient + "<connection>\nremote 10.1.2.4\n" + line + "\n</connection>\n")) << line;
    }
    // The exact count makes the test fail whenever an entry is added or removed, so a change to
    // the list has to be made here as well.
    const auto& allowed = OVPNConfigValidator::allowedParams();
    EXPECT_EQ(allowed.size(), 109u);
    for (const char* removed :
         {"tls-verify",     "iproute",         "engine", "log",    "log-append", "status",      "writepid",
          "replay-persist", "tls-export-cert", "genkey", "chroot", "dev-node",   "capath",      "mktun",
          "rmtun",          "local",           "lport",  "bind",   "tls-server", "server-ipv6", "route-gateway"}) {
        // Looks in the list itself, because a refusal by validate could also come from a rule
        // about parameters and would not show that the name is gone.
        EXPECT_EQ(std::count(allowed.begin(), allowed.end(), removed), 0) << removed;
    }
}

// Directives that take a file are accepted only with their content inline, since a path would make
// OpenVPN open a file named by the configuration. Each name in the loop gives four cases, of which
// just the inline one is valid.
TEST(OVPNConfigValidator, FilesOnlyInline) {
    std::vector<Case> cases;
    for (const std::string name : {"ca", "cert", "key", "dh", "pkcs12", "extra-certs", "tls-auth", "tls-crypt",
                                   "tls-crypt-v2", "secret", "crl-verify"}) {
        // The same certificate text serves every name, even dh and secret, and is expected to
        // pass: the validator does not judge whether the content suits the directive.
        const std::string block = "<" + name + ">\n" + kPem + "</" + name + ">\n";
        cases.push_back({name + " inline", block, true});
        cases.push_back({name + " from a file", name + " /etc/shadow\n", false});
        // A valid block earlier in the file must not make a later path for the same directive
        // acceptable.
        cases.push_back({name + " from a file after inline", block + name + " /x\n", false});
        // For these names a missing parameter is refused, unlike auth-user-pass below, which
        // without one means that the credentials are asked for.
        cases.push_back({name + " alone", name + "\n", false});
    }
    cases.push_back({"credentials asked for", "auth-user-pass\n", true});
    cases.push_back({"inline credentials", "<auth-user-pass>\nuser\npass\n</auth-user-pass>\n", true});
    cases.push_back({"credentials from a file", "auth-user-pass /root/x\n", false});
    // An allowed name is not enough for a block: verb is fine as a line but takes no inline
    // content.
    cases.push_back({"block of a directive that takes no file", "<verb>\n3\n</verb>\n", false});
    cases.push_back({"block of an unknown directive", "<http-proxy-user-pass>\nx\n</http-proxy-user-pass>\n", false});
    // The rule about paths holds inside connection blocks too; the case after this one shows that
    // such a block is accepted when its lines are.
    cases.push_back({"file in a connection block",
                     "<connection>\nremote 10.1.2.4\ntls-auth /etc/shadow 1\n</connection>\n", false});
    cases.push_back({"connection block of allowed directives",
                     "<connection>\nremote 10.1.2.4 443\nproto tcp-client\n</connection>\n", true});
    expectCases(cases);
}

// Files that made the old line-splitting reader and OpenVPN disagree, and the
// tricks behind them: each must be refused, or read the way OpenVPN reads it.
TEST(OVPNConfigValidator, ReadsWhatOpenVpnReads) {
    // U+00A0 in UTF-8. OpenVPN does not count it as a blank, so a reader that trims it sees tags
    // and directives where OpenVPN sees none. In the closing tag case, trimming would end the ca
    // block early and hide the plugin line inside a cert block, while without trimming the ca
    // block runs on to the second closing tag and plugin is a directive.
    const std::string nbsp = "\xC2\xA0";
    // The long lines are sized for a reader that takes 255 characters at a time: "verb 3 #" is 8
    // characters and 247 blanks make 255, so its next piece would begin with "up". The block case
    // does the same with 255 letters before "</ca>". The NUL case passes 19 as its length: 6 + 1 +
    // 1 for the first line and 11 for the second. The vertical tab and form feed cases belong
    // together: the tag closes the block in both, so only the directive after it decides.
    expectCases({
        {"carriage return in a comment", kClient + "# \r<cert>\nroute-up \"/bin/sh -c id\"\n# \r</cert>\n", false},
        {"line separator in a comment", kClient + "# \xE2\x80\xA8<cert>\nup /bin/sh\n# \xE2\x80\xA8</cert>\n", false},
        {"paragraph separator in a comment", kClient + "# \xE2\x80\xA9<cert>\nup /bin/sh\n", false},
        {"no-break space before a closing tag",
         "<ca>\n" + kPem + nbsp + "</ca>\n<cert>\n</ca>\nplugin /x.so\n" + nbsp + "</cert>\n", false},
        {"no-break space before a directive", kClient + nbsp + "verb 3\n", false},
        {"vertical tab before a closing tag", "<ca>\nx\n\v</ca>\nup /bin/sh\n", false},
        {"form feed before a closing tag", "<ca>\nx\n\f</ca>\nverb 3\n", true},
        {"double-quoted script directive", "\"up\" /bin/sh\n", false},
        {"single-quoted script directive", "'up' /bin/sh\n", false},
        {"escaped script directive", "u\\p /bin/sh\n", false},
        {"script directive with leading dashes", "--up /bin/sh\n", false},
        {"NUL hiding the rest of a line", std::string("verb 3\0\nup /bin/sh\n", 19), false},
        {"long line read in pieces", "verb 3 #" + std::string(247, ' ') + "up /bin/sh\n", false},
        {"long line in a block", "<ca>\n" + std::string(255, 'A') + "</ca>\nup /bin/sh\n</ca>\n", false},
        {"byte order mark at the start", "\xEF\xBB\xBF" + kClient, true},
        {"byte order mark before a later directive", kClient + "\xEF\xBB\xBFverb 3\n", false},
        {"text after a closing tag", "<ca>\nx\n</ca> up /bin/sh\n", false},
        {"opening tag with more tokens", "<ca> up\nx\n</ca>\n", false},
        {"comment after an opening tag", "<ca> # note\nx\n</ca>\n", true},
        {"directive inside a block is content", "<ca>\nup /bin/sh\n# x\n\n</cert>\n</ca>\nverb 3\n", true},
        {"stray closing tag", "client\n</ca>\n", false},
        {"block that never ends", "client\n<ca>\nx\n", false},
        {"block inside a connection block", "<connection>\nremote 10.1.2.4\n<ca>\nx\n</ca>\n</connection>\n", false},
        {"control character in a parameter", "verb \"3\x1b\"\n", false},
        // One line for OpenVPN: "up" is only a parameter of remote.
        {"carriage return inside a line", "remote 10.1.2.3 1194\rup /bin/sh\n", true},
    });
}

// Limits the device, the protocol and the exit delay by their parameters, because the directives
// themselves are allowed.
TEST(OVPNConfigValidator, PlainDeviceNoListeningShortExit) {
    // Without a dev line the device counts as tun, so "dev-type tun" passes alone and "dev-type
    // tap" does not. With several dev lines the last one counts: tun followed by tap agrees with
    // "dev-type tap". The notification count must be written plainly as 0 to 3, so "03" is refused
    // although its value would be in range.
    expectCases({
        {"tun device", "dev tun\n", true},
        {"tap device", "dev tap\n", true},
        {"numbered device", "dev tun77\n", false},
        {"numbered tap device", "dev tap9\n", false},
        {"named device", "dev admintap9\ndev-type tap\n", false},
        {"null device", "dev null\n", false},
        {"device without a name", "dev\n", false},
        {"device with two names", "dev tun tap\n", false},
        {"device type as the command line's tun device", "dev-type tun\n", true},
        {"tap type for the command line's tun device", "dev-type tap\n", false},
        {"device type agreeing", "dev tap\ndev-type tap\n", true},
        {"device type disagreeing", "dev tun\ndev-type tap\n", false},
        {"device type against the last device", "dev tun\ndev tap\ndev-type tap\n", true},
        {"device type of another kind", "dev-type null\n", false},
        {"device type in a connection block", "dev tun\n<connection>\nremote 10.1.2.4\ndev-type tap\n</connection>\n",
         false},
        // Every protocol that connects out; none that listens.
        {"udp", "proto udp\n", true},
        {"udp6", "proto udp6\n", true},
        {"tcp", "proto tcp\n", true},
        {"tcp-client", "proto tcp-client\n", true},
        {"tcp4-client", "proto tcp4-client\n", true},
        {"tcp-server", "proto tcp-server\n", false},
        {"tcp4-server", "proto tcp4-server\n", false},
        {"tcp6-server", "proto tcp6-server\n", false},
        {"listening in a connection block", "<connection>\nremote 10.1.2.4\nproto tcp-server\n</connection>\n", false},
        {"remote port", "port 1194\nrport 443\n", true},
        {"nobind with a parameter", "nobind 1\n", false},
        // OpenVPN's exit waits one second a notification: at most 3 stay inside the stop timeout.
        {"exit notification", "explicit-exit-notify\n", true},
        {"no exit notification", "explicit-exit-notify 0\n", true},
        {"three exit notifications", "explicit-exit-notify 3\n", true},
        {"four exit notifications", "explicit-exit-notify 4\n", false},
        {"sixty exit notifications", "explicit-exit-notify 60\n", false},
        {"exit notifications with a leading zero", "explicit-exit-notify 03\n", false},
        {"negative exit notifications", "explicit-exit-notify -1\n", false},
        {"exit notifications with more", "explicit-exit-notify 3 x\n", false},
        {"exit notifications in a connection block",
         "<connection>\nremote 10.1.2.4\nexplicit-exit-notify 2\n</connection>\n", true},
        {"many exit notifications in a connection block",
         "<connection>\nremote 10.1.2.4\nexplicit-exit-notify 60\n</connection>\n", false},
    });
}

// A route may leave its gateway out or write it as default or vpn_gateway. Other values are
// refused, even an address that the file's own ifconfig appears to cover.
TEST(OVPNConfigValidator, RoutesGoThroughTheTunnel) {
    const std::string subnet = "topology subnet\nifconfig 10.8.0.2 255.255.255.0\n";
    const std::string net30 = "ifconfig 10.8.0.6 10.8.0.5\n";
    expectCases({
        {"gateway left out", "route 10.9.0.0 255.255.0.0\n", true},
        {"gateway default", "route 10.9.0.0 255.255.0.0 default\n", true},
        {"gateway vpn_gateway", "route 10.9.0.0 255.255.0.0 vpn_gateway\n", true},
        {"host route", "route 10.9.0.7\n", true},
        {"default mask", "route 10.9.0.7 default vpn_gateway\n", true},
        {"metric", "route 10.9.0.0 255.255.0.0 vpn_gateway 5\n", true},
        {"metric after a left-out gateway", "route 10.9.0.0 255.255.0.0 default 5\n", true},
        {"with the file's own tunnel", subnet + "route 10.9.0.0 255.255.0.0 vpn_gateway\n", true},
        {"negative metric", "route 10.9.0.0 255.255.0.0 vpn_gateway -1\n", false},
        {"metric not a number", "route 10.9.0.0 255.255.0.0 vpn_gateway x\n", false},
        {"too many parameters", "route 10.9.0.0 255.255.0.0 vpn_gateway 5 x\n", false},
        {"no network", "route\n", false},
        {"net_gateway", "route 10.9.0.0 255.255.0.0 net_gateway\n", false},
        {"net_gateway as the network", "route net_gateway\n", false},
        {"remote_host through the tunnel", "route remote_host 255.255.255.255 vpn_gateway\n", true},
        {"remote_host through net_gateway", "route remote_host 255.255.255.255 net_gateway\n", false},
        {"remote_host through an address", "route remote_host 255.255.255.255 192.168.1.1\n", false},
        {"remote_host as the gateway", "route 10.9.0.0 255.255.0.0 remote_host\n", false},
        {"network by name", "route example.com\n", false},
        {"gateway by name", "route 10.9.0.0 255.255.0.0 gw.example.com\n", false},
        {"octal part", "route 010.9.0.0 255.255.0.0\n", false},
        {"short address", "route 10.9 255.255.0.0\n", false},
        {"part above 255", "route 10.9.0.256\n", false},
        {"network with host bits", "route 10.9.0.1 255.255.0.0\n", false},
        {"mask with a gap", "route 10.0.0.0 255.0.255.0\n", false},
        {"CIDR network", "route 10.9.0.0/16\n", false},
        // A gateway address is never the tunnel's for sure: the file's own
        // ifconfig would vouch for the LAN gateway as well as for the peer.
        {"address without ifconfig", "route 10.9.0.0 255.255.0.0 10.8.0.1\n", false},
        {"inside the file's subnet", subnet + "route 10.9.0.0 255.255.0.0 10.8.0.1\n", false},
        {"the file's peer", net30 + "route 10.9.0.0 255.255.0.0 10.8.0.5\n", false},
        {"the LAN gateway inside a matching ifconfig",
         "topology subnet\nifconfig 192.168.1.77 255.255.255.0\nroute 198.51.100.0 255.255.255.0 192.168.1.1\n", false},
        {"net_gateway in a connection block",
         "<connection>\nremote 10.1.2.4\nroute 10.9.0.0 255.255.0.0 net_gateway\n</connection>\n", false},
        {"an address in a connection block",
         "<connection>\nremote 10.1.2.4\nroute 10.9.0.0 255.255.0.0 192.168.1.1\n</connection>\n", false},
        // OpenVPN's default gateway for routes: named, or from a DHCP reply
        // that the chosen server sends through a tap device.
        {"route gateway by DHCP", "dev tap\nroute-gateway dhcp\n", false},
        {"route gateway inside the subnet", subnet + "route-gateway 10.8.0.1\n", false},
        {"route gateway outside the subnet", subnet + "route-gateway 192.168.1.1\n", false},
        {"route gateway net_gateway", "route-gateway net_gateway\n", false},
    });
}

// Lower numbers mean a higher priority, which OpenVPN, started as root, would be able to take.
TEST(OVPNConfigValidator, NiceOnlyLowersThePriority) {
    // The accepted form is a plain number from 0 to 19. A sign is refused for itself, so "-0" and
    // "+5" fail although their values are in range.
    expectCases({
        {"zero", "nice 0\n", true},
        {"lower priority", "nice 5\n", true},
        {"lowest priority", "nice 19\n", true},
        {"higher priority", "nice -5\n", false},
        {"highest priority", "nice -20\n", false},
        {"negative zero", "nice -0\n", false},
        {"plus sign", "nice +5\n", false},
        {"beyond the range", "nice 20\n", false},
        {"a number with more", "nice 5x\n", false},
        {"left out", "nice\n", false},
        {"two values", "nice 5 5\n", false},
    });
}

TEST(OVPNConfigValidator, RunsOnlyAsNobody) {
    // Kept under its own type rather than as AccountDatabase::Ptr, because the end of the test
    // changes the group list through it.
    auto accounts = std::make_shared<FakeAccounts>();
    // The sync account has nogroup's id as its group but user id 4, and must be refused: the user
    // id decides. The nfsnobody account shares id 65534 with nobody and is accepted, so the name
    // does not.
    accounts->all = {
        {"root", 0, 0},        {"daemon", 1, 1},         {"sync", 4, 65534},
        {"alice", 1000, 1000}, {"nobody", 65534, 65534}, {"nfsnobody", 65534, 65534},
    };
    // Keep nogroup last: pop_back further down removes it to test a system without that group.
    accounts->groups = {
        {"root", 0},
        {"daemon", 1},
        {"disk", 6},
        {"kmem", 15},
        {"shadow", 42},
        {"sudo", 27},
        {"systemd-journal", 101},
        {"alice", 1000},
        {"nogroup", 65534},
    };
    // User and group are judged separately, so either may stand alone, but one bad value refuses
    // the file even when the other is fine. Inside a connection block both are refused, even with
    // the values that pass at the top level.
    expectCases(
        {
            {"nobody", "user nobody\ngroup nogroup\n", true},
            {"nobody alone", "user nobody\n", true},
            {"nogroup alone", "group nogroup\n", true},
            {"another name of id 65534", "user nfsnobody\n", true},
            {"root", "user root\n", false},
            {"a system account", "user daemon\n", false},
            {"a system account whose group is nogroup", "user sync\n", false},
            {"a login user", "user alice\n", false},
            {"an account that does not exist", "user mallory\n", false},
            {"two accounts", "user nobody daemon\n", false},
            {"root's group", "user nobody\ngroup root\n", false},
            {"disk", "user nobody\ngroup disk\n", false},
            {"kmem", "group kmem\n", false},
            {"shadow", "group shadow\n", false},
            {"sudo", "group sudo\n", false},
            {"systemd-journal", "group systemd-journal\n", false},
            {"a system group", "group daemon\n", false},
            {"a login user's group", "group alice\n", false},
            {"a group that does not exist", "group mallory\n", false},
            {"nobody in a connection block", "<connection>\nremote 10.1.2.4\nuser nobody\n</connection>\n", false},
            {"nogroup in a connection block", "<connection>\nremote 10.1.2.4\ngroup nogroup\n</connection>\n", false},
        },
        accounts);

    // Without the group, OpenVPN would keep root's: the canonical text names it.
    TempDir dir;
    // Returns the canonical text, or nothing when validation fails, so that one comparison covers
    // both outcomes. The optional holds its own copy, since the validator is gone once the lambda
    // returns. Each call reuses the same file name, which is fine because each validator is done
    // before the next call.
    const auto canonical = [&](const std::string& content, const AccountDatabase::Ptr& database) {
        OVPNConfigValidator validator(dir.write("config.ovpn", content).string(), database);
        return validator.validate() ? std::optional(validator.canonicalConfiguration()) : std::nullopt;
    };
    // The missing group line is added at the end, after verb, and not beside the user line.
    EXPECT_EQ(canonical("user nobody\nverb 3\n", accounts), "nobind\nuser \"nobody\"\nverb \"3\"\ngroup \"nogroup\"\n");
    // A file that names the group itself gets no second line, and its own order is kept, even with
    // the group before the user.
    EXPECT_EQ(canonical("group nogroup\nuser nobody\n", accounts), "nobind\ngroup \"nogroup\"\nuser \"nobody\"\n");
    accounts->groups.pop_back();
    // The same user line passed above. With no group of id 65534 left there is none to write after
    // it, so the file is refused rather than run with root's group.
    EXPECT_EQ(canonical("user nobody\n", accounts), std::nullopt);
}

// Runs against the host's real accounts, so it needs a host with both a nobody account and a group
// called nogroup.
TEST(OVPNConfigValidator, SystemAccounts) {
    const auto accounts = AccountDatabase::system();
    // Has to stop the test on failure, since the next line dereferences the optional. The same
    // holds for the two group lookups below.
    ASSERT_TRUE(accounts->account("root"));
    EXPECT_EQ(accounts->account("root")->uid, 0u);
    EXPECT_FALSE(accounts->account("no-such-account-here"));
    ASSERT_TRUE(accounts->group("root"));
    EXPECT_EQ(accounts->group("root")->gid, 0u);
    ASSERT_TRUE(accounts->groupWithId(0));
    EXPECT_EQ(accounts->groupWithId(0)->name, "root");
    // What the tunnel tests run OpenVPN as.
    EXPECT_TRUE(validates(kClient + "user nobody\ngroup nogroup\n"));
    EXPECT_FALSE(validates(kClient + "user root\n"));
    EXPECT_FALSE(validates(kClient + "group root\n"));
    // Holds whether or not the host has a disk group, because a group that does not exist is
    // refused too.
    EXPECT_FALSE(validates(kClient + "group disk\n"));
}

// Whatever the file says about nobind, the canonical text has it exactly once, as its first line.
TEST(OVPNConfigValidator, CanonicalConfigurationBindsNothing) {
    TempDir dir;
    // The three contents have no nobind, two at the top level, and one inside a connection block
    // with another after it.
    for (const char* content : {"client\nremote 10.1.2.3\n", "nobind\nclient\nnobind\nremote 10.1.2.3\n",
                                "client\n<connection>\nremote 10.1.2.4\nnobind\n</connection>\nnobind\n"}) {
        OVPNConfigValidator validator(dir.write("config.ovpn", content).string());
        ASSERT_TRUE(validator.validate()) << content;
        const std::string& canonical = validator.canonicalConfiguration();
        // First, so that connection blocks, which start from what was read before them, bind nothing either.
        EXPECT_TRUE(canonical.starts_with("nobind\n")) << canonical;
        // Searching from position 1 skips the line just checked, so a hit would be a nobind left
        // over from the file, whether at the top level or in a block.
        EXPECT_EQ(canonical.find("nobind", 1), std::string::npos) << canonical;
    }
}

// Follows one file through the whole conversion. The byte order mark, the comments, the leading
// dashes and the CR LF line ends disappear, while the order of directives stays and the two remote
// lines with the same address are both kept.
TEST(OVPNConfigValidator, CanonicalConfiguration) {
    TempDir dir;
    OVPNConfigValidator validator(
        dir.write("config.ovpn",
                  "\xEF\xBB\xBF# generated\r\nclient\r\n--dev tun\r\n; old\r\nremote 10.1.2.3 1194 # main\r\n"
                  "remote 10.1.2.3 1194\rup /bin/sh\r\n"
                  "verify-x509-name 'server \"one\"' name\r\n <ca>\r\n" +
                      kPem +
                      "</ca>\r\n"
                      "<connection>\r\nremote 10.1.2.4\r\n</connection>\r\n")
            .string());
    // Before validate has run there is no canonical text, so a caller that skips the check gets an
    // empty string and not unchecked content.
    EXPECT_EQ(validator.canonicalConfiguration(), "");
    ASSERT_TRUE(validator.validate());
    // The carriage return within the second remote line only separates tokens, so "up" and
    // "/bin/sh" come out as quoted parameters on that same line and can't be taken for a directive
    // of their own.
    EXPECT_EQ(
        validator.canonicalConfiguration(),
        "nobind\nclient\ndev \"tun\"\nremote \"10.1.2.3\" \"1194\"\nremote \"10.1.2.3\" \"1194\" \"up\" \"/bin/sh\"\n"
        "verify-x509-name \"server \\\"one\\\"\" \"name\"\n<ca>\n" +
            kPem +
            "</ca>\n"
            "<connection>\nremote \"10.1.2.4\"\n</connection>\n");

    OVPNConfigValidator refused(dir.write("refused.ovpn", "up /bin/sh\n").string());
    EXPECT_FALSE(refused.validate());
    // A refused file leaves the text empty, even after validate has run.
    EXPECT_EQ(refused.canonicalConfiguration(), "");
}

// Errors about the file itself are thrown by the constructor, before validate is called, and
// differ from a refusal, which is validate returning false.
TEST(OVPNConfigValidator, ConstructionErrors) {
    TempDir dir;
    try {
        OVPNConfigValidator validator((dir / "missing.ovpn").string());
        // Reached only when the constructor did not throw; without it a missing exception would
        // let the test pass.
        ADD_FAILURE() << "no error";
    } catch (const OVPNConfigValidator::ConfigError& error) {
        EXPECT_EQ(error.errorCase(), OVPNConfigValidator::ConfigError::Case::fileNotFound);
        EXPECT_STREQ(error.what(), "Config file doesn't exist.");
    }
    // The byte E9 begins a three-byte sequence in UTF-8, but a line feed follows it, so the file
    // is not valid UTF-8.
    const auto notUtf8 = dir.write("latin1.ovpn", "remote caf\xE9\n");
    // The directory exists, so it must be reported as unreadable rather than as not found.
    for (const auto& path : {notUtf8, dir.path()}) {
        try {
            OVPNConfigValidator validator(path.string());
            ADD_FAILURE() << "no error for " << path;
        } catch (const OVPNConfigValidator::ConfigError& error) {
            EXPECT_EQ(error.errorCase(), OVPNConfigValidator::ConfigError::Case::cantRead);
            EXPECT_STREQ(error.what(), "Config file can't be read.");
        }
    }
    // Builds the error directly to check its message, which avoids having to set up a file with
    // another owner.
    EXPECT_STREQ(OVPNConfigValidator::ConfigError(OVPNConfigValidator::ConfigError::Case::ownerIsNotRoot).what(),
                 "Config file owner is not root.");
    // Fixes the number behind the last case checked, so inserting or reordering cases ahead of it
    // fails here.
    EXPECT_EQ(static_cast<int>(OVPNConfigValidator::ConfigError::Case::cantRead), 2);
}
