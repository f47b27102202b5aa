#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "ZelkAppCore/api/JSONCodable.h"
#include "platform/http/Session.h"
#include "platform/http/URL.h"

namespace zelk::core {

/// Fetches a file by URL.
class ResourceDownloading {
public:
    using Ptr = std::shared_ptr<ResourceDownloading>;
    virtual ~ResourceDownloading() noexcept = default;
    /// Calls `completion` once, on the main queue, with the body, or none when the transfer failed.
    virtual void downloadResource(const platform::URL& url, std::function<void(std::optional<Data>)> completion) = 0;
};

/// The plain download path: a session of its own (the default session's
/// configuration with the given cache policy), no request frame, no token, no
/// domain rotation, no pinning. The status code is not checked: an error
/// answer's body is delivered like any other.
class ResourceDownloader final : public ResourceDownloading {
public:
    explicit ResourceDownloader(platform::CachePolicy cachePolicy);

    void downloadResource(const platform::URL& url, std::function<void(std::optional<Data>)> completion) override;

    const platform::Session::Ptr& sessionManager() const { return sessionManager_; }

private:
    platform::Session::Ptr sessionManager_;
};

}  // namespace zelk::core
