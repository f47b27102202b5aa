/*
 * Wraps one JSON dictionary and gives typed access to a few of its keys. The state is all in the
 * public `config`, which can be handed to the store whole, so keys without an accessor are kept.
 */
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "dnstool/SystemConfiguration.h"

namespace zelk::dnstool {

/// One DNS entity of the dynamic store.
class DnsSettings {
public:
    DnsSettings() = default;
    explicit DnsSettings(Dictionary entity) : config(std::move(entity)) {}

    // A default-made JSON value is null, hence the explicit empty object.
    Dictionary config = Dictionary::object();

    /// "ServerAddresses"
    void setServerAddresses(const std::optional<std::vector<std::string>>& value);
    /// "DomainName"
    std::optional<std::string> domainName() const;
    void setDomainName(const std::optional<std::string>& value);
    /// "SearchDomains"
    std::optional<std::vector<std::string>> searchDomains() const;
    void setSearchDomains(const std::optional<std::vector<std::string>>& value);
    /// "MetaData"
    std::optional<Dictionary> metaData() const;
    void setMetaData(const std::optional<Dictionary>& value);
};

}  // namespace zelk::dnstool
