#pragma once

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/dynamicstore/DynamicStore.h"

namespace zelk::dnstool {

using Dictionary = nlohmann::json;

/// The system's dynamic store as the DNS tool sees it: values are dictionaries,
/// anything else counts as absent. Reached through the platform's default session.
class SystemConfiguration {
public:
    using Ptr = std::shared_ptr<SystemConfiguration>;

    explicit SystemConfiguration(platform::DynamicStore::Ptr store = platform::DynamicStore::defaultSession());

    /// The dictionary under `key`, or none when the key is absent or holds something else.
    std::optional<Dictionary> copyValue(const std::string& key) const;
    bool setValue(const std::string& key, const Dictionary& value);
    bool removeValue(const std::string& key);

private:
    platform::DynamicStore::Ptr store_;
};

}  // namespace zelk::dnstool
