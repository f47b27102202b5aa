/*
 * Checks the account requests against fixed methods, paths, parameters and timeouts, and the
 * decoding of the service's answers against JSON bodies built in place. The decoding tests go
 * through one helper that turns a decoding error into an empty optional, so a refused body and an
 * accepted one are told apart with a plain truth check. The requests are only built and inspected,
 * and nothing is sent.
 */
#include <gtest/gtest.h>

#include "ZelkAppCore/account/AccountRequests.h"

using namespace zelk::core;
using nlohmann::json;

namespace {

// Catches only DecodeError, so an exception of another type still fails the running test. Callers
// that dereference the result at once rely on the body being accepted.
template <class T>
std::optional<T> decoded(const json& body) {
    try {
        return JSONCodable::decodeObject<T>(body, false);
    } catch (const JSONCodable::DecodeError&) {
        return std::nullopt;
    }
}

TEST(AccountRequests, RequestValues) {
    EXPECT_EQ(RegisterRequest("a@b.test", "pw").params(), (json{{"email", "a@b.test"}, {"password", "pw"}}));
    // Metadata that is given but empty is still sent as an empty object, while the two-argument
    // form above leaves the key out altogether.
    EXPECT_EQ(RegisterRequest("a@b.test", "pw", json::object()).params(),
              (json{{"email", "a@b.test"}, {"password", "pw"}, {"metadata", json::object()}}));
    EXPECT_EQ(RegisterRequest("a", "p").method(), zelk::platform::HTTPMethod::post);
    EXPECT_EQ(RegisterRequest("a", "p").path(), "/v1/users");

    struct Row {
        // Held through the common base, so that unrelated request types fit in one table.
        std::shared_ptr<APIRequestConvertible> request;
        zelk::platform::HTTPMethod method;
        const char* path;
    };
    using zelk::platform::HTTPMethod;
    const Row rows[] = {
        {std::make_shared<PasswordChangeRequest>(), HTTPMethod::post, "/v1/users/passwords/change-request"},
        {std::make_shared<AccountAlertsRequest>(), HTTPMethod::get, "/v1/alerts"},
        {std::make_shared<MFAStatusRequest>(), HTTPMethod::get, "/v1/users/oauth/mfa/status"},
        {std::make_shared<TrustedPassTokenRequest>(), HTTPMethod::post, "/v1/users/oauth/tokens/trusted"},
        {std::make_shared<ReferralsRequest>(), HTTPMethod::get, "/v1/users/referrals"},
        {std::make_shared<ZelkAuthLogoutRequest>(), HTTPMethod::post, "/v1/users/oauth/logout"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.request->method(), row.method) << row.path;
        EXPECT_EQ(row.request->path(), row.path);
        // These requests have no parameters at all, which differs from having an empty object.
        EXPECT_FALSE(row.request->params()) << row.path;
        EXPECT_EQ(row.request->timeoutInterval(), 20);
    }
}

TEST(AccountAlerts, LookupByGroupSkipsUnknownIdentifiersAndOtherGroups) {
    // The first three entries must be passed over for different reasons: "Billing" differs in
    // case, "something_new" is no known identifier, and "news" is another group. Only the fourth
    // answers the lookup.
    auto alerts = decoded<AccountAlerts>(json::array({
        {{"group", "Billing"}, {"identifier", "recurring_disabled"}},
        {{"group", "billing"}, {"identifier", "something_new"}},
        {{"group", "news"}, {"identifier", "billing_information_expired"}},
        {{"group", "billing"},
         {"identifier", "recurring_disabled"},
         {"metadata",
          {{{"name", "action_path"}},
           {{"name", "action_path"}, {"value", "/pay"}},
           {{"name", "project"}, {"value", "vpn"}}}}},
    }));
    ASSERT_TRUE(alerts);
    auto billing = (*alerts)[AccountAlerts::Group::billing];
    ASSERT_TRUE(billing);
    EXPECT_EQ(billing->alertIdentifier(), AccountAlerts::AlertIdentifier::recurringDisabled);
    // The first action_path entry has no value, so the lookup yields nothing even though a later
    // entry of the same name holds "/pay".
    EXPECT_EQ(billing->metadata(AccountAlerts::MetadataName::actionPath), std::nullopt) << "the first entry wins";
    EXPECT_EQ(billing->metadata(AccountAlerts::MetadataName::project), "vpn");

    EXPECT_FALSE((*decoded<AccountAlerts>(json::array()))[AccountAlerts::Group::billing]);
    auto other = decoded<AccountAlerts>(json::array(
        {{{"group", "news"}, {"identifier", "billing_information_expiring_soon"}, {"metadata", json::array()}}}));
    ASSERT_TRUE(other);
    EXPECT_FALSE((*other)[AccountAlerts::Group::billing]);
}

TEST(AccountAlerts, StructuralFaultsFailTheWholeAnswer) {
    // Unknown words are tolerated, but a wrong shape is not: an object instead of the array, a
    // null or absent identifier, metadata as text, a metadata entry without a name, or a number as
    // its value.
    const json faulty[] = {
        json::object(),
        json::array({{{"group", "billing"}, {"identifier", nullptr}}}),
        json::array({{{"group", "billing"}}}),
        json::array({{{"group", "billing"}, {"identifier", "x"}, {"metadata", "text"}}}),
        json::array({{{"group", "billing"}, {"identifier", "x"}, {"metadata", {{{"value", "v"}}}}}}),
        json::array({{{"group", "billing"}, {"identifier", "x"}, {"metadata", {{{"name", "n"}, {"value", 3}}}}}}),
    };
    for (const auto& body : faulty) EXPECT_FALSE(decoded<AccountAlerts>(body)) << body.dump();
    // Null metadata counts as absent, unlike the text value refused above.
    EXPECT_TRUE(decoded<AccountAlerts>(json::array({{{"group", "g"}, {"identifier", "i"}, {"metadata", nullptr}}})));
}

TEST(AccountValues, MFAStatusTrustedPassAndReferrals) {
    EXPECT_EQ(decoded<MFAStatus>({{"status", "enabled"}})->status, MFAStatus::StatusType::enabled);
    // A key the model does not know is ignored.
    EXPECT_EQ(decoded<MFAStatus>({{"status", "disabled"}, {"extra", 1}})->status, MFAStatus::StatusType::disabled);
    EXPECT_EQ(decoded<MFAStatus>({{"status", "unavailable"}})->status, MFAStatus::StatusType::unavailable);
    // Status words are matched exactly, including their case, and a null or absent status is
    // refused rather than mapped to a default.
    for (const json& bad :
         {json{{"status", "ENABLED"}}, json{{"status", ""}}, json{{"status", nullptr}}, json::object()}) {
        EXPECT_FALSE(decoded<MFAStatus>(bad)) << bad.dump();
    }
    auto pass = decoded<TrustedPass>({{"owner_id", "o"}, {"token", "t"}, {"more", true}});
    ASSERT_TRUE(pass);
    // The id comes from the JSON key owner_id. Without that key, or with a number in it, the whole
    // pass is refused.
    EXPECT_EQ(pass->id, "o");
    EXPECT_EQ(pass->token, "t");
    EXPECT_FALSE(decoded<TrustedPass>({{"token", "t"}}));
    EXPECT_FALSE(decoded<TrustedPass>({{"owner_id", 5}, {"token", "t"}}));
    EXPECT_EQ(decoded<ReferralsModel>({{"url", ""}})->url, "");
    EXPECT_FALSE(decoded<ReferralsModel>({{"url", nullptr}}));
}

}  // namespace
