#include <gtest/gtest.h>

#include "platform/http/HTTPTypes.h"
#include "platform/http/URL.h"

using zelk::platform::HTTPHeaders;
using zelk::platform::URL;
using zelk::platform::URLComponents;

TEST(URLTest, ParsesValidAndRefusesInvalidTexts) {
    struct Case {
        const char* text;
        bool valid;
    };
    const Case cases[] = {
        {"https://abc", true},
        {"https://downloads.abc/v1/x?y=1#z", true},
        {"https://127.0.0.1:8443/path", true},
        {"https://[::1]:8443/", true},
        {"https://user:pw@host/", true},
        {"https://a:b", false},          // port is no number
        {"https://host:65536/", false},  // port out of range
        {"https://", false},             // no host
        {"https://a b/", false},         // blank
        {"https://abc/%zz", false},      // broken escape
        {"https://abc/<x>", false},
        {"https://[::zz]/", false},
        {"abc", false},
        {"mailto:x@y", false},  // no authority
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(URL::make(c.text).has_value(), c.valid) << c.text;
}

TEST(URLTest, ComponentsRoundTrip) {
    const auto url = URL::make("https://[::1]:8443/a%20b?q=1#f");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->scheme(), "https");
    EXPECT_EQ(url->host(), "::1");
    EXPECT_EQ(url->port(), 8443);
    EXPECT_EQ(url->path(), "/a b");
    EXPECT_EQ(url->query(), "q=1");
    EXPECT_EQ(url->components().string(), "https://[::1]:8443/a%20b?q=1#f");

    auto components = url->components();
    components.host = "example.test";
    EXPECT_EQ(components.string(), "https://example.test:8443/a%20b?q=1#f");
}

TEST(URLTest, AppendingPathComponentJoinsWithOneSlashAndEscapes) {
    struct Case {
        const char* base;
        const char* component;
        const char* expected;
    };
    const Case cases[] = {
        {"https://abc", "/v1/servers", "https://abc/v1/servers"},
        {"https://abc", "v1/servers", "https://abc/v1/servers"},
        {"https://abc/", "/v1", "https://abc/v1"},
        {"https://abc/x", "/v1", "https://abc/x/v1"},
        {"https://abc", "/a?b#c d%", "https://abc/a%3Fb%23c%20d%25"},
        {"https://abc:8443", "/v1", "https://abc:8443/v1"},
    };
    for (const auto& c : cases) {
        const auto url = URL::make(c.base)->appendingPathComponent(c.component);
        EXPECT_EQ(url.absoluteString(), c.expected) << c.base << " + " << c.component;
    }
    const auto escaped = URL::make("https://abc")->appendingPathComponent("/a?b");
    EXPECT_EQ(escaped.path(), "/a?b");
    EXPECT_FALSE(escaped.query().has_value());
}

TEST(HTTPHeadersTest, NamesCompareWithoutCaseAndSettingReplaces) {
    HTTPHeaders headers{{"Content-Type", "a"}, {"X-One", "1"}};
    headers.set("content-type", "b");
    EXPECT_EQ(headers.size(), 2u);
    EXPECT_EQ(headers.value("CONTENT-TYPE"), "b");
    headers.remove("x-one");
    EXPECT_FALSE(headers.contains("X-One"));
}
