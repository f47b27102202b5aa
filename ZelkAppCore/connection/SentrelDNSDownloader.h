#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ZelkAppCore/api/APIRequestConvertible.h"
#include "ZelkAppCore/api/ZelkAPI.h"

namespace zelk::core {

/// GET "/configs/dns/sentrel.json" on the download host.
class SentrelDnsAPIRequest final : public APIRequestConvertible {
public:
    std::string path() const override { return "/configs/dns/sentrel.json"; }
    platform::HTTPMethod method() const override { return platform::HTTPMethod::get; }
    std::optional<std::map<std::string, std::string>> headers() const override { return std::nullopt; }
    std::optional<platform::Parameters> params() const override { return std::nullopt; }
    DomainRotation baseRotation() const override { return DomainRotation::cdn; }
};

/// The Sentrel DNS server addresses: the list shipped as the core's resource
/// "sentrel.json" at creation, replaced by the service's current list once
/// `updateDNS()` has downloaded it to `$XDG_DATA_HOME/<bundle id>/sentrel.json`.
/// A list file is {"servers": [text, ...]}; entries that are no IP address are dropped.
/// The list may be read from any thread.
class SentrelDNSDownloader : public std::enable_shared_from_this<SentrelDNSDownloader> {
public:
    using Ptr = std::shared_ptr<SentrelDNSDownloader>;
    /// A list file larger than this is refused.
    static constexpr std::uintmax_t maximumFileSize = 1024 * 1024;

    /// Works out the download folder and loads the shipped list.
    explicit SentrelDNSDownloader(API::Ptr api);
    virtual ~SentrelDNSDownloader() noexcept = default;
    SentrelDNSDownloader(const SentrelDNSDownloader&) = delete;
    SentrelDNSDownloader& operator=(const SentrelDNSDownloader&) = delete;

    std::vector<std::string> sentrelDns() const;
    /// Starts the download of the current list; a good one replaces the list (on
    /// the main queue). Must be owned by a shared_ptr: the download holds it weakly.
    virtual void updateDNS();
    /// Whether a download started by updateDNS() has not completed yet.
    bool isUpdating() const { return downloadsInFlight_->load() > 0; }
    /// Loads the shipped list.
    virtual void setDNSFromBundle();

    /// The addresses of a list file in their order, or none (logged) when it cannot
    /// be read or is no list file.
    static std::optional<std::vector<std::string>> parseDns(const std::filesystem::path& from);

    const std::optional<std::filesystem::path>& appSupportDir() const { return appSupportDir_; }

private:
    void setSentrelDns(std::vector<std::string> servers);

    mutable std::mutex mutex_;
    std::vector<std::string> sentrelDns_;
    /// Shared with the downloads' completions, which may outlive the downloader.
    std::shared_ptr<std::atomic<int>> downloadsInFlight_ = std::make_shared<std::atomic<int>>(0);
    API::Ptr api_;
    std::optional<std::filesystem::path> appSupportDir_;
};

}  // namespace zelk::core
