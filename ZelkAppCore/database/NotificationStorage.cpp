/*
 * Stores notifications, their read, prompted and closed marks, and the MQTT credentials. Reads go
 * through live(), which hides expired notifications, and the two list queries also delete these
 * first. Lists are then decoded one record at a time, so a broken one does not cost the others.
 * Changes run in writeIn(), which hands back an error text; adding a notification or storing
 * credentials logs it, while marking and purging drop it.
 */
#include "ZelkAppCore/database/DBHelper.h"
#include "ZelkAppCore/database/DatabaseDefaultLogger.h"
#include "ZelkAppCore/database/StoreWrite.h"
#include "ZelkAppCore/notifications/NotificationRecords.h"
#include "platform/dispatch/Clock.h"

namespace zelk::core {

using platform::ObjectStore;
using platform::Results;

namespace {

// Reads the dispatch clock, so expiry follows the same clock as queued work.
Date now() { return platform::DispatchClock::current()->date(); }

/// The notifications that expire now or later; those without an expiry date never match.
Results live(const ObjectStore& store, const std::string& andFormat = "") {
    // The extra condition is pasted in front as it stands, so it must end in "&& ": "isRead ==
    // false && " gives "isRead == false && expiresAt >= %@". It must hold no placeholder of its
    // own, since now() is the sole argument.
    return store.objects(NotificationItem::className).filter(andFormat + "expiresAt >= %@", {now()});
}

/// Deletes the expired notifications; a failure changes nothing and is dropped.
void purgeExpired(const ObjectStore::Ptr& store) {
    // The strict comparison complements the one in live(): a notification that expires at exactly
    // the time read is kept.
    writeIn(store,
            [&] { store->remove(store->objects(NotificationItem::className).filter("expiresAt < %@", {now()})); });
}

/// The values of the records, leaving out those whose JSON does not decode.
std::vector<MQTTNotification> decoded(const std::vector<platform::Object>& objects) {
    std::vector<MQTTNotification> result;
    for (const auto& object : objects) {
        try {
            result.emplace_back(NotificationItem(object));
        } catch (const std::exception&) {
            // Stored by an older or broken sender: invisible, as if not there.
        }
    }
    return result;
}

template <class Set>
void mark(const RealmHelper& helper, const std::string& messageID, Set setFlag) {
    // The record is looked up before the transaction and changed inside it. An unknown id is
    // ignored without opening a transaction.
    auto item = helper.notification(messageID);
    if (!item) return;
    writeIn(helper.realm(), [&] { setFlag(*item); });
}

}  // namespace

// ---------------------------------------------------------------- RealmHelper

std::optional<NotificationItem> RealmHelper::notification(const std::string& byID) const {
    auto store = realm();
    if (!store) return std::nullopt;
    auto found = store->objects(NotificationItem::className).filter("messageID == %@", {byID}).first();
    if (!found) return std::nullopt;
    return NotificationItem(std::move(*found));
}

void RealmHelper::markNotificationAsPrompted(const std::string& with) {
    mark(*this, with, [](NotificationItem& item) { item.setPrompted(true); });
}

void RealmHelper::markNotificationAsUserRead(const std::string& with) {
    mark(*this, with, [](NotificationItem& item) { item.setRead(true); });
}

void RealmHelper::markNotificationAsClosed(const std::string& with) {
    mark(*this, with, [](NotificationItem& item) { item.setClosed(true); });
}

std::optional<MQTTCredentialsItem> RealmHelper::mqttCredentials() const {
    auto store = realm();
    if (!store) return std::nullopt;
    auto first = store->objects(MQTTCredentialsItem::className).first();
    if (!first) return std::nullopt;
    return MQTTCredentialsItem(std::move(*first));
}

void RealmHelper::storeMQTTCredentials(const std::optional<MQTTCredentialsItem>& credentials) {
    // One transaction: new credentials never leave the store without any.
    auto store = realm();
    const auto error = writeIn(store, [&] {
        // Removing first keeps at most one record, which mqttCredentials() relies on when it takes
        // the first. With nullopt this step alone remains and clears the credentials.
        store->removeAll(MQTTCredentialsItem::className);
        if (credentials) store->add(credentials->object());
    });
    if (error) databaseDefaultLogger()->error("Store MQTT credentials error: " + *error);
}

// ---------------------------------------------------------------- DBHelper

void DBHelper::add(const MQTTNotification& notification) {
    const NotificationItem record = notification.dbObject();
    auto store = realmHelper_->realm();
    const auto error = writeIn(store, [&] { store->add(record.object(), ObjectStore::UpdatePolicy::all); });
    if (error) databaseDefaultLogger()->error("Add notification error: " + *error);
}

void DBHelper::add(const AckMessage& ackMessage) { realmHelper_->add(ackMessage); }

std::optional<MQTTNotification> DBHelper::notification(const std::string& byID) const {
    const auto item = realmHelper_->notification(byID);
    if (!item) return std::nullopt;
    // A record that does not decode counts as not found, in line with decoded().
    try {
        return MQTTNotification(*item);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::vector<MQTTNotification> DBHelper::activeNotifications() {
    auto store = realmHelper_->realm();
    if (!store) return {};
    purgeExpired(store);
    // The expiry filter is still needed after the purge, whose failure is dropped and may have
    // left expired records behind.
    return decoded(live(*store).sorted("receivedDate", false).objects());
}

std::vector<MQTTNotification> DBHelper::awaitingNotifications() {
    auto store = realmHelper_->realm();
    if (!store) return {};
    purgeExpired(store);
    // Waiting means that none of the three marks is set; a single one takes the notification off
    // this list.
    return decoded(live(*store, "isClosed == false && isPrompted == false && isRead == false && ").objects());
}

std::int64_t DBHelper::unpromptedAndUnreadNotificationsCount() const {
    auto store = realmHelper_->realm();
    if (!store) return 0;
    // Counts without purging, as live() already leaves expired records out. Records are counted
    // undecoded, so one that the lists would skip is included, and so is a closed one.
    return static_cast<std::int64_t>(live(*store, "isPrompted == false && isRead == false && ").count());
}

void DBHelper::markAllNotificationsAsPrompted() {
    auto store = realmHelper_->realm();
    writeIn(store, [&] {
        // Setting the mark takes a record out of this very filter, so the loop goes over the list
        // fetched by objects(). One transaction covers the whole batch.
        for (auto& object : live(*store, "isPrompted == false && isRead == false && ").objects()) {
            NotificationItem(std::move(object)).setPrompted(true);
        }
    });
}

void DBHelper::markNotificationAsPrompted(const std::string& with) { realmHelper_->markNotificationAsPrompted(with); }

void DBHelper::markNotificationAsUserRead(const std::string& with) { realmHelper_->markNotificationAsUserRead(with); }

void DBHelper::markNotificationAsClosed(const std::string& with) { realmHelper_->markNotificationAsClosed(with); }

std::optional<std::vector<AckMessage>> DBHelper::ackMessages(const std::string& for_) const {
    const auto item = realmHelper_->notification(for_);
    // nullopt means there is no such notification; an empty vector means it exists but has no
    // usable acknowledgement.
    if (!item) return std::nullopt;
    std::vector<AckMessage> result;
    for (const auto& record : item->ackMessages()) {
        const auto topic = ackMessageTopic(record.topic());
        // An unknown topic drops the message, whereas an unknown or absent track type below only
        // leaves that field empty.
        if (!topic) continue;
        const auto trackText = record.trackType();
        const auto trackType = trackText ? ackMessageTrackType(*trackText) : std::nullopt;
        result.push_back(AckMessage{*topic, {for_, trackType}});
    }
    return result;
}

std::optional<MQTTCredentials> DBHelper::mqttCredentials() const {
    const auto item = realmHelper_->mqttCredentials();
    if (!item) return std::nullopt;
    return item->modelObject();
}

void DBHelper::setMqttCredentials(const std::optional<MQTTCredentials>& credentials) {
    // nullopt is passed on rather than ignored, as it is the request to delete the stored
    // credentials.
    realmHelper_->storeMQTTCredentials(credentials ? std::optional(credentials->dbObject()) : std::nullopt);
}

}  // namespace zelk::core
