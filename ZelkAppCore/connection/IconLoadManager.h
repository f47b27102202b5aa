#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "ZelkAppCore/api/JSONCodable.h"
#include "ZelkAppCore/connection/AppStateManagerConstants.h"
#include "ZelkAppCore/connection/ConnectionHistoryAppStateObserver.h"
#include "ZelkAppCore/connection/IconLoader.h"
#include "ZelkAppCore/connection/RequestValidating.h"
#include "ZelkAppCore/database/IconLoadManaging.h"
#include "ZelkAppCore/servers/AppStateReading.h"
#include "ZelkAppCore/servers/Server.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/http/Session.h"

namespace zelk::core {

/// The weak element of the icon load manager's list of clients.
struct WeakIconDataManager {
    std::weak_ptr<IconDataManaging> reference;
};

/// Fills in the website icons that its clients ask for, one load at a time
/// and only while the VPN is connected, so that no icon request leaves the
/// machine outside the tunnel. Every entry point runs on the main queue.
class IconLoadManager final : public IconLoadManaging,
                              public RequestValidating,
                              public AppStateChangeDelegate,
                              public std::enable_shared_from_this<IconLoadManager> {
public:
    using Ptr = std::shared_ptr<IconLoadManager>;

    static constexpr std::size_t htmlSizeLimit = 1048576;
    static constexpr std::size_t imageSizeLimit = 1048576;
    static constexpr std::int64_t bestIconSize = 48;
    /// The least wait after a load that failed for want of connectivity before
    /// the next load starts, unless the state changes to `connected` first.
    static constexpr std::chrono::seconds connectivityRetryDelay{5};
    static constexpr const char* userAgent =
        "Mozilla/5.0 (Macintosh; Intel Mac OS X) AppleWebKit/605 (KHTML, like Gecko) Version/13 Safari/605";

    /// `appStateManager` is read from the loads' queue and the network thread too.
    static Ptr make(AppStateReading::Ptr appStateManager);

    /// Appends the client (no check for duplicates), then checks for the next load.
    void addWeakIconDataManager(std::weak_ptr<IconDataManaging> manager) override;
    /// Starts the next load when none runs, the state is `connected`, no
    /// connectivity back-off is pending, and a client (the last registered
    /// first) hands out a URL.
    void checkNextLoad() override;
    /// `connected` checks for the next load at once; any other state cancels
    /// the download in flight, which then finishes as a connectivity failure.
    void appStateChange(const AppStateManagerConstants::AppState& state, const std::optional<Server>& server) override;
    /// The request while the state is `connected` and the URL is http or https, else none.
    std::optional<platform::URLRequest> validate(const platform::URLRequest& request) override;

    /// The session of every icon request (made on first use): no cache, no
    /// cookies, the browser User-Agent, and each redirect followed only when
    /// `validate` lets it through.
    const platform::Session::Ptr& networkSession();
    const platform::DispatchQueue::Ptr& processingQueue();

private:
    explicit IconLoadManager(AppStateReading::Ptr appStateManager) : appStateManager_(std::move(appStateManager)) {}

    void beginLoading(const platform::URL& url);
    void finishLoading(const platform::URL& url, const platform::Result<Data>& result);
    std::vector<std::shared_ptr<IconDataManaging>> liveDataManagers();
    void cancelCurrentLoad();
    static bool isConnectionError(const platform::HTTPError& error);

    platform::DispatchQueue::Ptr processingQueue_;
    platform::Session::Ptr networkSession_;
    AppStateReading::Ptr appStateManager_;
    std::vector<WeakIconDataManager> dataManagers_;
    IconLoader::Ptr currentLoader_;
    /// After a connectivity failure: no load starts before this time of the dispatch clock.
    std::optional<platform::DispatchClock::TimePoint> retryNotBefore_;
};

}  // namespace zelk::core
