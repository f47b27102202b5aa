/*
 * Pins down how URL texts are parsed, taken apart, rebuilt, extended and resolved against a base,
 * and finally how header names are matched. URL::make insists on a host, while URL::makeAbsolute
 * also takes file and mailto forms that have none. Both give an optional, so a refused text is an
 * empty result. Accessors such as path() return unescaped text, whereas string() and
 * absoluteString() return the escaped form, and many expectations rest on that difference.
 */
#include <gtest/gtest.h>

#include "platform/http/HTTPTypes.h"
#include "platform/http/URL.h"

#include <string>
#include <vector>

using zelk::platform::HTTPHeaders;
using zelk::platform::URL;
using zelk::platform::URLComponents;

TEST(URLTest, ParsesValidAndRefusesInvalidTexts) {
    struct Case {
        const char* text;
        bool valid;
    };
    // The port limit is tested just past its edge: 65535 is the largest 16-bit number, so 65536
    // must be refused.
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
    // The host is held without its brackets. string() puts them back for an IPv6 address and
    // leaves them out once the host is replaced by a plain name below.
    EXPECT_EQ(url->host(), "::1");
    EXPECT_EQ(url->port(), 8443);
    // %20 is unescaped here and has to be escaped again when the components are written out.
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
    // The escaped question mark reads back as part of the path, which is why no query may appear.
    EXPECT_EQ(escaped.path(), "/a?b");
    EXPECT_FALSE(escaped.query().has_value());
}

TEST(URLTest, AbsoluteFormsTakeFileURLsAndURLsWithoutAuthority) {
    struct Case {
        const char* text;
        bool valid;
        bool hasAuthority;
        const char* host;
        const char* path;
    };
    const Case cases[] = {
        {"file:///tmp/a%20b", true, true, "", "/tmp/a b"},
        {"file://localhost/tmp/x", true, true, "localhost", "/tmp/x"},
        {"file:/tmp/x", true, false, "", "/tmp/x"},
        {"mailto:x@y", true, false, "", "x@y"},
        {"FILE:///X", true, true, "", "/X"},
        {"https://", true, true, "", ""},
        {"https://u@/", false, true, "", ""},   // user without host
        {"https://:80/", false, true, "", ""},  // port without host
        {"file:///a b", false, true, "", ""},   // blank
        {"file:///%zz", false, true, "", ""},   // broken escape
        {"mailto:<x>", false, false, "", ""},
        {"/tmp/x", false, false, "", ""},  // no scheme
        {"", false, false, "", ""},
    };
    for (const auto& c : cases) {
        const auto url = URL::makeAbsolute(c.text);
        // This must be an ASSERT, as the code below dereferences url. Rows that are refused stop
        // at the continue, so their last three columns are never compared.
        ASSERT_EQ(url.has_value(), c.valid) << c.text;
        if (!url) continue;
        EXPECT_EQ(url->components().hasAuthority, c.hasAuthority) << c.text;
        EXPECT_EQ(url->host(), c.host) << c.text;
        EXPECT_EQ(url->path(), c.path) << c.text;
        EXPECT_EQ(url->components().string(), c.text) << c.text;
    }
    // The strict form still wants a host.
    EXPECT_FALSE(URL::make("file:///tmp/x"));
    EXPECT_FALSE(URL::make("file:/tmp/x"));
    // The scheme is matched without regard to case, and a host that happens to be called "file"
    // does not count.
    EXPECT_TRUE(URL::makeAbsolute("FILE:///X")->isFileURL());
    EXPECT_FALSE(URL::makeAbsolute("https://file/")->isFileURL());
}

TEST(URLTest, EmptyQueryAndFragmentAreToldFromAbsentOnes) {
    const auto bare = URL::makeAbsolute("mailto:a@b");
    EXPECT_FALSE(bare->query());
    EXPECT_FALSE(bare->fragment());
    const auto empty = URL::make("https://abc/?#");
    // This is an optional holding an empty string, not an empty optional. The distinction lets
    // string() write the bare ? and # back.
    EXPECT_EQ(empty->query(), "");
    EXPECT_EQ(empty->fragment(), "");
    EXPECT_EQ(empty->components().string(), "https://abc/?#");
    const auto full = URL::makeAbsolute("mailto:a@b?subject=x#top");
    EXPECT_EQ(full->path(), "a@b");
    EXPECT_EQ(full->query(), "subject=x");
    EXPECT_EQ(full->fragment(), "top");
}

TEST(URLTest, FileURLOfAPathEscapesWhatAPathCannotHold) {
    const auto url = URL::fileURL("/tmp/a b/#1?%.desktop");
    ASSERT_TRUE(url);
    // Slashes stay as separators while the rest is escaped: "#1?%" becomes "%231%3F%25". An
    // unescaped # or ? would cut the path short.
    EXPECT_EQ(url->absoluteString(), "file:///tmp/a%20b/%231%3F%25.desktop");
    EXPECT_EQ(url->path(), "/tmp/a b/#1?%.desktop");
    EXPECT_FALSE(url->query());
    EXPECT_TRUE(url->isFileURL());
    EXPECT_FALSE(URL::fileURL("relative/x"));
    // The explicit length of 8 keeps the NUL and the b after it. Built from the pointer alone, the
    // string would end at "/tmp/a", a valid absolute path, and test nothing.
    EXPECT_FALSE(URL::fileURL(std::string("/tmp/a\0b", 8)));
}

TEST(URLTest, ReferencesResolveAgainstABaseAsRFC3986Does) {
    // The examples of RFC 3986, section 5.4, then what web pages write.
    const auto base = URL::make("http://a/b/c/d;p?q");
    ASSERT_TRUE(base);
    // A relative path replaces what follows the last slash of the base path /b/c/d;p, so "../g"
    // becomes /b/c/../g and then /b/g. Surplus ".." steps stop at the root. "?y" keeps the path
    // and replaces the query, "#s" keeps both. Dots inside a fragment are left alone, and "http:g"
    // stays as it is because a reference with a scheme of its own is not merged, even if the
    // schemes agree.
    const std::pair<const char*, const char*> cases[] = {
        {"g:h", "g:h"},
        {"g", "http://a/b/c/g"},
        {"./g", "http://a/b/c/g"},
        {"g/", "http://a/b/c/g/"},
        {"/g", "http://a/g"},
        {"//g", "http://g"},
        {"?y", "http://a/b/c/d;p?y"},
        {"g?y", "http://a/b/c/g?y"},
        {"#s", "http://a/b/c/d;p?q#s"},
        {"g?y#s", "http://a/b/c/g?y#s"},
        {";x", "http://a/b/c/;x"},
        {"", "http://a/b/c/d;p?q"},
        {".", "http://a/b/c/"},
        {"./", "http://a/b/c/"},
        {"..", "http://a/b/"},
        {"../g", "http://a/b/g"},
        {"../..", "http://a/"},
        {"../../../g", "http://a/g"},
        {"../../../../g", "http://a/g"},
        {"/./g", "http://a/g"},
        {"/../g", "http://a/g"},
        {"g.", "http://a/b/c/g."},
        {"..g", "http://a/b/c/..g"},
        {"./../g", "http://a/b/g"},
        {"g/./h", "http://a/b/c/g/h"},
        {"g/../h", "http://a/b/c/h"},
        {"g;x=1/../y", "http://a/b/c/y"},
        {"g#s/../x", "http://a/b/c/g#s/../x"},
        {"http:g", "http:g"},
        {"file:///etc/passwd", "file:///etc/passwd"},
        {"data:image/png;base64,AAAA", "data:image/png;base64,AAAA"},
        {"https://[::1]:8443/i.png", "https://[::1]:8443/i.png"},
    };
    for (const auto& [reference, expected] : cases) {
        const auto resolved = URL::resolving(reference, *base);
        ASSERT_TRUE(resolved) << reference;
        EXPECT_EQ(resolved->absoluteString(), expected) << reference;
    }

    // This base has an empty path, so there is no slash to merge after and one must be supplied.
    // User and port carry over to the result.
    const auto site = URL::make("https://user@site.zelk.test:8443");
    ASSERT_TRUE(site);
    EXPECT_EQ(URL::resolving("favicon.ico", *site)->absoluteString(), "https://user@site.zelk.test:8443/favicon.ico");
    EXPECT_EQ(URL::resolving("/a/../b", *site)->absoluteString(), "https://user@site.zelk.test:8443/b");

    // Blanks, bytes outside ASCII, a NUL and broken escapes are refused, not escaped as
    // appendingPathComponent would do with a blank. The list holds std::string so that the NUL,
    // kept by the length of 3, reaches the resolver.
    for (const std::string& reference :
         std::vector<std::string>{"a b.png", "caf\xc3\xa9.png", std::string("a\0b", 3), "http://a b/", "%zz"}) {
        EXPECT_FALSE(URL::resolving(reference, *base)) << reference;
    }
}

TEST(HTTPHeadersTest, NamesCompareWithoutCaseAndSettingReplaces) {
    HTTPHeaders headers{{"Content-Type", "a"}, {"X-One", "1"}};
    // Setting under another letter case must replace the value in place of adding a second entry,
    // so the size stays 2.
    headers.set("content-type", "b");
    EXPECT_EQ(headers.size(), 2u);
    EXPECT_EQ(headers.value("CONTENT-TYPE"), "b");
    headers.remove("x-one");
    EXPECT_FALSE(headers.contains("X-One"));
}
