/*
 * Passes reads and writes on to the dynamic store, and answers none or false when there is no
 * store.
 */
#include "dnstool/SystemConfiguration.h"

namespace zelk::dnstool {

SystemConfiguration::SystemConfiguration(platform::DynamicStore::Ptr store) : store_(std::move(store)) {}

std::optional<Dictionary> SystemConfiguration::copyValue(const std::string& key) const {
    if (!store_) return std::nullopt;
    auto value = store_->copyValue(key);
    // Callers use the result as an object, so other JSON types are turned away here.
    if (!value || !value->is_object()) return std::nullopt;
    return value;
}

bool SystemConfiguration::setValue(const std::string& key, const Dictionary& value) {
    return store_ && store_->setValue(key, value);
}

bool SystemConfiguration::removeValue(const std::string& key) { return store_ && store_->removeValue(key); }

}  // namespace zelk::dnstool
