#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ZelkAppCore/connection/IconLoader.h"
#include "ZelkAppCore/connection/SizeLimitedDataRequest.h"
#include "tests/support/TestSupport.h"

namespace zelk::core::testing {
namespace {

using bytes::ByteRange;
using platform::URL;

Data bytesOf(std::string_view text) { return Data(text.begin(), text.end()); }
std::string text(const Data& bytes) { return std::string(bytes.begin(), bytes.end()); }

URL url(std::string_view text) {
    auto made = URL::makeAbsolute(text);
    EXPECT_TRUE(made) << text;
    return made ? *made : *URL::make("http://invalid.test");
}

std::optional<std::string> string(const std::optional<URL>& value) {
    if (!value) return std::nullopt;
    return value->absoluteString();
}

/// A loader with the manager's numbers and nothing to download with: the scan only.
IconLoader::Ptr scanner() { return IconLoader::make(1048576, 1048576, 48, nullptr, nullptr, {}); }

TEST(IconLoaderScan, RootURLKeepsSchemeHostAndPortOnly) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"https://site.zelk.test/a/b?q=1#f", "https://site.zelk.test/"},
        {"http://site.zelk.test:8080/path", "http://site.zelk.test:8080/"},
        {"https://user:secret@site.zelk.test:443/x", "https://site.zelk.test:443/"},
        {"https://[::1]:8443/x", "https://[::1]:8443/"},
        {"HTTPS://site.zelk.test/", std::nullopt},
        {"ftp://site.zelk.test/x", std::nullopt},
        {"file:///etc/passwd", std::nullopt},
        {"data:text/html,x", std::nullopt},
    };
    for (const auto& [page, expected] : cases) {
        EXPECT_EQ(string(IconLoader::rootURL(url(page))), expected) << page;
    }
}

TEST(IconLoaderScan, RangeAndSliceSearchPlainBytes) {
    const Data page = bytesOf("ab<head>xx</head>cd<head>yy</head>");
    const struct {
        std::string_view text;
        ByteRange in;
        std::optional<ByteRange> expected;
    } ranges[] = {
        {"<head", {0, page.size()}, ByteRange{2, 7}},
        {"<head", {3, page.size()}, ByteRange{19, 24}},
        {"<head", {3, 23}, std::nullopt},  // the match must end inside the range
        {"<HEAD", {0, page.size()}, std::nullopt},
        {"", {4, 9}, ByteRange{4, 4}},
        {"x", {9, 4}, std::nullopt},
        {"x", {0, page.size() + 1}, std::nullopt},
    };
    for (const auto& [needle, in, expected] : ranges) {
        EXPECT_EQ(bytes::range(page, needle, in), expected)
            << needle << " in " << in.lowerBound << ".." << in.upperBound;
    }

    const struct {
        std::string_view start, end;
        std::optional<ByteRange> in;
        std::optional<std::string> expected;
    } slices[] = {
        {"<head", "</head", std::nullopt, ">xx"},        {"<head", "</head", ByteRange{3, page.size()}, ">yy"},
        {"<head", "</body", std::nullopt, std::nullopt}, {"<body", "</head", std::nullopt, std::nullopt},
        {"\"", "\"", std::nullopt, std::nullopt},        {"x", "x", std::nullopt, ""},
        {"</head", "<head", std::nullopt, ">cd"},  // the end is searched after the start only
    };
    for (const auto& [start, end, in, expected] : slices) {
        const auto found = bytes::slice(page, start, end, in);
        EXPECT_EQ(found ? std::optional(text(*found)) : std::nullopt, expected) << start << " .. " << end;
    }
    EXPECT_EQ(bytes::slice(bytesOf(std::string("a\0\"x\"", 5)), "\"", "\""), bytesOf("x"));
}

TEST(IconLoaderScan, DeclaredSizeIsTheLargestNumberOfTheSizesValue) {
    const std::pair<std::string, std::optional<std::int64_t>> cases[] = {
        {R"( rel="icon" sizes="16x16 32x32")", 32},
        {R"( sizes="192x192")", 192},
        {R"( sizes='180X180')", 180},
        {R"( sizes="any")", std::nullopt},
        {R"( sizes="")", std::nullopt},
        {R"( sizes="99999999999999999999x1")", 1},
        {R"( sizes="99999999999999999999")", std::nullopt},
        {R"( sizes="+48x-5")", 48},
        {R"( sizes="+-4 12px 7")", 7},
        {R"( sizes="-3")", -3},
        {" sizes=\"4\xff"
         "4 9\"",
         9},
        {R"(sizes="48x48")", std::nullopt},  // no space before the attribute
        {"\tsizes=\"48x48\"", std::nullopt},
        {R"( sizes=48x48)", std::nullopt},
        {R"( sizes="48x48)", std::nullopt},  // unterminated
        {R"( sizes="32x32" sizes="64x64")", 32},
        {R"( sizes="12" x" sizes='64')", 12},
    };
    for (const auto& [attributes, expected] : cases) {
        EXPECT_EQ(IconLoader::declaredSize(bytesOf(attributes)), expected) << attributes;
    }
}

TEST(IconLoaderScan, LinkTagsChooseTheSmallestSizeOfAtLeast48) {
    const URL base = url("https://site.zelk.test/dir/page");
    const auto link = [](std::string_view rel, std::string_view href, std::string_view sizes = {}) {
        std::string tag = "<link rel=\"" + std::string(rel) + "\" href=\"" + std::string(href) + "\"";
        if (!sizes.empty()) tag += " sizes=\"" + std::string(sizes) + "\"";
        return tag + ">";
    };
    const struct {
        const char* name;
        std::string page;
        std::optional<std::string> expected;
    } cases[] = {
        {"16, 32, 180 and unsized",
         "<head>" + link("icon", "/16.png", "16x16") + link("icon", "/32.png", "32x32") +
             link("apple-touch-icon", "/180.png", "180x180") + link("icon", "/plain.ico") + "</head>",
         "https://site.zelk.test/180.png"},
        {"16, 32 and unsized",
         "<head>" + link("icon", "/16.png", "16x16") + link("icon", "/plain.ico") + link("icon", "/32.png", "32x32") +
             "</head>",
         "https://site.zelk.test/plain.ico"},
        {"16 and 32 only", "<head>" + link("icon", "/16.png", "16x16") + link("icon", "/32.png", "32x32") + "</head>",
         "https://site.zelk.test/favicon.ico"},
        {"64 then 48", link("icon", "64.png", "64x64") + link("icon", "48.png", "48x48"),
         "https://site.zelk.test/dir/48.png"},
        {"48 twice", link("icon", "first.png", "48x48") + link("icon", "second.png", "48x48"),
         "https://site.zelk.test/dir/first.png"},
        {"last unsized wins", link("icon", "a.ico") + link("shortcut icon", "b.ico") + link("icon shortcut", "c.ico"),
         "https://site.zelk.test/dir/c.ico"},
        {"apple-touch-icon inside more text", link("apple-touch-icon-precomposed", "/t.png"),
         "https://site.zelk.test/t.png"},
        {"Icon with a capital", link("Icon", "/no.png"), "https://site.zelk.test/favicon.ico"},
        {"alternate icon", link("alternate icon", "/no.png"), "https://site.zelk.test/favicon.ico"},
        {"// href takes the page's scheme", link("icon", "//cdn.zelk.test/i.png"), "https://cdn.zelk.test/i.png"},
        {"capital LINK", "<head><LINK rel=\"icon\" href=\"/no.png\"></head>", "https://site.zelk.test/favicon.ico"},
        {"no head section", link("icon", "/bodyless.png"), "https://site.zelk.test/bodyless.png"},
        {"<head without </head", "<head>" + link("icon", "/open.png"), "https://site.zelk.test/open.png"},
        {"only the head is scanned", "<head>" + link("icon", "/in.png", "32x32") + "</head>" + link("icon", "/out.png"),
         "https://site.zelk.test/favicon.ico"},
        {"single quotes", "<link rel='icon' href='/single.png'>", "https://site.zelk.test/single.png"},
        {"unterminated quote", "<link rel=\"icon\" href=\"/open.png>", "https://site.zelk.test/favicon.ico"},
        {"unterminated tag", "<link rel=\"icon\" href=\"/x.png\"", "https://site.zelk.test/favicon.ico"},
        {"attribute after a line break", "<link\nrel=\"icon\" href=\"/x.png\">", "https://site.zelk.test/favicon.ico"},
        {"NUL in href", link("icon", std::string("/a\0b.png", 8)), "https://site.zelk.test/favicon.ico"},
        {"invalid UTF-8 in href", link("icon", "/\xc3(.png"), "https://site.zelk.test/favicon.ico"},
        {"blank in href", link("icon", "/a b.png"), "https://site.zelk.test/favicon.ico"},
        {"file href is kept for the caller to refuse", link("icon", "file:///etc/passwd"), "file:///etc/passwd"},
        {"empty page", "", "https://site.zelk.test/favicon.ico"},
    };
    const auto loader = scanner();
    for (const auto& [name, page, expected] : cases) {
        EXPECT_EQ(string(loader->iconURL(bytesOf(page), base)), expected) << name;
    }

    const auto links = loader->iconLinks(bytesOf(link("icon", "/64.png", "64x64") + link("icon", "/u.ico")), base);
    EXPECT_EQ(string(links.iconWithDeclaredGoodSize), "https://site.zelk.test/64.png");
    EXPECT_EQ(string(links.iconWithoutDeclaredSize), "https://site.zelk.test/u.ico");
}

TEST(IconLoaderScan, TenThousandLinkTagsAreScannedOnce) {
    std::string page = "<head>";
    for (int i = 0; i < 10000; ++i) {
        page +=
            "<link rel=\"icon\" href=\"/" + std::to_string(i) + ".png\" sizes=\"" + std::to_string(10000 - i) + "\">";
    }
    page += "</head>";
    EXPECT_EQ(string(scanner()->iconURL(bytesOf(page), url("http://site.zelk.test/"))),
              "http://site.zelk.test/9952.png");
}

TEST(SizeLimitedDataRequestChunks, ChunksAreCutAtTheLimit) {
    // A request to nowhere that is never sent: only the chunk arithmetic is used.
    const auto session = platform::Session::make(platform::SessionConfiguration::ephemeral());
    const struct {
        const char* name;
        std::vector<std::string> chunks;
        std::string kept;
    } cases[] = {
        {"exactly the limit", {"0123", "4567"}, "01234567"},  {"one more", {"0123", "45678"}, "01234567"},
        {"already full", {"01234567", "8", "9"}, "01234567"}, {"one chunk far over", {"0123456789abcdef"}, "01234567"},
        {"empty chunks", {"", "0123", ""}, "0123"},
    };
    for (const auto& [name, chunks, kept] : cases) {
        const auto queue = platform::DispatchQueue::serial("chunks");
        std::atomic<bool> ended{false};
        const auto request = SizeLimitedDataRequest::make(queue, session, url("http://127.0.0.1:9/"), 8,
                                                          SizeLimitedDataRequest::LimitPolicy::truncate,
                                                          [&](const auto&) { ended = true; });
        std::string collected;
        queue->sync([&] {
            if (const auto transfer = request->request()) transfer->cancel();
            for (const auto& chunk : chunks) request->didReceive(bytesOf(chunk));
            collected = text(request->cumulativeData());
        });
        EXPECT_EQ(collected, kept) << name;
        EXPECT_TRUE(testsupport::eventually([&] { return ended.load(); }));
    }
}

}  // namespace
}  // namespace zelk::core::testing
