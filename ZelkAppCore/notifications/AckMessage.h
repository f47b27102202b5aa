#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ZelkAppCore/api/JSONCodable.h"

namespace zelk::core {

class AckMessageItem;

/// What the client tells the service about one notification: published on `topic`
/// with `payload` as JSON, and kept in the store with the notification.
struct AckMessage {
    /// The MQTT topic names.
    enum class Topic { delivered, ack };

    struct Payload {
        enum class TrackType { clicked, cleared, disabled, processed };

        std::string messageID;
        std::optional<TrackType> trackType;

        /// {"message_id": ..., "track_type": ...}; "track_type" only with a track type.
        nlohmann::json toJSON() const;
    };

    Topic topic;
    Payload payload;

    /// The payload as compact JSON. Throws JSONCodable::DecodeError (cantEncode)
    /// when the message identifier is not UTF-8.
    Data payloadData() const { return JSONCodable::encode(payload); }

    /// The key of this acknowledgement among the stored ones: topic, track type (when
    /// present) and message identifier, joined by ":". ":" and "%" inside the message
    /// identifier are written "%3A" and "%25", so that no identifier can take the key
    /// of another acknowledgement.
    std::string primaryKey() const;

    /// The new, not yet stored record of this acknowledgement.
    AckMessageItem dbObject() const;
};

std::string_view rawValue(AckMessage::Topic topic);
std::optional<AckMessage::Topic> ackMessageTopic(std::string_view rawValue);

std::string_view rawValue(AckMessage::Payload::TrackType trackType);
std::optional<AckMessage::Payload::TrackType> ackMessageTrackType(std::string_view rawValue);

}  // namespace zelk::core
