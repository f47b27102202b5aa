#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ZelkAppCore/connection/AppStateManager.h"
#include "ZelkAppCore/connection/ConnectionIntent.h"
#include "ZelkAppCore/connection/ConnectionTarget.h"
#include "ZelkVPN/base/ComponentContainmentType.h"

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

/// A row of a server list.
class SidebarItemProtocol {
public:
    virtual ~SidebarItemProtocol() = default;
    virtual std::string title() const = 0;
    virtual std::optional<core::ConnectionTarget> connectionTarget() const = 0;
};

/// A section header row.
class SidebarHeaderItem final : public SidebarItemProtocol {
public:
    explicit SidebarHeaderItem(std::string title) : title_(std::move(title)) {}
    std::string title() const override { return title_; }
    std::optional<core::ConnectionTarget> connectionTarget() const override { return std::nullopt; }

    /// The rows with a header of `title` in front; an empty list stays empty.
    static std::vector<std::shared_ptr<SidebarItemProtocol>> prepend(
        const std::string& title, std::vector<std::shared_ptr<SidebarItemProtocol>> to);

private:
    std::string title_;
};

/// A recent connection's row: the target's name and the target.
class SidebarRecentItem final : public SidebarItemProtocol {
public:
    explicit SidebarRecentItem(core::ConnectionTarget target) : target_(std::move(target)) {}
    /// The server's, city's or country's name; for a category, its name (and the
    /// server's, city's or country's after " - "); for the quick target, "Quick connect".
    std::string title() const override;
    std::optional<core::ConnectionTarget> connectionTarget() const override { return target_; }

    /// One row per intent, in order.
    static std::vector<std::shared_ptr<SidebarItemProtocol>> items(const std::vector<core::ConnectionIntent>& from,
                                                                   const RecentsProvider& recentsProvider);

private:
    core::ConnectionTarget target_;
};

}  // namespace zelk::app
