/*
 * Pins down how JSON text, bytes and in-memory trees become models and back, and which error comes
 * out when a step fails. Small local models exercise dates and scalars, then the real models are
 * decoded through the same entry points. Failures arrive in layers: a DecodeError names the step,
 * and its cantDecode case can carry the DecodingError that tells what was wrong and at which key.
 * The two helpers near the top unwrap those layers, so the tests compare plain enum values. Size
 * and depth limits are tested on both sides of their boundary.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "ZelkAppCore/api/AnyDecodable.h"
#include "ZelkAppCore/api/ErrorResponse.h"
#include "ZelkAppCore/api/ISPDetails.h"
#include "ZelkAppCore/api/JSONCodable.h"
#include "ZelkAppCore/api/UserAuthData.h"
#include "tests/support/JSONBoundsCases.h"

using namespace zelk::core;
using namespace std::chrono;
using zelk::platform::maxJSONDepth;
using zelk::testsupport::nestedArrays;

namespace {

// The smallest model with a date: decode serves the decoding calls and toJSON the encoder, so both
// directions share the one "date" key.
struct Stamped {
    Date date;
    static Stamped decode(const Decoder& decoder) { return Stamped{decoder.decode<Date>("date")}; }
    nlohmann::json toJSON() const { return {{"date", JSONCodable::encodeDate(date)}}; }
};

// Builds the expected instant by calendar arithmetic in UTC, without going through the formatters
// being tested.
Date utc(int y, unsigned mo, unsigned d, int h, int mi, int s) {
    return sys_days{year{y} / mo / d} + hours{h} + minutes{mi} + seconds{s};
}

std::string text(const Data& data) { return std::string(data.begin(), data.end()); }

/// The case of the DecodeError that `f` throws.
template <class F>
std::optional<JSONCodable::DecodeError::Case> decodeErrorCase(F f) {
    // An empty result covers both no exception and one of another type, so comparing it with an
    // expected case fails in either situation.
    try {
        f();
    } catch (const JSONCodable::DecodeError& error) {
        return error.errorCase();
    } catch (...) {
        return std::nullopt;
    }
    return std::nullopt;
}

/// The DecodingError inside a cantDecode.
template <class F>
std::optional<DecodingError> wrappedDecodingError(F f) {
    // Unwraps two layers: the outer error must be cantDecode, and the exception it carries must be
    // a DecodingError. Anything else, including no throw at all, gives an empty result.
    try {
        f();
    } catch (const JSONCodable::DecodeError& error) {
        if (error.errorCase() != JSONCodable::DecodeError::Case::cantDecode) return std::nullopt;
        try {
            // The stored exception has no visible type until it is thrown again, hence the nested
            // try.
            std::rethrow_exception(error.underlying());
        } catch (const DecodingError& inner) {
            return inner;
        } catch (...) {
        }
    } catch (...) {
    }
    return std::nullopt;
}

}  // namespace

TEST(JSONCodableTest, DateFormatsTable) {
    // An empty expectation means that decoding has to fail under that flag value.
    struct Case {
        const char* text;
        std::optional<Date> single;  // with the flag false
        std::optional<Date> multi;   // with the flag true
    };
    // Offsets are taken off to reach UTC: 12:00 at +02:00 is 10:00, and 12:00 at -0130 is 13:30.
    // The forms with a T need the flag; the plain form works with either value. Fractions of a
    // second, 30 February, hour 24, a Z after the plain form and a one-digit month fail both ways.
    const Case cases[] = {
        {"2024-01-31 12:00:00", utc(2024, 1, 31, 12, 0, 0), utc(2024, 1, 31, 12, 0, 0)},
        {"2024-01-31T12:00:00+02:00", std::nullopt, utc(2024, 1, 31, 10, 0, 0)},
        {"2024-01-31T12:00:00-0130", std::nullopt, utc(2024, 1, 31, 13, 30, 0)},
        {"2024-01-31T12:00:00Z", std::nullopt, utc(2024, 1, 31, 12, 0, 0)},
        {"2024-01-31T12:00:00.123Z", std::nullopt, std::nullopt},
        {"2024-02-30 12:00:00", std::nullopt, std::nullopt},
        {"2024-01-31 24:00:00", std::nullopt, std::nullopt},
        {"2024-01-31 12:00:00Z", std::nullopt, std::nullopt},
        {"2024-1-31 12:00:00", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const std::string json = std::string(R"({"date": ")") + c.text + "\"}";
        for (const bool multi : {false, true}) {
            const auto expected = multi ? c.multi : c.single;
            if (expected) {
                EXPECT_EQ(JSONCodable::decodeString<Stamped>(json, multi).date, *expected) << c.text << " " << multi;
            } else {
                const auto error = wrappedDecodingError([&] { JSONCodable::decodeString<Stamped>(json, multi); });
                // Stops here when no error came, since the next lines dereference the optional.
                ASSERT_TRUE(error) << c.text << " " << multi;
                EXPECT_EQ(error->kind(), DecodingError::Kind::dataCorrupted);
                EXPECT_EQ(error->codingPath(), std::vector<std::string>({"date"}));
                // The wording is checked only with the flag on; with it off, just the kind and the
                // path are fixed.
                if (multi) {
                    EXPECT_EQ(error->debugDescription(), "Can't decode date string");
                }
            }
        }
    }
    // A date that is no text is the decoder's type error.
    const auto number = wrappedDecodingError([] { JSONCodable::decodeString<Stamped>(R"({"date": 5})", true); });
    ASSERT_TRUE(number);
    EXPECT_EQ(number->kind(), DecodingError::Kind::typeMismatch);
}

// The 789 milliseconds are dropped on writing, so the decoded date is the whole second :05 and not
// the original value. The 1969 date is one second before the epoch, which checks that negative
// times format correctly too.
TEST(JSONCodableTest, EncodingWritesWholeSecondsInUTCCompactly) {
    const Date date = utc(2024, 1, 31, 12, 0, 5) + milliseconds(789);
    const auto data = JSONCodable::encode(Stamped{date});
    EXPECT_EQ(text(data), R"({"date":"2024-01-31 12:00:05"})");
    EXPECT_EQ(JSONCodable::decodeData<Stamped>(data, false).date, utc(2024, 1, 31, 12, 0, 5));
    EXPECT_EQ(DateFormatter::iso8601Formatter().string(utc(1969, 12, 31, 23, 59, 59)), "1969-12-31T23:59:59Z");
    EXPECT_EQ(DateFormatter::dateTimeFormatter().dateFormat(), "yyyy-MM-dd HH:mm:ss");
}

// Each step has its own case: no input is empty, a value of the wrong shape is invalidJSON, a
// failure while decoding is cantDecode, and a failure while writing is cantConvertToData.
TEST(JSONCodableTest, StepErrors) {
    using C = JSONCodable::DecodeError::Case;
    EXPECT_EQ(decodeErrorCase([] { JSONCodable::decodeString<Stamped>(std::nullopt, false); }), C::empty);
    EXPECT_EQ(decodeErrorCase([] { JSONCodable::decodeObject<Stamped>(std::nullopt, false); }), C::empty);
    // "123" parses as JSON, but a bare scalar is refused as a top-level value, just like the
    // string handed over as an object below.
    EXPECT_EQ(decodeErrorCase([] { JSONCodable::decodeString<Stamped>("123", false); }), C::invalidJSON);
    EXPECT_EQ(decodeErrorCase([] { JSONCodable::decodeObject<Stamped>(nlohmann::json("x"), false); }), C::invalidJSON);
    // The nested braces make an object with the key "x"; NaN has no JSON form, so the tree is
    // refused before it is written.
    EXPECT_EQ(decodeErrorCase([] { JSONCodable::data(nlohmann::json{{"x", NAN}}); }), C::invalidJSON);
    // Text that is no JSON: the parser's own error.
    EXPECT_THROW(JSONCodable::decodeString<Stamped>("{nope", false), nlohmann::json::parse_error);
    // The same kind of broken input that throws parse_error as text is reported as cantDecode when
    // it comes as bytes.
    EXPECT_EQ(decodeErrorCase([] { JSONCodable::decodeData<Stamped>(Data{'{'}, false); }), C::cantDecode);
    EXPECT_EQ(decodeErrorCase([] {
                  // A lone 0xff byte is not valid UTF-8, so the tree has a legal shape but its
                  // string cannot be serialised.
                  JSONCodable::data(nlohmann::json{{"bad", std::string("\xff")}});
              }),
              C::cantConvertToData);

    // Written back compactly, as the encoder writes.
    EXPECT_EQ(text(JSONCodable::data(nlohmann::json{{"a", 1}, {"b", {1, 2}}})), R"({"a":1,"b":[1,2]})");
    EXPECT_EQ(JSONCodable::DecodeError::invalidJSON().errorDescription(), "Invalid JSON format");
    EXPECT_EQ(JSONCodable::DecodeError::empty().errorDescription(), "Empty object");
}

TEST(JSONCodableTest, TooDeepOrTooLargeDocumentsFailWithTheErrorOfTheirStep) {
    using C = JSONCodable::DecodeError::Case;
    // These two differ by one level, so together they fix the depth limit as inclusive.
    const std::string deepest = nestedArrays(maxJSONDepth);
    const std::string tooDeep = nestedArrays(maxJSONDepth + 1);
    // Text: the parser's error, as for text that is no JSON.
    EXPECT_THROW(JSONCodable::decodeString<Stamped>(tooDeep, false), nlohmann::json::parse_error);
    EXPECT_THROW(JSONCodable::decodeString<Stamped>(nestedArrays(1'000'000), false), nlohmann::json::parse_error);
    // The document is 31 bytes long, so a limit of 30 refuses it and the 31 in the next check lets
    // it through: the byte limit is inclusive as well.
    EXPECT_THROW(JSONCodable::decodeString<Stamped>(R"({"date": "2024-01-31 12:00:00"})", false, 30),
                 nlohmann::json::parse_error);
    EXPECT_EQ(JSONCodable::decodeString<Stamped>(R"({"date": "2024-01-31 12:00:00"})", false, 31).date,
              utc(2024, 1, 31, 12, 0, 0));
    // Data: the decoder's data-corrupted error.
    const auto dataError = [](const std::string& json, std::size_t maxBytes) {
        // value() throws if no wrapped DecodingError was found, so an unexpected success also
        // fails the test.
        return wrappedDecodingError(
                   [&] { JSONCodable::decodeData<Stamped>(Data(json.begin(), json.end()), false, maxBytes); })
            .value()
            .kind();
    };
    // Only one limit is broken at a time: here the byte limit equals the size, so depth alone is
    // at fault; in the next check the depth is allowed and the limit is one byte short.
    EXPECT_EQ(dataError(tooDeep, tooDeep.size()), DecodingError::Kind::dataCorrupted);
    EXPECT_EQ(dataError(deepest, deepest.size() - 1), DecodingError::Kind::dataCorrupted);
    // The deepest document allowed reads as before: free-form, or a mismatch.
    const auto anything = JSONCodable::decodeString<AnyDecodable>(deepest, false).value;
    EXPECT_EQ(std::any_cast<const AnyDecodable::List&>(anything).size(), 1u);
    // Within both limits the document is parsed, and the failure is now that Stamped wants an
    // object and gets an array.
    EXPECT_EQ(dataError(deepest, deepest.size()), DecodingError::Kind::typeMismatch);

    // A tree made in code is walked without recursion and never written deeper than it could be read.
    const auto tree = [](std::size_t levels) {
        // Builds the nesting with a loop, moving the pointer to the newly added child each time;
        // three levels give [[[]]]. The pointer stays valid because an array never gets a second
        // element that could move the first.
        nlohmann::json root = nlohmann::json::array();
        nlohmann::json* inner = &root;
        for (std::size_t level = 1; level < levels; ++level) inner = &inner->emplace_back(nlohmann::json::array());
        return root;
    };
    EXPECT_TRUE(JSONCodable::isValidJSONObject(tree(maxJSONDepth)));
    EXPECT_EQ(text(JSONCodable::data(tree(maxJSONDepth))), deepest);
    // One level too many tests the boundary; a million levels would exhaust the stack of a check
    // that called itself for each level.
    for (const std::size_t levels : {maxJSONDepth + 1, std::size_t{1'000'000}}) {
        const auto deep = tree(levels);
        EXPECT_FALSE(JSONCodable::isValidJSONObject(deep));
        EXPECT_EQ(decodeErrorCase([&] { JSONCodable::decodeObject<AnyDecodable>(deep, false); }), C::invalidJSON);
    }
}

TEST(JSONCodableTest, StrictScalarDecoding) {
    // Reads four fields in a fixed order and drops the values. The first bad field throws, so the
    // failing object documents below have just one fault each.
    struct Probe {
        static Probe decode(const Decoder& d) {
            d.decode<std::int64_t>("i");
            d.decode<double>("d");
            d.decode<std::string>("s");
            d.decode<bool>("b");
            return {};
        }
    };
    // An empty result means that no wrapped DecodingError came out, which is what the two
    // well-formed documents expect.
    const auto kindFor = [](const char* json) -> std::optional<DecodingError::Kind> {
        const auto error = wrappedDecodingError([&] { JSONCodable::decodeString<Probe>(json, false); });
        return error ? std::optional(error->kind()) : std::nullopt;
    };
    EXPECT_EQ(kindFor(R"({"i": 1, "d": 2, "s": "x", "b": true})"), std::nullopt);
    // A whole number written as 1.0 is accepted as an integer, and the 2 in the document above as
    // a double.
    EXPECT_EQ(kindFor(R"({"i": 1.0, "d": 2.5, "s": "x", "b": false})"), std::nullopt);
    // 1.5 is a number, so this is not a type mismatch: its value just cannot be held by an
    // integer.
    EXPECT_EQ(kindFor(R"({"i": 1.5, "d": 2, "s": "x", "b": true})"), DecodingError::Kind::dataCorrupted);
    EXPECT_EQ(kindFor(R"({"i": "1", "d": 2, "s": "x", "b": true})"), DecodingError::Kind::typeMismatch);
    EXPECT_EQ(kindFor(R"({"i": 1, "d": 2, "s": 3, "b": true})"), DecodingError::Kind::typeMismatch);
    // No conversion between kinds takes place: 1 does not stand for true, nor "1" for 1 or 3 for
    // text.
    EXPECT_EQ(kindFor(R"({"i": 1, "d": 2, "s": "x", "b": 1})"), DecodingError::Kind::typeMismatch);
    // A key holding null and a missing key are told apart: valueNotFound here, keyNotFound in the
    // next check.
    EXPECT_EQ(kindFor(R"({"i": 1, "d": 2, "s": null, "b": true})"), DecodingError::Kind::valueNotFound);
    EXPECT_EQ(kindFor(R"({"i": 1, "d": 2, "b": true})"), DecodingError::Kind::keyNotFound);
    EXPECT_EQ(kindFor(R"([1])"), DecodingError::Kind::typeMismatch);
}

// The code must be a known number inside an "errors" object, while the message is optional: absent
// and null both leave it empty. Keys the model does not know, such as "other", are ignored.
TEST(ErrorResponseTest, Bodies) {
    const auto renew = JSONCodable::decodeString<ErrorResponse>(R"({"errors": {"code": 100110}})", false);
    EXPECT_EQ(renew.errors.code, ErrorResponse::Code::invalidRenewToken);
    EXPECT_FALSE(renew.errors.message);
    const auto missing = JSONCodable::decodeString<ErrorResponse>(
        R"({"errors": {"code": 101202, "message": "gone"}, "other": 1})", false);
    EXPECT_EQ(missing.errors.code, ErrorResponse::Code::renewTokenNotFound);
    EXPECT_EQ(missing.errors.message, "gone");
    EXPECT_FALSE(JSONCodable::decodeString<ErrorResponse>(R"({"errors": {"code": 100110, "message": null}})", false)
                     .errors.message);

    // In order: an unknown code, a list in place of the object, no code, no "errors" wrapper, and
    // a code written as text.
    for (const char* bad : {R"({"errors": {"code": 5}})", R"({"errors": [{"code": 100110}]})", R"({"errors": {}})",
                            R"({"code": 100110})", R"({"errors": {"code": "100110"}})"}) {
        EXPECT_TRUE(decodeErrorCase([&] { JSONCodable::decodeString<ErrorResponse>(bad, false); })) << bad;
    }
    // As an optional body, null gives none.
    EXPECT_FALSE(JSONCodable::decodeData<std::optional<ErrorResponse>>(Data{'n', 'u', 'l', 'l'}, false));
    EXPECT_EQ(errorResponseCode(100110), ErrorResponse::Code::invalidRenewToken);
    // Only listed numbers map to a code; the neighbour of a valid one gives an empty result
    // instead of a made-up enum value.
    EXPECT_FALSE(errorResponseCode(100111));
    EXPECT_EQ(rawValue(ErrorResponse::Code::renewTokenNotFound), 101202);
}

TEST(AnyDecodableTest, KindsOfValues) {
    // The result is held in a named variable because the map and list references below point into
    // it.
    const auto value = JSONCodable::decodeString<AnyDecodable>(
                           R"({"t": true, "i": 5, "n": -7, "u": 18446744073709551615, "d": 1.5, "s": "x", "z": null,
                               "l": [1, [2]], "m": {}, "e": []})",
                           false)
                           .value;
    const auto& map = std::any_cast<const AnyDecodable::Map&>(value);
    EXPECT_TRUE(std::any_cast<bool>(map.at("t")));
    // any_cast needs the exact stored type, so these checks also fix which type is chosen: signed
    // 64-bit for 5 and -7.
    EXPECT_EQ(std::any_cast<std::int64_t>(map.at("i")), 5);
    EXPECT_EQ(std::any_cast<std::int64_t>(map.at("n")), -7);
    // This is 2^64 - 1, too large for a signed 64-bit integer, so it is kept as unsigned rather
    // than rounded to a double.
    EXPECT_EQ(std::any_cast<std::uint64_t>(map.at("u")), 18446744073709551615ull);
    EXPECT_EQ(std::any_cast<double>(map.at("d")), 1.5);
    EXPECT_EQ(std::any_cast<std::string>(map.at("s")), "x");
    // The cast throws on any other type, so passing shows that null is stored as a Null value of
    // its own.
    EXPECT_NO_THROW(std::any_cast<AnyDecodable::Null>(map.at("z")));
    const auto& list = std::any_cast<const AnyDecodable::List&>(map.at("l"));
    ASSERT_EQ(list.size(), 2u);
    // The second element is the inner list [2], so nesting is kept and its items are wrapped in
    // the same way.
    EXPECT_EQ(std::any_cast<std::int64_t>(std::any_cast<const AnyDecodable::List&>(list[1])[0]), 2);
    EXPECT_TRUE(std::any_cast<const AnyDecodable::Map&>(map.at("m")).empty());
    EXPECT_TRUE(std::any_cast<const AnyDecodable::List&>(map.at("e")).empty());

    // No value at all is an empty any, which stays distinct from a JSON null, stored as Null.
    EXPECT_FALSE(AnyDecodable().value.has_value());
    EXPECT_FALSE(AnyDecodable(std::any()).value.has_value());
    EXPECT_EQ(AnyDecodable(std::any(AnyDecodable::Null{})).value.type(), typeid(AnyDecodable::Null));
}

// The provider and its number are lenient and may end up empty, whereas the other fields tried
// here must be present with the right type or the whole decode fails.
TEST(ISPDetailsTest, DecodingRules) {
    const char* full = R"({"ip": "203.0.113.5", "isp": "Provider", "isp_asn": 3215, "protected": true,
                           "country": "Germany", "country_code": "de", "city": "Berlin",
                           "latitude": 52.5, "longitude": 13.4, "extra": 1})";
    const auto details = JSONCodable::decodeString<ISPDetails>(full, false);
    EXPECT_EQ(details.ipAddress, "203.0.113.5");
    EXPECT_EQ(details.serviceProvider, "Provider");
    // The number 3215 in the document becomes text, so callers see one type whichever form
    // arrives.
    EXPECT_EQ(details.serviceProviderASN, "3215");
    EXPECT_TRUE(details.protected_);
    EXPECT_EQ(details.countryCode, "de");
    EXPECT_EQ(details.location, (Location{52.5, 13.4}));

    // The literal text "Unknown" counts as no value for both provider fields.
    const auto unknown = JSONCodable::decodeString<ISPDetails>(
        R"({"ip": "x", "isp": "Unknown", "isp_asn": "Unknown", "protected": false, "country": "c",
            "country_code": "cc", "city": "t", "latitude": 1, "longitude": 2})",
        false);
    EXPECT_FALSE(unknown.serviceProvider);
    EXPECT_FALSE(unknown.serviceProviderASN);

    // A provider of the wrong type is dropped without an error, and an ASN that is already text is
    // kept unchanged, prefix included.
    const auto textASN = JSONCodable::decodeString<ISPDetails>(
        R"({"ip": "x", "isp": 5, "isp_asn": "AS3215", "protected": false, "country": "c",
            "country_code": "cc", "city": "t", "latitude": 1, "longitude": 2})",
        false);
    EXPECT_FALSE(textASN.serviceProvider);
    EXPECT_EQ(textASN.serviceProviderASN, "AS3215");

    const auto absent = JSONCodable::decodeString<ISPDetails>(
        R"({"ip": "x", "isp_asn": null, "protected": false, "country": "c", "country_code": "cc", "city": "t",
            "latitude": 1, "longitude": 2})",
        false);
    EXPECT_FALSE(absent.serviceProvider);
    EXPECT_FALSE(absent.serviceProviderASN);

    // The provider fields are left out of these documents, which the case above shows to be
    // allowed, so the failures come from the missing city, the missing latitude and the boolean
    // written as text.
    for (const char* bad :
         {R"({"ip": "x", "protected": false, "country": "c", "country_code": "cc", "latitude": 1, "longitude": 2})",
          R"({"ip": "x", "protected": false, "country": "c", "country_code": "cc", "city": "t", "longitude": 2})",
          R"({"ip": "x", "protected": "true", "country": "c", "country_code": "cc", "city": "t", "latitude": 1,
                 "longitude": 2})"}) {
        EXPECT_EQ(decodeErrorCase([&] { JSONCodable::decodeString<ISPDetails>(bad, false); }),
                  JSONCodable::DecodeError::Case::cantDecode)
            << bad;
    }
}

// The expiry may be missing, but the renew token may not. The date is in the plain format, so it
// decodes with the flag off.
TEST(UserAuthDataTest, TokenEndpointBody) {
    const auto data = JSONCodable::decodeString<UserAuthData>(
        R"({"token": "t", "renew_token": "r", "expires_at": "2024-01-31 12:00:00", "other": 1})", false);
    EXPECT_EQ(data, (UserAuthData{"t", "r", utc(2024, 1, 31, 12, 0, 0)}));
    EXPECT_FALSE(JSONCodable::decodeString<UserAuthData>(R"({"token": "t", "renew_token": "r"})", false).expiresAt);
    EXPECT_THROW(JSONCodable::decodeString<UserAuthData>(R"({"token": "t"})", false), JSONCodable::DecodeError);
}
