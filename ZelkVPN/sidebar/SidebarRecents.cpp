#include "ZelkVPN/sidebar/SidebarRecents.h"

namespace zelk::app {

void RecentsProvider::appStateChange(const core::AppStateManagerConstants::AppState& state,
                                     const std::optional<core::Server>&) {
    // A connection that came up is a new recent one.
    if (state.stateCase() != core::AppStateManagerConstants::AppState::Case::connected) return;
    for (auto* observer : updateObservers) observer->recentsUpdated();
}

std::vector<std::shared_ptr<SidebarItemProtocol>> SidebarRecentItem::items(
    const std::vector<core::ConnectionIntent>& from, const RecentsProvider&) {
    std::vector<std::shared_ptr<SidebarItemProtocol>> rows;
    rows.reserve(from.size());
    for (const auto& intent : from) rows.push_back(std::make_shared<SidebarRecentItem>(intent.target()));
    return rows;
}

}  // namespace zelk::app
