#include "ZelkVPN/sidebar/SidebarDataProvider.h"

#include "ZelkVPN/base/DefaultsKeys.h"
#include "ZelkVPN/base/LocalizedStrings.h"
#include "ZelkVPN/sidebar/PresetRows.h"

namespace zelk::app {

SidebarDataProvider::SidebarDataProvider(
    std::shared_ptr<FavoriteServersHelper> favoritesHelper, std::shared_ptr<RecentsProvider> recentsProvider,
    std::shared_ptr<PresetsProvider> presetsProvider,
    std::shared_ptr<SidebarConnectionInteractionResolver> connectionInteractionResolver, SidebarServices services)
    : favoritesHelper_(std::move(favoritesHelper)),
      recentsProvider_(std::move(recentsProvider)),
      presetsProvider_(std::move(presetsProvider)),
      connectionInteractionResolver_(std::move(connectionInteractionResolver)),
      services_(std::move(services)) {}

void SidebarDataProvider::setDataPresentable(std::shared_ptr<PopoverPresentable> dataPresentable) {
    if (!dataPresentable || !connectionInteractionResolver_) return;
    dataPresentable_ = dataPresentable;
    commonDataProvider_ =
        std::make_shared<CommonDataProvider>("", std::move(dataPresentable), connectionInteractionResolver_, services_);
    commonDataProvider_->loadServers();
}

std::vector<std::shared_ptr<SidebarItemProtocol>> SidebarDataProvider::sidebarItems(QPointer<QWidget> presenter) const {
    if (!commonDataProvider_) return {};
    commonDataProvider_->loadServers();
    const auto db = services_.dbHelper();
    std::vector<std::shared_ptr<SidebarItemProtocol>> rows;
    const auto append = [&rows](std::vector<std::shared_ptr<SidebarItemProtocol>> section) {
        rows.insert(rows.end(), std::make_move_iterator(section.begin()), std::make_move_iterator(section.end()));
    };
    if (recentsProvider_) {
        append(SidebarHeaderItem::prepend(
            strings::sideBarRecentsServers(),
            SidebarRecentItem::items(db->getRecentHistory(DefaultsKeys::currentVPNProtocol(), 5), recentsProvider_)));
    }
    if (presetsProvider_) {
        const auto presetsDB = presetsProvider_->dbHelper ? presetsProvider_->dbHelper : db;
        append(SidebarHeaderItem::prepend(
            strings::sideBarPresets(),
            presetSidebarItems(presetsProvider_, presetsDB->presets(true), std::move(presenter), services_)));
    }
    if (favoritesHelper_) append(favoritesHelper_->favoriteItems());
    append(SidebarHeaderItem::prepend(strings::sideBarCountryList(), commonDataProvider_->countryItems()));
    append(SidebarHeaderItem::prepend(strings::sideBarSpecialtyServers(), commonDataProvider_->specialtyItems()));
    return rows;
}

}  // namespace zelk::app
