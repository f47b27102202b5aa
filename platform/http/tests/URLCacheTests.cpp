/*
 * Exercises the response cache first through its static checks, isCacheable and isFresh, and then
 * through a live instance that stores, looks up, evicts and clears. Requests, responses and times
 * are built in place, so nothing is transferred and no test has to wait for an entry to age. The
 * eviction test depends on the order of its calls, because a lookup counts as a use.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "platform/http/URLCache.h"

using namespace zelk::platform;
using namespace std::chrono_literals;

namespace {
// A null cacheControl leaves the header out, which stands for a server that says nothing about
// caching.
HTTPURLResponse responseWith(int status, const char* cacheControl = nullptr) {
    HTTPURLResponse response;
    response.statusCode = status;
    if (cacheControl) response.headers.set("Cache-Control", cacheControl);
    return response;
}
}  // namespace

TEST(URLCacheTest, StoresOnlyCacheableGetAnswers) {
    URLRequest get("https://abc/x");
    URLRequest post("https://abc/x");
    post.httpMethod = "POST";
    URLRequest noStoreRequest("https://abc/x");
    noStoreRequest.headers.set("Cache-Control", "no-store");

    EXPECT_TRUE(URLCache::isCacheable(get, responseWith(200)));
    EXPECT_TRUE(URLCache::isCacheable(get, responseWith(203, "max-age=60")));
    EXPECT_FALSE(URLCache::isCacheable(get, responseWith(404)));
    EXPECT_FALSE(URLCache::isCacheable(get, responseWith(500)));
    EXPECT_FALSE(URLCache::isCacheable(post, responseWith(200)));
    // The directive must be found behind another one and whatever its letter case.
    EXPECT_FALSE(URLCache::isCacheable(get, responseWith(200, "private, No-Store")));
    EXPECT_FALSE(URLCache::isCacheable(noStoreRequest, responseWith(200)));
}

TEST(URLCacheTest, FreshnessFollowsMaxAge) {
    const auto stored = std::chrono::system_clock::now();
    URLCache::CachedURLResponse cached{responseWith(200, "public, max-age=60"), {}, stored};
    EXPECT_TRUE(URLCache::isFresh(cached, stored + 59s));
    // The limit is exclusive: at 59 s the answer is fresh, at exactly 60 s it is already stale.
    EXPECT_FALSE(URLCache::isFresh(cached, stored + 60s));
    cached.response = responseWith(200, "max-age=60, no-cache");
    // no-cache outweighs max-age, even at age zero.
    EXPECT_FALSE(URLCache::isFresh(cached, stored));
    cached.response = responseWith(200);
    // Without max-age an answer is never fresh here, although the first test shows that it may be
    // stored.
    EXPECT_FALSE(URLCache::isFresh(cached, stored));
}

TEST(URLCacheTest, EvictsLeastRecentlyUsedAndSkipsLargeEntries) {
    URLCache cache(20 * 1024);  // entries up to about 1 KiB
    const auto entry = [](std::size_t size) {
        return URLCache::CachedURLResponse{responseWith(200), Bytes(size, 7), std::chrono::system_clock::now()};
    };
    // 2000 bytes would fit the 20480 of the whole cache but exceed the limit for one entry, so the
    // store is dropped without an error.
    cache.storeCachedResponse(entry(2000), URLRequest("https://abc/large"));
    EXPECT_FALSE(cache.cachedResponse(URLRequest("https://abc/large")));

    // The bodies alone come to 30 * 700 = 21000 bytes, more than the capacity of 20480, so
    // something has to go. Since entry 0 is looked up after each store, entry 1 is the one unused
    // for longest.
    for (int i = 0; i < 30; ++i) {
        cache.storeCachedResponse(entry(700), URLRequest("https://abc/" + std::to_string(i)));
        cache.cachedResponse(URLRequest("https://abc/0"));  // keeps the first one in use
    }
    EXPECT_TRUE(cache.cachedResponse(URLRequest("https://abc/0")));
    EXPECT_FALSE(cache.cachedResponse(URLRequest("https://abc/1")));
    EXPECT_TRUE(cache.cachedResponse(URLRequest("https://abc/29")));
    EXPECT_LE(cache.currentMemoryUsage(), cache.memoryCapacity());
    cache.removeAllCachedResponses();
    EXPECT_EQ(cache.currentMemoryUsage(), 0u);
}
