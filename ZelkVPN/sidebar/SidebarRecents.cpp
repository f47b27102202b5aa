#include "ZelkVPN/sidebar/SidebarRecents.h"

#include "ZelkVPN/base/LocalizedStrings.h"

namespace zelk::app {

void RecentsProvider::appStateChange(const core::AppStateManagerConstants::AppState& state,
                                     const std::optional<core::Server>&) {
    // A connection that came up is a new recent one.
    if (state.stateCase() != core::AppStateManagerConstants::AppState::Case::connected) return;
    for (auto* observer : updateObservers) observer->recentsUpdated();
}

std::vector<std::shared_ptr<SidebarItemProtocol>> SidebarHeaderItem::prepend(
    const std::string& title, std::vector<std::shared_ptr<SidebarItemProtocol>> to) {
    if (to.empty()) return to;
    to.insert(to.begin(), std::make_shared<SidebarHeaderItem>(title));
    return to;
}

std::string SidebarRecentItem::title() const {
    std::string place;
    if (const auto& server = target_.serverPayload()) {
        place = server->name;
    } else if (const auto& city = target_.cityPayload()) {
        place = city->name;
    } else if (const auto& country = target_.countryPayload()) {
        place = country->name;
    }
    if (const auto& category = target_.categoryPayload()) {
        return place.empty() ? category->name : category->name + " - " + place;
    }
    return place.empty() ? strings::quickConnectButtonTitle() : place;
}

std::vector<std::shared_ptr<SidebarItemProtocol>> SidebarRecentItem::items(
    const std::vector<core::ConnectionIntent>& from, const RecentsProvider&) {
    std::vector<std::shared_ptr<SidebarItemProtocol>> rows;
    rows.reserve(from.size());
    for (const auto& intent : from) rows.push_back(std::make_shared<SidebarRecentItem>(intent.target()));
    return rows;
}

}  // namespace zelk::app
