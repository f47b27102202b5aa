#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zelk::helper {

/// Hands out the meaningful lines of a configuration file one at a time:
/// lines trimmed of blanks, empty lines and "#" comments left out.
class OVPNConfigReader {
public:
    enum class Encoding { utf8 };

    /// Reads the whole file. Throws std::runtime_error when it cannot be read
    /// or is not valid in the encoding.
    OVPNConfigReader(const std::string& path, Encoding encoding);

    /// The next meaningful line, trimmed; none at the end of the file.
    std::optional<std::string> nextLine();
    /// The next line, trimmed, whether meaningful or not; none at the end.
    std::optional<std::string> nextRawLine();

    const std::string& fileContent() const { return fileContent_; }
    Encoding encoding() const { return encoding_; }
    std::int64_t lineIndex() const { return lineIndex_; }

private:
    std::string fileContent_;
    Encoding encoding_;
    std::int64_t lineIndex_ = 0;
    std::vector<std::string> lines_;
};

/// Decides whether a generated OpenVPN configuration may be run as root:
/// every directive outside inline blocks must be on the allowlist, and the
/// allowlist holds nothing that runs a program or writes a file.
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

    /// Whether the file is acceptable. Consumes the reader: call once.
    bool validate();

    /// Whether a trimmed line begins with an allowed directive, alone or
    /// followed by white space.
    bool isAllowed(const std::string& line) const;

    const std::string& configPath() const { return configPath_; }

private:
    /// Moves the reader past the block that `openingTag` opens. False when the
    /// block never ends or a line inside it holds the closing tag after other text.
    bool skipBlock(const std::string& openingTag);

    std::string configPath_;
    std::shared_ptr<OVPNConfigReader> configReader_;
};

}  // namespace zelk::helper
