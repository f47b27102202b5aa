/*
 * Exercises the path of a notification from JSON text to a stored record and back, and the way
 * acknowledgements get attached to that record. The tests decode a message assembled from
 * fragments, write its record in a store transaction and look it up again by message ID, so the
 * assertions see what the store holds. Acknowledgements are checked first as plain values, then
 * through the database helper, which needs the notification's record to exist, and last through
 * AckMessageStore, which holds early ones until it is told whether their notification was stored
 * or dropped.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "ZelkAppCore/database/tests/StoreFixture.h"
#include "ZelkAppCore/notifications/AckMessage.h"
#include "ZelkAppCore/notifications/AckMessageStore.h"
#include "ZelkAppCore/notifications/MQTTNotification.h"
#include "ZelkAppCore/notifications/NotificationRecords.h"

using namespace zelk::core;
using namespace std::chrono;
using Notif = MQTTNotification;
using Topic = AckMessage::Topic;
using TrackType = AckMessage::Payload::TrackType;
using zelk::platform::Value;

namespace {

Notif decode(const std::string& text) {
    return JSONCodable::decodeData<Notif>(zelk::core::Data(text.begin(), text.end()), true);
}

// The fragments are spliced in as raw text: a non-empty event must end with a comma because
// metadata follows it, and a non-empty extra must begin with one because it follows the closed
// data object. The id is not escaped, so it must not hold quotes or backslashes.
std::string message(const std::string& id, const std::string& event, const std::string& extra = "") {
    return R"({"message":{"data":{)" + event + R"("metadata":{"acked":false,"message_id":")" + id +
           R"(","target_uid":"u1"}})" + extra + "}}";
}

class NotificationStorage : public zelk::core::testing::StoreFixture {
protected:
    /// Stores the notification's record and answers it as the store holds it.
    NotificationItem storeRecord(const Notif& notification) {
        const auto item = notification.dbObject();
        store()->write([&] { store()->add(item.object()); });
        // Looks the record up afresh under the message ID, so this also fails if the record was
        // stored under another key.
        return stored(notification.message().data.metadata.messageID);
    }
    NotificationItem stored(const std::string& id) {
        auto object = store()->object(NotificationItem::className, Value(id));
        // Throwing names the missing id and ends the test before an empty result is dereferenced.
        if (!object) throw std::runtime_error("not stored: " + id);
        return NotificationItem(*object);
    }
};

TEST_F(NotificationStorage, RecordKeepsLookupFieldsAndRebuildsFromRawJSON) {
    // The expiry text carries no time zone and is expected to be read as UTC, which is what
    // sys_days counts in: midnight of 2 January 2030 plus three hours.
    const auto expiry = sys_days{year{2030} / 1 / 2} + hours{3};
    const auto record = storeRecord(decode(
        message("m1", R"("event":{"attributes":{"expiry":"2030-01-02 03:00:00"}},)",
                R"(,"notification":{"title":"Only title","actions":[{"name":"Open","url":"https://a.example/x?y=1#z"},)"
                R"({"name":"Docs","url":"zelkvpn://docs"}]})")));
    EXPECT_EQ(record.messageID(), "m1");
    // A title without a body is not copied, but the raw JSON keeps it.
    EXPECT_EQ(record.title(), "");
    EXPECT_EQ(record.body(), "");
    EXPECT_EQ(record.expiresAt(), expiry);
    const auto actions = record.actions();
    ASSERT_EQ(actions.size(), 2u);
    EXPECT_EQ(actions[0].title(), "Open");
    EXPECT_EQ(actions[0].url(), "https://a.example/x?y=1#z");
    EXPECT_EQ(actions[1].title(), "Docs");
    EXPECT_EQ(actions[1].url(), "zelkvpn://docs");

    // The record's own title is empty here, so "Only title" can come back only from the raw JSON.
    const Notif rebuilt(record);
    EXPECT_EQ(rebuilt.message().notification->title, "Only title");
    EXPECT_FALSE(rebuilt.message().notification->body);
    EXPECT_EQ(rebuilt.message().data.event->attributes.expiresAt, expiry);

    const auto both =
        storeRecord(decode(message("m2", "", R"(,"notification":{"title":"T","body":"B","actions":[]})")));
    EXPECT_EQ(both.title(), "T");
    EXPECT_EQ(both.body(), "B");
}

TEST_F(NotificationStorage, MissingPartsLeaveFieldsEmpty) {
    const auto bare = storeRecord(decode(message("m1", "")));
    EXPECT_TRUE(bare.actions().empty());
    EXPECT_EQ(bare.title(), "");
    EXPECT_FALSE(bare.expiresAt());
    EXPECT_TRUE(bare.ackMessages().empty());

    // An event whose attributes lack an expiry still decodes and is stored; the date is simply
    // absent.
    const auto noExpiry = storeRecord(decode(message("m2", R"("event":{"attributes":{"title":"x"}},)")));
    EXPECT_FALSE(noExpiry.expiresAt());
}

TEST_F(NotificationStorage, RebuildTakesReceptionTimeAndFlagsFromTheRecord) {
    zelk::platform::ScopedVirtualClock clock;
    auto notification = decode(message("m1", ""));
    notification.isLocal = true;
    auto record = storeRecord(notification);
    const Date storedAt = record.receivedDate();
    // Compared at millisecond precision, so a smaller difference between the record and the
    // notification is accepted. The later check against the rebuilt notification is exact, as both
    // sides come from the record.
    EXPECT_EQ(floor<milliseconds>(storedAt), floor<milliseconds>(notification.receivedDate()));

    // Moves the time on before the rebuild, so a notification stamped with the current time
    // instead of the recorded one would be an hour off.
    clock->advance(hours(1));
    store()->write([&] {
        record.setRead(true);
        record.setPrompted(true);
    });
    const Notif rebuilt(stored("m1"));
    EXPECT_EQ(rebuilt.receivedDate(), storedAt);
    EXPECT_TRUE(rebuilt.isRead);
    EXPECT_TRUE(rebuilt.isPrompted);
    // Left unset on purpose among flags that are set, so a mix-up between them would show.
    EXPECT_FALSE(rebuilt.isClosed);
    EXPECT_TRUE(rebuilt.isLocal);
}

TEST_F(NotificationStorage, RecordWithoutUsableRawDataDoesNotRebuild) {
    // A text that cannot be written as JSON leaves the record without raw data.
    const Notif unwritable(
        Notif::Message{{std::nullopt, {false, "m1", "u"}}, Notif::Notification{"bad \xff", "b", {}}});
    // The byte 0xFF never occurs in valid UTF-8, so the title cannot be serialized, yet the record
    // itself is still stored and found under m1.
    auto record = storeRecord(unwritable);
    EXPECT_FALSE(record.rawData());
    EXPECT_THROW(Notif{record}, JSONCodable::DecodeError);

    // An empty object parses as JSON but has no message, so this reaches the decoding failure by a
    // different way than absent data.
    store()->write([&] { record.setRawData(zelk::core::Data{'{', '}'}); });
    EXPECT_THROW(Notif{stored("m1")}, JSONCodable::DecodeError);
}

TEST(AckMessageTest, PayloadAndPrimaryKey) {
    // A key joins the topic, the track type if there is one, and the message ID with colons.
    // Within the ID a colon becomes %3A and a percent sign %25, so "50%3A" gives "50%253A" and
    // stays distinct from the ID "50:". The payload carries the ID unescaped.
    const struct {
        AckMessage ack;
        const char* key;
        nlohmann::json payload;
    } cases[] = {
        {{Topic::delivered, {"m1", std::nullopt}}, "delivered:m1", {{"message_id", "m1"}}},
        {{Topic::delivered, {"m1", TrackType::processed}},
         "delivered:processed:m1",
         {{"message_id", "m1"}, {"track_type", "processed"}}},
        {{Topic::ack, {"m1", TrackType::clicked}}, "ack:clicked:m1", {{"message_id", "m1"}, {"track_type", "clicked"}}},
        {{Topic::ack, {"m1", TrackType::cleared}}, "ack:cleared:m1", {{"message_id", "m1"}, {"track_type", "cleared"}}},
        // An identifier that holds the separator cannot take another acknowledgement's key.
        {{Topic::delivered, {"processed:m1", std::nullopt}},
         "delivered:processed%3Am1",
         {{"message_id", "processed:m1"}}},
        {{Topic::ack, {"50%3A", TrackType::disabled}},
         "ack:disabled:50%253A",
         {{"message_id", "50%3A"}, {"track_type", "disabled"}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.ack.primaryKey(), c.key);
        const auto data = c.ack.payloadData();
        // Comparing parsed values keeps the check independent of member order and spacing.
        EXPECT_EQ(nlohmann::json::parse(data), c.payload) << c.key;
        const auto item = c.ack.dbObject();
        EXPECT_EQ(item.primaryKeyValue(), c.key);
        EXPECT_EQ(item.topic(), rawValue(c.ack.topic));
        EXPECT_EQ(item.trackType().has_value(), c.ack.payload.trackType.has_value());
    }
    EXPECT_EQ(ackMessageTrackType("clicked"), TrackType::clicked);
    // Names are matched by exact case, and an unknown one gives no value.
    EXPECT_FALSE(ackMessageTrackType("Clicked"));
    EXPECT_EQ(ackMessageTopic("ack"), Topic::ack);
}

TEST_F(NotificationStorage, AcknowledgementsAreStoredOncePerKeyWithTheirNotification) {
    const auto helper = db->realmHelper();
    // No record with this ID exists yet, so the helper stores nothing and logs the reason.
    helper->add(AckMessage{Topic::delivered, {"m1", std::nullopt}});
    EXPECT_EQ(count(AckMessageItem::className), 0u);
    EXPECT_TRUE(logged("[MQTT] Persisting ACKMessageItem. No notification with ID: m1"));

    storeRecord(decode(message("m1", "")));
    storeRecord(decode(message("processed:m1", "")));
    // Six are added but ack:clicked:m1 occurs twice, which leaves five: four beside m1 and one
    // beside the notification whose own ID is "processed:m1".
    for (const AckMessage& ack :
         {AckMessage{Topic::delivered, {"m1", std::nullopt}},
          AckMessage{Topic::delivered, {"m1", TrackType::processed}},
          AckMessage{Topic::ack, {"m1", TrackType::clicked}}, AckMessage{Topic::ack, {"m1", TrackType::cleared}},
          AckMessage{Topic::ack, {"m1", TrackType::clicked}},
          AckMessage{Topic::delivered, {"processed:m1", std::nullopt}}}) {
        helper->add(ack);
    }
    EXPECT_TRUE(logged("[MQTT] Persisting ACKMessageItem. Duplicated primary key: ack:clicked:m1"));
    EXPECT_EQ(count(AckMessageItem::className), 5u);
    std::vector<std::string> keys;
    for (const auto& item : stored("m1").ackMessages()) keys.push_back(item.primaryKeyValue());
    EXPECT_EQ(keys,
              (std::vector<std::string>{"delivered:m1", "delivered:processed:m1", "ack:clicked:m1", "ack:cleared:m1"}));
    ASSERT_EQ(stored("processed:m1").ackMessages().size(), 1u);
    EXPECT_EQ(stored("processed:m1").ackMessages()[0].topic(), "delivered");
}

}  // namespace

TEST_F(NotificationStorage, AcknowledgementsPublishedBeforeTheirNotificationAreStoredOnceItIs) {
    AckMessageStore acks(db);
    const AckMessage delivered{Topic::delivered, {"m1", std::nullopt}};
    const AckMessage processed{Topic::delivered, {"m1", TrackType::processed}};
    // The repeated delivered acknowledgement is dropped while waiting: two are stored later, and
    // no duplicate key is logged.
    for (const auto& ack : {delivered, processed, delivered}) acks.add(ack);
    acks.add(AckMessage{Topic::delivered, {"dropped", std::nullopt}});
    EXPECT_EQ(count(AckMessageItem::className), 0u);

    storeRecord(decode(message("m1", "")));
    // Must follow the storing of the record, since the waiting acknowledgements are attached to it
    // now, in the order they were published.
    acks.notificationStored("m1");
    std::vector<std::string> keys;
    for (const auto& item : stored("m1").ackMessages()) keys.push_back(item.primaryKeyValue());
    EXPECT_EQ(keys, (std::vector<std::string>{"delivered:m1", "delivered:processed:m1"}));
    // Once it is stored, the next goes beside it at once.
    acks.add(AckMessage{Topic::ack, {"m1", TrackType::clicked}});
    EXPECT_EQ(stored("m1").ackMessages().size(), 3u);

    // A message that is not stored keeps nothing, even if a record of its id comes later.
    acks.notificationDropped("dropped");
    storeRecord(decode(message("dropped", "")));
    // The drop has already discarded what was waiting, so this call finds nothing to attach.
    acks.notificationStored("dropped");
    EXPECT_TRUE(stored("dropped").ackMessages().empty());
    EXPECT_EQ(acks.waitingMessages(), 0u);
    // Absence of this log shows that no acknowledgement was sent to the database ahead of its
    // notification.
    EXPECT_FALSE(logged("No notification with ID"));
    EXPECT_FALSE(logged("Duplicated primary key"));
}
