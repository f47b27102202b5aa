/*
 * Backs the HTTP value types with their lookups and text: method names, header fields, the default
 * deadline and URL error messages. Method conversion in both directions reads one table indexed by
 * the enum's value. Header operations all compare names through namesEqual, and fields enter the
 * list through set, which keeps one field per name. Transport errors get their message from a
 * switch over the code, with optional detail added.
 */
#include "platform/http/HTTPTypes.h"

#include <algorithm>
#include <cctype>

namespace zelk::platform {

namespace {
// Indexed by HTTPMethod's numeric value, so the order must match the enum: get is 1 and gives
// "GET".
constexpr const char* kMethodTexts[] = {"OPTIONS", "GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "TRACE", "CONNECT"};

const char* urlErrorText(URLErrorCode code) {
    switch (code) {
        case URLErrorCode::cancelled: return "cancelled";
        case URLErrorCode::badURL: return "bad URL";
        case URLErrorCode::timedOut: return "the request timed out";
        case URLErrorCode::unsupportedURL: return "unsupported URL";
        case URLErrorCode::cannotFindHost: return "a server with the specified hostname could not be found";
        case URLErrorCode::cannotConnectToHost: return "could not connect to the server";
        case URLErrorCode::networkConnectionLost: return "the network connection was lost";
        case URLErrorCode::httpTooManyRedirects: return "too many HTTP redirects";
        case URLErrorCode::resourceUnavailable: return "the resource is unavailable";
        case URLErrorCode::cannotParseResponse: return "cannot parse response";
        case URLErrorCode::internationalRoamingOff: return "international roaming is off";
        case URLErrorCode::callIsActive: return "a call is active";
        case URLErrorCode::dataNotAllowed: return "data is not allowed";
        case URLErrorCode::dataLengthExceedsMaximum: return "the resource exceeds the maximum size";
        case URLErrorCode::notConnectedToInternet: return "the Internet connection appears to be offline";
        case URLErrorCode::badServerResponse: return "bad server response";
        case URLErrorCode::secureConnectionFailed: return "a TLS error has occurred";
        case URLErrorCode::serverCertificateUntrusted: return "the certificate for this server is invalid";
        case URLErrorCode::cannotCreateFile: return "cannot create file";
        case URLErrorCode::cannotMoveFile: return "cannot move file";
        case URLErrorCode::unknown: break;
    }
    // Reached for unknown and for an integer cast to the enum that matches no case.
    return "an unknown error occurred";
}
}  // namespace

// The cap takes over above 20 seconds: 10 gives 60, while the usual 60 gives 120 rather than 360.
double defaultDeadlineInterval(double timeoutInterval) { return std::min(6 * timeoutInterval, 120.0); }

const char* methodText(HTTPMethod method) { return kMethodTexts[static_cast<int>(method)]; }

std::optional<HTTPMethod> httpMethod(std::string_view text) {
    // The bound must equal the length of kMethodTexts. The match is case-sensitive, so "get" gives
    // nullopt.
    for (int i = 0; i < 9; ++i) {
        if (text == kMethodTexts[i]) return static_cast<HTTPMethod>(i);
    }
    return std::nullopt;
}

HTTPHeaders::HTTPHeaders(std::initializer_list<Field> fields) {
    // Going through set means a name repeated in the list keeps its first position and takes its
    // last value.
    for (const auto& [name, value] : fields) set(name, value);
}

bool HTTPHeaders::namesEqual(std::string_view a, std::string_view b) {
    // Sizes are compared first because std::equal reads as many characters from b as a has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // std::tolower is undefined for negative values other than EOF, hence the cast to
               // unsigned char.
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

void HTTPHeaders::set(const std::string& name, const std::string& value) {
    auto it = std::find_if(fields_.begin(), fields_.end(), [&](const Field& f) { return namesEqual(f.first, name); });
    if (it == fields_.end()) {
        fields_.emplace_back(name, value);
        return;
    }
    // Only the value changes: the field keeps its place and its first spelling, so setting
    // "accept" over "Accept" leaves "Accept".
    it->second = value;
    fields_.erase(
        std::remove_if(std::next(it), fields_.end(), [&](const Field& f) { return namesEqual(f.first, name); }),
        fields_.end());
}

void HTTPHeaders::remove(std::string_view name) {
    fields_.erase(
        std::remove_if(fields_.begin(), fields_.end(), [&](const Field& f) { return namesEqual(f.first, name); }),
        fields_.end());
}

// Returns a copy of the first match; a field with an empty value still counts as present, which
// contains relies on.
std::optional<std::string> HTTPHeaders::value(std::string_view name) const {
    for (const auto& [fieldName, fieldValue] : fields_) {
        if (namesEqual(fieldName, name)) return fieldValue;
    }
    return std::nullopt;
}

HTTPError HTTPError::urlError(URLErrorCode code, const std::string& detail) {
    std::string description = urlErrorText(code);
    if (!detail.empty()) description += " (" + detail + ")";
    // The code is stored as a plain int beside Kind::url, the pair isURLError checks.
    return HTTPError(Kind::url, static_cast<int>(code), description);
}

}  // namespace zelk::platform
