/*
 * Exercises how breaches and breach scanner subscriptions are stored, with both writes and reads
 * going through `db` of the fixture. The helpers build breaches that differ in ids, name and
 * cleared flag, and reduce result lists to source ids, so that one comparison covers membership
 * and order. The tests cover filtering by subscription and cleared state, replacement by key, and
 * updates of one user's subscription. The last test arms a fault before each write and expects an
 * error in the log with the stored data unchanged.
 */
#include <gtest/gtest.h>

#include "ZelkAppCore/database/tests/StoreFixture.h"

using namespace zelk::core;
using namespace zelk::platform;
using zelk::core::testing::StoreFixture;

namespace {

// The parse result is dereferenced at once, so the text must be one the formatter accepts, such as
// 2021-05-01 10:00:00.
Date date(const char* text) { return *DateFormatter::dateTimeFormatter().date(text); }

// The details follow from the name, so equal arguments build equal breaches; the round-trip
// comparison with breach(3, 20) relies on that.
Breach breach(std::int64_t sourceId, std::int64_t subscriptionId, const std::string& name = "Breach",
              bool cleared = false) {
    return Breach(sourceId, subscriptionId, name, "Details of " + name, {"email", "password"}, cleared);
}

std::vector<std::int64_t> sourceIds(const std::vector<Breach>& breaches) {
    std::vector<std::int64_t> ids;
    for (const auto& b : breaches) ids.push_back(b.sourceId);
    return ids;
}

using BreachStorage = StoreFixture;

TEST_F(BreachStorage, CountsAndListsKeepToTheirSubscriptionAndClearedState) {
    db->updateBreaches(
        {breach(1, 10), breach(2, 10, "B", true), breach(3, 20), breach(4, 10), breach(5, 20, "E", true)});
    EXPECT_EQ(db->activeBreachCount(10), 2);
    EXPECT_EQ(db->clearedBreachCount(10), 1);
    EXPECT_EQ(db->activeBreachCount(20), 1);
    EXPECT_EQ(db->clearedBreachCount(20), 1);
    EXPECT_EQ(db->activeBreachCount(30), 0);
    EXPECT_EQ(sourceIds(db->activeBreaches(10)), (std::vector<std::int64_t>{1, 4}));
    EXPECT_EQ(sourceIds(db->clearedBreaches(20)), std::vector<std::int64_t>{5});
    EXPECT_TRUE(db->clearedBreaches(30).empty());
    // Through the record and back: description in `details`, leaks in order.
    EXPECT_EQ(db->activeBreaches(20).front(), breach(3, 20));
}

// Both breaches share source id 7 in one batch, and the second moves it from subscription 10 to
// 11, so the source id alone identifies a record.
TEST_F(BreachStorage, TheLaterBreachOfOneSourceIdWins) {
    db->updateBreaches({breach(7, 10, "first"), breach(7, 11, "second")});
    EXPECT_EQ(db->activeBreachCount(10), 0);
    ASSERT_EQ(db->activeBreaches(11).size(), 1u);
    EXPECT_EQ(db->activeBreaches(11)[0].name, "second");
}

TEST_F(BreachStorage, MarkingAsClearedMovesOnlyThatBreach) {
    db->updateBreaches({breach(1, 10), breach(2, 10)});
    // No breach has source id 99, so this call must change neither list.
    db->markBreachAsCleared(99);
    EXPECT_EQ(db->activeBreachCount(10), 2);
    EXPECT_EQ(db->clearedBreachCount(10), 0);
    db->markBreachAsCleared(2);
    EXPECT_EQ(sourceIds(db->activeBreaches(10)), std::vector<std::int64_t>{1});
    EXPECT_EQ(sourceIds(db->clearedBreaches(10)), std::vector<std::int64_t>{2});
}

TEST_F(BreachStorage, SubscriptionsAreKeptPerUser) {
    BreachScannerSubscription subscription;
    subscription.userId = 5;
    subscription.subscriptionId = 7;
    subscription.email = "ann@example.test";
    subscription.updatedAt = date("2021-05-01 10:00:00");
    subscription.createdAt = date("2021-04-01 09:00:00");
    subscription.lastSyncAt = date("2021-05-02 11:00:00");
    subscription.enabled = true;
    EXPECT_FALSE(db->breachScannerSubscription(5));
    db->updateBreachScannerSubscription(subscription);
    EXPECT_EQ(db->breachScannerSubscription(5), subscription);
    subscription.enabled = false;
    // An update must also erase values: one that skipped empty fields would leave the old sync
    // date and fail the comparison.
    subscription.lastSyncAt.reset();
    db->updateBreachScannerSubscription(subscription);
    EXPECT_EQ(db->breachScannerSubscription(5), subscription);
    EXPECT_EQ(count(BreachScannerSubscriptionItem::className), 1u);
    EXPECT_FALSE(db->breachScannerSubscription(6));
}

TEST_F(BreachStorage, FailedWritesAreLoggedAndLeaveTheStoredBreachesAsTheyWere) {
    db->updateBreaches({breach(1, 10, "kept"), breach(2, 10)});
    BreachScannerSubscription subscription;
    subscription.userId = 5;

    const struct {
        const char* logText;
        std::function<void()> write;
    } cases[] = {
        {"Add breach error: ", [&] { db->updateBreach(breach(1, 10, "changed", true)); }},
        {"Mark breach as cleared error: ", [&] { db->markBreachAsCleared(2); }},
        {"Add breach scanner subscription error: ", [&] { db->updateBreachScannerSubscription(subscription); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.logText);
        // Each write fails once at its first change and once at the commit, when all its changes
        // have already been made.
        for (bool commit : {false, true}) {
            commit ? ObjectStoreFaults::failCommit() : ObjectStoreFaults::failWrite(0);
            const int before = defaultLogger->count("error", c.logText);
            c.write();
            // A fault disarms itself when it fires; one still armed would mean the write never got
            // that far.
            EXPECT_FALSE(ObjectStoreFaults::isArmed());
            EXPECT_EQ(defaultLogger->count("error", c.logText), before + 1);
            EXPECT_EQ(sourceIds(db->activeBreaches(10)), (std::vector<std::int64_t>{1, 2}));
            EXPECT_EQ(db->activeBreaches(10)[0].name, "kept");
            EXPECT_FALSE(db->breachScannerSubscription(5));
        }
    }
    // One failure affects only its own breach.
    ObjectStoreFaults::failWrite(0);
    // The fault is spent on breach 3, the first in the batch, and 4 still goes through.
    db->updateBreaches({breach(3, 10), breach(4, 10)});
    EXPECT_EQ(sourceIds(db->activeBreaches(10)), (std::vector<std::int64_t>{1, 2, 4}));
}

}  // namespace
