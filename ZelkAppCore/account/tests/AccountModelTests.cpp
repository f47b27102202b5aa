/*
 * Checks the account structs and request objects on their own, with no service and no store. Valid
 * JSON samples are decoded and then altered one member at a time, so each refusal has a single
 * cause. Other tests send values through their database records and back, and compare what each
 * request reports about itself. The expected rule for answers is strict: a wrong type or date
 * format is refused, not converted.
 */
#include <gtest/gtest.h>

#include "ZelkAppCore/account/DarkWebMonitorService.h"
#include "ZelkAppCore/account/ZelkUser.h"
#include "ZelkAppCore/api/UserAuthData.h"

using namespace zelk::core;
namespace platform = zelk::platform;
using namespace std::chrono_literals;

namespace {

// `text` must have the form "2030-01-02 03:04:05", since the parsed optional is used without a
// check.
Date date(const char* text) { return *DateFormatter::dateTimeFormatter().date(text); }

// Only a DecodeError counts as a refusal. Another exception passes through and fails the test, so
// it cannot be mistaken for a correct rejection.
template <class T>
bool decodes(const std::string& text) {
    try {
        JSONCodable::decodeString<T>(text, false);
        return true;
    } catch (const JSONCodable::DecodeError&) {
        return false;
    }
}

// The member "extra" belongs to no field; decoding this text successfully shows that unknown
// members are ignored.
const char* kUser = R"({"id": 42, "username": "ann", "email": "ann@example.test", "created_at": "2020-01-02 03:04:05",
  "updated_at": "2021-01-02 03:04:05", "password_expires_at": "2030-01-02 03:04:05", "extra": [1]})";
const char* kCredentials = R"({"id": 3, "created_at": "2020-01-02 03:04:05", "updated_at": "2020-01-02 03:04:05",
  "username": "svc-ann", "password": "svc-SECRET", "tessel_private_key": "TESSEL-KEY"})";

// Returns `base` with one member changed: a discarded value removes the key, and anything else,
// JSON null included, is stored under it.
std::string with(const char* base, const std::string& key, const nlohmann::json& value) {
    auto json = nlohmann::json::parse(base);
    if (value.is_discarded()) {
        json.erase(key);
    } else {
        json[key] = value;
    }
    return json.dump();
}
// Marks a member to be removed. It has to differ from nullptr, because an absent member and a null
// one are separate cases.
const nlohmann::json kMissing = nlohmann::json(nlohmann::json::value_t::discarded);

TEST(AccountModel, CurrentUserAndCredentialsDecodeOnlyWhenEveryMemberIsThereWithItsType) {
    const auto user = JSONCodable::decodeString<CurrentUser>(kUser, false);
    EXPECT_EQ(user.id, 42);
    EXPECT_EQ(user.email, "ann@example.test");
    EXPECT_EQ(user.passwordExpiresAt, date("2030-01-02 03:04:05"));
    const auto credentials = JSONCodable::decodeString<ServiceCredentials>(kCredentials, false);
    EXPECT_EQ(credentials.username, "svc-ann");
    EXPECT_EQ(credentials.privateKey, "TESSEL-KEY");

    // Numbers are not converted: "42" as text and 4.5 are both refused as an id. Dates with a "T",
    // a zone or no time of day are refused too.
    const struct {
        const char* base;
        bool isUser;
        const char* key;
        nlohmann::json value;
    } failing[] = {
        {kUser, true, "password_expires_at", kMissing},
        {kUser, true, "password_expires_at", "2030-01-02T03:04:05Z"},
        {kUser, true, "created_at", "2030-01-02T03:04:05+02:00"},
        {kUser, true, "created_at", nullptr},
        {kUser, true, "id", "42"},
        {kUser, true, "id", 4.5},
        {kUser, true, "username", 7},
        {kCredentials, false, "tessel_private_key", kMissing},
        {kCredentials, false, "password", nullptr},
        {kCredentials, false, "updated_at", "2020-01-02"},
    };
    for (const auto& c : failing) {
        SCOPED_TRACE(std::string(c.key) + " = " + c.value.dump());
        const auto text = with(c.base, c.key, c.value);
        // The type to decode is a template argument and cannot come from the table, so `isUser`
        // chooses between the two calls.
        EXPECT_FALSE(c.isUser ? decodes<CurrentUser>(text) : decodes<ServiceCredentials>(text));
    }
}

// The sample lists id 2 before id 1 and the later expiry first, so sorting by either in ascending
// order would be noticed.
TEST(AccountModel, ServicesAnswerIsAnArrayKeptInOrder) {
    const auto services = JSONCodable::decodeString<std::vector<UserService>>(
        R"([{"id": 2, "expires_at": "2030-01-01 00:00:00", "service": {"id": 20, "name": "VPN", "identifier": "vpn"}},
            {"id": 1, "expires_at": "2029-01-01 00:00:00", "service": {"id": 10, "name": "Pass", "identifier": "pass"}}])",
        false);
    ASSERT_EQ(services.size(), 2u);
    EXPECT_EQ(services[0].info, (UserService::Info{20, "VPN", "vpn"}));
    EXPECT_EQ(services[1].id, 1);
    EXPECT_TRUE(JSONCodable::decodeString<std::vector<UserService>>("[]", false).empty());
    // Three refusals: a single object where an array is needed, a nested service without its
    // identifier, and a null expiry. One bad element fails the whole list.
    for (
        const char* text :
        {R"({"id": 2, "expires_at": "2030-01-01 00:00:00", "service": {"id": 20, "name": "VPN", "identifier": "vpn"}})",
         R"([{"id": 2, "expires_at": "2030-01-01 00:00:00", "service": {"id": 20, "name": "VPN"}}])",
         R"([{"id": 2, "expires_at": null, "service": {"id": 20, "name": "VPN", "identifier": "vpn"}}])"}) {
        EXPECT_FALSE(decodes<std::vector<UserService>>(text)) << text;
    }
}

TEST(AccountModel, TokenAnswersNeedBothTokensAndAnExpiryInTheServiceFormatOrNone) {
    // A row with no `expected` must fail to decode. An expiry that is null or absent means none,
    // but one in the wrong format fails the answer and is not treated as none.
    const struct {
        const char* text;
        std::optional<UserAuthData> expected;
    } cases[] = {
        {R"({"token": "t", "renew_token": "r", "expires_at": "2030-01-02 03:04:05"})",
         UserAuthData{"t", "r", date("2030-01-02 03:04:05")}},
        {R"({"token": "t", "renew_token": "r", "expires_at": null})", UserAuthData{"t", "r", std::nullopt}},
        {R"({"token": "t", "renew_token": "r"})", UserAuthData{"t", "r", std::nullopt}},
        {R"({"token": "t", "renew_token": "r", "expires_at": "2030-01-02T03:04:05Z"})", std::nullopt},
        {R"({"token": "t", "expires_at": null})", std::nullopt},
        {R"({"token": 5, "renew_token": "r"})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        if (c.expected) {
            EXPECT_EQ(JSONCodable::decodeString<UserAuthData>(c.text, false), *c.expected);
        } else {
            EXPECT_FALSE(decodes<UserAuthData>(c.text));
        }
    }
}

TEST(AccountModel, TheUserOfTheAnswersGoesThroughItsRecordAndBackUnchanged) {
    const auto current = JSONCodable::decodeString<CurrentUser>(kUser, false);
    const auto credentials = JSONCodable::decodeString<ServiceCredentials>(kCredentials, false);
    ZelkUser user(current.dbObject(credentials));
    EXPECT_EQ(user.id, 42);
    EXPECT_EQ(user.username, "ann");
    EXPECT_EQ(user.usernameHash, "svc-ann") << "the credentials' user name, not the account's";
    EXPECT_EQ(user.passwordHash, "svc-SECRET");
    EXPECT_EQ(user.createdAt, date("2020-01-02 03:04:05"));
    EXPECT_FALSE(user.countryCode);
    EXPECT_TRUE(user.services.empty());

    // The ids run 7, 3 so that a change of order on the way through the record would break the
    // equality below.
    user.services = {{7, date("2030-01-01 00:00:00"), {70, "VPN", "vpn"}},
                     {3, date("2029-01-01 00:00:00"), {30, "B", "b"}}};
    user.countryCode = "DE";
    // Equality covers every field, but a field left at its default on both sides proves nothing. A
    // field added to ZelkUser needs a value here to be tested.
    EXPECT_EQ(ZelkUser(user.dbObject()), user);

    ZelkUser empty(std::vector<UserService>{});
    EXPECT_EQ(ZelkUser(empty.dbObject()), empty) << "none stays none";

    // A new service record reads as a service expiring at the epoch with empty texts.
    User record;
    record.appendService(UserServiceItem());
    const ZelkUser read(record);
    ASSERT_EQ(read.services.size(), 1u);
    EXPECT_EQ(read.services[0].expiresAt, Date{});
    EXPECT_EQ(read.services[0].info, (UserService::Info{0, "", ""}));
}

TEST(AccountModel, ExpiresInCutsTheFractionTowardZero) {
    const Date now = date("2030-01-01 00:00:00");
    // The negative rows separate cutting from rounding down: -1500 ms must give -1, where rounding
    // down would give -2, and -999 ms must give 0.
    const struct {
        std::chrono::milliseconds offset;
        std::int64_t seconds;
    } cases[] = {{0ms, 0},    {999ms, 0},    {-999ms, 0},   {1000ms, 1},
                 {1999ms, 1}, {-1000ms, -1}, {-1500ms, -1}, {3600s, 3600}};
    for (const auto& c : cases) {
        UserService service{1, now + c.offset, {}};
        EXPECT_EQ(service.expiresIn(now), c.seconds) << c.offset.count();
    }
}

TEST(AccountModel, BreachesAndSubscriptionsDecodeStrictly) {
    const char* breach = R"({"source_id": 42, "subscription_id": 7, "name": "Shop", "description": "Leak",
                             "leaks": ["email", "password"], "acknowledged": true})";
    const auto decoded = JSONCodable::decodeString<Breach>(breach, false);
    EXPECT_EQ(decoded, Breach(42, 7, "Shop", "Leak", {"email", "password"}, true));
    EXPECT_EQ(Breach(decoded.dbObject()), decoded);
    // Each member is required: removing it and setting it to null must both fail.
    for (const char* key : {"source_id", "subscription_id", "name", "description", "leaks", "acknowledged"}) {
        EXPECT_FALSE(decodes<Breach>(with(breach, key, kMissing))) << key;
        EXPECT_FALSE(decodes<Breach>(with(breach, key, nullptr))) << key;
    }
    // No loose conversions: 1 does not stand for true, and a single text is not taken as a list of
    // one.
    EXPECT_FALSE(decodes<Breach>(with(breach, "acknowledged", 1)));
    EXPECT_FALSE(decodes<Breach>(with(breach, "leaks", "email")));

    const char* subscription = R"({"user_id": 5, "id": 7, "email": "ann@example.test", "enabled": true,
        "updated_at": "2021-05-01 10:00:00", "created_at": "2021-04-01 10:00:00", "last_sync_at": null})";
    const auto s = JSONCodable::decodeString<BreachScannerSubscription>(subscription, false);
    EXPECT_EQ(s.updatedAt, date("2021-05-01 10:00:00"));
    // The sample has "last_sync_at" as null and leaves "last_modified_at" out; both read as none.
    // A value that is present still has to be a valid date, as "yesterday" shows below.
    EXPECT_FALSE(s.lastSyncAt);
    EXPECT_FALSE(s.lastModifiedAt);
    EXPECT_EQ(BreachScannerSubscription(s.dbObject()), s);
    EXPECT_FALSE(decodes<BreachScannerSubscription>(with(subscription, "updated_at", "2021-05-01T10:00:00Z")));
    EXPECT_FALSE(decodes<BreachScannerSubscription>(with(subscription, "enabled", kMissing)));
    EXPECT_FALSE(decodes<BreachScannerSubscription>(with(subscription, "last_modified_at", "yesterday")));
}

TEST(AccountModel, RequestsCarryTheirPathsMethodsAndParameters) {
    using platform::HTTPMethod;
    // One row per request type. `params` is compared as a whole, so an extra parameter fails as
    // well: the second argument of TokenRenewRequest, "i", must not appear among them.
    const struct {
        std::shared_ptr<APIRequestConvertible> request;
        const char* path;
        HTTPMethod method;
        std::optional<platform::Parameters> params;
        bool jsonBody;
    } cases[] = {
        {std::make_shared<UserDetailsRequest>(), "/v1/users/current", HTTPMethod::get, std::nullopt, false},
        {std::make_shared<UserServicesRequest>(), "/v1/users/services", HTTPMethod::get, std::nullopt, false},
        {std::make_shared<ServiceCredentialsRequest>(), "/v1/users/services/credentials", HTTPMethod::get, std::nullopt,
         false},
        {std::make_shared<CreateTokenRequest>("ann", "pw"), "/v1/users/tokens", HTTPMethod::post,
         platform::Parameters{{"username", "ann"}, {"password", "pw"}}, false},
        {std::make_shared<DeleteTokenRequest>(), "/v1/users/tokens", HTTPMethod::delete_, std::nullopt, false},
        {std::make_shared<TokenRenewRequest>("r", "i"), "/v1/users/tokens/renew", HTTPMethod::post,
         platform::Parameters{{"renewToken", "r"}}, false},
        {std::make_shared<BreachSubscriptionsRequest>(), "/v1/breach-scanner/subscriptions", HTTPMethod::get,
         std::nullopt, false},
        {std::make_shared<BreachesRequest>(), "/v1/breach-scanner/breaches", HTTPMethod::get, std::nullopt, false},
        {std::make_shared<CreateBreachSubscriptionRequest>(true), "/v1/breach-scanner/subscriptions", HTTPMethod::post,
         platform::Parameters{{"enabled", true}}, true},
        {std::make_shared<UpdateBreachSubscriptionRequest>(7, false), "/v1/breach-scanner/subscriptions/7",
         HTTPMethod::patch, platform::Parameters{{"enabled", false}}, true},
        {std::make_shared<AcknowledgeBreachRequest>(42), "/v1/breach-scanner/sources/42/acknowledgements",
         HTTPMethod::post, std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(c.request->path(), c.path);
        EXPECT_EQ(c.request->method(), c.method);
        EXPECT_EQ(c.request->params(), c.params);
        EXPECT_EQ(c.request->timeoutInterval(), 20);
        EXPECT_EQ(c.request->baseRotation(), DomainRotation::api);
        // Comparing with `jsonBody` checks both directions, so a request marked false must not use
        // the JSON encoding. The acknowledgement is marked true although it has no parameters.
        EXPECT_EQ(c.request->parameterEncoding() == platform::JSONEncoding::default_(), c.jsonBody);
    }
}

}  // namespace
