#pragma once

#include <memory>
#include <optional>

#include "ZelkAppCore/api/JSONCodable.h"
#include "platform/http/URL.h"

namespace zelk::core {

/// A client of the icon load manager: hands out the web links whose icons it needs and
/// receives the results. Called on the main queue.
class IconDataManaging {
public:
    virtual ~IconDataManaging() noexcept = default;

    /// The page URL of the next icon this client needs, or none.
    virtual std::optional<platform::URL> getNextIconLoadURL() = 0;
    /// A finished load of a URL handed out: the icon's bytes, none after a connectivity
    /// failure (the URL may be handed out again), empty bytes after any other failure.
    virtual void didLoadIcon(const platform::URL& originalURL, const std::optional<Data>& iconData) = 0;
};

/// What the icon clients use of the icon load manager.
class IconLoadManaging {
public:
    using Ptr = std::shared_ptr<IconLoadManaging>;
    virtual ~IconLoadManaging() noexcept = default;

    /// Registers a client, held weakly, then checks for the next load.
    virtual void addWeakIconDataManager(std::weak_ptr<IconDataManaging> manager) = 0;
    /// Starts the next load when none runs and a client has a URL.
    virtual void checkNextLoad() = 0;
};

}  // namespace zelk::core
