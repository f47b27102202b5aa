#include "helper/ZelkOVPNConfigProvider/OVPNConfigValidator.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <system_error>

#include "helper/ZelkOVPNConfigProvider/Utf8Text.h"

namespace zelk::helper {

namespace {

std::string readWholeFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + path);
    std::string content;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            ::close(fd);
            throw std::system_error(error, std::generic_category(), "cannot read " + path);
        }
        if (n == 0) break;
        content.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return content;
}

using Directive = OVPNConfigParser::Directive;

bool isOneOf(const std::string& value, std::initializer_list<std::string_view> values) {
    return std::find(values.begin(), values.end(), value) != values.end();
}

// Directives whose parameter names a file that OpenVPN, as root, would read:
// taken only as inline blocks.
bool namesFile(const std::string& name) {
    return isOneOf(name, {"ca", "cert", "key", "dh", "pkcs12", "extra-certs", "tls-auth", "tls-crypt", "tls-crypt-v2",
                          "secret", "crl-verify"});
}

bool isListed(const std::vector<std::string>& arguments) {
    for (const auto& entry : OVPNConfigValidator::allowedParams()) {
        const auto blank = entry.find(' ');
        if (blank == std::string::npos) {
            if (arguments[0] == entry) return true;
        } else if (arguments.size() >= 2 && arguments[0] == entry.substr(0, blank) &&
                   arguments[1] == entry.substr(blank + 1)) {
            return true;
        }
    }
    return false;
}

// MARK: Addresses

// Four decimal numbers up to 255, without leading zeros: OpenVPN's resolver
// also takes octal, hexadecimal and shorter forms, and names, which could
// stand for other addresses than they seem to.
std::optional<std::uint32_t> ipv4Address(std::string_view text) {
    std::uint32_t address = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (!text.starts_with('.')) return std::nullopt;
            text.remove_prefix(1);
        }
        std::size_t length = 0;
        unsigned value = 0;
        while (length < text.size() && length < 4 && text[length] >= '0' && text[length] <= '9') {
            value = value * 10 + static_cast<unsigned>(text[length] - '0');
            ++length;
        }
        if (length == 0 || value > 255 || (length > 1 && text[0] == '0')) return std::nullopt;
        address = (address << 8) | value;
        text.remove_prefix(length);
    }
    if (!text.empty()) return std::nullopt;
    return address;
}

std::optional<std::uint32_t> netmask(std::string_view text) {
    const auto mask = ipv4Address(text);
    if (!mask) return std::nullopt;
    const std::uint32_t hostBits = ~*mask;
    if ((hostBits & (hostBits + 1)) != 0) return std::nullopt;
    return mask;
}

// OpenVPN's word for a parameter left at its default.
bool isLeftOut(const std::vector<std::string>& arguments, std::size_t index) {
    return arguments.size() <= index || arguments[index] == "default";
}

// route network [netmask [gateway [metric]]]
bool isWellFormedRoute(const std::vector<std::string>& arguments) {
    if (arguments.size() < 2 || arguments.size() > 5) return false;
    std::uint32_t mask = 0xFFFFFFFF;
    if (!isLeftOut(arguments, 2)) {
        const auto given = netmask(arguments[2]);
        if (!given) return false;
        mask = *given;
    }
    if (arguments[1] != "remote_host") {
        const auto network = ipv4Address(arguments[1]);
        if (!network || (*network & ~mask) != 0) return false;
    }
    if (!isLeftOut(arguments, 3) && arguments[3] != "vpn_gateway" && !ipv4Address(arguments[3])) return false;
    if (!isLeftOut(arguments, 4)) {
        const std::string& metric = arguments[4];
        if (metric.empty() || metric.size() > 9 ||
            !std::all_of(metric.begin(), metric.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return false;
        }
    }
    return true;
}

// The address a route or route-gateway names as its gateway, when it names one.
std::optional<std::uint32_t> gatewayAddress(const Directive& directive) {
    const auto& arguments = directive.arguments;
    if (directive.name() == "route" && arguments.size() > 3) return ipv4Address(arguments[3]);
    if (directive.name() == "route-gateway" && arguments.size() == 2) return ipv4Address(arguments[1]);
    return std::nullopt;
}

// The parameters a directive takes here, whatever the rest of the file says.
bool hasAllowedParameters(const Directive& directive) {
    const std::string& name = directive.name();
    const auto& arguments = directive.arguments;
    const auto parameter = [&](std::initializer_list<std::string_view> values) {
        return arguments.size() == 2 && isOneOf(arguments[1], values);
    };
    if (name == "dev" || name == "dev-type") return parameter({"tun", "tap"});
    // Every form that connects out; the server forms listen.
    if (name == "proto") {
        return parameter({"udp", "udp4", "udp6", "tcp", "tcp4", "tcp6", "tcp-client", "tcp4-client", "tcp6-client"});
    }
    if (name == "nobind") return arguments.size() == 1;
    // OpenVPN waits a second for each notification before it ends.
    if (name == "explicit-exit-notify") return arguments.size() == 1 || parameter({"0", "1", "2", "3"});
    if (name == "user" || name == "group") return arguments.size() == 2;
    if (name == "route") return isWellFormedRoute(arguments);
    if (name == "route-gateway") return arguments.size() == 2 && (arguments[1] == "dhcp" || ipv4Address(arguments[1]));
    return true;
}

// MARK: Settings of the whole file

// Calls `visit` with every directive, those inside connection blocks too.
template <class Visit>
bool allDirectives(const std::vector<Directive>& directives, const Visit& visit) {
    return std::all_of(directives.begin(), directives.end(), [&](const Directive& directive) {
        const auto& inner = directive.connectionDirectives;
        return visit(directive) && std::all_of(inner.begin(), inner.end(), visit);
    });
}

// The parameters of the last top-level `name`, which is the one OpenVPN keeps.
const std::vector<std::string>* lastSetting(const std::vector<Directive>& directives, std::string_view name) {
    const auto last = std::find_if(directives.rbegin(), directives.rend(),
                                   [&](const Directive& directive) { return directive.name() == name; });
    return last == directives.rend() ? nullptr : &last->arguments;
}

// The addresses the tunnel device reaches by the configuration's own ifconfig:
// its subnet (topology subnet, tap), or the peer's address.
struct TunnelNetwork {
    std::uint32_t network = 0;
    std::uint32_t mask = 0;
    bool contains(std::uint32_t address) const { return (address & mask) == network; }
};

std::optional<TunnelNetwork> tunnelNetwork(const std::vector<Directive>& directives, const std::string& device) {
    const auto* ifconfig = lastSetting(directives, "ifconfig");
    if (!ifconfig || ifconfig->size() != 3) return std::nullopt;
    const auto* topology = lastSetting(directives, "topology");
    const bool subnet = device == "tap" || (topology && topology->size() == 2 && (*topology)[1] == "subnet");
    const auto local = ipv4Address((*ifconfig)[1]);
    if (subnet) {
        const auto mask = netmask((*ifconfig)[2]);
        if (!local || !mask) return std::nullopt;
        return TunnelNetwork{*local & *mask, *mask};
    }
    const auto peer = ipv4Address((*ifconfig)[2]);
    if (!local || !peer) return std::nullopt;
    return TunnelNetwork{*peer, 0xFFFFFFFF};
}

// MARK: Accounts OpenVPN may run as

// The overflow id, which nobody and nogroup have.
constexpr std::uint32_t kOverflowId = 65534;

bool isSystemId(std::uint32_t id, std::uint32_t firstLoginId) {
    return id == kOverflowId || (id != 0 && id < firstLoginId);
}

bool mayRunAsUser(const std::string& name, const AccountDatabase& accounts) {
    const auto account = accounts.account(name);
    if (!account || !isSystemId(account->uid, accounts.firstLoginUid())) return false;
    const std::string& shell = account->shell;
    const std::string_view program = std::string_view(shell).substr(shell.rfind('/') + 1);
    return shell.starts_with('/') && (program == "nologin" || program == "false");
}

bool mayRunAsGroup(const std::string& name, const AccountDatabase& accounts) {
    const auto group = accounts.group(name);
    if (!group || !isSystemId(group->gid, accounts.firstLoginGid()) || !group->members.empty()) return false;
    const auto all = accounts.accounts();
    return std::none_of(all.begin(), all.end(), [&](const AccountDatabase::Account& account) {
        return account.gid == group->gid && !isSystemId(account.uid, accounts.firstLoginUid());
    });
}

// The directives with one `nobind` in front: a connection block starts from
// the settings read before it, so it binds nothing either.
std::vector<Directive> withNobindFirst(const std::vector<Directive>& directives) {
    const auto isNobind = [](const Directive& directive) { return directive.name() == "nobind"; };
    std::vector<Directive> result = {Directive{{"nobind"}, std::nullopt, {}}};
    for (auto directive : directives) {
        if (isNobind(directive)) continue;
        std::erase_if(directive.connectionDirectives, isNobind);
        result.push_back(std::move(directive));
    }
    return result;
}

}  // namespace

// MARK: - OVPNConfigReader

OVPNConfigReader::OVPNConfigReader(const std::string& path, Encoding encoding)
    : fileContent_(readWholeFile(path)), encoding_(encoding) {
    if (!text::isValidUtf8(fileContent_)) throw std::runtime_error("not valid UTF-8: " + path);
}

// MARK: - OVPNConfigValidator

OVPNConfigValidator::ConfigError::ConfigError(Case errorCase)
    : std::runtime_error(description(errorCase)), case_(errorCase) {}

const char* OVPNConfigValidator::ConfigError::description(Case errorCase) {
    switch (errorCase) {
        case Case::fileNotFound: return "Config file doesn't exist.";
        case Case::ownerIsNotRoot: return "Config file owner is not root.";
        case Case::cantRead: return "Config file can't be read.";
    }
    return "";
}

const std::vector<std::string>& OVPNConfigValidator::allowedParams() {
    // Nothing here may run a program, load code, write a file or make OpenVPN
    // act on a path of the configuration's choice when it runs as root: script
    // hooks, tls-verify, iproute, engine, log, log-append, status, writepid,
    // replay-persist, tls-export-cert, genkey, chroot (scripts would be looked
    // up inside it), dev-node (the device opened) and capath (a directory of
    // certificates read) are left out. Nor may anything outlive the session or
    // take a local port: mktun and rmtun (persistent devices), local, lport,
    // bind, tls-server and server-ipv6 are left out too.
    static const std::vector<std::string> params = {
        "client",
        "dev",
        "proto",
        "remote",
        "resolv-retry",
        "remote-random",
        "nobind",
        "tun-mtu",
        "tun-mtu-extra",
        "ping",
        "ping-restart",
        "ping-timer-rem",
        "reneg-sec",
        "remote-cert-tls",
        "auth-user-pass",
        "comp-lzo",
        "verb",
        "pull",
        "fast-io",
        "cipher",
        "ca",
        "key-direction",
        "float",
        "tls-auth",
        "tls-crypt",
        "tls-crypt-v2",
        "mssfix",
        "server-poll-timeout",
        "explicit-exit-notify",
        "persist-tun",
        "persist-key",
        "auth",
        "scramble obfuscate",
        "connect-retry",
        "connect-timeout",
        "connect-retry-max",
        "port",
        "rport",
        "dev-type",
        "topology",
        "ifconfig",
        "inactive",
        "ifconfig-noexec",
        "ifconfig-nowarn",
        "route",
        "max-routes",
        "route-gateway",
        "route-metric",
        "route-delay",
        "route-noexec",
        "route-nopull",
        "allow-pull-fqdn",
        "client-nat",
        "redirect-gateway",
        "redirect-private",
        "fragment",
        "sndbuf",
        "rcvbuf",
        "keepalive",
        "persist-local-ip",
        "persist-remote-ip",
        "user",
        "group",
        "nice",
        "remap-usr1",
        "status-version",
        "auth-retry",
        "static-challenge",
        "secret",
        "prng",
        "replay-window",
        "mute-replay-warnings",
        "use-prediction-resistance",
        "tls-client",
        "dh",
        "cert",
        "extra-certs",
        "key",
        "tls-version-min",
        "tls-version-max",
        "pkcs12",
        "verify-hash",
        "tls-cipher",
        "tls-timeout",
        "reneg-bytes",
        "reneg-pkts",
        "tran-window",
        "single-session",
        "tls-exit",
        "auth-nocache",
        "x509-username-field",
        "verify-x509-name",
        "x509-track",
        "remote-cert-ku",
        "remote-cert-eku",
        "crl-verify",
        "show-ciphers",
        "show-digests",
        "show-tls",
        "show-engines",
        "show-net-up",
        "ifconfig-ipv6-pool",
        "ifconfig-ipv6-push",
        "iroute-ipv6",
        "tun-ipv6",
        "socket-flags",
        "ping-exit",
        "mlock",
        "setcon",
        "passtos",
    };
    return params;
}

OVPNConfigValidator::OVPNConfigValidator(std::string configPath, AccountDatabase::Ptr accounts)
    : configPath_(std::move(configPath)), accounts_(std::move(accounts)) {
    std::error_code ec;
    if (!std::filesystem::exists(configPath_, ec)) throw ConfigError(ConfigError::Case::fileNotFound);
    try {
        configReader_ = std::make_shared<OVPNConfigReader>(configPath_, OVPNConfigReader::Encoding::utf8);
    } catch (const std::exception&) {
        throw ConfigError(ConfigError::Case::cantRead);
    }
}

bool OVPNConfigValidator::validate() {
    canonicalConfiguration_.clear();
    try {
        const auto directives = OVPNConfigParser::parse(configReader_->fileContent());
        if (!std::all_of(directives.begin(), directives.end(), isAllowed) || !isAllowedTogether(directives)) {
            return false;
        }
        const auto toRun = withNobindFirst(directives);
        auto canonical = OVPNConfigParser::canonicalText(toRun);
        if (!canonical || OVPNConfigParser::parse(*canonical) != toRun) return false;
        canonicalConfiguration_ = std::move(*canonical);
        return true;
    } catch (const OVPNConfigParser::ParseError&) {
        return false;
    }
}

bool OVPNConfigValidator::isAllowed(const OVPNConfigParser::Directive& directive) {
    if (directive.arguments.empty()) return false;
    if (directive.isConnectionBlock()) {
        const auto& inner = directive.connectionDirectives;
        return std::all_of(inner.begin(), inner.end(), isAllowed);
    }
    if (!isListed(directive.arguments)) return false;
    if (namesFile(directive.name())) return directive.arguments.size() == 1 && directive.inlineContent;
    // Credentials are asked for (through the management interface) or inline.
    if (directive.name() == "auth-user-pass") return directive.arguments.size() == 1;
    return !directive.inlineContent && hasAllowedParameters(directive);
}

bool OVPNConfigValidator::isAllowedTogether(const std::vector<OVPNConfigParser::Directive>& directives) const {
    // The daemon's command line says "--dev tun" before the file.
    const auto* dev = lastSetting(directives, "dev");
    const std::string device = dev ? (*dev)[1] : "tun";
    const auto tunnel = tunnelNetwork(directives, device);
    return allDirectives(directives, [&](const Directive& directive) {
        const std::string& name = directive.name();
        if (name == "dev-type") return directive.arguments[1] == device;
        if (name == "user") return mayRunAsUser(directive.arguments[1], *accounts_);
        if (name == "group") return mayRunAsGroup(directive.arguments[1], *accounts_);
        const auto gateway = gatewayAddress(directive);
        return !gateway || (tunnel && tunnel->contains(*gateway));
    });
}

}  // namespace zelk::helper
