#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ZelkAppCore/api/JSONCodable.h"
#include "ZelkAppCore/database/AccountRecords.h"

namespace zelk::core {

/// A breach in which the account's e-mail address was found.
struct Breach {
    std::int64_t sourceId = 0;        // "source_id"
    std::int64_t subscriptionId = 0;  // "subscription_id"
    std::string name;                 // "name"
    std::string description;          // "description"
    std::vector<std::string> leaks;   // "leaks"
    bool isCleared = false;           // "acknowledged"

    Breach(std::int64_t source, std::int64_t subscription, std::string breachName, std::string breachDescription,
           std::vector<std::string> leakedData, bool cleared = false)
        : sourceId(source),
          subscriptionId(subscription),
          name(std::move(breachName)),
          description(std::move(breachDescription)),
          leaks(std::move(leakedData)),
          isCleared(cleared) {}
    explicit Breach(const BreachItem& record);

    static Breach decode(const Decoder& decoder);
    nlohmann::ordered_json toJSON() const;
    /// A new, not yet stored record; `description` goes into `details`.
    BreachItem dbObject() const;
    bool operator==(const Breach&) const = default;
};

/// The account's breach-scanner subscription.
struct BreachScannerSubscription {
    std::int64_t userId = 0;             // "user_id"
    std::int64_t subscriptionId = 0;     // "id"
    std::string email;                   // "email"
    Date updatedAt;                      // "updated_at"
    Date createdAt;                      // "created_at"
    std::optional<Date> lastModifiedAt;  // "last_modified_at"
    std::optional<Date> lastSyncAt;      // "last_sync_at"
    bool enabled = false;                // "enabled"

    static BreachScannerSubscription decode(const Decoder& decoder);
    nlohmann::ordered_json toJSON() const;
    BreachScannerSubscription() = default;
    explicit BreachScannerSubscription(const BreachScannerSubscriptionItem& record);
    BreachScannerSubscriptionItem dbObject() const;
    bool operator==(const BreachScannerSubscription&) const = default;
};

}  // namespace zelk::core
