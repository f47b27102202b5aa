/*
 * Stores breaches and breach-scanner subscriptions and answers queries about them. Active and
 * cleared breaches are one record type told apart by isCleared, so the public count and list
 * methods only choose the flag for shared helpers. Updates overwrite the record with the same key
 * inside writeIn, and log an error instead of returning it. Without a store, reads give zero, an
 * empty vector or nullopt.
 */
#include "ZelkAppCore/database/DBHelper.h"
#include "ZelkAppCore/database/DatabaseDefaultLogger.h"
#include "ZelkAppCore/database/StoreWrite.h"

namespace zelk::core {

namespace {

// Both conditions have to hold: with cleared false and subscription 7, an uncleared breach of 7
// matches, but a cleared one of 7 or any of 8 doesn't.
platform::Results breaches(const platform::ObjectStore& store, bool cleared, std::int64_t subscriptionId) {
    return store.objects(BreachItem::className)
        .filter(cleared ? "isCleared = true AND subscriptionId = %d" : "isCleared = false AND subscriptionId = %d",
                {subscriptionId});
}

std::int64_t breachCount(const RealmHelper& helper, bool cleared, std::int64_t subscriptionId) {
    auto store = helper.realm();
    return store ? static_cast<std::int64_t>(breaches(*store, cleared, subscriptionId).count()) : 0;
}

std::vector<Breach> breachList(const RealmHelper& helper, bool cleared, std::int64_t subscriptionId) {
    std::vector<Breach> result;
    auto store = helper.realm();
    if (!store) return result;
    for (auto& item : breaches(*store, cleared, subscriptionId).objects())
        result.emplace_back(BreachItem(std::move(item)));
    return result;
}

}  // namespace

std::int64_t DBHelper::activeBreachCount(std::int64_t subscriptionId) const {
    return breachCount(*realmHelper_, false, subscriptionId);
}

std::int64_t DBHelper::clearedBreachCount(std::int64_t subscriptionId) const {
    return breachCount(*realmHelper_, true, subscriptionId);
}

std::vector<Breach> DBHelper::activeBreaches(std::int64_t subscriptionId) const {
    return breachList(*realmHelper_, false, subscriptionId);
}

std::vector<Breach> DBHelper::clearedBreaches(std::int64_t subscriptionId) const {
    return breachList(*realmHelper_, true, subscriptionId);
}

void DBHelper::updateBreach(const Breach& breach) {
    const BreachItem record = breach.dbObject();
    if (auto error = writeIn(realmHelper_->realm(), [&] { realmHelper_->addOrUpdate(record); })) {
        databaseDefaultLogger()->error("Add breach error: " + *error);
    }
}

void DBHelper::updateBreaches(const std::vector<Breach>& breaches) {
    // Each breach gets a write of its own, so if the second of three fails, its error is logged,
    // the first stays stored and the third is still tried.
    for (const auto& breach : breaches) updateBreach(breach);
}

void DBHelper::markBreachAsCleared(std::int64_t sourceId) {
    auto store = realmHelper_->realm();
    if (!store) return;
    auto found = store->objects(BreachItem::className).filter("sourceId = %d", {sourceId}).first();
    if (!found) return;
    // The wrapper shares the found record, so only this flag changes, and the breach moves from
    // activeBreaches to clearedBreaches. An unknown sourceId has already returned without a write.
    if (auto error = writeIn(store, [&] { BreachItem(*found).setCleared(true); })) {
        databaseDefaultLogger()->error("Mark breach as cleared error: " + *error);
    }
}

std::optional<BreachScannerSubscription> DBHelper::breachScannerSubscription(std::int64_t userId) const {
    auto store = realmHelper_->realm();
    if (!store) return std::nullopt;
    // userId is the primary key, so at most one record matches and first() is enough.
    auto found = store->objects(BreachScannerSubscriptionItem::className).filter("userId = %d", {userId}).first();
    if (!found) return std::nullopt;
    return BreachScannerSubscription(BreachScannerSubscriptionItem(*found));
}

void DBHelper::updateBreachScannerSubscription(const BreachScannerSubscription& subscription) {
    const BreachScannerSubscriptionItem record = subscription.dbObject();
    if (auto error = writeIn(realmHelper_->realm(), [&] { realmHelper_->addOrUpdate(record); })) {
        databaseDefaultLogger()->error("Add breach scanner subscription error: " + *error);
    }
}

}  // namespace zelk::core
