/*
 * Turns a description of an API call into a URL request ready to send, and supplies the user agent
 * and authorization header such requests use. The conversion joins the current base address and
 * path, sets headers, cache policy, time limit and body limit, and lets the parameter encoder
 * finish the request. The user agent is assembled once from the bundle and the kernel release.
 */
#include "ZelkAppCore/api/APIRequestConvertible.h"

#include <openssl/evp.h>
#include <sys/utsname.h>

#include <cctype>

namespace zelk::core {

platform::URLRequest APIRequestConvertible::asURLRequest() const {
    const platform::URL url = currentURL(baseRotation()).appendingPathComponent(path());
    platform::URLRequest request(url.absoluteString(), platform::CachePolicy::useProtocolCachePolicy, 60);
    request.httpMethod = platform::methodText(method());
    auto fields = headers().value_or(std::map<std::string, std::string>{});
    fields["user-agent"] = userAgent();
    for (const auto& [name, value] : fields) request.headers.set(name, value);
    // A field of the request under another spelling of the name never replaces the system's user agent.
    request.headers.set("user-agent", userAgent());
    // Replaces the policy given to the constructor, as the next line replaces its 60-second
    // timeout.
    request.cachePolicy = platform::CachePolicy::reloadIgnoringLocalCacheData;
    request.timeoutInterval = timeoutInterval();
    // No answer of the service is longer than the executor reads as JSON.
    request.maximumBodySize = platform::maxJSONResponseBytes;
    // Encoding comes last because the encoder takes over the finished request and returns the one
    // to send.
    return parameterEncoding()->encode(std::move(request), params());
}

AuthorizationHeaderField authorizationHeaderField(const std::string& token) {
    const std::string plain = "token:" + token;
    // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock adds a
    // terminating NUL. For the token "abc" the plain text has 9 bytes, so 13 are reserved, 12 are
    // reported, and the resize below drops the NUL.
    std::string encoded(4 * ((plain.size() + 2) / 3) + 1, '\0');
    const int length =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                        reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
    encoded.resize(static_cast<std::size_t>(length));
    return {"Authorization", "Basic " + encoded};
}

std::string operatingSystemVersion() {
    utsname name{};
    if (::uname(&name) != 0) return "0.0.0";
    const std::string release = name.release;
    int parts[3] = {0, 0, 0};
    std::size_t position = 0;
    // Reads up to three dot-separated numbers and stops at the first other character; parts not
    // reached stay 0. "6.8.0-45-generic" gives 6.8.0, and "6.8-rc1" also gives 6.8.0, because the
    // dash ends the loop after the 8.
    for (int i = 0; i < 3 && position < release.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(release[position]))) break;
        int value = 0;
        while (position < release.size() && std::isdigit(static_cast<unsigned char>(release[position]))) {
            value = value * 10 + (release[position++] - '0');
        }
        parts[i] = value;
        if (position >= release.size() || release[position] != '.') break;
        ++position;
    }
    return std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." + std::to_string(parts[2]);
}

std::string makeUserAgent(const platform::Bundle& mainBundle, const std::string& systemVersion) {
    const std::string distribution =
        mainBundle.bundleIdentifier() == "com.zelkvpn.osx-apple" ? "applestore" : "regular";
    // A bundle without a short version leaves the place after the slash empty, as in "(regular/)".
    return "ZelkApp macOS (" + distribution + "/" + mainBundle.shortVersion().value_or("") + ") macOS/" + systemVersion;
}

const std::string& userAgent() {
    // Never destroyed: a request retried on its session's thread may still read it while the process exits.
    static const auto* const agent =
        new std::string(makeUserAgent(*platform::Bundle::main(), operatingSystemVersion()));
    return *agent;
}

}  // namespace zelk::core
