#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/http/HTTPTypes.h"

namespace zelk::platform {

/// An in-memory cache of GET responses, keyed by URL, least recently used out
/// first. Safe to use from any thread.
class URLCache {
public:
    using Ptr = std::shared_ptr<URLCache>;

    struct CachedURLResponse {
        HTTPURLResponse response;
        Bytes data;
        /// When the response was stored (wall clock of the dispatch layer).
        std::chrono::system_clock::time_point storedAt;
    };

    explicit URLCache(std::size_t memoryCapacity = 4 * 1024 * 1024) : capacity_(memoryCapacity) {}

    /// The cache of sessions that use the default configuration.
    static const Ptr& shared();

    std::optional<CachedURLResponse> cachedResponse(const URLRequest& request) const;
    /// Stores the response; one whose body `admits` refuses is not kept.
    void storeCachedResponse(CachedURLResponse cached, const URLRequest& request);
    /// Whether a body of this size may be kept: at most a twentieth of the capacity.
    bool admits(std::size_t bodySize) const { return bodySize + kEntryOverhead <= capacity_ / 20; }
    void removeAllCachedResponses();
    std::size_t currentMemoryUsage() const;
    std::size_t memoryCapacity() const { return capacity_; }

    /// Whether a response to `request` may be stored: a GET, status 200 or 203,
    /// and no "no-store" in the request's or the response's Cache-Control.
    static bool isCacheable(const URLRequest& request, const HTTPURLResponse& response);
    /// Whether a stored response is still fresh by its Cache-Control max-age
    /// (or s-maxage); without one, by none ("no-cache" is never fresh).
    static bool isFresh(const CachedURLResponse& cached, std::chrono::system_clock::time_point now);

private:
    /// What an entry costs beside its body.
    static constexpr std::size_t kEntryOverhead = 256;
    struct Entry {
        std::string key;
        CachedURLResponse cached;
        std::size_t cost;
    };
    const std::size_t capacity_;
    mutable std::mutex mutex_;
    mutable std::list<Entry> entries_;  // most recently used first
    std::unordered_map<std::string, std::list<Entry>::iterator> index_;
    std::size_t usage_ = 0;
};

}  // namespace zelk::platform
