/*
 * Picks well-formed IP addresses and domain names out of JSON lists. Both list functions pass
 * their own check to validEntries(), which keeps the passing strings in order and skips other
 * entries, so one bad entry doesn't cost the rest.
 */
#include "platform/dynamicstore/DnsText.h"

#include <arpa/inet.h>

namespace zelk::platform::dnstext {

namespace {

template <typename Check>
std::vector<std::string> validEntries(const nlohmann::json& entity, const char* key, Check check) {
    std::vector<std::string> out;
    // A non-object, a missing key and a value that isn't an array all give an empty list, not an
    // error.
    if (!entity.is_object()) return out;
    auto it = entity.find(key);
    if (it == entity.end() || !it->is_array()) return out;
    for (const auto& item : *it)
        if (item.is_string() && check(item.get<std::string>())) out.push_back(item.get<std::string>());
    return out;
}

}  // namespace

bool isAddress(const std::string& text) {
    // Sized for IPv6, so the shorter IPv4 result fits too; only the return value is used.
    unsigned char buffer[sizeof(struct in6_addr)];
    return ::inet_pton(AF_INET, text.c_str(), buffer) == 1 || ::inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

bool isDomainName(std::string_view text) {
    // The empty check must come first, because front() needs a character.
    if (text.empty() || text.size() > 253 || text.front() == '-' || text.front() == '.') return false;
    for (char c : text) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                  c == '.';
        if (!ok) return false;
    }
    return true;
}

std::vector<std::string> validAddresses(const nlohmann::json& entity, const char* key) {
    return validEntries(entity, key, [](const std::string& text) { return isAddress(text); });
}

std::vector<std::string> validDomains(const nlohmann::json& entity, const char* key) {
    return validEntries(entity, key, [](const std::string& text) { return isDomainName(text); });
}

}  // namespace zelk::platform::dnstext
