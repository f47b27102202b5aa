#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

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

    /// Throws ConfigError (fileNotFound, cantRead).
    explicit OVPNConfigValidator(std::string configPath);

    /// Whether the file is acceptable.
    bool validate();

    /// The configuration to hand OpenVPN in place of the file: the directives
    /// read from it, written one a line (OVPNConfigParser::canonicalText).
    /// Set when validate() returned true; empty before.
    const std::string& canonicalConfiguration() const { return canonicalConfiguration_; }

    /// Whether a directive may be run: on the allowlist, a file only inline,
    /// and every directive of a connection block allowed.
    static bool isAllowed(const OVPNConfigParser::Directive& directive);

    const std::string& configPath() const { return configPath_; }

private:
    std::string configPath_;
    std::shared_ptr<OVPNConfigReader> configReader_;
    std::string canonicalConfiguration_;
};

}  // namespace zelk::helper
