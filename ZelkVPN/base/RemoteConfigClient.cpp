/*
 * Keeps three sets of key-value text: defaults, fetched and active. A fetch fills the fetched set,
 * activation copies it to the active one, and lookups read the active set before the defaults, so
 * fetched values stay unseen until activated. One mutex guards all of this state; completions run
 * after it is released, so they may call the client again.
 */
#include "ZelkVPN/base/RemoteConfigClient.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <fstream>

#include "platform/json/BoundedJSON.h"

namespace zelk::app {

namespace {

// Values that are not text become JSON text: {"a": 1, "b": [true]} gives "1" and "[true]".
std::optional<std::map<std::string, std::string>> valuesOf(const nlohmann::json& object) {
    if (!object.is_object()) return std::nullopt;
    std::map<std::string, std::string> values;
    for (const auto& [key, value] : object.items()) {
        values[key] = value.is_string() ? value.get<std::string>() : value.dump();
    }
    return values;
}

}  // namespace

const RemoteConfigClient::Ptr& RemoteConfigClient::shared() {
    // The holder is never deleted, so the client stays usable while other static objects are
    // destroyed at exit.
    static const auto* client = new Ptr(std::make_shared<RemoteConfigClient>());
    return *client;
}

void RemoteConfigClient::configure(std::optional<std::string> fetchURL) {
    std::lock_guard lock(mutex_);
    fetchURL_ = std::move(fetchURL);
}

bool RemoteConfigClient::isConfigured() const {
    std::lock_guard lock(mutex_);
    return fetchURL_.has_value();
}

bool RemoteConfigClient::setDefaultsFromFile(const std::filesystem::path& jsonFile) {
    std::optional<std::map<std::string, std::string>> values;
    if (std::ifstream in(jsonFile, std::ios::binary); in) {
        // One byte beyond the bound is enough to refuse a larger file.
        std::string text;
        char chunk[4096];
        // A short last read fails the stream but gcount still counts its bytes, so the second test
        // keeps them; the next read yields 0 and ends the loop. With the bound at 131072 bytes,
        // the text stops growing at 135168 at most.
        while (text.size() <= maxConfigurationBytes && (in.read(chunk, sizeof chunk) || in.gcount() > 0)) {
            text.append(chunk, static_cast<std::size_t>(in.gcount()));
        }
        try {
            values = valuesOf(platform::parseJSON(text, maxConfigurationBytes));
        } catch (const nlohmann::json::parse_error&) {
        }
    }
    // Runs after a failure too, so an unreadable file clears earlier defaults. setDefaults takes
    // the mutex itself, so it must not be held here.
    setDefaults(values.value_or(std::map<std::string, std::string>{}));
    return values.has_value();
}

void RemoteConfigClient::setDefaults(std::map<std::string, std::string> defaults) {
    std::lock_guard lock(mutex_);
    defaults_ = std::move(defaults);
}

void RemoteConfigClient::fetch(std::chrono::duration<double> expiration, FetchCompletion completion) {
    std::unique_lock lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    // Only a success sets lastFetch_, so a failed fetch can be retried at once. With an expiration
    // of 60 s and a success 20 s ago, no request is sent and success is reported; with 0 the age
    // is never below the limit and a request goes out.
    if (!fetchURL_ || (lastFetch_ && now - *lastFetch_ < expiration)) {
        // Copied under the lock, because another thread may change fetchURL_ before the queued
        // block runs.
        const bool configured = fetchURL_.has_value();
        lock.unlock();
        platform::DispatchQueue::global()->async([configured, completion = std::move(completion)] {
            if (configured) {
                completion(FetchStatus::success, std::nullopt);
            } else {
                completion(FetchStatus::failure, Error{"The remote configuration has no fetch URL"});
            }
        });
        return;
    }
    // Made on the first real fetch and reused by later ones.
    if (!session_) session_ = platform::Session::make(platform::SessionConfiguration::ephemeral());
    auto request = session_->request(*fetchURL_);
    lock.unlock();
    request->validate().responseJSON(
        platform::DispatchQueue::global(),
        [weak = weak_from_this(),
         completion = std::move(completion)](const platform::DataResponse<nlohmann::json>& response) {
            // The handler holds the client weakly, so a pending request does not keep it alive;
            // once it is gone, nothing is stored and the completion is not called.
            auto self = weak.lock();
            if (!self) return;
            if (!response.result.isSuccess()) {
                completion(FetchStatus::failure, Error{response.result.error().what()});
                return;
            }
            auto values = valuesOf(response.result.value());
            // Failures return before the store below, so the earlier fetched values and their time
            // remain.
            if (!values) {
                completion(FetchStatus::failure, Error{"The remote configuration is not a JSON object"});
                return;
            }
            {
                // The inner block ends the lock before the completion, which may call activate;
                // that locks the same non-recursive mutex.
                std::lock_guard guard(self->mutex_);
                self->fetched_ = std::move(values);
                self->lastFetch_ = std::chrono::steady_clock::now();
            }
            completion(FetchStatus::success, std::nullopt);
        },
        maxConfigurationBytes);
}

void RemoteConfigClient::activate(ActivateCompletion completion) {
    bool changed = false;
    {
        std::lock_guard lock(mutex_);
        // An unset active_ differs from any fetched set, even an empty one, so the first
        // activation after a fetch reports a change. Nothing fetched, or equal sets, reports none.
        if (fetched_ && fetched_ != active_) {
            active_ = fetched_;
            changed = true;
        }
    }
    platform::DispatchQueue::global()->async(
        [changed, completion = std::move(completion)] { completion(changed, std::nullopt); });
}

std::optional<std::string> RemoteConfigClient::stringValue(const std::string& key) const {
    std::lock_guard lock(mutex_);
    // A key missing from the active set still falls through to its default.
    if (active_) {
        if (auto it = active_->find(key); it != active_->end()) return it->second;
    }
    if (auto it = defaults_.find(key); it != defaults_.end()) return it->second;
    return std::nullopt;
}

bool RemoteConfigClient::boolValue(const std::string& key) const {
    auto text = stringValue(key);
    if (!text) return false;
    std::string lower = *text;
    // The unsigned char parameter matters: tolower is undefined for negative values other than
    // EOF.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower == "true" || lower == "yes" || lower == "y" || lower == "t" || lower == "on") return true;
    char* end = nullptr;
    const double number = std::strtod(lower.c_str(), &end);
    // The whole text must be a number: "1" and "0.5" are true, while "0", "1x" and empty text are
    // false.
    return end != lower.c_str() && *end == '\0' && number != 0;
}

}  // namespace zelk::app
