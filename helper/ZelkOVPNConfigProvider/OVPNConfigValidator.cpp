#include "helper/ZelkOVPNConfigProvider/OVPNConfigValidator.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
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

// Directives whose parameter names a file that OpenVPN, as root, would read:
// taken only as inline blocks.
bool namesFile(const std::string& name) {
    static const std::vector<std::string> names = {"ca",          "cert",     "key",    "dh",        "pkcs12",
                                                   "extra-certs", "tls-auth", "secret", "crl-verify"};
    return std::find(names.begin(), names.end(), name) != names.end();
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
    // certificates read) are left out.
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
        "local",
        "float",
        "tls-auth",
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
        "lport",
        "rport",
        "bind",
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
        "tls-server",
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
        "mktun",
        "rmtun",
        "show-net-up",
        "server-ipv6",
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

OVPNConfigValidator::OVPNConfigValidator(std::string configPath) : configPath_(std::move(configPath)) {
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
        if (!std::all_of(directives.begin(), directives.end(), isAllowed)) return false;
        auto canonical = OVPNConfigParser::canonicalText(directives);
        if (!canonical || OVPNConfigParser::parse(*canonical) != directives) return false;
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
    return !directive.inlineContent;
}

}  // namespace zelk::helper
