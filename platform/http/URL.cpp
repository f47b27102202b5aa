#include "platform/http/URL.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstdio>

namespace zelk::platform {

namespace {

// The cast matters because the ctype functions are undefined for negative values, which a plain
// char holds for bytes above 0x7F where char is signed.
bool isUnreserved(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool isSubDelim(char c) {
    switch (c) {
        case '!':
        case '$':
        case '&':
        case '\'':
        case '(':
        case ')':
        case '*':
        case '+':
        case ',':
        case ';':
        case '=': return true;
        default: return false;
    }
}
bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

/// Every character is unreserved, a sub-delimiter, one of `extra`, or part of a valid escape.
bool validChars(std::string_view text, std::string_view extra) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            // Both hex digits must lie inside the text: "%4" fails here, while "%41" passes and
            // the loop steps over its digits.
            if (i + 2 >= text.size()) return false;
            if (!isHex(text[i + 1]) || !isHex(text[i + 2])) return false;
            i += 2;
            continue;
        }
        if (isUnreserved(c) || isSubDelim(c) || extra.find(c) != std::string_view::npos) continue;
        return false;
    }
    return true;
}

/// The path, query and fragment after the scheme or authority.
std::optional<URLComponents> parsePathQueryFragment(std::string_view rest, URLComponents result) {
    // The fragment is cut off before the query is looked for, because a '?' after '#' belongs to
    // the fragment: "/a#b?c" has no query. A second '#' is refused, as it is not among the
    // characters a fragment may hold.
    const auto fragmentStart = rest.find('#');
    if (fragmentStart != std::string_view::npos) {
        const auto fragment = rest.substr(fragmentStart + 1);
        if (!validChars(fragment, ":@/?")) return std::nullopt;
        result.fragment = std::string(fragment);
        rest = rest.substr(0, fragmentStart);
    }
    const auto queryStart = rest.find('?');
    if (queryStart != std::string_view::npos) {
        const auto query = rest.substr(queryStart + 1);
        if (!validChars(query, ":@/?")) return std::nullopt;
        result.percentEncodedQuery = std::string(query);
        rest = rest.substr(0, queryStart);
    }
    if (!validChars(rest, ":@/")) return std::nullopt;
    result.percentEncodedPath = std::string(rest);
    return result;
}

/// `anyForm`: an empty host and a missing authority are allowed.
std::optional<URLComponents> parseURL(std::string_view text, bool anyForm) {
    URLComponents result;
    const auto colon = text.find(':');
    // An empty scheme is refused here, so reading scheme[0] below is within bounds.
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    const auto scheme = text.substr(0, colon);
    if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return std::nullopt;
    for (char c : scheme) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
    result.scheme = std::string(scheme);
    auto rest = text.substr(colon + 1);
    if (rest.substr(0, 2) != "//") {
        if (!anyForm) return std::nullopt;
        // Cleared so that string() writes the path straight after the colon, without "//".
        result.hasAuthority = false;
        return parsePathQueryFragment(rest, std::move(result));
    }
    rest.remove_prefix(2);

    const auto authorityEnd = rest.find_first_of("/?#");
    auto authority = rest.substr(0, authorityEnd);
    // The npos case needs its own branch, since substr() throws when the start lies past the end.
    rest = authorityEnd == std::string_view::npos ? std::string_view{} : rest.substr(authorityEnd);

    // Splits at the last '@'. An earlier one would land in the user info, where validChars()
    // refuses it, so "a@b@h" fails as a whole.
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        const auto userInfo = authority.substr(0, at);
        if (!validChars(userInfo, ":")) return std::nullopt;
        result.userInfo = std::string(userInfo);
        authority.remove_prefix(at + 1);
    }
    std::string_view portText;
    bool hasPort = false;
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        // inet_pton() needs a terminated string, which a view into the URL does not provide, hence
        // the copy. The host is stored without its brackets.
        const std::string literal(authority.substr(1, close - 1));
        in6_addr address{};
        if (inet_pton(AF_INET6, literal.c_str(), &address) != 1) return std::nullopt;
        result.host = literal;
        const auto after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::nullopt;
            hasPort = true;
            portText = after.substr(1);
        }
    } else {
        // The host ends at the first colon, so a host outside brackets never contains one. Code
        // that writes a host back relies on this: a colon in it means an IPv6 literal that needs
        // its brackets again.
        const auto portColon = authority.find(':');
        const auto host = authority.substr(0, portColon);
        if (!validChars(host, {})) return std::nullopt;
        result.host = std::string(host);
        if (portColon != std::string_view::npos) {
            hasPort = true;
            portText = authority.substr(portColon + 1);
        }
    }
    if (result.host.empty() && (!anyForm || result.userInfo || hasPort)) return std::nullopt;
    if (hasPort && !portText.empty()) {
        // Five digits at most keep the sum at 99999 or below, so the int cannot overflow before
        // the range check.
        if (portText.size() > 5) return std::nullopt;
        int port = 0;
        for (char c : portText) {
            if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
            port = port * 10 + (c - '0');
        }
        if (port > 65535) return std::nullopt;
        result.port = port;
    }
    return parsePathQueryFragment(rest, std::move(result));
}

/// A reference split as RFC 3986, appendix B does it.
struct Reference {
    std::optional<std::string_view> scheme;
    std::optional<std::string_view> authority;
    std::string_view path;
    std::optional<std::string_view> query;
    std::optional<std::string_view> fragment;
};

// Nothing is validated here. The order of the cuts matters: once fragment and query are gone, a
// colon or slash inside them can't be taken for the end of a scheme or authority.
Reference splitReference(std::string_view text) {
    Reference result;
    if (const auto hash = text.find('#'); hash != std::string_view::npos) {
        result.fragment = text.substr(hash + 1);
        text = text.substr(0, hash);
    }
    if (const auto question = text.find('?'); question != std::string_view::npos) {
        result.query = text.substr(question + 1);
        text = text.substr(0, question);
    }
    // A colon counts as the end of a scheme only if no slash precedes it, so "a/b:c" stays a
    // relative path.
    if (const auto colon = text.find(':');
        colon != std::string_view::npos && colon > 0 && text.substr(0, colon).find('/') == std::string_view::npos) {
        result.scheme = text.substr(0, colon);
        text = text.substr(colon + 1);
    }
    if (text.substr(0, 2) == "//") {
        text.remove_prefix(2);
        const auto end = text.find('/');
        result.authority = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end);
    }
    result.path = text;
    return result;
}

/// RFC 3986, section 5.2.4.
std::string removeDotSegments(std::string_view input) {
    std::string output;
    while (!input.empty()) {
        if (input.substr(0, 3) == "../") {
            input.remove_prefix(3);
        } else if (input.substr(0, 2) == "./") {
            input.remove_prefix(2);
        } else if (input.substr(0, 3) == "/./") {
            input.remove_prefix(2);
        } else if (input == "/.") {
            input = "/";
        } else if (input.substr(0, 4) == "/../" || input == "/..") {
            // Keeps the slash that starts the next segment, or supplies one when the input was
            // just "/..", so "/a/.." becomes "/". With no segment left to drop, the output stays
            // empty and ".." cannot climb above the root.
            input = input.size() == 3 ? std::string_view("/") : input.substr(3);
            const auto slash = output.rfind('/');
            output.erase(slash == std::string::npos ? 0 : slash);
        } else if (input == "." || input == "..") {
            input = {};
        } else {
            // The search skips a leading slash so that it moves along with its segment. At least
            // one character is taken each time, which guarantees that the loop ends.
            const auto next = input.find('/', input.front() == '/' ? 1 : 0);
            output += input.substr(0, next);
            input = next == std::string_view::npos ? std::string_view{} : input.substr(next);
        }
    }
    return output;
}

std::string authorityText(const URLComponents& components) {
    std::string text;
    if (components.userInfo) text += *components.userInfo + "@";
    text += components.host.find(':') != std::string::npos ? "[" + components.host + "]" : components.host;
    if (components.port) text += ":" + std::to_string(*components.port);
    return text;
}

}  // namespace

// The more the reference states, the less comes from the base: a scheme or authority replaces
// everything after it, and a path replaces the base's query. The base's fragment is never
// inherited.
std::optional<URL> URL::resolving(std::string_view reference, const URL& base) {
    const Reference r = splitReference(reference);
    const URLComponents& b = base.components();
    std::string scheme;
    std::optional<std::string> authority;
    std::string path;
    std::optional<std::string_view> query = r.query;
    if (r.scheme) {
        scheme = std::string(*r.scheme);
        if (r.authority) authority = std::string(*r.authority);
        path = removeDotSegments(r.path);
    } else {
        scheme = b.scheme;
        if (r.authority) {
            authority = std::string(*r.authority);
            path = removeDotSegments(r.path);
        } else {
            if (b.hasAuthority) authority = authorityText(b);
            if (r.path.empty()) {
                path = b.percentEncodedPath;
                if (!r.query && b.percentEncodedQuery) query = *b.percentEncodedQuery;
            } else if (r.path.front() == '/') {
                path = removeDotSegments(r.path);
            } else {
                std::string merged;
                if (b.hasAuthority && b.percentEncodedPath.empty()) {
                    merged = "/" + std::string(r.path);
                } else {
                    // Replaces what follows the base's last slash: "/a/b" with "c" gives "/a/c",
                    // while "/a/b/" with "c" gives "/a/b/c".
                    const auto slash = b.percentEncodedPath.rfind('/');
                    merged = (slash == std::string::npos ? std::string() : b.percentEncodedPath.substr(0, slash + 1)) +
                             std::string(r.path);
                }
                path = removeDotSegments(merged);
            }
        }
    }
    std::string text = scheme + ":";
    if (authority) text += "//" + *authority;
    text += path;
    if (query) text += "?" + std::string(*query);
    if (r.fragment) text += "#" + std::string(*r.fragment);
    // Parses the joined text anew, so bad characters, schemes or ports in the reference are caught
    // here and give no URL.
    return makeAbsolute(text);
}

std::optional<URLComponents> URLComponents::parse(std::string_view text) { return parseURL(text, false); }

std::optional<URLComponents> URLComponents::parseAbsolute(std::string_view text) { return parseURL(text, true); }

std::string URLComponents::string() const {
    if (!hasAuthority) {
        std::string text = scheme + ":" + percentEncodedPath;
        if (percentEncodedQuery) text += "?" + *percentEncodedQuery;
        if (fragment) text += "#" + *fragment;
        return text;
    }
    std::string text = scheme + "://";
    if (userInfo) text += *userInfo + "@";
    if (host.find(':') != std::string::npos) {
        text += "[" + host + "]";
    } else {
        text += host;
    }
    if (port) text += ":" + std::to_string(*port);
    text += percentEncodedPath;
    if (percentEncodedQuery) text += "?" + *percentEncodedQuery;
    if (fragment) text += "#" + *fragment;
    return text;
}

std::optional<URL> URL::make(std::string_view text) {
    auto components = URLComponents::parse(text);
    if (!components) return std::nullopt;
    return URL(std::string(text), std::move(*components));
}

std::optional<URL> URL::makeAbsolute(std::string_view text) {
    auto components = URLComponents::parseAbsolute(text);
    if (!components) return std::nullopt;
    return URL(std::string(text), std::move(*components));
}

std::optional<URL> URL::fileURL(const std::filesystem::path& path) {
    const std::string& text = path.native();
    // A relative path would put its first segment where the host belongs. A NUL is refused because
    // system calls would end the path there.
    if (!path.is_absolute() || text.find('\0') != std::string::npos) return std::nullopt;
    return makeAbsolute("file://" + percentEncode(text, "!$&'()*+,;=:@/"));
}

// Compares without regard to case, since the parser keeps the scheme as written.
bool URL::isFileURL() const {
    const std::string& name = components_.scheme;
    return name.size() == 4 && std::tolower(static_cast<unsigned char>(name[0])) == 'f' &&
           std::tolower(static_cast<unsigned char>(name[1])) == 'i' &&
           std::tolower(static_cast<unsigned char>(name[2])) == 'l' &&
           std::tolower(static_cast<unsigned char>(name[3])) == 'e';
}

// An escaped slash decodes too, so "/a%2Fb" gives "/a/b" and the segment borders can no longer be
// told from the result.
std::string URL::path() const { return percentDecode(components_.percentEncodedPath); }

// Expects raw text: a '%' in the component is escaped, so "%20" turns into "%2520". Slashes pass
// through, and "b/c" adds two segments. The query and fragment of this URL are kept.
URL URL::appendingPathComponent(std::string_view component) const {
    URLComponents components = components_;
    std::string& path = components.percentEncodedPath;
    const std::string encoded = percentEncode(component, "!$&'()*+,;=:@/");
    const bool baseEndsWithSlash = !path.empty() && path.back() == '/';
    const bool componentStartsWithSlash = !encoded.empty() && encoded.front() == '/';
    // These branches leave one slash at the joint: "/a/" with "/b" and "/a" with "b" both give
    // "/a/b". An empty component after "/a" adds a trailing slash.
    if (baseEndsWithSlash && componentStartsWithSlash) {
        path += encoded.substr(1);
    } else if (!baseEndsWithSlash && !componentStartsWithSlash) {
        path += "/" + encoded;
    } else {
        path += encoded;
    }
    // The text has to be built before the components are moved from.
    std::string text = components.string();
    return URL(std::move(text), std::move(components));
}

std::string percentEncode(std::string_view text, std::string_view alsoAllowed) {
    std::string result;
    result.reserve(text.size());
    for (char c : text) {
        if (isUnreserved(c) || alsoAllowed.find(c) != std::string_view::npos) {
            result += c;
        } else {
            // Room for '%', two digits and the terminator. The unsigned cast below keeps a byte
            // such as 0xC3 from being sign-extended into more digits.
            char escape[4];
            std::snprintf(escape, sizeof escape, "%%%02X", static_cast<unsigned char>(c));
            result += escape;
        }
    }
    return result;
}

std::string percentDecode(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Incomplete or invalid escapes are copied as they stand, so "%zz" is unchanged and stoi()
        // sees only hex digits. Decoding is a single pass: "%2541" gives "%41", not "A". A '+'
        // stays a plus.
        if (text[i] == '%' && i + 2 < text.size() && isHex(text[i + 1]) && isHex(text[i + 2])) {
            result += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            result += text[i];
        }
    }
    return result;
}

}  // namespace zelk::platform
