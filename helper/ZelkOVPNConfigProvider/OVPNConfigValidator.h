#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "helper/ZelkOVPNConfigProvider/AccountDatabase.h"
#include "helper/ZelkOVPNConfigProvider/OVPNConfigParser.h"

namespace zelk::helper {

/// The whole text of a configuration file, read once.
class OVPNConfigReader {
public:
    enum class Encoding { utf8 };

    /// Reads the whole file. Throws std::runtime_error when it cannot be read
    /// or is not valid in the encoding.
    OVPNConfigReader(const std::string& path, Encoding encoding);

    const std::string& fileContent() const { return fileContent_; }
    Encoding encoding() const { return encoding_; }

private:
    std::string fileContent_;
    Encoding encoding_;
};

/// Decides whether a generated OpenVPN configuration may be run as root, and
/// writes the text OpenVPN is given instead of the file.
///
/// The file is read with OpenVPN's own rules (OVPNConfigParser). Every
/// directive, also inside `<connection>` blocks, must be on the allowlist,
/// which holds nothing that runs a program, loads code or writes a file; a
/// directive that names a file is taken only in its inline form.
///
/// Nothing one local user sends may reach another's traffic, block their
/// tunnel or outlive the session, so beyond the allowlist:
/// - the device is a plain, non-persistent `tun` or `tap` (`dev`, and
///   `dev-type` agreeing with it; no `mktun`, `rmtun`, `dev-node`);
/// - OpenVPN listens nowhere and binds no local port: no `lport`, `local`,
///   `bind`, `tls-server`, server modes or listening `proto`, and the
///   canonical configuration opens with `nobind` (so `port` only names the
///   remote port);
/// - a `route` goes through the tunnel's gateway: its gateway is left out,
///   `default` or `vpn_gateway`, never an address (the file's own `ifconfig`
///   would vouch for any) nor `net_gateway`, and there is no `route-gateway`;
///   networks and masks are plain dotted quads (`remote_host` as a network);
/// - `explicit-exit-notify` waits at most 3 seconds, inside the daemon's
///   stop timeout;
/// - `nice` only lowers OpenVPN's priority (0 to 19);
/// - `user` names the account of id 65534 (nobody) and `group` the group of
///   id 65534 (nogroup), both outside connection blocks; names that are not
///   found are refused. A `user` without a `group` gets that group in the
///   canonical configuration, so that OpenVPN never keeps root's group.
class OVPNConfigValidator {
public:
    class ConfigError : public std::runtime_error {
    public:
        enum class Case : std::uint8_t { fileNotFound = 0, ownerIsNotRoot = 1, cantRead = 2 };

        explicit ConfigError(Case errorCase);
        Case errorCase() const { return case_; }
        static const char* description(Case errorCase);

    private:
        Case case_;
    };

    /// The allowed directives, in their fixed order.
    static const std::vector<std::string>& allowedParams();

    /// Throws ConfigError (fileNotFound, cantRead). `accounts` is where `user`
    /// and `group` names are looked up.
    explicit OVPNConfigValidator(std::string configPath, AccountDatabase::Ptr accounts = AccountDatabase::system());

    /// Whether the file is acceptable.
    bool validate();

    /// The configuration to hand OpenVPN in place of the file: `nobind`, then
    /// the directives read from it but `nobind`, then the `group` of a `user`
    /// that has none, written one a line (OVPNConfigParser::canonicalText).
    /// Set when validate() returned true; empty before.
    const std::string& canonicalConfiguration() const { return canonicalConfiguration_; }

    /// Whether a directive may be run, whatever else the file holds: on the
    /// allowlist, a file only inline, parameters of the forms above, and
    /// every directive of a connection block allowed.
    static bool isAllowed(const OVPNConfigParser::Directive& directive);

    const std::string& configPath() const { return configPath_; }

private:
    // The rules that depend on other directives or on the system's accounts,
    // for directives that each passed isAllowed.
    bool isAllowedTogether(const std::vector<OVPNConfigParser::Directive>& directives) const;

    std::string configPath_;
    AccountDatabase::Ptr accounts_;
    std::shared_ptr<OVPNConfigReader> configReader_;
    std::string canonicalConfiguration_;
};

}  // namespace zelk::helper
