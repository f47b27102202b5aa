/*
 * Gathers the sidebar's rows from the store and the helper providers, section by section.
 * setDataPresentable has to run first, since it makes the provider of the country and specialty
 * rows, without which sidebarItems returns nothing. The recent and preset sections can also be
 * read alone, for reloads of just that part.
 */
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
    // Without a resolver no common data provider is made, so sidebarItems stays empty.
    if (!dataPresentable || !connectionInteractionResolver_) return;
    // Copied to the weak member before the pointer is moved from below.
    dataPresentable_ = dataPresentable;
    // Its rows are read with the others, off the main queue.
    commonDataProvider_ =
        std::make_shared<CommonDataProvider>("", std::move(dataPresentable), connectionInteractionResolver_, services_);
}

core::DBHelper::Ptr SidebarDataProvider::store() const { return services_.dbHelper ? services_.dbHelper() : nullptr; }

SidebarDataProvider::Rows SidebarDataProvider::recentSection() const {
    const auto db = store();
    if (!recentsProvider_ || !db) return {};
    return SidebarHeaderItem::prepend(
        strings::sideBarRecentsServers(),
        SidebarRecentItem::items(db->getRecentHistory(DefaultsKeys::currentVPNProtocol(), 5), recentsProvider_));
}

SidebarDataProvider::Rows SidebarDataProvider::presetSection(QPointer<QWidget> presenter) const {
    // The presets provider's own store goes first; the common one is the fallback.
    const auto presetsDB = presetsProvider_ && presetsProvider_->dbHelper ? presetsProvider_->dbHelper : store();
    if (!presetsProvider_ || !presetsDB) return {};
    return SidebarHeaderItem::prepend(
        strings::sideBarPresets(),
        presetSidebarItems(presetsProvider_, presetsDB->presets(true), std::move(presenter), services_));
}

SidebarDataProvider::Rows SidebarDataProvider::sidebarItems(QPointer<QWidget> presenter) const {
    const auto db = store();
    if (!commonDataProvider_ || !db) return {};
    // Held until the return, so that the store stays open across all the sections.
    const auto sections = db->openStore();  // each section reads the store
    Rows rows;
    const auto append = [&rows](Rows section) {
        rows.insert(rows.end(), std::make_move_iterator(section.begin()), std::make_move_iterator(section.end()));
    };
    // The controller's section reloads rely on this order: recents, presets, favourites, then the
    // rest.
    append(recentSection());
    append(presetSection(std::move(presenter)));
    // These rows go in as the helper gives them; no header is added here.
    if (favoritesHelper_) append(favoritesHelper_->favoriteItems());
    append(SidebarHeaderItem::prepend(strings::sideBarCountryList(), commonDataProvider_->countryItems()));
    append(SidebarHeaderItem::prepend(strings::sideBarSpecialtyServers(), commonDataProvider_->specialtyItems()));
    return rows;
}

}  // namespace zelk::app
