#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::helper {

/// Turns the server template of a connection into the OpenVPN configuration
/// file that the helper runs OpenVPN with.
///
/// The template is an XSLT stylesheet with text output; it is applied to a
/// small XML document that names the server address and the technology.
class ConfigFileCreator {
public:
    /// What generation reads of a connection's configuration.
    struct Input {
        std::string serverIp;
        /// Raw value of the connection's VPN protocol, e.g. "openvpn_udp".
        std::string vpnProtocol;
        std::optional<std::vector<std::uint8_t>> configTemplateData;
    };

    class Error : public std::runtime_error {
    public:
        enum class Case { generationFailed };

        static Error generationFailed(std::string detail) { return Error(Case::generationFailed, std::move(detail)); }

        Case errorCase() const { return case_; }
        const std::string& detail() const { return detail_; }

    private:
        Error(Case errorCase, std::string detail);
        Case case_;
        std::string detail_;
    };

    static constexpr std::string_view generatedConfigFileName = "config_from_template.ovpn";

    ConfigFileCreator() = default;

    /// Removes whatever is at `directory` and creates it again, empty, with
    /// missing parents. File-system failures are thrown as
    /// std::filesystem::filesystem_error.
    void prepareDirectory(const std::filesystem::path& directory) const;

    /// Generates the configuration and writes it into `directory`; returns the
    /// file's path. Throws Error, or std::filesystem::filesystem_error when the
    /// file cannot be written. Nothing is written when generation fails.
    std::filesystem::path createConfigFile(const Input& config, const std::filesystem::path& directory) const;

    /// Writes configuration bytes made by generateConfigData() into
    /// `directory`; returns the file's path. Throws
    /// std::filesystem::filesystem_error when the file cannot be written.
    std::filesystem::path writeConfigFile(const std::vector<std::uint8_t>& data,
                                          const std::filesystem::path& directory) const;

    /// The bytes of the configuration. Throws Error.
    std::vector<std::uint8_t> generateConfigData(const Input& config) const;

    /// The XML document that the template is applied to (the address inserted as it is).
    std::string xmlDocumentString(const Input& config) const;
};

}  // namespace zelk::helper
