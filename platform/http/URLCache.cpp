/*
 * Keeps HTTP responses in memory and reads Cache-Control to tell whether one may be stored or
 * reused. A list holds the entries in order of use and a map leads from the URL to the list node;
 * both change together with the byte count under one mutex. Lookup does not check age and storing
 * does not check the directives, so a caller has to combine them with isFresh and isCacheable.
 */
#include "platform/http/URLCache.h"

#include <algorithm>
#include <cctype>

namespace zelk::platform {

namespace {

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

/// The directives of a Cache-Control value, lower case, with their values.
std::vector<std::pair<std::string, std::string>> directives(const std::optional<std::string>& value) {
    std::vector<std::pair<std::string, std::string>> result;
    if (!value) return result;
    std::string text = lower(*value);
    std::size_t start = 0;
    // The "<=" lets an empty last item through, and the loop ends once start is size + 1.
    // "no-store, max-age=60" gives {"no-store", ""} and {"max-age", "60"}.
    while (start <= text.size()) {
        auto end = text.find(',', start);
        if (end == std::string::npos) end = text.size();
        std::string item = text.substr(start, end - start);
        auto trim = [](std::string s) {
            const auto first = s.find_first_not_of(" \t\"");
            const auto last = s.find_last_not_of(" \t\"");
            // An item of blanks or quotes alone has no first character to keep; substr would throw
            // on npos, so it becomes "".
            return first == std::string::npos ? std::string() : s.substr(first, last - first + 1);
        };
        const auto equals = item.find('=');
        if (equals == std::string::npos) {
            result.emplace_back(trim(item), "");
        } else {
            result.emplace_back(trim(item.substr(0, equals)), trim(item.substr(equals + 1)));
        }
        start = end + 1;
    }
    return result;
}

bool hasDirective(const std::optional<std::string>& value, std::string_view name) {
    for (const auto& [key, _] : directives(value)) {
        if (key == name) return true;
    }
    return false;
}

}  // namespace

const URLCache::Ptr& URLCache::shared() {
    static const Ptr cache = std::make_shared<URLCache>();
    return cache;
}

bool URLCache::isCacheable(const URLRequest& request, const HTTPURLResponse& response) {
    if (request.httpMethod != "GET") return false;
    if (response.statusCode != 200 && response.statusCode != 203) return false;
    return !hasDirective(request.headers.value("Cache-Control"), "no-store") &&
           !hasDirective(response.headers.value("Cache-Control"), "no-store");
}

bool URLCache::isFresh(const CachedURLResponse& cached, std::chrono::system_clock::time_point now) {
    std::optional<long long> maxAge;
    // The loop runs over every directive, so a "no-cache" behind "max-age=60" still wins. Of
    // several ages the one written last counts.
    for (const auto& [key, value] : directives(cached.response.headers.value("Cache-Control"))) {
        if (key == "no-cache") return false;
        if (key == "max-age" || key == "s-maxage") {
            try {
                maxAge = std::stoll(value);
            } catch (const std::exception&) {
                // stoll throws on an empty, non-numeric or too large value; such a response counts
                // as stale.
                return false;
            }
        }
    }
    if (!maxAge) return false;
    // The bound is exclusive: with max-age=60 an entry is stale once it is exactly 60 seconds old.
    return now - cached.storedAt < std::chrono::seconds(*maxAge);
}

std::optional<URLCache::CachedURLResponse> URLCache::cachedResponse(const URLRequest& request) const {
    std::lock_guard lock(mutex_);
    auto it = index_.find(request.url);
    if (it == index_.end()) return std::nullopt;
    // Splicing moves the node without copying it, so the iterators in index_ stay valid. The list
    // is mutable because this const lookup reorders it.
    entries_.splice(entries_.begin(), entries_, it->second);
    return it->second->cached;
}

void URLCache::storeCachedResponse(CachedURLResponse cached, const URLRequest& request) {
    const std::size_t cost = cached.data.size() + kEntryOverhead;
    std::lock_guard lock(mutex_);
    // The old entry goes before the size check, so a refused new body does not leave the outdated
    // one behind.
    if (auto it = index_.find(request.url); it != index_.end()) {
        usage_ -= it->second->cost;
        entries_.erase(it->second);
        index_.erase(it);
    }
    if (!admits(cached.data.size())) return;
    entries_.push_front(Entry{request.url, std::move(cached), cost});
    index_[request.url] = entries_.begin();
    usage_ += cost;
    // An admitted entry costs at most a twentieth of the capacity, so eviction from the back stops
    // before it reaches the new front. The key is used before pop_back destroys it.
    while (usage_ > capacity_ && !entries_.empty()) {
        usage_ -= entries_.back().cost;
        index_.erase(entries_.back().key);
        entries_.pop_back();
    }
}

void URLCache::removeAllCachedResponses() {
    std::lock_guard lock(mutex_);
    entries_.clear();
    index_.clear();
    usage_ = 0;
}

std::size_t URLCache::currentMemoryUsage() const {
    std::lock_guard lock(mutex_);
    return usage_;
}

}  // namespace zelk::platform
