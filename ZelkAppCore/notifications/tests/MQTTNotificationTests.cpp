/*
 * Checks how notification JSON becomes an MQTTNotification and is written back, without a broker
 * or a database. The helpers build the nested text from the inside out: withElement wraps
 * withAttributes, which wraps message, so a case spells out only the part it is about. The
 * decoding tests separate input that rejects the whole message from input whose odd parts count as
 * absent. The encoding test writes a value, reads it back and compares the two.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "ZelkAppCore/notifications/MQTTNotification.h"
#include "platform/dispatch/Clock.h"

using namespace zelk::core;
using namespace std::chrono;
using Notif = MQTTNotification;
using nlohmann::json;

namespace {

// Copies the text byte for byte, so invalid UTF-8 in a case reaches the decoder unchanged.
Notif decode(const std::string& text) {
    return JSONCodable::decodeData<Notif>(zelk::core::Data(text.begin(), text.end()), true);
}

/// A message around `data` (the text inside "data") and an optional "notification" member.
std::string message(const std::string& event, const std::string& extra = "") {
    // `event` goes in front of "metadata" and has to end with its own comma, while `extra` follows
    // the closed "data" object and has to begin with one. With an empty `event` the message simply
    // has no event.
    return R"({"message":{"data":{)" + event + R"("metadata":{"acked":false,"message_id":"m1","target_uid":"u1"}})" +
           extra + "}}";
}

// Takes the bare members of "attributes" and adds the comma that message() needs after the event.
std::string withAttributes(const std::string& attributes) {
    return message(R"("event":{"type":"contentNotificationWithoutDetails","attributes":{)" + attributes + "}},");
}

std::string withElement(const std::string& element) { return withAttributes(R"("content":[{)" + element + "}]"); }

// sys_days counts from the Unix epoch in UTC, so the result does not depend on the time zone of
// the machine.
Date utc(int y, unsigned mo, unsigned d, int h, int mi, int s) {
    return sys_days{year{y} / mo / d} + hours{h} + minutes{mi} + seconds{s};
}

}  // namespace

// The cases cover broken syntax, missing members, wrong JSON types and values that do not convert.
// They share one expected outcome, cantDecode, so a caller gets no partly filled notification.
TEST(MQTTNotificationDecoding, FailuresFailTheWholeMessage) {
    // The brackets balance, so the text is well-formed JSON and only its depth can reject it. It
    // stands once as the message and once under an unknown key, which shows that ignored members
    // count towards the depth too.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"not JSON", R"({"message":)"},
        {"invalid UTF-8", "{\"message\":\"\xff\xfe\"}"},
        {"bare number", "42"},
        {"bare string", R"("message")"},
        {"no message", "{}"},
        {"message not an object", R"({"message":[]})"},
        {"deeply nested message", R"({"message":)" + deep + "}"},
        {"deeply nested unknown key", message("", R"(,"other":)" + deep)},
        {"no data", R"({"message":{}})"},
        {"null data", R"({"message":{"data":null}})"},
        {"no metadata", R"({"message":{"data":{}}})"},
        {"acked as text", R"({"message":{"data":{"metadata":{"acked":"true","message_id":"m","target_uid":"u"}}}})"},
        {"acked as number", R"({"message":{"data":{"metadata":{"acked":1,"message_id":"m","target_uid":"u"}}}})"},
        {"no message_id", R"({"message":{"data":{"metadata":{"acked":true,"target_uid":"u"}}}})"},
        {"message_id as number", R"({"message":{"data":{"metadata":{"acked":true,"message_id":7,"target_uid":"u"}}}})"},
        {"null target_uid", R"({"message":{"data":{"metadata":{"acked":true,"message_id":"m","target_uid":null}}}})"},
        {"event without attributes", message(R"("event":{"type":"dark_web_monitor"},)")},
        {"attributes as text", message(R"("event":{"attributes":"x"},)")},
        {"title as number", withAttributes(R"("title":5)")},
        {"iconID as object", withAttributes(R"("iconID":{})")},
        {"ctaURL no URL", withAttributes(R"("ctaURL":"not a url")")},
        {"ctaURL empty", withAttributes(R"("ctaURL":"")")},
        {"ctaExtURL as number", withAttributes(R"("ctaExtURL":5)")},
        {"content not an array", withAttributes(R"("content":{})")},
        {"expiry day.month.year", withAttributes(R"("expiry":"01.02.2024")")},
        {"expiry as number", withAttributes(R"("expiry":1706745600)")},
        {"expiry impossible day", withAttributes(R"("expiry":"2024-02-30 10:00:00")")},
        {"element without type", withElement(R"("imageName":"a")")},
        {"element of unknown type", withElement(R"("type":"video")")},
        {"element type in other case", withElement(R"("type":"Image")")},
        {"bottomSpacing 1.5", withElement(R"("type":"image","bottomSpacing":1.5)")},
        {"bottomSpacing 1e30", withElement(R"("type":"image","bottomSpacing":1e30)")},
        {"bottomSpacing as text", withElement(R"("type":"image","bottomSpacing":"3")")},
        {"alignment as number", withElement(R"("type":"image","alignment":1)")},
        {"notification without actions", message("", R"(,"notification":{"title":"t","body":"b"})")},
        {"actions as object", message("", R"(,"notification":{"actions":{}})")},
        {"action without name", message("", R"(,"notification":{"actions":[{"url":"https://a.example"}]})")},
        {"action name as number", message("", R"(,"notification":{"actions":[{"name":1,"url":"https://a.example"}]})")},
        {"action url no URL", message("", R"(,"notification":{"actions":[{"name":"n","url":"a b"}]})")},
        {"action without url", message("", R"(,"notification":{"actions":[{"name":"n"}]})")},
    };
    for (const auto& c : cases) {
        try {
            decode(c.text);
            // Not fatal, so the remaining cases still run and each one that wrongly decodes is
            // named.
            ADD_FAILURE() << c.name << " decoded";
        } catch (const JSONCodable::DecodeError& error) {
            EXPECT_EQ(error.errorCase(), JSONCodable::DecodeError::Case::cantDecode) << c.name;
        }
    }
}

// The counterpart of the test above. An event type that is unknown, missing, a number or in
// another letter case leaves `type` empty, and only the exact "dark_web_monitor" is recognised.
TEST(MQTTNotificationDecoding, TolerantAndOptionalParts) {
    // An unknown event type with empty attributes: no type, nothing present.
    auto unknown = decode(message(R"("event":{"type":"surprise","attributes":{}},)"));
    // Fatal, because the lines after it dereference the event.
    ASSERT_TRUE(unknown.message().data.event);
    EXPECT_FALSE(unknown.message().data.event->type);
    const auto& none = unknown.message().data.event->attributes;
    // The negated chain holds only when none of the listed optionals is set, so one stray default
    // value fails it.
    EXPECT_FALSE(none.iconName || none.shortTitle || none.shortBody || none.actionTitle || none.actionUrl ||
                 none.content || none.supplementaryText || none.callToActionTitle || none.callToActionUrl ||
                 none.planId || none.analyticsLabel || none.userLocale || none.expiresAt);
    EXPECT_FALSE(unknown.message().notification);

    EXPECT_FALSE(decode(message(R"("event":{"attributes":{}},)")).message().data.event->type);
    EXPECT_FALSE(decode(message(R"("event":{"type":7,"attributes":{}},)")).message().data.event->type);
    EXPECT_FALSE(decode(message(R"("event":{"type":"Dark_Web_Monitor","attributes":{}},)")).message().data.event->type);
    EXPECT_EQ(decode(message(R"("event":{"type":"dark_web_monitor","attributes":{}},)")).message().data.event->type,
              Notif::Event::EventType::darkWebMonitor);
    // Asks the lookup directly, so the exact-case rule is also shown apart from the decoder.
    EXPECT_FALSE(eventType("Dark_Web_Monitor"));

    // Nulls count as absent; unknown keys are ignored (nested within the bounds); ids are taken as they are.
    auto nulls = decode(R"({"message":{"data":{"event":null,"metadata":{"acked":true,"message_id":"a:b:c",)"
                        R"("target_uid":"u","extra":[1]}},"notification":null},"other":{"deep":)" +
                        std::string(500, '[') + std::string(500, ']') + "}}");
    EXPECT_FALSE(nulls.message().data.event);
    EXPECT_FALSE(nulls.message().notification);
    EXPECT_EQ(nulls.message().data.metadata.messageID, "a:b:c");
    EXPECT_TRUE(nulls.message().data.metadata.acked);
    // With icon and content both absent there is nothing to collect, and the list is empty.
    EXPECT_TRUE(decode(withAttributes(R"("iconID":null,"content":null,"ctaURL":null)")).imageNames().empty());

    // An empty action list is enough for a notification to exist, whereas leaving "actions" out
    // rejects the whole message.
    auto empty = decode(message("", R"(,"notification":{"actions":[]})"));
    ASSERT_TRUE(empty.message().notification);
    EXPECT_TRUE(empty.message().notification->actions.empty());
    EXPECT_FALSE(empty.message().notification->title);

    // A 16 MiB payload is read like any other.
    const std::string big(16 * 1024 * 1024, 'x');
    // 16 MiB is 64 times the 262144 bytes the channel tests expect as the limit for a received
    // message, so that limit is not applied by decodeData.
    EXPECT_EQ(decode(message("", R"(,"notification":{"title":")" + big + R"(","actions":[]})"))
                  .message()
                  .notification->title->size(),
              big.size());
}

// "CENTER" centres despite its letter case, while "left" or no alignment does not. A missing
// bottomSpacing reads as 0, and 3.0 is taken as 3 because it has no fraction, unlike the 1.5 that
// fails above.
TEST(MQTTNotificationDecoding, ElementsAndDates) {
    auto n =
        decode(withAttributes(R"("content":[{"type":"image","imageName":"b","alignment":"CENTER","bottomSpacing":12},)"
                              R"({"type":"bodyText","alignment":"left"},{"type":"headline","bottomSpacing":3.0}],)"
                              R"("expiry":"2024-02-01 10:20:30")"));
    const auto& content = *n.message().data.event->attributes.content;
    // Fatal, since the checks below index up to 2.
    ASSERT_EQ(content.size(), 3u);
    EXPECT_EQ(content[0].type, Notif::VisualElementType::image);
    EXPECT_TRUE(content[0].alignInCenter());
    EXPECT_EQ(content[0].bottomSpacing(), 12);
    EXPECT_FALSE(content[1].alignInCenter());
    EXPECT_EQ(content[1].bottomSpacing(), 0);
    EXPECT_FALSE(content[2].alignInCenter());
    EXPECT_EQ(content[2].bottomSpacing(), 3);
    // An expiry without a zone is read as UTC: 10:20:30 in the text is 10:20:30 in the result.
    EXPECT_EQ(n.message().data.event->attributes.expiresAt, utc(2024, 2, 1, 10, 20, 30));

    // Both texts name one instant: 12:20:30 at +02:00 is two hours ahead of 10:20:30 UTC.
    for (const char* iso : {"2024-02-01T12:20:30+02:00", "2024-02-01T10:20:30Z"}) {
        EXPECT_EQ(decode(withAttributes(std::string(R"("expiry":")") + iso + "\""))
                      .message()
                      .data.event->attributes.expiresAt,
                  utc(2024, 2, 1, 10, 20, 30))
            << iso;
    }
}

TEST(MQTTNotificationEncoding, RoundTripKeepsFieldsAndRenewsLocalState) {
    // Has to exist before the first decode, so that both receipt dates come from virtual time and
    // their difference is exact.
    zelk::platform::ScopedVirtualClock clock;
    const std::string text = R"({"message":{"data":{"event":{"type":"dark_web_monitor","attributes":{)"
                             R"("iconID":"a","title":"t","body":"b","ctaName":"c","ctaURL":"https://x.example/p?q=1",)"
                             R"("content":[{"type":"iconAndText","imageName":"b","title":"h","subtitle":"s",)"
                             R"("boldPhrase":"p","alignment":"Center","bottomSpacing":4},{"type":"bulletAndText"},)"
                             R"({"type":"image","imageName":"a"}],"disclNote":"d","ctaNameExt":"e",)"
                             R"("ctaExtURL":"zelkvpn://open/x","planID":"p1","gaLabel":"g","userLocale":"en_US",)"
                             R"("expiry":"2024-02-01T12:20:30+02:00"}},)"
                             R"("metadata":{"acked":true,"message_id":"m1","target_uid":"u1"}},)"
                             R"("notification":{"title":"T","actions":[{"name":"Open","url":"https://y.example/"}]}}})";
    auto original = decode(text);
    // Set to true so that the last check on `again` means something; flags left false would pass
    // it anyway.
    original.isRead = original.isPrompted = original.isClosed = original.isLocal = true;
    // The icon comes first, then the images of the content in order. "a" appears twice because
    // duplicates are kept, and the element without an image adds nothing.
    EXPECT_EQ(original.imageNames(), (std::vector<std::string>{"a", "b", "a"}));

    const auto bytes = original.encode();
    ASSERT_TRUE(bytes);
    const json written = json::parse(*bytes);
    // "message" is the sole top-level member, so neither the four flags nor the receipt date is
    // written beside it.
    ASSERT_EQ(written.size(), 1u);
    ASSERT_TRUE(written.contains("message"));
    const json& attributes = written["message"]["data"]["event"]["attributes"];
    // 12:20:30+02:00 is written in UTC: the instant survives, the offset does not.
    EXPECT_EQ(attributes["expiry"], "2024-02-01T10:20:30Z");
    // The element came with a type alone and goes out the same way; its default spacing of 0 is
    // not written.
    EXPECT_EQ(attributes["content"][1], json({{"type", "bulletAndText"}}));
    // `written` is const, and operator[] on a const json must not be given a missing key, hence
    // count().
    EXPECT_EQ(written["message"]["notification"].count("body"), 0u);
    EXPECT_EQ(written["message"]["data"]["metadata"]["acked"], true);
    // Searching the whole text shows at every depth that absent values are left out and not
    // written as null.
    EXPECT_EQ(written.dump().find("null"), std::string::npos);

    // Without this step a copied receipt date could not be told from a renewed one.
    clock->advance(minutes(5));
    const auto again = JSONCodable::decodeData<Notif>(*bytes, true);
    // Compares the JSON forms, since the flags and the receipt date are meant to differ.
    EXPECT_EQ(again.toJSON(), original.toJSON());
    EXPECT_EQ(again.receivedDate() - original.receivedDate(), minutes(5));
    EXPECT_FALSE(again.isRead || again.isPrompted || again.isClosed || again.isLocal);

    // An empty action list is still written; a value without an event has no images.
    const Notif local(Notif::Message{{std::nullopt, {false, "m2", "u2"}}, Notif::Notification{"t", "b", {}}});
    // Leaving out the empty list would produce text that cannot be read back, because decoding
    // demands "actions".
    EXPECT_EQ(json::parse(*local.encode())["message"]["notification"]["actions"], json::array());
    EXPECT_TRUE(local.imageNames().empty());

    // A text that is not UTF-8 cannot be written: no bytes, no exception.
    const Notif broken(Notif::Message{{std::nullopt, {false, "m3\xff", "u"}}, std::nullopt});
    EXPECT_FALSE(broken.encode());
}
