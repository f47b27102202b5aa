#pragma once

#include <memory>
#include <optional>

#include "ZelkAppCore/connection/AppStateManagerConstants.h"
#include "ZelkAppCore/connection/ConnectionIntent.h"
#include "ZelkAppCore/database/DBHelper.h"
#include "ZelkAppCore/servers/Server.h"

namespace zelk::core {

/// Hears the application state, always on the main queue.
class AppStateChangeDelegate {
public:
    using Ptr = std::shared_ptr<AppStateChangeDelegate>;
    virtual ~AppStateChangeDelegate() noexcept = default;
    virtual void appStateChange(const AppStateManagerConstants::AppState& state,
                                const std::optional<Server>& server) = 0;
};

/// Records the intent of the connection being made among the recents once it is
/// connected; drops it when the connection ends or fails first. Main queue only.
class ConnectionHistoryAppStateObserver final : public AppStateChangeDelegate {
public:
    using Ptr = std::shared_ptr<ConnectionHistoryAppStateObserver>;

    explicit ConnectionHistoryAppStateObserver(DBHelper::ConnectionHistory storage)
        : historyStorage(std::move(storage)) {}

    void appStateChange(const AppStateManagerConstants::AppState& state, const std::optional<Server>& server) override;

    DBHelper::ConnectionHistory historyStorage;
    /// The intent of the connection being made.
    std::optional<ConnectionIntent> connectionHistory;
};

}  // namespace zelk::core
