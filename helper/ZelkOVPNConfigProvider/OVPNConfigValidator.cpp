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
    // The tunnel's gateway, never one named here: a template's own ifconfig
    // would make any address look like the tunnel's.
    if (!isLeftOut(arguments, 3) && arguments[3] != "vpn_gateway") return false;
    if (!isLeftOut(arguments, 4)) {
        const std::string& metric = arguments[4];
        if (metric.empty() || metric.size() > 9 ||
            !std::all_of(metric.begin(), metric.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return false;
        }
    }
    return true;
}

// A niceness that only lowers OpenVPN's priority: 0 to 19, plain decimal.
bool isNiceness(const std::string& text) {
    if (text.empty() || text.size() > 2 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    return std::stoi(text) <= 19;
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
    if (name == "nice") return arguments.size() == 2 && isNiceness(arguments[1]);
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

// MARK: Accounts OpenVPN may run as

// The overflow id, which nobody and nogroup have: the only account and group
// OpenVPN gives up root for. They own nothing and grant nothing; any other
// system account or group may (disk, shadow, a service's own files).
constexpr std::uint32_t kOverflowId = 65534;

bool mayRunAsUser(const std::string& name, const AccountDatabase& accounts) {
    const auto account = accounts.account(name);
    return account && account->uid == kOverflowId;
}

bool mayRunAsGroup(const std::string& name, const AccountDatabase& accounts) {
    const auto group = accounts.group(name);
    return group && group->gid == kOverflowId;
}

// Adds the group to a `user` that has none: OpenVPN would keep root's group
// (gid 0) and supplementary groups. False when there is no such group.
bool withRunAsGroup(std::vector<Directive>& directives, const AccountDatabase& accounts) {
    if (!lastSetting(directives, "user") || lastSetting(directives, "group")) return true;
    const auto group = accounts.groupWithId(kOverflowId);
    if (!group) return false;
    directives.push_back(Directive{{"group", group->name}, std::nullopt, {}});
    return true;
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
    // bind, tls-server and server-ipv6 are left out too. Nor may a route go
    // through a gateway other than the tunnel's: route-gateway is left out
    // (the template's own ifconfig would vouch for any address, and with dhcp
    // a DHCP reply that the chosen server sends names it).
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
        auto toRun = withNobindFirst(directives);
        if (!withRunAsGroup(toRun, *accounts_)) return false;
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
    const bool devicesAgree = allDirectives(directives, [&](const Directive& directive) {
        return directive.name() != "dev-type" || directive.arguments[1] == device;
    });
    // The account is the whole file's: never a connection block's.
    return devicesAgree && std::all_of(directives.begin(), directives.end(), [&](const Directive& directive) {
               const std::string& name = directive.name();
               if (name == "user") return mayRunAsUser(directive.arguments[1], *accounts_);
               if (name == "group") return mayRunAsGroup(directive.arguments[1], *accounts_);
               if (!directive.isConnectionBlock()) return true;
               return std::none_of(
                   directive.connectionDirectives.begin(), directive.connectionDirectives.end(),
                   [](const Directive& inner) { return inner.name() == "user" || inner.name() == "group"; });
           });
}

}  // namespace zelk::helper
