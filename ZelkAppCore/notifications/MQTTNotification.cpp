/*
 * Turns a pushed notification from JSON into a checked value, back into JSON, and into and out of
 * a stored record. Decoding runs top down from "message" through the read functions, and an error
 * thrown in one of them ends the whole decode, apart from a bad event type. The jsonOf functions
 * write the same keys the readers look for, so both halves must change together. dbObject stores
 * that JSON as raw data beside the flags and the reception time, and the constructor from a record
 * joins them again.
 */
#include "ZelkAppCore/notifications/MQTTNotification.h"

#include <algorithm>
#include <cctype>

#include "ZelkAppCore/notifications/NotificationRecords.h"
#include "platform/dispatch/Clock.h"

namespace zelk::core {

using json = nlohmann::json;
using Notif = MQTTNotification;

namespace {

Date now() { return platform::DispatchClock::current()->date(); }

// ---------------------------------------------------------------- decoding

/// The decoder of the value under `key`, or none when the key is missing or null.
std::optional<Decoder> present(const Decoder& decoder, std::string_view key) {
    // The check has to come first: find on a JSON value that is not an object returns end(), so a
    // text or a number here would pass for an object without the key.
    if (!decoder.value().is_object()) decoder.typeMismatch("Dictionary");
    const auto it = decoder.value().find(key);
    if (it == decoder.value().end() || it->is_null()) return std::nullopt;
    return decoder.nested(key);
}

platform::URL readURL(const Decoder& decoder) {
    const auto text = decoder.decodeSingle<std::string>();
    auto parsed = platform::URL::make(text);
    if (!parsed) decoder.dataCorrupted("Invalid URL string.");
    return std::move(*parsed);
}

std::optional<platform::URL> readOptionalURL(const Decoder& decoder, std::string_view key) {
    if (auto nested = present(decoder, key)) return readURL(*nested);
    return std::nullopt;
}

/// Each element of an array through `element`.
template <class Element>
auto readArray(const Decoder& decoder, Element element) {
    if (!decoder.value().is_array()) decoder.typeMismatch("Array");
    std::vector<decltype(element(decoder))> result;
    const auto& values = decoder.value();
    result.reserve(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        // The path is copied afresh for each element, so an error in the third one ends in "Index
        // 2" and not in a chain of its siblings' indexes.
        auto path = decoder.codingPath();
        path.push_back("Index " + std::to_string(i));
        result.push_back(element(Decoder(values[i], decoder.hasMultipleDateFormats(), std::move(path))));
    }
    return result;
}

Notif::Action readAction(const Decoder& decoder) {
    return Notif::Action{decoder.decode<std::string>("name"), readURL(decoder.nested("url"))};
}

Notif::Notification readNotification(const Decoder& decoder) {
    Notif::Notification result;
    result.title = decoder.decodeIfPresent<std::string>("title");
    result.body = decoder.decodeIfPresent<std::string>("body");
    // The list skips the present check, so a null is not taken for an empty list; an empty array
    // is accepted and gives no actions.
    result.actions = readArray(decoder.nested("actions"), readAction);
    return result;
}

Notif::VisualElement readVisualElement(const Decoder& decoder) {
    const Decoder typeDecoder = decoder.nested("type");
    const auto typeText = typeDecoder.decodeSingle<std::string>();
    const auto type = visualElementType(typeText);
    // Unlike an event type, an unknown element type fails the message: VisualElement has no way to
    // hold a missing type.
    if (!type) typeDecoder.dataCorrupted("Cannot initialize VisualElementType from invalid String value " + typeText);
    return Notif::VisualElement(
        *type, decoder.decodeIfPresent<std::string>("imageName"), decoder.decodeIfPresent<std::string>("title"),
        decoder.decodeIfPresent<std::string>("subtitle"), decoder.decodeIfPresent<std::string>("boldPhrase"),
        decoder.decodeIfPresent<std::string>("alignment"), decoder.decodeIfPresent<std::int64_t>("bottomSpacing"));
}

Notif::Attributes readAttributes(const Decoder& decoder) {
    Notif::Attributes result;
    result.iconName = decoder.decodeIfPresent<std::string>("iconID");
    result.shortTitle = decoder.decodeIfPresent<std::string>("title");
    result.shortBody = decoder.decodeIfPresent<std::string>("body");
    result.actionTitle = decoder.decodeIfPresent<std::string>("ctaName");
    result.actionUrl = readOptionalURL(decoder, "ctaURL");
    // No key leaves content unset, while an empty array gives a set but empty vector; encoding
    // keeps that difference by leaving the key out or writing [].
    if (auto content = present(decoder, "content")) result.content = readArray(*content, readVisualElement);
    result.supplementaryText = decoder.decodeIfPresent<std::string>("disclNote");
    result.callToActionTitle = decoder.decodeIfPresent<std::string>("ctaNameExt");
    result.callToActionUrl = readOptionalURL(decoder, "ctaExtURL");
    result.planId = decoder.decodeIfPresent<std::string>("planID");
    result.analyticsLabel = decoder.decodeIfPresent<std::string>("gaLabel");
    result.userLocale = decoder.decodeIfPresent<std::string>("userLocale");
    result.expiresAt = decoder.decodeIfPresent<Date>("expiry");
    return result;
}

Notif::Event readEvent(const Decoder& decoder) {
    Notif::Event result;
    result.attributes = readAttributes(decoder.nested("attributes"));
    // An event type this version does not know never fails the message.
    try {
        // An unknown text makes eventType return none, and a value of another kind throws and is
        // caught; both leave type unset. Encoding then omits the key, so the pushed text does not
        // survive into the stored JSON.
        if (auto text = decoder.decodeIfPresent<std::string>("type")) result.type = eventType(*text);
    } catch (const DecodingError&) {
    }
    return result;
}

Notif::Metadata readMetadata(const Decoder& decoder) {
    return Notif::Metadata{decoder.decode<bool>("acked"), decoder.decode<std::string>("message_id"),
                           decoder.decode<std::string>("target_uid")};
}

Notif::Data readData(const Decoder& decoder) {
    Notif::Data result;
    if (auto nested = present(decoder, "event")) result.event = readEvent(*nested);
    result.metadata = readMetadata(decoder.nested("metadata"));
    return result;
}

Notif::Message readMessage(const Decoder& decoder) {
    Notif::Message result;
    result.data = readData(decoder.nested("data"));
    if (auto nested = present(decoder, "notification")) result.notification = readNotification(*nested);
    return result;
}

// ---------------------------------------------------------------- encoding

std::string isoDate(Date date) { return DateFormatter::iso8601Formatter().string(date); }

template <class T>
void put(json& object, const char* key, const std::optional<T>& value) {
    if (value) object[key] = *value;
}

void put(json& object, const char* key, const std::optional<platform::URL>& value) {
    if (value) object[key] = value->absoluteString();
}

json jsonOf(const Notif::VisualElement& element) {
    json object = json::object();
    put(object, "alignment", element.alignmentName);
    put(object, "bottomSpacing", element.spacing);
    object["type"] = std::string(rawValue(element.type));
    put(object, "imageName", element.imageName);
    put(object, "title", element.title);
    put(object, "subtitle", element.subtitle);
    put(object, "boldPhrase", element.boldPhrase);
    return object;
}

json jsonOf(const Notif::Attributes& attributes) {
    // An explicit object, because a default json is null: attributes with no field set must come
    // out as {} for readAttributes to accept them.
    json object = json::object();
    put(object, "iconID", attributes.iconName);
    put(object, "title", attributes.shortTitle);
    put(object, "body", attributes.shortBody);
    put(object, "ctaName", attributes.actionTitle);
    put(object, "ctaURL", attributes.actionUrl);
    if (attributes.content) {
        // json::array() makes an empty list come out as [] rather than null, which would read back
        // as absent.
        json content = json::array();
        for (const auto& element : *attributes.content) content.push_back(jsonOf(element));
        object["content"] = std::move(content);
    }
    put(object, "disclNote", attributes.supplementaryText);
    put(object, "ctaNameExt", attributes.callToActionTitle);
    put(object, "ctaExtURL", attributes.callToActionUrl);
    put(object, "planID", attributes.planId);
    put(object, "gaLabel", attributes.analyticsLabel);
    put(object, "userLocale", attributes.userLocale);
    if (attributes.expiresAt) object["expiry"] = isoDate(*attributes.expiresAt);
    return object;
}

json jsonOf(const Notif::Message& message) {
    // A braced list of pairs that start with a text becomes a JSON object, not an array of arrays.
    // The same rule shapes the literals below, even those with a single pair.
    json metadata = {{"acked", message.data.metadata.acked},
                     {"message_id", message.data.metadata.messageID},
                     {"target_uid", message.data.metadata.targetUID}};
    json data = {{"metadata", std::move(metadata)}};
    if (const auto& event = message.data.event) {
        json encoded = {{"attributes", jsonOf(event->attributes)}};
        if (event->type) encoded["type"] = std::string(rawValue(*event->type));
        data["event"] = std::move(encoded);
    }
    json result = {{"data", std::move(data)}};
    if (const auto& notification = message.notification) {
        // The list is written even when empty, as [], because readNotification expects the key;
        // title and body are left out when absent.
        json actions = json::array();
        for (const auto& action : notification->actions) {
            actions.push_back({{"name", action.name}, {"url", action.url.absoluteString()}});
        }
        json encoded = {{"actions", std::move(actions)}};
        put(encoded, "title", notification->title);
        put(encoded, "body", notification->body);
        result["notification"] = std::move(encoded);
    }
    return result;
}

}  // namespace

// ---------------------------------------------------------------- MQTTNotification

bool MQTTNotification::VisualElement::alignInCenter() const {
    if (!alignmentName) return false;
    std::string lower = *alignmentName;
    // std::tolower is undefined for negative char values, so the lambda takes unsigned char;
    // "CENTER" and "Center" both become "center".
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower == "center";
}

MQTTNotification::MQTTNotification(Message message) : MQTTNotification(std::move(message), now()) {}

// decode stamps its result with the current time, but only the message is taken from it; the
// record's own reception time is passed on instead. Missing raw data becomes an empty buffer,
// which is not valid JSON and so ends in the decoder's error. The bound is 1,048,576 bytes,
// against 262,144 for a pushed message.
MQTTNotification::MQTTNotification(const NotificationItem& record)
    : MQTTNotification(
          JSONCodable::decodeData<MQTTNotification>(record.rawData().value_or(core::Data{}), true, maxStoredBytes)
              .message_,
          record.receivedDate()) {
    isPrompted = record.isPrompted();
    isRead = record.isRead();
    isClosed = record.isClosed();
    isLocal = record.isLocal();
}

MQTTNotification MQTTNotification::decode(const Decoder& decoder) {
    return MQTTNotification(readMessage(decoder.nested("message")), now());
}

nlohmann::json MQTTNotification::toJSON() const { return json{{"message", jsonOf(message_)}}; }

std::optional<core::Data> MQTTNotification::encode() const {
    try {
        // dump() without arguments writes compact text and throws on bytes that are not UTF-8.
        // json::exception is the base of that error, so the caller gets none instead of an
        // exception.
        const std::string text = toJSON().dump();
        return core::Data(text.begin(), text.end());
    } catch (const json::exception&) {
        return std::nullopt;
    }
}

// Builds the record so that the constructor from NotificationItem can restore this value: the
// message through the raw JSON, the time and flags through fields. The title, body, actions and
// expiry are copies beside the JSON; the constructor does not read them back.
NotificationItem MQTTNotification::dbObject() const {
    NotificationItem item;
    item.setMessageID(message_.data.metadata.messageID);
    // Title and body are copied only as a pair; the raw JSON keeps either alone.
    if (const auto& notification = message_.notification; notification && notification->title && notification->body) {
        item.setTitle(*notification->title);
        item.setBody(*notification->body);
    }
    item.setReceivedDate(receivedDate_);
    item.setPrompted(isPrompted);
    item.setRead(isRead);
    item.setClosed(isClosed);
    item.setLocal(isLocal);
    if (message_.notification) {
        for (const auto& action : message_.notification->actions) {
            NotificationActionItem actionItem;
            actionItem.setTitle(action.name);
            actionItem.setUrl(action.url.absoluteString());
            item.appendAction(actionItem);
        }
    }
    if (message_.data.event) item.setExpiresAt(message_.data.event->attributes.expiresAt);
    item.setRawData(encode());
    return item;
}

std::vector<std::string> MQTTNotification::imageNames() const {
    std::vector<std::string> names;
    const auto& event = message_.data.event;
    if (!event) return names;
    if (event->attributes.iconName) names.push_back(*event->attributes.iconName);
    if (event->attributes.content) {
        for (const auto& element : *event->attributes.content) {
            if (element.imageName) names.push_back(*element.imageName);
        }
    }
    return names;
}

// ---------------------------------------------------------------- raw values

std::string_view rawValue(MQTTNotification::Event::EventType type) {
    // These texts are the JSON form, written into stored records as well. Changing one makes
    // records written before lose their event type on reading, since eventType then finds no
    // match.
    switch (type) {
        case MQTTNotification::Event::EventType::contentNotificationWithoutDetails:
            return "contentNotificationWithoutDetails";
        case MQTTNotification::Event::EventType::darkWebMonitor: return "dark_web_monitor";
    }
    return "contentNotificationWithoutDetails";
}

std::optional<MQTTNotification::Event::EventType> eventType(std::string_view rawValue) {
    using EventType = MQTTNotification::Event::EventType;
    // The reverse lookup compares against rawValue instead of keeping a second table. A new
    // enumerator must join this list too, or its text is written but read back as none.
    for (auto type : {EventType::contentNotificationWithoutDetails, EventType::darkWebMonitor}) {
        if (core::rawValue(type) == rawValue) return type;
    }
    return std::nullopt;
}

std::string_view rawValue(MQTTNotification::VisualElementType type) {
    using Type = MQTTNotification::VisualElementType;
    // These texts are the JSON form of an element's type. Renaming one costs more than for an
    // event type: a stored record with the earlier text no longer decodes at all.
    switch (type) {
        case Type::image: return "image";
        case Type::headline: return "headline";
        case Type::iconAndText: return "iconAndText";
        case Type::bulletAndText: return "bulletAndText";
        case Type::bodyText: return "bodyText";
    }
    return "image";
}

std::optional<MQTTNotification::VisualElementType> visualElementType(std::string_view rawValue) {
    using Type = MQTTNotification::VisualElementType;
    // A type missing from this list would still encode, but readVisualElement would then reject
    // the message that holds it. The comparison is exact, so "Headline" does not match "headline".
    for (auto type : {Type::image, Type::headline, Type::iconAndText, Type::bulletAndText, Type::bodyText}) {
        if (core::rawValue(type) == rawValue) return type;
    }
    return std::nullopt;
}

}  // namespace zelk::core
