#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ZelkAppCore/api/Location.h"
#include "ZelkAppCore/database/AccountRecords.h"

namespace zelk::core {

/// The stored type of a server's position; its values are read and written as a
/// `LocationItem` (lat, long). No primary key: every server owns its own.
inline constexpr const char* locationItemClassName = "LocationItem";

/// A category of servers; one record is shared by every server that lists its id.
/// Primary key "id". `servers` (computed) are the servers whose `categories` hold it.
class ServerCategory final : public Record {
public:
    static constexpr const char* className = "ServerCategory";
    ServerCategory() : Record(platform::Object(className)) {}
    explicit ServerCategory(platform::Object object) : Record(std::move(object)) {}

    std::string name() const { return get<std::string>("name"); }
    std::int64_t id() const { return get<std::int64_t>("id"); }
    std::string description() const { return get<std::string>("Description"); }

    void setName(std::string value) { set("name", std::move(value)); }
    void setId(std::int64_t value) { set("id", value); }
};

/// One technology a server offers. No primary key: each server owns its records.
class ServerTechnology final : public Record {
public:
    static constexpr const char* className = "ServerTechnology";
    ServerTechnology() : Record(platform::Object(className)) {}
    explicit ServerTechnology(platform::Object object) : Record(std::move(object)) {}

    std::int64_t id() const { return get<std::int64_t>("id"); }
    std::string identifier() const { return get<std::string>("identifier"); }
    std::string name() const { return get<std::string>("name"); }
    std::string status() const { return get<std::string>("status"); }
    std::optional<std::string> publicKey() const { return get<std::optional<std::string>>("publicKey"); }

    void setId(std::int64_t value) { set("id", value); }
    void setIdentifier(std::string value) { set("identifier", std::move(value)); }
    void setName(std::string value) { set("name", std::move(value)); }
    void setStatus(std::string value) { set("status", std::move(value)); }
    void setPublicKey(const std::optional<std::string>& value) { set("publicKey", storedValue(value)); }
};

/// A VPN server. Primary key "id"; "id", "name" and "flag" are indexed.
/// A new record's `creationDate` is the moment it was made.
class ServerItem final : public Record {
public:
    static constexpr const char* className = "ServerItem";
    ServerItem();
    explicit ServerItem(platform::Object object) : Record(std::move(object)) {}

    std::int64_t id() const { return get<std::int64_t>("id"); }
    std::string name() const { return get<std::string>("name"); }
    std::string domain() const { return get<std::string>("domain"); }
    std::string ipAddress() const { return get<std::string>("ipAddress"); }
    std::string flag() const { return get<std::string>("flag"); }
    std::int64_t countryNumber() const { return get<std::int64_t>("countryNumber"); }
    std::string country() const { return get<std::string>("country"); }
    std::string cityName() const { return get<std::string>("cityName"); }
    /// The linked position, or none.
    std::optional<LocationItem> location() const;
    std::int64_t load() const { return get<std::int64_t>("load"); }
    bool favourite() const { return get<bool>("favourite"); }
    Date creationDate() const { return get<Date>("creationDate"); }
    std::string version() const { return get<std::string>("version"); }
    std::vector<ServerCategory> categories() const;
    std::vector<ServerTechnology> technologies() const;

    /// A load above 99 percent.
    bool isOverloaded() const { return load() > 99; }

    void setId(std::int64_t value) { set("id", value); }
    void setName(std::string value) { set("name", std::move(value)); }
    void setDomain(std::string value) { set("domain", std::move(value)); }
    void setIpAddress(std::string value) { set("ipAddress", std::move(value)); }
    void setFlag(std::string value) { set("flag", std::move(value)); }
    void setCountryNumber(std::int64_t value) { set("countryNumber", value); }
    void setCountry(std::string value) { set("country", std::move(value)); }
    void setCityName(std::string value) { set("cityName", std::move(value)); }
    /// Links a new position record, or clears the link.
    void setLocation(const std::optional<LocationItem>& value);
    void setLoad(std::int64_t value) { set("load", value); }
    void setFavourite(bool value) { set("favourite", value); }
    void setCreationDate(Date value) { set("creationDate", value); }
    void setVersion(std::string value) { set("version", std::move(value)); }
    void appendCategory(const ServerCategory& category) { object_.list("categories").append(category.object()); }
    void appendTechnology(const ServerTechnology& technology) {
        object_.list("technologies").append(technology.object());
    }
};

/// A country of the server list. Primary key "id"; "code" (lower case) is indexed.
class CountryItem final : public Record {
public:
    static constexpr const char* className = "CountryItem";
    CountryItem() : Record(platform::Object(className)) {}
    explicit CountryItem(platform::Object object) : Record(std::move(object)) {}

    std::int64_t id() const { return get<std::int64_t>("id"); }
    std::string name() const { return get<std::string>("name"); }
    std::string code() const { return get<std::string>("code"); }
    double longitude() const { return get<double>("longitude"); }
    double latitude() const { return get<double>("latitude"); }

    void setId(std::int64_t value) { set("id", value); }
    void setName(std::string value) { set("name", std::move(value)); }
    void setCode(std::string value) { set("code", std::move(value)); }
    void setLongitude(double value) { set("longitude", value); }
    void setLatitude(double value) { set("latitude", value); }
};

/// A city of the server list. Primary key "id"; "name" is indexed. `countryCode`
/// keeps the letter case of the list.
class CityItem final : public Record {
public:
    static constexpr const char* className = "CityItem";
    CityItem() : Record(platform::Object(className)) {}
    explicit CityItem(platform::Object object) : Record(std::move(object)) {}

    std::int64_t id() const { return get<std::int64_t>("id"); }
    std::string name() const { return get<std::string>("name"); }
    std::string dnsName() const { return get<std::string>("dnsName"); }
    std::string countryName() const { return get<std::string>("countryName"); }
    std::string countryCode() const { return get<std::string>("countryCode"); }
    double lat() const { return get<double>("lat"); }
    double long_() const { return get<double>("long"); }

    void setId(std::int64_t value) { set("id", value); }
    void setName(std::string value) { set("name", std::move(value)); }
    void setDnsName(std::string value) { set("dnsName", std::move(value)); }
    void setCountryName(std::string value) { set("countryName", std::move(value)); }
    void setCountryCode(std::string value) { set("countryCode", std::move(value)); }
    void setLat(double value) { set("lat", value); }
    void setLong(double value) { set("long", value); }
};

/// The records of a query or list, wrapped as `Item`, in order.
template <class Item>
std::vector<Item> records(const std::vector<platform::Object>& objects) {
    std::vector<Item> result;
    result.reserve(objects.size());
    for (const auto& object : objects) result.emplace_back(object);
    return result;
}

}  // namespace zelk::core
