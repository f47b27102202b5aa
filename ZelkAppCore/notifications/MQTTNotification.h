#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ZelkAppCore/api/JSONCodable.h"
#include "platform/http/URL.h"

namespace zelk::core {

class NotificationItem;

/// One notification pushed over the notification channel, or made locally by the
/// application. The JSON form holds only "message"; the reception time and the four
/// state flags live beside it (in the stored record, not in the JSON).
///
/// A pushed payload becomes a value only through `decode`: keys match exactly,
/// unknown keys are ignored, null counts as absent for optional keys, and the
/// first failure anywhere fails the whole message.
class MQTTNotification {
public:
    /// The size bound of a pushed message's JSON: a notification with rich
    /// content is a few KB.
    static constexpr std::size_t maxMessageBytes = std::size_t{256} * 1024;
    /// The size bound of a stored record's JSON: the compact form of a pushed
    /// message (a number may come out longer than it was sent) or of a
    /// notification the application made itself.
    static constexpr std::size_t maxStoredBytes = std::size_t{1024} * 1024;

    struct Action {
        std::string name;
        platform::URL url;
    };

    struct Notification {
        std::optional<std::string> title;
        std::optional<std::string> body;
        std::vector<Action> actions;
    };

    enum class VisualElementType { image, headline, iconAndText, bulletAndText, bodyText };

    /// One element of a notification's rich content. Every field but `type` is
    /// optional for every type; which ones an element shows is up to the application.
    struct VisualElement {
        VisualElement(VisualElementType elementType, std::optional<std::string> image = std::nullopt,
                      std::optional<std::string> titleText = std::nullopt,
                      std::optional<std::string> subtitleText = std::nullopt,
                      std::optional<std::string> boldText = std::nullopt,
                      std::optional<std::string> alignment = std::nullopt,
                      std::optional<std::int64_t> spacingValue = std::nullopt)
            : alignmentName(std::move(alignment)),
              spacing(spacingValue),
              type(elementType),
              imageName(std::move(image)),
              title(std::move(titleText)),
              subtitle(std::move(subtitleText)),
              boldPhrase(std::move(boldText)) {}

        std::optional<std::string> alignmentName;
        std::optional<std::int64_t> spacing;
        VisualElementType type;
        std::optional<std::string> imageName;
        std::optional<std::string> title;
        std::optional<std::string> subtitle;
        std::optional<std::string> boldPhrase;

        /// `spacing`, or 0 without one.
        std::int64_t bottomSpacing() const { return spacing.value_or(0); }
        /// Whether the alignment is "center" in any letter case.
        bool alignInCenter() const;
    };

    struct Attributes {
        std::optional<std::string> iconName;
        std::optional<std::string> shortTitle;
        std::optional<std::string> shortBody;
        std::optional<std::string> actionTitle;
        std::optional<platform::URL> actionUrl;
        std::optional<std::vector<VisualElement>> content;
        std::optional<std::string> supplementaryText;
        std::optional<std::string> callToActionTitle;
        std::optional<platform::URL> callToActionUrl;
        std::optional<std::string> planId;
        std::optional<std::string> analyticsLabel;
        std::optional<std::string> userLocale;
        std::optional<Date> expiresAt;
    };

    struct Event {
        enum class EventType { contentNotificationWithoutDetails, darkWebMonitor };

        /// None when the pushed type is missing, not a text or not one of the known texts.
        std::optional<EventType> type;
        Attributes attributes;
    };

    struct Metadata {
        bool acked = false;
        std::string messageID;
        std::string targetUID;
    };

    struct Data {
        std::optional<Event> event;
        Metadata metadata;
    };

    struct Message {
        Data data;
        std::optional<Notification> notification;
    };

    /// A notification made now, with every flag false.
    explicit MQTTNotification(Message message);
    /// The notification of a stored record: the message from the record's raw JSON,
    /// the reception time and the flags from the record. Throws the decoder's
    /// JSONCodable::DecodeError when the raw JSON is missing or does not decode.
    explicit MQTTNotification(const NotificationItem& record);

    /// Decodes the JSON value of a notification (see the class comment); the value is
    /// stamped with the current time. Used through JSONCodable::decodeData.
    static MQTTNotification decode(const Decoder& decoder);
    /// The JSON value: only "message". Dates as ISO 8601 in UTC ("Z"), URLs as their
    /// text, absent optionals left out.
    nlohmann::json toJSON() const;
    /// The JSON bytes of `toJSON()`, or none when the value cannot be written
    /// (a text that is not UTF-8).
    std::optional<core::Data> encode() const;

    /// The new, not yet stored record of this notification.
    NotificationItem dbObject() const;

    /// The image names the notification shows: the event's icon, then the images of
    /// its content elements in order; duplicates and empty texts stay.
    std::vector<std::string> imageNames() const;

    const Message& message() const { return message_; }
    Date receivedDate() const { return receivedDate_; }

    bool isPrompted = false;
    bool isRead = false;
    bool isClosed = false;
    bool isLocal = false;

private:
    MQTTNotification(Message message, Date receivedDate) : message_(std::move(message)), receivedDate_(receivedDate) {}

    Message message_;
    Date receivedDate_;
};

std::string_view rawValue(MQTTNotification::Event::EventType type);
/// The event type of exactly this text (letter case counts), or none.
std::optional<MQTTNotification::Event::EventType> eventType(std::string_view rawValue);

std::string_view rawValue(MQTTNotification::VisualElementType type);
/// The element type of exactly this text, or none.
std::optional<MQTTNotification::VisualElementType> visualElementType(std::string_view rawValue);

}  // namespace zelk::core
