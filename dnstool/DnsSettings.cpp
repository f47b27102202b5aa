/*
 * Reads and writes single keys of a DNS entity held as JSON. The getters give a value only when
 * the key is present with the expected type, so a malformed entry looks the same as a missing one.
 * The setters go through store, where none erases the key.
 */
#include "dnstool/DnsSettings.h"

namespace zelk::dnstool {

namespace {

// One element that is not a string voids the whole list, while an empty array gives an empty list,
// not none.
std::optional<std::vector<std::string>> stringList(const Dictionary& config, const char* key) {
    auto it = config.find(key);
    if (it == config.end() || !it->is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& item : *it) {
        if (!item.is_string()) return std::nullopt;
        out.push_back(item.get<std::string>());
    }
    return out;
}

template <typename T>
void store(Dictionary& config, const char* key, const std::optional<T>& value) {
    // Keyed access and erase throw on a number, string or array, so such a config is first
    // replaced by an empty object and its old value is dropped.
    if (!config.is_object()) config = Dictionary::object();
    if (value) {
        config[key] = *value;
    } else {
        config.erase(key);
    }
}

}  // namespace

void DnsSettings::setServerAddresses(const std::optional<std::vector<std::string>>& value) {
    store(config, "ServerAddresses", value);
}

std::optional<std::string> DnsSettings::domainName() const {
    auto it = config.find("DomainName");
    if (it == config.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

void DnsSettings::setDomainName(const std::optional<std::string>& value) { store(config, "DomainName", value); }

std::optional<std::vector<std::string>> DnsSettings::searchDomains() const {
    return stringList(config, "SearchDomains");
}

void DnsSettings::setSearchDomains(const std::optional<std::vector<std::string>>& value) {
    store(config, "SearchDomains", value);
}

std::optional<Dictionary> DnsSettings::metaData() const {
    auto it = config.find("MetaData");
    if (it == config.end() || !it->is_object()) return std::nullopt;
    return *it;
}

void DnsSettings::setMetaData(const std::optional<Dictionary>& value) { store(config, "MetaData", value); }

}  // namespace zelk::dnstool
