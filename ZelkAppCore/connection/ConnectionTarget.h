#pragma once

#include <optional>
#include <string>

#include "ZelkAppCore/database/ServerRecords.h"
#include "ZelkAppCore/servers/Country.h"
#include "ZelkAppCore/servers/Server.h"

namespace zelk::core {

class DBHelper;
class RealmHelper;

/// What the user wants to connect to. A plain value: the payloads are full
/// copies of the value models. Two targets are equal when their primary keys are.
class ConnectionTarget {
public:
    enum class Case { server, city, country, category, categoryServer, categoryCity, categoryCountry, quick };

    static ConnectionTarget server(Server server);
    static ConnectionTarget city(City city);
    static ConnectionTarget country(Country country);
    static ConnectionTarget category(ZelkServerCategory category);
    static ConnectionTarget categoryServer(ZelkServerCategory category, Server server);
    static ConnectionTarget categoryCity(ZelkServerCategory category, City city);
    static ConnectionTarget categoryCountry(ZelkServerCategory category, Country country);
    static ConnectionTarget quick() { return ConnectionTarget(Case::quick); }

    Case targetCase() const { return case_; }
    /// The payload parts the case carries; none for the others.
    const std::optional<Server>& serverPayload() const { return server_; }
    const std::optional<City>& cityPayload() const { return city_; }
    const std::optional<Country>& countryPayload() const { return country_; }
    const std::optional<ZelkServerCategory>& categoryPayload() const { return category_; }

    /// The case name: "server", "city", ..., "quick".
    std::string rawValue() const;
    /// "<kind>:<country code>:<city name>:<category id>:<server id>", "-" for each absent
    /// part. Stored data: nothing is escaped.
    std::string primaryKey() const;

    bool operator==(const ConnectionTarget& other) const { return primaryKey() == other.primaryKey(); }

private:
    explicit ConnectionTarget(Case targetCase) : case_(targetCase) {}

    Case case_;
    std::optional<Server> server_;
    std::optional<City> city_;
    std::optional<Country> country_;
    std::optional<ZelkServerCategory> category_;
};

/// Turns primary keys into targets and targets into the records they name. Every
/// operation reads the open store and throws std::logic_error when the store has
/// not been initialised yet (DBHelper::initiliazeRealm).
struct ConnectionTargetFactory {
    /// The records a key or a target names; each absent when not stored.
    struct StoredItems {
        std::optional<CountryItem> countryItem;
        std::optional<CityItem> cityItem;
        std::optional<ServerCategory> category;
        std::optional<ServerItem> serverItem;
    };

    /// decode, then create from the records found: `quick` when the key resolves to nothing.
    static ConnectionTarget create(const std::string& from, const DBHelper& using_);
    /// The records of a key's parts; the kind part is ignored. A key that is not five
    /// parts is logged ("Could not decode primaryKey: <key>.") and names nothing.
    static StoredItems decode(const std::string& from, const RealmHelper& using_);
    /// The target that the present records describe (`quick` for any other combination).
    static ConnectionTarget create(const std::optional<CountryItem>& countryItem,
                                   const std::optional<CityItem>& cityItem,
                                   const std::optional<ServerCategory>& category,
                                   const std::optional<ServerItem>& serverItem);
    static ConnectionTarget create(const StoredItems& items) {
        return create(items.countryItem, items.cityItem, items.category, items.serverItem);
    }
    /// The stored records the target names, for linking a stored intent to them.
    static StoredItems storedItems(const ConnectionTarget& for_, const RealmHelper& using_);
};

}  // namespace zelk::core
