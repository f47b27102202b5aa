#pragma once

#include <QPointer>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ZelkAppCore/connection/AppStateManager.h"
#include "ZelkAppCore/connection/ConnectionIntent.h"
#include "ZelkAppCore/connection/ConnectionTarget.h"
#include "ZelkVPN/base/ComponentContainmentType.h"
#include "ZelkVPN/sidebar/FavoriteServers.h"
#include "ZelkVPN/sidebar/SidebarItems.h"

namespace zelk::app {

/// A sidebar that shows recent connections and is told when they change.
class RecentsUpdatesObserving {
public:
    virtual void recentsDidUpdate() = 0;

protected:
    ~RecentsUpdatesObserving() = default;
};

/// The recent connections of one place: their rows' connect and remove actions,
/// and the observers told (on the main queue) when a connection came up or an
/// entry was removed. Made shared; its creator registers it with the state manager.
class RecentsProvider : public core::AppStateChangeDelegate, public std::enable_shared_from_this<RecentsProvider> {
public:
    explicit RecentsProvider(ComponentContainmentType containmentType_,
                             SidebarServices services = SidebarServices::applicationServices())
        : containmentType(containmentType_), services_(std::move(services)) {}

    void appStateChange(const core::AppStateManagerConstants::AppState& state,
                        const std::optional<core::Server>& server) override;

    /// Adds an observer that lives as long as `lifetime` (its widget); main thread.
    void addUpdateObserver(RecentsUpdatesObserving* observer, QObject* lifetime);
    /// Queues, for each observer, a call of `recentsDidUpdate()` on the main queue
    /// that is skipped once the observer is gone.
    void notifyObservers();

    /// The row title of a recent connection: "Germany (#12)" for a server, "Germany
    /// (Frankfurt)" for a city, the country's name, the category's name without " servers",
    /// "Double VPN (CA #7)", "P2P (Frankfurt)" or "P2P (Germany)" for a category with a
    /// server, city or country; empty for the quick target.
    static std::string title(const core::ConnectionIntent& for_);

    /// Connects to the intent's target, with this place's recents source.
    void connect(const core::ConnectionIntent& intent) const;
    /// Removes the entry from the history; success tells the observers, failure is logged.
    void remove(const core::ConnectionIntent& intent);

    const ComponentContainmentType containmentType;

private:
    void removalAction(bool succeeded, const core::ConnectionIntent& intent);

    SidebarServices services_;
    std::mutex observersMutex_;
    std::vector<std::pair<QPointer<QObject>, RecentsUpdatesObserving*>> updateObservers_;
};

}  // namespace zelk::app
