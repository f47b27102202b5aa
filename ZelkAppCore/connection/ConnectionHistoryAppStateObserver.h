#pragma once

#include <memory>
#include <optional>

#include "ZelkAppCore/connection/AppStateManagerConstants.h"
#include "ZelkAppCore/connection/ConnectionIntent.h"
#include "ZelkAppCore/database/DBHelper.h"
#include "ZelkAppCore/servers/Server.h"
#include "platform/dispatch/DispatchQueue.h"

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
/// The recents are written on a serial queue of their own, in the order the
/// connections were made, so that the main queue does not wait for the store.
class ConnectionHistoryAppStateObserver final : public AppStateChangeDelegate {
public:
    using Ptr = std::shared_ptr<ConnectionHistoryAppStateObserver>;

    explicit ConnectionHistoryAppStateObserver(DBHelper::ConnectionHistory storage)
        : historyStorage(std::move(storage)),
          writeQueue_(platform::DispatchQueue::serial("com.zelkvpn.ZelkAppCore.recents")) {}

    void appStateChange(const AppStateManagerConstants::AppState& state, const std::optional<Server>& server) override;

    /// Returns once every recent recorded so far is in the store.
    void waitUntilWritten() const {
        writeQueue_->sync([] {});
    }
    /// Runs `done` on the write queue once every recent recorded so far is in the store.
    void afterWrites(platform::Work done) const { writeQueue_->async(std::move(done)); }

    DBHelper::ConnectionHistory historyStorage;
    /// The intent of the connection being made.
    std::optional<ConnectionIntent> connectionHistory;

private:
    /// Drained before it ends, so a recent recorded just before the observer goes is still written.
    platform::DispatchQueue::Ptr writeQueue_;
};

}  // namespace zelk::core
