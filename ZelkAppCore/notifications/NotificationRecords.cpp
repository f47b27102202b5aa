/*
 * Registers the stored shape of the three record types through namespace-scope constants, so that
 * registration happens during static initialization, and defines the NotificationItem members that
 * do more than touch one property. The property names and types given here have to agree with the
 * accessors in the header, because both sides address a property by its string name.
 */
#include "ZelkAppCore/notifications/NotificationRecords.h"

#include "platform/dispatch/Clock.h"
#include "platform/objectstore/Schema.h"

namespace zelk::core {

using platform::ObjectSchema;
using platform::ObjectSchemaRegistration;
using platform::Property;

namespace {

// Part of the store file's schema: the type and property names are the file's.
// Listed types come before the types that list them.
const ObjectSchemaRegistration ackMessageItemType{
    ObjectSchema{AckMessageItem::className,
                 AckMessageItem::primaryKey(),
                 {Property::string("trackType").makeOptional(), Property::string("topic"),
                  Property::string("primaryKey"), Property::string("messageID")}}};

// No primary key: two notifications can hold links with the same title and URL as separate
// objects.
const ObjectSchemaRegistration notificationActionItemType{ObjectSchema{
    NotificationActionItem::className, std::nullopt, {Property::string("title"), Property::string("url")}}};

// Properties marked optional are the ones whose accessors use std::optional; the others have to
// hold a value.
const ObjectSchemaRegistration notificationItemType{ObjectSchema{
    NotificationItem::className,
    NotificationItem::primaryKey(),
    {Property::string("messageID").makeIndexed(), Property::string("title"), Property::string("body"),
     Property::date("receivedDate"), Property::boolean("isPrompted"), Property::boolean("isRead"),
     Property::boolean("isClosed"), Property::boolean("isLocal"), Property::date("expiresAt").makeOptional(),
     Property::data("rawData").makeOptional(), Property::list("actions", NotificationActionItem::className),
     Property::list("ackMessages", AckMessageItem::className)}}};

}  // namespace

// Takes the time from the current DispatchClock, so a virtual clock in a test decides it. Wrapping
// an existing object uses the other constructor and leaves its date alone.
NotificationItem::NotificationItem() : Record(platform::Object(className)) {
    setReceivedDate(platform::DispatchClock::current()->date());
}

// Wraps the listed objects in list order. The vector is separate from the stored list, so adding
// to it stores nothing; appendAction does that.
std::vector<NotificationActionItem> NotificationItem::actions() const {
    std::vector<NotificationActionItem> result;
    for (auto& item : object_.list("actions").objects()) result.emplace_back(std::move(item));
    return result;
}

std::vector<AckMessageItem> NotificationItem::ackMessages() const {
    std::vector<AckMessageItem> result;
    for (auto& item : object_.list("ackMessages").objects()) result.emplace_back(std::move(item));
    return result;
}

}  // namespace zelk::core
