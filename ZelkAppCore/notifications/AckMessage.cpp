/*
 * Turns an acknowledgement into its three outside forms: the JSON payload, the store key and the
 * database record. All of them take their topic and track type texts from the two rawValue
 * functions, so payload, key and record agree on the spelling.
 */
#include "ZelkAppCore/notifications/AckMessage.h"

#include "ZelkAppCore/notifications/NotificationRecords.h"

namespace zelk::core {

nlohmann::json AckMessage::Payload::toJSON() const {
    nlohmann::json object = {{"message_id", messageID}};
    if (trackType) object["track_type"] = std::string(rawValue(*trackType));
    return object;
}

// Topic ack, track type clicked and identifier "a:b" give "ack:clicked:a%3Ab". "%" is escaped as
// well, so the identifier "a%3Ab" becomes "a%253Ab" and keeps a key of its own.
std::string AckMessage::primaryKey() const {
    std::string key(rawValue(topic));
    key += ':';
    if (payload.trackType) {
        key += rawValue(*payload.trackType);
        key += ':';
    }
    for (const char c : payload.messageID) {
        if (c == ':') {
            key += "%3A";
        } else if (c == '%') {
            key += "%25";
        } else {
            key += c;
        }
    }
    return key;
}

AckMessageItem AckMessage::dbObject() const {
    AckMessageItem item;
    if (payload.trackType) item.setTrackType(std::string(rawValue(*payload.trackType)));
    item.setTopic(std::string(rawValue(topic)));
    item.setMessageID(payload.messageID);
    item.setPrimaryKey(primaryKey());
    return item;
}

std::string_view rawValue(AckMessage::Topic topic) {
    switch (topic) {
        case AckMessage::Topic::delivered: return "delivered";
        case AckMessage::Topic::ack: return "ack";
    }
    // Reached only by a value outside the enumeration.
    return "delivered";
}

std::optional<AckMessage::Topic> ackMessageTopic(std::string_view rawValue) {
    // Compares exact, case-sensitive texts. A new topic must also join this list, or its text is
    // not recognised.
    for (auto topic : {AckMessage::Topic::delivered, AckMessage::Topic::ack}) {
        // The parameter hides the function of the same name, hence the qualifier.
        if (core::rawValue(topic) == rawValue) return topic;
    }
    return std::nullopt;
}

std::string_view rawValue(AckMessage::Payload::TrackType trackType) {
    using TrackType = AckMessage::Payload::TrackType;
    switch (trackType) {
        case TrackType::clicked: return "clicked";
        case TrackType::cleared: return "cleared";
        case TrackType::disabled: return "disabled";
        case TrackType::processed: return "processed";
    }
    return "clicked";
}

std::optional<AckMessage::Payload::TrackType> ackMessageTrackType(std::string_view rawValue) {
    using TrackType = AckMessage::Payload::TrackType;
    // As with topics, a new track type must be listed here too.
    for (auto type : {TrackType::clicked, TrackType::cleared, TrackType::disabled, TrackType::processed}) {
        if (core::rawValue(type) == rawValue) return type;
    }
    return std::nullopt;
}

}  // namespace zelk::core
