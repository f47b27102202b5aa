#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/http/Session.h"

namespace zelk::app {

/// The remote-configuration client: values by key, from defaults loaded from a
/// resource until a fetched set is activated. The service answers one JSON
/// object; a text value is kept as it is, any other value as its JSON text.
/// Safe to use from any thread; completions run on the global queue. Make it
/// with std::make_shared.
class RemoteConfigClient : public std::enable_shared_from_this<RemoteConfigClient> {
public:
    using Ptr = std::shared_ptr<RemoteConfigClient>;
    enum class FetchStatus { success, failure };
    /// A failure of a fetch or an activation.
    struct Error {
        std::string description;
    };
    using FetchCompletion = std::function<void(FetchStatus, const std::optional<Error>&)>;
    using ActivateCompletion = std::function<void(bool changed, const std::optional<Error>&)>;

    /// The size bound of the configuration's JSON, fetched or from a file: the
    /// shipped defaults are about 1 KB.
    static constexpr std::size_t maxConfigurationBytes = std::size_t{128} * 1024;

    /// The process's client.
    static const Ptr& shared();

    /// Where fetches go; none leaves the client unconfigured (every fetch fails).
    void configure(std::optional<std::string> fetchURL);
    bool isConfigured() const;

    /// Replaces the defaults by the JSON object of the file; false (defaults left empty)
    /// when the file is missing or holds no JSON object within the bounds.
    bool setDefaultsFromFile(const std::filesystem::path& jsonFile);
    void setDefaults(std::map<std::string, std::string> defaults);

    /// Fetches the values unless a fetch succeeded less than `expiration` ago.
    void fetch(std::chrono::duration<double> expiration, FetchCompletion completion);
    /// Makes the last fetched values the active ones; `changed` says whether they differ.
    void activate(ActivateCompletion completion);

    /// The active value of the key, else its default; none without either.
    std::optional<std::string> stringValue(const std::string& key) const;
    /// The value read as a Boolean ("true", "yes", "1" and other numbers but 0); false when absent.
    bool boolValue(const std::string& key) const;

private:
    mutable std::mutex mutex_;
    std::optional<std::string> fetchURL_;
    std::map<std::string, std::string> defaults_;
    std::optional<std::map<std::string, std::string>> active_;
    std::optional<std::map<std::string, std::string>> fetched_;
    std::optional<std::chrono::steady_clock::time_point> lastFetch_;
    platform::Session::Ptr session_;
};

}  // namespace zelk::app
