#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "ZelkAppCore/api/LoggerDescriber.h"
#include "ZelkAppCore/connection/ConnectionConfig.h"
#include "ZelkAppCore/connection/ConnectionTarget.h"
#include "ZelkAppCore/connection/UUID.h"
#include "ZelkAppCore/servers/ServerPickerStats.h"
#include "platform/defaults/UserDefaults.h"

namespace zelk::core {

class Decoder;
class DBHelper;

/// The last connection for which a tunnel configuration was built. Kept in the
/// user defaults as JSON data; its fields are the JSON keys, absent ones left out.
struct LastConnectionIntent {
    static constexpr const char* userDefaultsKey = "AppCore.AppStateManagerConstants.lastConnectIntent";
    /// Entries of the dictionary that older versions stored under the same key.
    static constexpr const char* legacyNameKey = "lastConnectIntentServerName";
    static constexpr const char* legacyDomainKey = "lastConnectIntentServerDomain";

    std::string domain;
    std::string name;
    std::optional<std::int64_t> serverId;
    std::optional<std::string> connectionTargetPrimaryKey;
    std::optional<std::string> countryCode;
    std::optional<UUID> presetUUID;
    std::optional<std::string> vpnProtocol;
    std::optional<bool> isSentrelUsed;
    std::optional<ConnectTrigger> trigger;
    std::optional<ServerPickerStats> serverPickerStats;

    /// The process's current value, loaded from the standard user defaults on the
    /// first access (once, whichever thread comes first). Later writes stay in memory
    /// until saveToUserDefaults.
    static std::optional<LastConnectionIntent> current();
    static void setCurrent(std::optional<LastConnectionIntent> value);

    /// Stores the JSON data under the key, or removes the key for none. An encoding
    /// failure is logged ("Failed to encode connection intent ...") and stores nothing.
    static void saveToUserDefaults(const std::optional<LastConnectionIntent>& value);
    static void saveToUserDefaults(const std::optional<LastConnectionIntent>& value, platform::UserDefaults& defaults);
    /// The JSON data under the key, decoded; none without data, none (logged) when it does not decode.
    static std::optional<LastConnectionIntent> decodeIntent();
    static std::optional<LastConnectionIntent> decodeIntent(const platform::UserDefaults& defaults);
    /// What `current` loads: decodeIntent, else the older dictionary with both texts, else
    /// none (logged when the stored value is neither data nor a dictionary).
    static std::optional<LastConnectionIntent> load(const platform::UserDefaults& defaults);

    /// None without a primary key; otherwise the target of the key (`quick` when it resolves to nothing).
    std::optional<ConnectionTarget> connectionTarget(const DBHelper& from) const;

    /// Where failures are logged; the core's logger unless set.
    static void setLogger(LoggerDescriber::Ptr logger);

    static LastConnectionIntent decode(const Decoder& decoder);
    nlohmann::ordered_json toJSON() const;
};

}  // namespace zelk::core
