/*
 * Follows notifications, their acknowledgements and the broker credentials through the store.
 * Tests add model objects through the DBHelper, then read them back through it or, where the
 * stored record itself matters, through its RealmHelper. A virtual clock supplies the dates, so
 * expiry can be checked to the second. Some listings purge what has expired, which makes the order
 * of the calls in a test part of what it checks.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "ZelkAppCore/database/StoreWrite.h"
#include "ZelkAppCore/database/tests/StoreFixture.h"
#include "ZelkAppCore/notifications/NotificationRecords.h"
#include "platform/dispatch/Clock.h"

namespace zelk::core::testing {
namespace {

using platform::ObjectStoreFaults;
using Notif = MQTTNotification;
using Topic = AckMessage::Topic;
using TrackType = AckMessage::Payload::TrackType;
using namespace std::chrono_literals;

class NotificationStore : public StoreFixture {
protected:
    /// A notification received now that expires at the date given (none: no expiry date).
    static Notif notificationExpiringAt(const std::string& id, std::optional<Date> expiresAt) {
        // Without a date the whole event is left out, not just its expiry attribute.
        std::optional<Notif::Event> event;
        if (expiresAt) event = Notif::Event{std::nullopt, Notif::Attributes{.expiresAt = *expiresAt}};
        return Notif(Notif::Message{{event, {false, id, "user"}}, Notif::Notification{"Title " + id, "Body", {}}});
    }
    /// A notification received now that expires `expiresIn` from now.
    Notif notification(const std::string& id, std::chrono::seconds expiresIn) {
        return notificationExpiringAt(id, clock->date() + expiresIn);
    }
    static std::vector<std::string> ids(const std::vector<Notif>& notifications) {
        std::vector<std::string> result;
        for (const auto& n : notifications) result.push_back(n.message().data.metadata.messageID);
        return result;
    }
    // Asks for the record and not for the decoded notification, and it purges nothing, so it can
    // be used between two listings.
    bool stored(const std::string& id) { return db->realmHelper()->notification(id).has_value(); }

    // Time stands still unless a test advances it, which lets dates be compared for equality.
    platform::ScopedVirtualClock clock;
};

TEST_F(NotificationStore, ListingsCountsAndPurgesFollowTheExpiryDate) {
    struct Case {
        const char* id;
        // Counted from the moment of listing, not from receipt; nullopt means no expiry date.
        std::optional<std::chrono::seconds> expiresAfterListing;
        bool prompted, read, closed;
        // What is expected of activeNotifications(), awaitingNotifications() and the count, in
        // this order.
        bool active, awaiting, counted;
    };
    // The row "closed" separates the last two columns: closing takes a notification out of the
    // awaiting ones but not out of the count. Being read or prompted removes it from both, and
    // neither affects the active listing.
    const std::vector<Case> cases{
        {"expired", -1s, false, false, false, false, false, false},
        {"live", 1h, false, false, false, true, true, true},
        {"undated", std::nullopt, false, false, false, false, false, false},
        {"readClosed", 1h, false, true, true, true, false, false},
        {"closed", 1h, false, false, true, true, false, true},
        {"prompted", 1h, true, false, false, true, false, false},
        {"edge", 0s, false, false, false, true, true, true},  // expires at the moment of listing
    };
    // Received one minute apart, in table order; listed when the last minute has passed.
    const Date listingTime = clock->date() + cases.size() * 1min;
    for (const auto& c : cases) {
        std::optional<Date> expiresAt;
        if (c.expiresAfterListing) expiresAt = listingTime + *c.expiresAfterListing;
        auto n = notificationExpiringAt(c.id, expiresAt);
        n.isPrompted = c.prompted;
        n.isRead = c.read;
        n.isClosed = c.closed;
        db->add(n);
        // Gives each notification its own time of receipt, on which the order of the listings
        // rests.
        clock->advance(1min);
    }
    ASSERT_EQ(clock->date(), listingTime);

    std::vector<std::string> active, awaiting;
    std::int64_t counted = 0;
    for (auto c = cases.rbegin(); c != cases.rend(); ++c) {
        if (c->active) active.push_back(c->id);  // newest received first
    }
    // Awaiting notifications are expected oldest first, the reverse of the active ones.
    for (const auto& c : cases) {
        if (c.awaiting) awaiting.push_back(c.id);
        counted += c.counted;
    }
    // The count does not purge.
    EXPECT_EQ(db->unpromptedAndUnreadNotificationsCount(), counted);
    EXPECT_TRUE(stored("expired"));
    // This listing purges, so the count above had to be taken and "expired" checked before it.
    EXPECT_EQ(ids(db->awaitingNotifications()), awaiting);
    EXPECT_FALSE(stored("expired"));
    EXPECT_EQ(ids(db->activeNotifications()), active);
    // Without an expiry date a notification is in no listing, but it isn't purged either and can
    // still be found by its id.
    EXPECT_TRUE(stored("undated"));
    ASSERT_TRUE(db->notification("undated"));
    EXPECT_EQ(db->notification("undated")->message().notification->title, "Title undated");
    EXPECT_FALSE(db->notification("unknown"));

    // A second later the edge case has expired, and the active listing purges it.
    clock->advance(1s);
    // Already expired, but still stored: passing time removes nothing until a listing runs.
    EXPECT_TRUE(stored("edge"));
    db->activeNotifications();
    EXPECT_FALSE(stored("edge"));
}

TEST_F(NotificationStore, UndecodableNotificationsAreHiddenButCountedAndMarked) {
    db->add(notification("good", 1h));
    db->add(notification("bad", 1h));
    // Overwrites the stored message with JSON that breaks off after three bytes. The flags are
    // kept outside it, so counting and marking still work where decoding fails.
    ASSERT_FALSE(writeIn(store(), [&] {
        NotificationItem(*store()->object(NotificationItem::className, std::string("bad")))
            .setRawData(Data{'{', '"', 'x'});
    }));
    EXPECT_EQ(ids(db->activeNotifications()), std::vector<std::string>{"good"});
    EXPECT_EQ(ids(db->awaitingNotifications()), std::vector<std::string>{"good"});
    EXPECT_FALSE(db->notification("bad"));
    EXPECT_EQ(db->unpromptedAndUnreadNotificationsCount(), 2);
    // Works on the records without decoding them; otherwise "bad" would stay in the count for
    // good.
    db->markAllNotificationsAsPrompted();
    EXPECT_TRUE(db->realmHelper()->notification("bad")->isPrompted());
    EXPECT_EQ(db->unpromptedAndUnreadNotificationsCount(), 0);
}

TEST_F(NotificationStore, MarksSetOneFlagEach) {
    db->add(notification("a", 1h));
    db->add(notification("read", 1h));
    db->add(notificationExpiringAt("undated", std::nullopt));
    // Has to come before marking all as prompted, which passes over notifications that are already
    // read.
    db->markNotificationAsUserRead("read");
    db->markAllNotificationsAsPrompted();
    // Reads the stored record, in the order prompted, read, closed. The id must exist, as the
    // result is dereferenced unchecked.
    const auto flags = [&](const std::string& id) {
        const auto n = db->realmHelper()->notification(id);
        return std::vector<bool>{n->isPrompted(), n->isRead(), n->isClosed()};
    };
    EXPECT_EQ(flags("a"), (std::vector<bool>{true, false, false}));
    EXPECT_EQ(flags("read"), (std::vector<bool>{false, true, false})) << "a read notification stays unprompted";
    // Marking all leaves out a notification without an expiry date, while the marks by id below do
    // reach it.
    EXPECT_EQ(flags("undated"), (std::vector<bool>{false, false, false}));

    db->markNotificationAsClosed("undated");
    db->markNotificationAsPrompted("undated");
    EXPECT_EQ(flags("undated"), (std::vector<bool>{true, false, true}));
    // Marking an unknown id must not create a record.
    db->markNotificationAsUserRead("unknown");
    EXPECT_FALSE(stored("unknown"));

    // A failed mark changes nothing and reports nothing.
    ObjectStoreFaults::failWrite(0);
    db->markNotificationAsUserRead("a");
    // No longer armed means that the fault was really hit; otherwise the unchanged flags would
    // prove nothing.
    EXPECT_FALSE(ObjectStoreFaults::isArmed());
    EXPECT_EQ(flags("a"), (std::vector<bool>{true, false, false}));
}

TEST_F(NotificationStore, AcknowledgementsAreKeptPerTopicAndTrackType) {
    db->add(notification("m1", 1h));
    db->add(notification("m2", 1h));
    EXPECT_FALSE(db->ackMessages("unknown"));
    EXPECT_TRUE(db->ackMessages("m1")->empty());

    // The key is made of topic, track type and message id, as in "ack:clicked:m1". The third call
    // therefore repeats the second one's key and is dropped, and the last one names no stored
    // notification.
    db->add(AckMessage{Topic::delivered, {"m1", std::nullopt}});
    db->add(AckMessage{Topic::ack, {"m1", TrackType::clicked}});
    db->add(AckMessage{Topic::ack, {"m1", TrackType::clicked}});
    db->add(AckMessage{Topic::ack, {"m2", TrackType::clicked}});
    db->add(AckMessage{Topic::ack, {"gone", TrackType::cleared}});
    EXPECT_TRUE(logged("[MQTT] Persisting ACKMessageItem. Duplicated primary key: ack:clicked:m1"));
    EXPECT_TRUE(logged("[MQTT] Persisting ACKMessageItem. No notification with ID: gone"));
    // Five were added, less one duplicate and one without a notification.
    EXPECT_EQ(count(AckMessageItem::className), 3u);

    // Stored texts that name no topic or track type: skipped, and read as no track type.
    ASSERT_FALSE(writeIn(store(), [&] {
        // Writes the records directly, because an AckMessage can't carry a topic or track type
        // outside its enumerations.
        NotificationItem item(*store()->object(NotificationItem::className, std::string("m2")));
        AckMessageItem unknownTopic;
        unknownTopic.setTopic("seen");
        unknownTopic.setPrimaryKey("seen:m2");
        item.appendAckMessage(unknownTopic);
        AckMessageItem unknownTrack;
        unknownTrack.setTopic("delivered");
        unknownTrack.setTrackType("opened");
        unknownTrack.setPrimaryKey("delivered:opened:m2");
        item.appendAckMessage(unknownTrack);
    }));

    const auto first = db->ackMessages("m1").value();
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].topic, Topic::delivered);
    EXPECT_FALSE(first[0].payload.trackType);
    EXPECT_EQ(first[1].topic, Topic::ack);
    EXPECT_EQ(first[1].payload.trackType, TrackType::clicked);
    EXPECT_EQ(first[1].payload.messageID, "m1");
    const auto second = db->ackMessages("m2").value();
    // Three records are stored for m2, but the one with the topic "seen" is skipped, so the
    // delivered one moves up to index 1.
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(second[1].topic, Topic::delivered);
    EXPECT_FALSE(second[1].payload.trackType);

    // Adding the notification again replaces its flags and empties its acknowledgements.
    auto again = notification("m1", 1h);
    again.isRead = true;
    db->add(again);
    EXPECT_TRUE(db->ackMessages("m1")->empty());
    EXPECT_TRUE(db->notification("m1")->isRead);
}

TEST_F(NotificationStore, BrokerCredentialsAreReplacedWhole) {
    // Cut to whole seconds, so that the equality checks don't depend on how fractions of a second
    // survive storage.
    const Date received = std::chrono::floor<std::chrono::seconds>(clock->date());
    const MQTTCredentials first{"hash-1", "broker.example", 8883, "user", "secret", received};
    const MQTTCredentials second{"hash-2", "other.example", 1883, "user2", "secret2", received + 1h};
    EXPECT_FALSE(db->mqttCredentials());
    db->setMqttCredentials(first);
    EXPECT_EQ(db->mqttCredentials(), first);
    db->setMqttCredentials(second);
    EXPECT_EQ(db->mqttCredentials(), second);
    EXPECT_EQ(count(MQTTCredentialsItem::className), 1u);

    // The mend: a failing write keeps the old credentials (the deletion is rolled back too).
    for (const unsigned skip : {0u, 1u}) {
        // With 0 the first write of the replacement fails; with 1 that one passes and the next
        // fails, after the old record was already deleted in the same transaction.
        ObjectStoreFaults::failWrite(skip);
        db->setMqttCredentials(first);
        EXPECT_FALSE(ObjectStoreFaults::isArmed());
        EXPECT_EQ(db->mqttCredentials(), second) << skip;
    }
    EXPECT_EQ(defaultLogger->count("error", "Store MQTT credentials error: "), 2);

    db->setMqttCredentials(std::nullopt);
    EXPECT_FALSE(db->mqttCredentials());
    EXPECT_EQ(count(MQTTCredentialsItem::className), 0u);
    // Clearing when nothing is stored is allowed and changes nothing.
    db->setMqttCredentials(std::nullopt);
    EXPECT_FALSE(db->mqttCredentials());

    // A new record holds empty texts, port 0 and the moment it was made.
    const MQTTCredentialsItem fresh;
    // The date can be compared for equality because the virtual clock has not moved since the
    // record was made.
    EXPECT_EQ(fresh.modelObject(), (MQTTCredentials{"", "", 0, "", "", clock->date()}));
}

}  // namespace
}  // namespace zelk::core::testing
