#pragma once

#include <cstdint>
#include <string>

#include "ZelkAppCore/api/JSONCodable.h"
#include "ZelkAppCore/database/AccountRecords.h"

namespace zelk::core {

class MQTTCredentialsItem;

/// The broker address and login of one opt-in.
struct MQTTCredentials {
    std::string clientId;
    std::string host;
    std::int64_t port = 0;
    std::string username;
    std::string password;
    Date receivedOn;

    /// Seconds from `receivedOn` to now; negative when `receivedOn` lies ahead.
    double ageInSeconds() const;

    /// A new, unstored record with the same six values.
    MQTTCredentialsItem dbObject() const;

    bool operator==(const MQTTCredentials&) const = default;
};

/// The stored broker credentials; no primary key (the database keeps at most one).
/// A new record holds empty texts, port 0 and the moment it was made.
class MQTTCredentialsItem final : public Record {
public:
    static constexpr const char* className = "MQTTCredentialsItem";
    MQTTCredentialsItem();
    explicit MQTTCredentialsItem(platform::Object object) : Record(std::move(object)) {}

    std::string clientId() const { return get<std::string>("clientId"); }
    std::string host() const { return get<std::string>("host"); }
    std::int64_t port() const { return get<std::int64_t>("port"); }
    std::string username() const { return get<std::string>("username"); }
    std::string password() const { return get<std::string>("password"); }
    Date receivedOn() const { return get<Date>("receivedOn"); }

    void setClientId(std::string value) { set("clientId", std::move(value)); }
    void setHost(std::string value) { set("host", std::move(value)); }
    void setPort(std::int64_t value) { set("port", value); }
    void setUsername(std::string value) { set("username", std::move(value)); }
    void setPassword(std::string value) { set("password", std::move(value)); }
    void setReceivedOn(Date value) { set("receivedOn", value); }

    /// The value with the record's six values.
    MQTTCredentials modelObject() const;
};

}  // namespace zelk::core
