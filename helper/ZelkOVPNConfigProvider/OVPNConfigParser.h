#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::helper {

/// Reads an OpenVPN configuration the way OpenVPN 2.6 reads a configuration
/// file, and writes directives back as text that OpenVPN reads the same way.
///
/// Wherever OpenVPN's reading could differ from this one (NUL bytes, lines or
/// parameters near OpenVPN's buffer sizes, more tokens than it takes, escapes
/// it warns about, text beside a block's tags), the text is refused.
class OVPNConfigParser {
public:
    struct Directive {
        /// The name (without a leading "--"), then the parameters, unquoted.
        std::vector<std::string> arguments;
        /// For a `<name>` block other than `<connection>`: the text between the
        /// tag lines, each of its lines ending with a line feed.
        std::optional<std::string> inlineContent;
        /// For a `<connection>` block: the directives inside it (none of them a block).
        std::vector<Directive> connectionDirectives;

        const std::string& name() const { return arguments.front(); }
        bool isConnectionBlock() const { return name() == connectionTag; }
        bool operator==(const Directive&) const = default;
    };

    class ParseError : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    static constexpr std::string_view connectionTag = "connection";
    /// Longest line taken, line feed not counted. OpenVPN reads lines in
    /// pieces of 255 bytes; this stays clear of that.
    static constexpr std::size_t maxLineLength = 250;
    /// OpenVPN keeps a directive's name and at most 15 parameters.
    static constexpr std::size_t maxTokens = 16;

    /// The directives of `text`, in order. Throws ParseError (with the line
    /// number) when OpenVPN would refuse the text or could read it differently.
    static std::vector<Directive> parse(std::string_view text);

    /// One directive a line: the name bare, every parameter double-quoted;
    /// blocks as their tag lines around their content. None when a directive
    /// cannot be written so that parse() and OpenVPN read it back unchanged
    /// (a name that is not plain, control characters in a parameter, a line
    /// too long, block content that would end the block early, a block inside
    /// a connection block).
    static std::optional<std::string> canonicalText(const std::vector<Directive>& directives);
};

}  // namespace zelk::helper
