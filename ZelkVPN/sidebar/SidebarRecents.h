#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ZelkAppCore/connection/AppStateManager.h"
#include "ZelkAppCore/connection/ConnectionIntent.h"
#include "ZelkAppCore/connection/ConnectionTarget.h"
#include "ZelkVPN/base/ComponentContainmentType.h"
#include "ZelkVPN/sidebar/SidebarItems.h"

namespace zelk::app {

/// A sidebar that shows recent connections and is told when they change.
class RecentsUpdatesObserving {
public:
    virtual void recentsUpdated() = 0;

protected:
    ~RecentsUpdatesObserving() = default;
};

/// The recent connections of one place. Its creator registers it with the
/// application state manager; a new connection tells the observers.
class RecentsProvider : public core::AppStateChangeDelegate {
public:
    explicit RecentsProvider(ComponentContainmentType containmentType_) : containmentType(containmentType_) {}

    void appStateChange(const core::AppStateManagerConstants::AppState& state,
                        const std::optional<core::Server>& server) override;

    /// Not owned: the sidebars live as long as the provider.
    std::vector<RecentsUpdatesObserving*> updateObservers;
    const ComponentContainmentType containmentType;
};

}  // namespace zelk::app
