/*
 * Builds the favourites section from the database and edits the favourites record. The rows are
 * made anew on each favoriteItems call and the helper keeps none, so a change to the record shows
 * only once the section is built again. removeFavorite posts a notification for that purpose after
 * the removal, while toggleFavorite posts none itself. Both report the action they took to
 * analytics.
 */
#include "ZelkVPN/sidebar/FavoriteServers.h"

#include "ZelkVPN/base/AppIdentifiers.h"
#include "ZelkVPN/base/DefaultsKeys.h"
#include "ZelkVPN/base/LocalizedStrings.h"
#include "ZelkVPN/uikit/ViewHelpers.h"

namespace zelk::app {

namespace {

ConnectSource favoriteSource(ComponentContainmentType containmentType) {
    switch (containmentType) {
        case ComponentContainmentType::mainWindow: return ConnectSource::sidebarFavorite;
        case ComponentContainmentType::menuBar: return ConnectSource::statusBarFavorite;
        case ComponentContainmentType::dockIconRecents: return ConnectSource::dockIconRecents;
    }
    // Reached only by a value the switch does not name. Leaving out a default lets a compiler warn
    // when an enumerator is added.
    return ConnectSource::sidebarFavorite;
}

void reportUsage(const SidebarServices& services, Constants::Analytics::Event::Action action) {
    track(services.eventHandlers(), TrackingEvent::appUsage({action, std::nullopt, std::nullopt, std::nullopt}));
}

}  // namespace

FavoriteServersHelper::FavoriteServersHelper(ComponentContainmentType containmentType, Services services)
    : containmentType_(containmentType), services_(std::move(services)) {}

std::vector<std::shared_ptr<SidebarItemProtocol>> FavoriteServersHelper::favoriteItems() const {
    const auto db = services_.dbHelper();
    // Empty when the helper is not owned by a shared_ptr; the buttons of its rows would then do
    // nothing.
    const std::weak_ptr<const FavoriteServersHelper> weakSelf = weak_from_this();
    const ConnectSource source = favoriteSource(containmentType_);
    std::vector<std::shared_ptr<SidebarItemProtocol>> rows;
    for (const auto& favorite : db->getUserFavourites(DefaultsKeys::currentVPNProtocol())) {
        const auto& target = favorite.target();
        const auto& server = target.serverPayload();
        // The section lists servers only. A favourite of another kind, or one without its server
        // data, gets no row but stays in the record.
        if (target.targetCase() != core::ConnectionTarget::Case::server || !server) continue;
        SidebarRowFields fields;
        fields.title = server->name;
        fields.target = target;
        // The target is captured by copy, because the row lives on after this loop's references
        // are gone.
        fields.connectButtonAction = [weakSelf, target, source] {
            if (const auto self = weakSelf.lock()) self->services_.connect(target, source);
        };
        // Without a stored country for the code, the row is still added, just without a flag.
        if (const auto country = storedCountry(*db, server->countryCode)) fields.image = countryFlagWhenShown(*country);
        fields.rightSideButtonConfiguration = RightSideButtonConfiguration{
            imageNamed("sidebarRemoveBlack"), [weakSelf, favorite](SidebarItemViewSelectable*, QWidget*) {
                if (const auto self = weakSelf.lock()) removeFavorite(favorite, self->services_);
            }};
        rows.push_back(std::make_shared<SideBarFavoriteItem>(std::move(fields)));
    }
    return SidebarHeaderItem::prepend(strings::sideBarFavoriteServers(), std::move(rows));
}

void FavoriteServersHelper::toggleFavorite(const core::Server& server, const Services& services) {
    const auto db = services.dbHelper();
    // Only the id of the passed server is used. The intent is built from the stored server, so an
    // outdated copy held by a row cannot end up in the record.
    const auto stored = db->findServer(server.id);
    if (!stored) return;
    const core::ConnectionIntent intent(core::ConnectionTarget::server(*stored));
    // Membership of the favourites record decides: the stored server's favourite flag
    // follows the record only when a new server list is stored.
    if (db->isFavorite(intent)) {
        db->favoriteRemove(intent);
        reportUsage(services, Constants::Analytics::Event::Action::removeFavorite);
    } else {
        db->favoriteAdd(intent);
        reportUsage(services, Constants::Analytics::Event::Action::addFavorite);
    }
}

void FavoriteServersHelper::removeFavorite(const core::ConnectionIntent& favorite, const Services& services) {
    // The removal comes before the notification, so an observer that rebuilds the section at once
    // no longer reads this favourite.
    services.dbHelper()->favoriteRemove(favorite);
    reportUsage(services, Constants::Analytics::Event::Action::removeFavorite);
    services.notificationCenter->post(NotificationNames::reloadFavoritesNotification());
}

}  // namespace zelk::app
