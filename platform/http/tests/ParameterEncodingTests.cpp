/*
 * Checks how parameters turn into query text, a form body or a JSON body. The requests are only
 * built and encoded, never sent, so each test compares the URL, body and headers of the returned
 * request directly.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/http/ParameterEncoding.h"

using namespace zelk::platform;

namespace {
URLRequest requestFor(const std::string& method, const std::string& url = "https://abc/v1/x") {
    URLRequest request(url);
    request.httpMethod = method;
    return request;
}
// The marker keeps an absent body apart from one that is present but empty, which would give "".
std::string bodyText(const URLRequest& request) {
    return request.httpBody ? std::string(request.httpBody->begin(), request.httpBody->end()) : "<none>";
}
}  // namespace

TEST(URLEncodingTest, MethodDecidesBetweenQueryAndBody) {
    // "b" stands before "a" on purpose: the expected text has the keys sorted. The value holds a
    // blank and a "&", which have to come out as %20 and %26 so that "&" does not split the pair.
    const Parameters parameters = {{"b", "x y&z"}, {"a", 1}};
    for (const char* method : {"GET", "HEAD", "DELETE"}) {
        const auto encoded = URLEncoding::default_()->encode(requestFor(method), parameters);
        EXPECT_EQ(encoded.url, "https://abc/v1/x?a=1&b=x%20y%26z") << method;
        EXPECT_FALSE(encoded.httpBody) << method;
        EXPECT_FALSE(encoded.headers.contains("Content-Type")) << method;
    }
    for (const char* method : {"POST", "PUT", "PATCH"}) {
        const auto encoded = URLEncoding::default_()->encode(requestFor(method), parameters);
        EXPECT_EQ(encoded.url, "https://abc/v1/x") << method;
        EXPECT_EQ(bodyText(encoded), "a=1&b=x%20y%26z") << method;
        EXPECT_EQ(encoded.headers.value("Content-Type"), "application/x-www-form-urlencoded; charset=utf-8");
    }
}

TEST(URLEncodingTest, SpellsListsObjectsBooleansAndNumbers) {
    // One parameter for each spelling: a list repeats its key with "[]", an object puts its key in
    // the brackets, booleans become 1 and 0, and 2.0 loses its fraction. The brackets themselves
    // are escaped as %5B and %5D.
    const Parameters parameters = {
        {"list", {1, 2}}, {"object", {{"k", "v"}}}, {"flag", true}, {"off", false}, {"half", 1.5}, {"whole", 2.0}};
    EXPECT_EQ(URLEncoding().query(parameters),
              "flag=1&half=1.5&list%5B%5D=1&list%5B%5D=2&object%5Bk%5D=v&off=0&whole=2");
    const URLEncoding literal(URLEncoding::Destination::queryString, URLEncoding::ArrayEncoding::noBrackets,
                              URLEncoding::BoolEncoding::literal);
    EXPECT_EQ(literal.query({{"list", {1, 2}}, {"flag", true}}), "flag=true&list=1&list=2");
}

TEST(URLEncodingTest, KeepsExistingQueryContentTypeAndAbsentParameters) {
    // The URL already has a query, so the new pair has to be joined with "&" and not with a second
    // "?".
    const auto withQuery =
        URLEncoding::default_()->encode(requestFor("GET", "https://abc/x?z=9"), Parameters{{"a", 1}});
    EXPECT_EQ(withQuery.url, "https://abc/x?z=9&a=1");

    // A Content-Type set by the caller has to survive the encoding.
    auto request = requestFor("POST");
    request.headers.set("Content-Type", "text/plain");
    EXPECT_EQ(URLEncoding::default_()->encode(request, Parameters{{"a", 1}}).headers.value("Content-Type"),
              "text/plain");

    // Without parameters even a POST stays as it was: no empty body and no form Content-Type.
    const auto untouched = URLEncoding::default_()->encode(requestFor("POST"), std::nullopt);
    EXPECT_FALSE(untouched.httpBody);
    EXPECT_FALSE(untouched.headers.contains("Content-Type"));

    EXPECT_THROW(URLEncoding::default_()->encode(requestFor("GET", "not a url"), Parameters{{"a", 1}}),
                 ParameterEncodingError);
}

TEST(JSONEncodingTest, WritesCompactBodyWithContentType) {
    const auto encoded = JSONEncoding::default_()->encode(requestFor("POST"), Parameters{{"renewToken", "abc"}});
    EXPECT_EQ(bodyText(encoded), R"({"renewToken":"abc"})");
    EXPECT_EQ(encoded.headers.value("Content-Type"), "application/json");
    EXPECT_FALSE(JSONEncoding::default_()->encode(requestFor("POST"), std::nullopt).httpBody);
    // The byte 0xFF cannot occur in UTF-8, so the string has no JSON form and encoding has to
    // throw.
    EXPECT_THROW(JSONEncoding::default_()->encode(requestFor("POST"), Parameters{{"bad", std::string("\xff")}}),
                 ParameterEncodingError);
}
