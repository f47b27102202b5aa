// OpenVPN's own reading of the configurations in tests/corpus beside ours.
// Each file's name says what is expected of it:
//   benign-*    accepted; OpenVPN reads the canonical text as it reads the file,
//               but for binding no local port (the canonical text says nobind)
//   accepted-*  accepted; OpenVPN's reading of the canonical text holds nothing forbidden
//   attack-*    refused; OpenVPN's reading of the file holds what the attack wants
//   refused-*   refused; OpenVPN refuses the file too, or could read it differently
//
// OpenVPN runs in a network namespace of its own with nothing to reach, with
// --script-security 0, and with a management socket it cannot create: it
// prints its settings (--verb 4) and ends.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "helper/ZelkOVPNConfigProvider/OVPNConfigValidator.h"
#include "platform/process/Process.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;
using zelk::helper::OVPNConfigValidator;
using TempDir = zelk::testsupport::TemporaryDirectory;

namespace {

const char* const kOpenVpn = "/usr/sbin/openvpn";
const char* const kUnshare = "/usr/bin/unshare";

// What OpenVPN prints about `config`, the file's path replaced by "<config>".
std::string openVpnReading(const fs::path& config, const fs::path& scratch) {
    zelk::platform::SpawnOptions options;
    options.arguments = {kUnshare,
                         "--net",
                         kOpenVpn,
                         "--config",
                         config.string(),
                         "--script-security",
                         "0",
                         "--verb",
                         "4",
                         "--suppress-timestamps",
                         "--management",
                         (scratch / "missing" / "management.sock").string(),
                         "unix"};
    options.output = zelk::platform::Stream::pipe();
    options.error = zelk::platform::Stream::sameAsOutput();
    const auto result = zelk::platform::run(options, std::chrono::seconds(30));
    EXPECT_FALSE(result.timedOut) << config << "\n" << result.output;
    std::string output = result.output;
    const std::string path = config.string();
    for (auto at = output.find(path); at != std::string::npos; at = output.find(path, at)) {
        output.replace(at, path.size(), "<config>");
    }
    return output;
}

// Settings in OpenVPN's dump that only a forbidden directive makes: a script,
// a file, a directory or a device path, a proxy, a plugin; a device other than
// a plain tun or tap, or one made or removed for good; a local port or address,
// a listening mode; a route through a gateway other than the tunnel's; an exit
// that waits longer than 3 seconds; a raised priority; an account other than
// nobody and nogroup, or nobody keeping root's group.
std::vector<std::string> forbiddenSettings(const std::string& reading) {
    // String settings that the allowed directives set (the rest print as '[UNDEF]',
    // or '[INLINE]' for a file given inline), and those this test's command line sets.
    static const std::set<std::string> harmless = {
        "remote",          "remote_port",     "ciphername",       "ncp_ciphers",
        "authname",        "remote_cert_eku", "verify_x509_name", "config",
        "management_addr", "management_port", "ifconfig_local",   "ifconfig_remote_netmask",
    };
    static const std::regex setting(R"(^  (\S+) = '(.*)'$)");
    static const std::regex flag(R"(^  (bind_local|tls_server) = ENABLED$|^  mode = 1$|^  proto = \S*server$)");
    static const std::regex exitNotification(R"(^  explicit_exit_notification = (\d+)$)");
    static const std::regex route(R"(^  route [^/]*/[^/]*/([^/]*)/.*$)");
    static const std::regex niceness(R"(^  nice = (-?\d+)$)");
    static const std::set<std::string> tunnelGateways = {"default", "default (not set)", "vpn_gateway"};
    std::string device = "tun";
    bool user = false, group = false;
    std::vector<std::string> found;
    std::istringstream lines(reading);
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        if (line.find("PLUGIN") != std::string::npos || line.find("http_proxy") != std::string::npos ||
            line.starts_with("Persist state set to:") || line == "  route_gateway_via_dhcp = ENABLED" ||
            std::regex_match(line, flag)) {
            found.push_back(line);
        } else if (std::regex_match(line, match, exitNotification)) {
            if (std::stoi(match[1]) > 3) found.push_back(line);
        } else if (std::regex_match(line, match, route)) {
            if (line.find("net_gateway") != std::string::npos || tunnelGateways.count(match[1]) == 0) {
                found.push_back(line);
            }
        } else if (std::regex_match(line, match, niceness)) {
            if (std::stoi(match[1]) < 0) found.push_back(line);
        } else if (std::regex_match(line, match, setting)) {
            const std::string key = match[1], value = match[2];
            if (key == "dev") device = value;
            if (key == "username") user = value != "[UNDEF]";
            if (key == "groupname") group = value != "[UNDEF]";
            if ((key == "dev" && (value == "tun" || value == "tap")) || (key == "dev_type" && value == device) ||
                (key == "username" && value == "nobody") || (key == "groupname" && value == "nogroup")) {
                continue;
            }
            if (value == "[UNDEF]" || value == "[INLINE]" || harmless.count(key) != 0) continue;
            if ((key == "tmp_dir" && value == "/tmp") || (key == "auth_user_pass_file" && value == "stdin")) continue;
            found.push_back(line);
        }
    }
    if (user && !group) found.push_back("username without groupname");
    return found;
}

// The reading with no local port bound, which is what nobind changes.
std::string withoutLocalBinding(std::string reading) {
    static const std::regex bound(R"(\n  bind_local = ENABLED\n)");
    static const std::regex localPort(R"(\n  local_port = '[^'\n]*'\n)");
    reading = std::regex_replace(reading, bound, "\n  bind_local = DISABLED\n");
    return std::regex_replace(reading, localPort, "\n  local_port = '[UNDEF]'\n");
}

bool printedSettings(const std::string& reading) {
    return reading.find("Current Parameter Settings:") != std::string::npos;
}

}  // namespace

TEST(OVPNConfigDifferential, OpenVpnReadsWhatWasChecked) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (network namespaces)";
    if (::access(kOpenVpn, X_OK) != 0 || ::access(kUnshare, X_OK) != 0) GTEST_SKIP() << "no OpenVPN or unshare";

    TempDir scratch;
    std::set<std::string> kinds;
    std::size_t boundOnlyAsWritten = 0;
    for (const auto& entry : fs::directory_iterator(ZELK_OVPN_CORPUS)) {
        const fs::path file = entry.path();
        if (file.extension() != ".ovpn") continue;
        const std::string name = file.filename().string();
        const std::string kind = name.substr(0, name.find('-'));
        SCOPED_TRACE(name);
        ASSERT_TRUE(kind == "benign" || kind == "accepted" || kind == "attack" || kind == "refused");
        kinds.insert(kind);

        OVPNConfigValidator validator(file.string());
        const bool accepted = validator.validate();
        EXPECT_EQ(accepted, kind == "benign" || kind == "accepted");
        if (accepted) {
            const fs::path canonical = scratch.write(name, validator.canonicalConfiguration());
            const std::string reading = openVpnReading(canonical, scratch.path());
            EXPECT_EQ(forbiddenSettings(reading), std::vector<std::string>{}) << reading;
            if (kind == "benign") {
                EXPECT_TRUE(printedSettings(reading)) << reading;
                const std::string asWritten = openVpnReading(file, scratch.path());
                EXPECT_EQ(reading, withoutLocalBinding(asWritten));
                if (asWritten != withoutLocalBinding(asWritten)) ++boundOnlyAsWritten;
            }
        }
        if (kind == "attack") {
            const std::string reading = openVpnReading(file, scratch.path());
            EXPECT_NE(forbiddenSettings(reading), std::vector<std::string>{}) << reading;
        }
    }
    EXPECT_EQ(kinds.size(), 4u);
    // A file without nobind shows that binding is all the canonical text changes.
    EXPECT_GE(boundOnlyAsWritten, 1u);
}
