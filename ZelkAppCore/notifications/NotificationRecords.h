/*
 * Gives typed access to stored notifications, their action links and their acknowledgements. Each
 * class wraps a platform object and turns its getters and setters into reads and writes of
 * properties by name. A notification holds the other two kinds in lists, filled through the append
 * methods and read back as vectors of wrappers. Default constructors make a new object, the
 * explicit ones wrap an object that exists. A name changed here has to change in the registered
 * schema too, and with it the store file.
 */
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ZelkAppCore/database/AccountRecords.h"

namespace zelk::core {

// Declared here because AckMessageItem names it as a friend; the full type is not needed for that.
struct AckMessage;

/// One acknowledgement published for a stored notification. Primary key "primaryKey".
class AckMessageItem final : public Record {
public:
    static constexpr const char* className = "AckMessageItem";
    static const char* primaryKey() { return "primaryKey"; }
    AckMessageItem() : Record(platform::Object(className)) {}
    // Wraps an object that already exists, such as one read from a notification's list, and sets
    // nothing on it.
    explicit AckMessageItem(platform::Object object) : Record(std::move(object)) {}

    std::optional<std::string> trackType() const { return get<std::optional<std::string>>("trackType"); }
    std::string topic() const { return get<std::string>("topic"); }
    std::string primaryKeyValue() const { return get<std::string>("primaryKey"); }

    void setTrackType(const std::optional<std::string>& value) { set("trackType", storedValue(value)); }
    void setTopic(std::string value) { set("topic", std::move(value)); }
    void setPrimaryKey(std::string value) { set("primaryKey", std::move(value)); }

private:
    // Only AckMessage can set the message id, through the private setter below, and this class
    // offers no getter for it.
    friend struct AckMessage;
    void setMessageID(std::string value) { set("messageID", std::move(value)); }
};

/// One action link of a stored notification; no primary key.
class NotificationActionItem final : public Record {
public:
    static constexpr const char* className = "NotificationActionItem";
    NotificationActionItem() : Record(platform::Object(className)) {}
    explicit NotificationActionItem(platform::Object object) : Record(std::move(object)) {}

    std::string title() const { return get<std::string>("title"); }
    std::string url() const { return get<std::string>("url"); }

    void setTitle(std::string value) { set("title", std::move(value)); }
    void setUrl(std::string value) { set("url", std::move(value)); }
};

/// A stored notification. Primary key and only index "messageID". `rawData` holds
/// the notification's JSON and is the only source it is rebuilt from; the other
/// properties serve look-ups, ordering and updates. A new record's `receivedDate`
/// is the moment it was made.
class NotificationItem final : public Record {
public:
    static constexpr const char* className = "NotificationItem";
    static const char* primaryKey() { return "messageID"; }
    // States the same as makeIndexed in the schema registration, so the two have to be changed
    // together.
    static std::vector<std::string> indexedProperties() { return {"messageID"}; }
    NotificationItem();
    // Keeps the receivedDate of the wrapped object, unlike the default constructor, which stamps a
    // new one.
    explicit NotificationItem(platform::Object object) : Record(std::move(object)) {}

    std::string messageID() const { return get<std::string>("messageID"); }
    std::string title() const { return get<std::string>("title"); }
    std::string body() const { return get<std::string>("body"); }
    Date receivedDate() const { return get<Date>("receivedDate"); }
    bool isPrompted() const { return get<bool>("isPrompted"); }
    bool isRead() const { return get<bool>("isRead"); }
    bool isClosed() const { return get<bool>("isClosed"); }
    bool isLocal() const { return get<bool>("isLocal"); }
    std::optional<Date> expiresAt() const { return get<std::optional<Date>>("expiresAt"); }
    std::optional<Data> rawData() const { return get<std::optional<Data>>("rawData"); }
    // Builds a new vector at each call, so keep the result when it is needed more than once.
    std::vector<NotificationActionItem> actions() const;
    std::vector<AckMessageItem> ackMessages() const;

    void setMessageID(std::string value) { set("messageID", std::move(value)); }
    void setTitle(std::string value) { set("title", std::move(value)); }
    void setBody(std::string value) { set("body", std::move(value)); }
    void setReceivedDate(Date value) { set("receivedDate", value); }
    void setPrompted(bool value) { set("isPrompted", value); }
    void setRead(bool value) { set("isRead", value); }
    void setClosed(bool value) { set("isClosed", value); }
    void setLocal(bool value) { set("isLocal", value); }
    void setExpiresAt(const std::optional<Date>& value) { set("expiresAt", storedValue(value)); }
    // None becomes an empty platform::Value. An optional that holds a Data takes the first branch
    // even when that Data has no bytes.
    void setRawData(const std::optional<Data>& value) {
        set("rawData", value ? platform::Value(*value) : platform::Value());
    }
    void appendAction(const NotificationActionItem& action) { object_.list("actions").append(action.object()); }
    // Appends without looking for an equal entry, so a caller that wants an acknowledgement listed
    // once has to check first.
    void appendAckMessage(const AckMessageItem& ackMessage) { object_.list("ackMessages").append(ackMessage.object()); }
};

}  // namespace zelk::core
