/*
 * Turns the stored auto-connect choice into a connection target, and rewrites choices kept in the
 * older layout. Resolving reads one dictionary entry by the raw value of the current protocol and
 * hands the primary key found there to the target factory. Migration walks the selectable
 * protocols, builds a target from the old type and item names through database lookups, and stores
 * only its primary key. A lookup that fails falls back to a broader target, down to quick.
 */
#include "ZelkVPN/connection/ConnectionTargetItemResolver.h"

#include "ZelkAppCore/database/DBHelperServerCategory.h"
#include "ZelkVPN/base/DefaultsKeys.h"
#include "ZelkVPN/base/RemoteConfigHelper.h"

namespace zelk::app {

namespace {

using platform::DefaultsDictionary;

// A missing key and a value of another type both give none, so callers treat a malformed entry
// like an absent one.
std::optional<std::string> text(const DefaultsDictionary& dictionary, const std::string& key) {
    const auto found = dictionary.find(key);
    if (found == dictionary.end()) return std::nullopt;
    if (const auto* value = std::get_if<std::string>(&found->second)) return *value;
    return std::nullopt;
}

}  // namespace

std::optional<core::ConnectionTarget> ConnectionTargetItemResolver::resolveConnectionTarget() const {
    const auto stored =
        DefaultsKeys::userDefaults()->dictionary(DefaultsKeys::autoConnectOnLaunchConnectionTarget().keyPath);
    const auto key = stored ? text(*stored, DefaultsKeys::currentVPNProtocol().rawValue()) : std::nullopt;
    // A missing dictionary, a missing protocol entry and a non-string value all end here, so the
    // returned optional is filled on either path.
    if (!key) return core::ConnectionTarget::quick();
    auto target = core::ConnectionTargetFactory::create(*key, *dbHelper);
    if (logger_) logger_->info("Connection target resolved to " + target.primaryKey());
    return target;
}

std::optional<core::Country> ConnectionTargetItemResolver::country(const std::string& named) const {
    for (auto& found : dbHelper->countries(DefaultsKeys::currentVPNProtocol(), {}, named)) {
        // The name is compared again for equality, so a row that the query returns under another
        // name is not taken.
        if (found.name == named) return found;
    }
    return std::nullopt;
}

core::ConnectionTarget ConnectionTargetItemResolver::migratedTarget(
    const std::optional<std::string>& type, const std::optional<std::string>& firstItem,
    const std::optional<std::string>& secondItem) const {
    using core::ConnectionTarget;
    if (!type || !firstItem) return ConnectionTarget::quick();
    const std::string second = secondItem.value_or("");
    // The first item names either a category or a country, and that decides how the type is read.
    // Outside the categories it has to be a known country, or the result is quick.
    if (!core::DBHelperServerCategory::category(*firstItem)) {
        const auto found = country(*firstItem);
        if (!found) return ConnectionTarget::quick();
        if (*type == "city") {
            const auto cities = dbHelper->citiesByCountryName(second);
            return cities.empty() ? ConnectionTarget::country(*found) : ConnectionTarget::city(cities.front());
        }
        if (*type == "server") {
            const auto server = dbHelper->findServer(second);
            return server ? ConnectionTarget::server(*server) : ConnectionTarget::country(*found);
        }
        return ConnectionTarget::country(*found);
    }
    const auto categories = dbHelper->categoriesWith(*firstItem);
    if (categories.empty()) return ConnectionTarget::quick();
    const auto& category = categories.front();
    if (*type == "country") {
        const auto found = country(second);
        return found ? ConnectionTarget::categoryCountry(category, *found) : ConnectionTarget::category(category);
    }
    if (*type == "server") {
        const auto server = dbHelper->findServer(second);
        // An unknown server keeps the part that was understood: type "server" with a known
        // category and an unmatched second item gives the category alone.
        return server ? ConnectionTarget::categoryServer(category, *server) : ConnectionTarget::category(category);
    }
    return ConnectionTarget::category(category);
}

void ConnectionTargetItemResolver::migrateConnectOnLaunchTargets() const {
    const auto defaults = DefaultsKeys::userDefaults();
    const auto& targetsKey = DefaultsKeys::autoConnectOnLaunchConnectionTarget().keyPath;
    const auto& oldKey = DefaultsKeys::connectOnLaunch().keyPath;
    const auto current = defaults->dictionary(targetsKey);
    if (!current || !current->empty()) return;

    const auto old = defaults->dictionary(oldKey);
    for (const auto& protocol : selectableVPNProtocols()) {
        std::optional<std::string> type, firstItem, secondItem;
        if (old) {
            const auto entry = old->find(protocol.rawValue());
            if (entry != old->end()) {
                if (const auto* fields = std::get_if<DefaultsDictionary>(&entry->second)) {
                    type = text(*fields, "type");
                    firstItem = text(*fields, "firstItem");
                    secondItem = text(*fields, "secondItem");
                }
            }
        }
        // A protocol without an old entry arrives here with three empty values and is stored as
        // quick.
        const auto target = migratedTarget(type, firstItem, secondItem);
        // Read again on each pass, because the previous pass has stored its own entry and writing
        // back an earlier copy would drop it.
        auto targets = defaults->dictionary(targetsKey);
        if (targets) {
            (*targets)[protocol.rawValue()] = target.primaryKey();
            defaults->set(std::move(*targets), targetsKey);
        } else {
            defaults->removeObject(targetsKey);
        }
    }
    defaults->removeObject(oldKey);
}

}  // namespace zelk::app
