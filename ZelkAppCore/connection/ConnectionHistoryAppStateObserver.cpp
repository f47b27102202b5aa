/*
 * Holds the pending intent until the application state settles, then either queues it for the
 * store or drops it.
 */
#include "ZelkAppCore/connection/ConnectionHistoryAppStateObserver.h"

namespace zelk::core {

void ConnectionHistoryAppStateObserver::appStateChange(const AppStateManagerConstants::AppState& state,
                                                       const std::optional<Server>& /*server*/) {
    using Case = AppStateManagerConstants::AppState::Case;
    switch (state.stateCase()) {
        case Case::connected:
            if (connectionHistory) {
                // The block owns its copy of the storage and the intent, so it does not refer back
                // to the observer.
                writeQueue_->async([storage = historyStorage, intent = std::move(*connectionHistory)]() mutable {
                    storage.add(intent);
                });
                // A moved-from optional still counts as filled; without the reset, a second
                // connected state would record again.
                connectionHistory.reset();
            }
            break;
        case Case::disconnected:
        case Case::requireSession:
        case Case::error: connectionHistory.reset(); break;
        case Case::connecting:
        case Case::disconnecting:
        case Case::snoozed: break;
    }
}

}  // namespace zelk::core
