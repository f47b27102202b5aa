/*
 * Carries breaches and scanner subscriptions between three shapes: the service's JSON, the plain
 * structs and the database records. A struct sits in the middle: `decode` and the record
 * constructor fill it, `toJSON` and `dbObject` write it out again. Names differ between the
 * shapes, so a new field has to be added to all four conversions or it is lost on one of the
 * routes.
 */
#include "ZelkAppCore/account/Breach.h"

namespace zelk::core {

Breach::Breach(const BreachItem& record)
    : sourceId(record.sourceId()),
      subscriptionId(record.subscriptionId()),
      name(record.name()),
      description(record.details()),
      leaks(record.leaks()),
      isCleared(record.isCleared()) {}

// All six keys are required here, unlike the default that the constructor offers for `cleared`.
// "acknowledged" is the wire name of `isCleared`.
Breach Breach::decode(const Decoder& decoder) {
    return Breach(decoder.decode<std::int64_t>("source_id"), decoder.decode<std::int64_t>("subscription_id"),
                  decoder.decode<std::string>("name"), decoder.decode<std::string>("description"),
                  decoder.decode<std::vector<std::string>>("leaks"), decoder.decode<bool>("acknowledged"));
}

// The braces become a JSON object because each inner element is a pair starting with a string. The
// ordered type keeps the keys in the order written here.
nlohmann::ordered_json Breach::toJSON() const {
    return {{"source_id", sourceId}, {"subscription_id", subscriptionId}, {"name", name}, {"description", description},
            {"leaks", leaks},        {"acknowledged", isCleared}};
}

BreachItem Breach::dbObject() const {
    BreachItem record;
    record.setSourceId(sourceId);
    record.setSubscriptionId(subscriptionId);
    record.setName(name);
    record.setDetails(description);
    record.setCleared(isCleared);
    // Appending keeps the order of `leaks`; the record was created above, so no earlier entries
    // are mixed in.
    for (const auto& leak : leaks) record.appendLeak(leak);
    return record;
}

BreachScannerSubscription BreachScannerSubscription::decode(const Decoder& decoder) {
    BreachScannerSubscription value;
    value.userId = decoder.decode<std::int64_t>("user_id");
    // The subscription's own number is plain "id" on the wire, while a breach refers to it as
    // "subscription_id".
    value.subscriptionId = decoder.decode<std::int64_t>("id");
    value.email = decoder.decode<std::string>("email");
    value.updatedAt = decoder.decode<Date>("updated_at");
    value.createdAt = decoder.decode<Date>("created_at");
    // These two dates may be missing and then stay none; the other fields of the subscription are
    // required.
    value.lastModifiedAt = decoder.decodeIfPresent<Date>("last_modified_at");
    value.lastSyncAt = decoder.decodeIfPresent<Date>("last_sync_at");
    value.enabled = decoder.decode<bool>("enabled");
    return value;
}

nlohmann::ordered_json BreachScannerSubscription::toJSON() const {
    // A missing date becomes an explicit JSON null, so the key is still written. Both branches
    // build the same JSON type, which the conditional needs.
    auto optionalDate = [](const std::optional<Date>& date) {
        return date ? nlohmann::ordered_json(JSONCodable::encodeDate(*date)) : nlohmann::ordered_json();
    };
    return {{"user_id", userId},
            {"id", subscriptionId},
            {"email", email},
            {"updated_at", JSONCodable::encodeDate(updatedAt)},
            {"created_at", JSONCodable::encodeDate(createdAt)},
            {"last_modified_at", optionalDate(lastModifiedAt)},
            {"last_sync_at", optionalDate(lastSyncAt)},
            {"enabled", enabled}};
}

BreachScannerSubscription::BreachScannerSubscription(const BreachScannerSubscriptionItem& record)
    : userId(record.userId()),
      subscriptionId(record.subscriptionId()),
      email(record.email()),
      updatedAt(record.updatedAt()),
      createdAt(record.createdAt()),
      lastModifiedAt(record.lastModifiedAt()),
      lastSyncAt(record.lastSyncAt()),
      enabled(record.enabled()) {}

BreachScannerSubscriptionItem BreachScannerSubscription::dbObject() const {
    BreachScannerSubscriptionItem record;
    record.setUserId(userId);
    record.setSubscriptionId(subscriptionId);
    record.setEmail(email);
    record.setUpdatedAt(updatedAt);
    record.setCreatedAt(createdAt);
    // The optional dates are handed over as they are, so none is passed on as none and not
    // replaced by a default date.
    record.setLastModifiedAt(lastModifiedAt);
    record.setLastSyncAt(lastSyncAt);
    record.setEnabled(enabled);
    return record;
}

}  // namespace zelk::core
