#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zelk::platform {

/// The parts of an absolute URL (RFC 3986). Path, query and fragment are kept
/// percent-encoded as they appear in the text; the host is kept without the
/// brackets of an IPv6 literal.
struct URLComponents {
    std::string scheme;
    std::optional<std::string> userInfo;
    std::string host;
    std::optional<int> port;
    std::string percentEncodedPath;
    std::optional<std::string> percentEncodedQuery;
    std::optional<std::string> fragment;
    /// Whether the text has an authority ("scheme://..."); only parseAbsolute gives false.
    bool hasAuthority = true;

    /// Parses an absolute URL with an authority ("scheme://host..."). None when
    /// the text holds a character that no URL may hold, a malformed escape, a
    /// port that is not a number, or no host.
    static std::optional<URLComponents> parse(std::string_view text);
    /// Parses any absolute URL: one with an authority whose host may be empty
    /// ("file:///tmp/x"), or one without an authority ("file:/tmp/x",
    /// "mailto:a@b"). Otherwise as strict as parse().
    static std::optional<URLComponents> parseAbsolute(std::string_view text);

    /// The URL text of the components.
    std::string string() const;
};

/// An absolute URL, always valid.
class URL {
public:
    /// None when the text is no valid absolute URL (see URLComponents::parse).
    static std::optional<URL> make(std::string_view text);
    /// None when the text is no absolute URL of any form (see URLComponents::parseAbsolute).
    static std::optional<URL> makeAbsolute(std::string_view text);
    /// The URL that `reference`, absolute or relative, names when read against
    /// `base` (RFC 3986, section 5.2, strict: a reference with a scheme is taken
    /// as it is, dot segments removed). None when the result is no absolute URL
    /// of any form, for instance when the reference holds a blank or a byte
    /// outside ASCII.
    static std::optional<URL> resolving(std::string_view reference, const URL& base);
    /// The file URL of an absolute path: "file://" and the percent-encoded path.
    /// None for a relative path or one that holds a NUL.
    static std::optional<URL> fileURL(const std::filesystem::path& path);

    const std::string& absoluteString() const { return text_; }
    const URLComponents& components() const { return components_; }
    const std::string& scheme() const { return components_.scheme; }
    const std::string& host() const { return components_.host; }
    std::optional<int> port() const { return components_.port; }
    /// The path, percent-decoded ("" when the URL has none).
    std::string path() const;
    /// The path of the URL text, percent-decoded; the same as `path()` for an absolute URL.
    std::string relativePath() const { return path(); }
    const std::optional<std::string>& query() const { return components_.percentEncodedQuery; }
    /// None when the text has no "#"; empty after a "#" with nothing behind it.
    const std::optional<std::string>& fragment() const { return components_.fragment; }
    /// Whether the scheme is "file" (in any letter case).
    bool isFileURL() const;

    /// The URL with `component` added to the path: one "/" between the two,
    /// and every character of `component` that has no place in a path segment
    /// ("?", "#", "%", blanks, ...) percent-encoded. Slashes inside `component` stay.
    URL appendingPathComponent(std::string_view component) const;

    bool operator==(const URL& other) const { return text_ == other.text_; }

private:
    URL(std::string text, URLComponents components) : text_(std::move(text)), components_(std::move(components)) {}
    std::string text_;
    URLComponents components_;
};

/// Percent-encodes every byte of `text` that is neither an unreserved character
/// (ALPHA, DIGIT, "-", ".", "_", "~") nor one of `alsoAllowed`.
std::string percentEncode(std::string_view text, std::string_view alsoAllowed = {});
/// Decodes "%XX" escapes; invalid escapes stay as they are.
std::string percentDecode(std::string_view text);

}  // namespace zelk::platform
