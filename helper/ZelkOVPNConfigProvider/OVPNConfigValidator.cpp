#include "helper/ZelkOVPNConfigProvider/OVPNConfigValidator.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <unicode/regex.h>
#include <unicode/unistr.h>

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

std::unique_ptr<icu::RegexPattern> compile(const std::string& pattern) {
    UParseError parseError{};
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexPattern> compiled(
        icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(pattern), 0, parseError, status));
    if (U_FAILURE(status)) return nullptr;
    return compiled;
}

// Length (in UTF-16 units) of the match of `pattern` at the start of `line`, or -1.
std::int32_t matchAtStart(const icu::RegexPattern* pattern, const icu::UnicodeString& line) {
    if (pattern == nullptr) return -1;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(line, status));
    if (U_FAILURE(status) || !matcher->find(status) || U_FAILURE(status)) return -1;
    return matcher->end(status) - matcher->start(status);
}

const icu::RegexPattern* openingTagPattern() {
    static const std::unique_ptr<icu::RegexPattern> pattern = compile(R"(^<[\w-]+>)");
    return pattern.get();
}

const std::vector<std::unique_ptr<icu::RegexPattern>>& directivePatterns() {
    static const std::vector<std::unique_ptr<icu::RegexPattern>> patterns = [] {
        std::vector<std::unique_ptr<icu::RegexPattern>> list;
        for (const auto& entry : OVPNConfigValidator::allowedParams()) {
            list.push_back(compile("^" + entry + R"(($|\s))"));
        }
        return list;
    }();
    return patterns;
}

}  // namespace

// MARK: - OVPNConfigReader

OVPNConfigReader::OVPNConfigReader(const std::string& path, Encoding encoding)
    : fileContent_(readWholeFile(path)), encoding_(encoding) {
    if (!text::isValidUtf8(fileContent_)) throw std::runtime_error("not valid UTF-8: " + path);
    lines_ = text::splitLines(fileContent_);
}

std::optional<std::string> OVPNConfigReader::nextRawLine() {
    if (lineIndex_ >= static_cast<std::int64_t>(lines_.size())) return std::nullopt;
    return text::trimWhitespace(lines_[static_cast<std::size_t>(lineIndex_++)]);
}

std::optional<std::string> OVPNConfigReader::nextLine() {
    while (auto line = nextRawLine()) {
        if (!line->empty() && line->front() != '#') return line;
    }
    return std::nullopt;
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
    // Nothing here may run a program, load code or write a file when OpenVPN
    // runs as root: script hooks, tls-verify, iproute, engine, log, log-append,
    // status, writepid, replay-persist, tls-export-cert and genkey are left out.
    static const std::vector<std::string> params = {
        "client", "dev", "proto", "remote", "resolv-retry", "remote-random", "nobind", "tun-mtu",
        "tun-mtu-extra", "ping", "ping-restart", "ping-timer-rem", "reneg-sec", "remote-cert-tls",
        "auth-user-pass", "comp-lzo", "verb", "pull", "fast-io", "cipher", "ca", "key-direction", "local",
        "float", "tls-auth", "mssfix", "server-poll-timeout", "explicit-exit-notify", "persist-tun",
        "persist-key", "auth", "scramble obfuscate", "connect-retry", "connect-timeout", "connect-retry-max",
        "port", "lport", "rport", "bind", "dev-type", "topology", "dev-node", "ifconfig", "inactive",
        "ifconfig-noexec", "ifconfig-nowarn", "route", "max-routes", "route-gateway", "route-metric",
        "route-delay", "route-noexec", "route-nopull", "allow-pull-fqdn", "client-nat", "redirect-gateway",
        "redirect-private", "fragment", "sndbuf", "rcvbuf", "keepalive", "persist-local-ip",
        "persist-remote-ip", "user", "group", "chroot", "nice", "remap-usr1", "status-version", "auth-retry",
        "static-challenge", "secret", "prng", "replay-window", "mute-replay-warnings",
        "use-prediction-resistance", "tls-server", "tls-client", "capath", "dh", "cert", "extra-certs", "key",
        "tls-version-min", "tls-version-max", "pkcs12", "verify-hash", "tls-cipher", "tls-timeout",
        "reneg-bytes", "reneg-pkts", "tran-window", "single-session", "tls-exit", "auth-nocache",
        "x509-username-field", "verify-x509-name", "x509-track", "remote-cert-ku", "remote-cert-eku",
        "crl-verify", "show-ciphers", "show-digests", "show-tls", "show-engines", "mktun", "rmtun",
        "show-net-up", "server-ipv6", "ifconfig-ipv6-pool", "ifconfig-ipv6-push", "iroute-ipv6", "tun-ipv6",
        "socket-flags", "ping-exit", "mlock", "setcon", "passtos",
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
    while (auto line = configReader_->nextLine()) {
        const icu::UnicodeString unicodeLine = icu::UnicodeString::fromUTF8(*line);
        const std::int32_t tagLength = matchAtStart(openingTagPattern(), unicodeLine);
        if (tagLength >= 0) {
            // OpenVPN takes a line as the start of an inline block only when
            // the tag stands alone on it.
            if (tagLength != unicodeLine.length()) return false;
            if (!skipBlock(*line)) return false;
            continue;
        }
        if (!isAllowed(*line)) return false;
    }
    return true;
}

bool OVPNConfigValidator::isAllowed(const std::string& line) const {
    const icu::UnicodeString unicodeLine = icu::UnicodeString::fromUTF8(line);
    for (const auto& pattern : directivePatterns()) {
        if (matchAtStart(pattern.get(), unicodeLine) >= 0) return true;
    }
    return false;
}

bool OVPNConfigValidator::skipBlock(const std::string& openingTag) {
    // OpenVPN ends a block at the first line that begins (after white space)
    // with the closing tag, and reads long lines in pieces, so a closing tag
    // anywhere else on a line could end the block for OpenVPN but not here:
    // such a file is refused.
    const std::string closingTag = "</" + openingTag.substr(1);
    while (auto line = configReader_->nextRawLine()) {
        if (line->rfind(closingTag, 0) == 0) return true;
        if (line->find(closingTag) != std::string::npos) return false;
    }
    return false;
}

}  // namespace zelk::helper
