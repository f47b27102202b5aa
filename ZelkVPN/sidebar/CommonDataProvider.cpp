/*
 * Builds the sidebar's country and specialty rows for the current VPN protocol and the search
 * text. countries() and categories() choose the data, and countryItems() and specialtyItems() turn
 * it into rows with a connect action and a dots button that opens a server list. Calling
 * loadServers() first is optional: countries() then filters by the loaded servers instead of
 * querying their flags. The provider must be owned by a shared_ptr, since the row actions take
 * strong or weak references to it.
 */
#include "ZelkVPN/sidebar/CommonDataProvider.h"

#include <QString>

#include <algorithm>

#include "ZelkAppCore/database/UnicodeText.h"
#include "ZelkAppCore/servers/ServerFactory.h"
#include "ZelkVPN/analytics/DeviceKeyProvider.h"
#include "ZelkVPN/base/AppIdentifiers.h"
#include "ZelkVPN/base/DefaultsKeys.h"
#include "ZelkVPN/sidebar/ServerListProviders.h"
#include "ZelkVPN/uikit/ViewHelpers.h"

namespace zelk::app {

namespace {

// Goes through QString so that letters outside ASCII are lowered too.
std::string lowercased(const std::string& text) { return QString::fromStdString(text).toLower().toStdString(); }

}  // namespace

// Members are initialised in declaration order, whatever the order here. The favorites helper must
// be declared after the interaction handler it dereferences, which may not be null, and before
// services_, which moves the argument away.
CommonDataProvider::CommonDataProvider(
    std::string searchText, std::shared_ptr<PopoverPresentable> dataPresentable,
    std::shared_ptr<const SidebarConnectionInteractionResolver> connectionInteractionHandler, SidebarServices services)
    : searchText_(std::move(searchText)),
      dataPresentable_(std::move(dataPresentable)),
      connectionInteractionHandler_(std::move(connectionInteractionHandler)),
      favoriteServersHelper_(
          std::make_shared<FavoriteServersHelper>(connectionInteractionHandler_->containmentType(), services)),
      services_(std::move(services)) {}

void CommonDataProvider::loadServers() {
    servers_ = orderedServers(services_.dbHelper()->servers(DefaultsKeys::currentVPNProtocol(), {}, searchText_));
    // Set even when nothing was found: countries() then filters by an empty list and returns no
    // countries, rather than querying again.
    serversLoaded_ = true;
}

std::vector<core::Country> CommonDataProvider::countries() const {
    const auto db = services_.dbHelper();
    const auto protocol = DefaultsKeys::currentVPNProtocol();
    auto listed = db->countries(protocol, {core::DBHelperServerCategory::standard}, searchText_);
    // Countries are stored under the list's lower-case codes; a server or city may carry the service's case.
    // A search has its servers at hand; the sidebar reads only their flags rather than hold the whole list.
    std::vector<std::string> flags;
    if (serversLoaded_) {
        for (const auto& server : servers_) flags.push_back(core::ServerFactory::flag(server.countryCode));
    } else {
        flags = db->serverFlags(protocol, {}, searchText_);
    }
    // A country stays when at least one flag equals its code exactly. With de and fr listed and de
    // the only flag, fr is dropped.
    std::erase_if(listed, [&](const core::Country& country) {
        return std::find(flags.begin(), flags.end(), country.code) == flags.end();
    });
    return core::sortedByName(std::move(listed));
}

std::vector<std::shared_ptr<SidebarItemProtocol>> CommonDataProvider::countryItems() const {
    std::vector<std::shared_ptr<SidebarItemProtocol>> rows;
    for (const auto& country : countries()) {
        const auto target = core::ConnectionTarget::country(country);
        SidebarRowFields fields;
        fields.title = country.name;
        fields.target = target;
        fields.connectButtonAction = connectAction(target);
        fields.image = countryFlagWhenShown(country);
        // The server list is described when the button is pressed, so no header image or list
        // provider is made for unopened rows. The provider comes in as an argument because
        // dotsButton holds it weakly.
        fields.rightSideButtonConfiguration = dotsButton([country, target](const CommonDataProvider& provider) {
            return ServerListDTO{
                .listTitle = country.name,
                .image = countryFlag(country, serverListHeaderImageSide),
                .category = core::DBHelperServerCategory::standard,
                .dataProvider = std::make_shared<ServerListCountryDataProvider>(
                    country, provider.connectionInteractionHandler_, provider.services_),
                .selectAction = provider.reloadFavoritesAction(),
                .quickConnectAction = provider.weakConnectAction(target),
            };
        });
        rows.push_back(std::make_shared<SidebarItem>(std::move(fields)));
    }
    return rows;
}

std::vector<core::ZelkServerCategory> CommonDataProvider::categories() const {
    const auto db = services_.dbHelper();
    const auto offered =
        db->categoriesFrom(core::DBHelperServerCategory::supported(DefaultsKeys::currentVPNProtocol()));
    if (searchText_.empty()) return offered;
    const auto matching = db->categoriesWith(searchText_);
    std::vector<core::ZelkServerCategory> result;
    // Walking the offered categories keeps their order and drops search matches the current
    // protocol does not support.
    for (const auto& category : offered) {
        if (std::find(matching.begin(), matching.end(), category) != matching.end()) result.push_back(category);
    }
    return result;
}

std::vector<std::shared_ptr<SidebarItemProtocol>> CommonDataProvider::specialtyItems() const {
    auto specialties = categories();
    // Any name containing "standard", in any letter case, is left out; the country rows already
    // cover the standard category.
    std::erase_if(specialties, [](const core::ZelkServerCategory& category) {
        return lowercased(category.name).find("standard") != std::string::npos;
    });
    // Sorting uses the full names, before the suffix is removed for the title, and equal names
    // keep their earlier order.
    std::stable_sort(specialties.begin(), specialties.end(),
                     [](const auto& a, const auto& b) { return a.name < b.name; });
    std::vector<std::shared_ptr<SidebarItemProtocol>> rows;
    for (const auto& category : specialties) {
        const auto target = core::ConnectionTarget::category(category);
        const std::string title = removingServersSuffix(category.name);
        SidebarRowFields fields;
        fields.title = title;
        fields.target = target;
        fields.connectButtonAction = connectAction(target);
        // Icons are looked up by the lower-case title, so "P2P" is sought as "p2p". Without a
        // match the row has no image, while the list header below falls back to "defaultCategory".
        if (auto icon = SidebarSpecialtyItemImage::fromRawValue(lowercased(title))) {
            fields.highlightableImage = std::make_shared<SidebarSpecialtyItemImage>(*icon);
        }
        fields.rightSideButtonConfiguration = dotsButton([category, target, title](const CommonDataProvider& provider) {
            QImage image = imageNamed(lowercased(title));
            if (image.isNull()) image = imageNamed("defaultCategory");
            return ServerListDTO{
                .listTitle = category.name,
                .image = image,
                .category = core::DBHelperServerCategory::category(category.name),
                .dataProvider = std::make_shared<ServerListCategoryDataProvider>(
                    category, provider.connectionInteractionHandler_, provider.services_),
                .selectAction = provider.reloadFavoritesAction(),
                .quickConnectAction = provider.weakConnectAction(target),
            };
        });
        rows.push_back(std::make_shared<SidebarItem>(std::move(fields)));
    }
    return rows;
}

// The strong reference keeps the provider alive as long as the row's action exists. The connect
// source is asked for at the click, not when the row is built.
std::function<void()> CommonDataProvider::connectAction(const core::ConnectionTarget& target) const {
    return [self = shared_from_this(), target] {
        self->services_.connect(target, self->connectionInteractionHandler_->connectSource(target));
    };
}

// Used by the server list: once the provider is gone, its quick connect does nothing.
std::function<void()> CommonDataProvider::weakConnectAction(const core::ConnectionTarget& target) const {
    return [weakSelf = weak_from_this(), target] {
        if (const auto self = weakSelf.lock()) {
            self->services_.connect(target, self->connectionInteractionHandler_->connectSource(target));
        }
    };
}

RightSideButtonConfiguration CommonDataProvider::dotsButton(
    std::function<ServerListDTO(const CommonDataProvider&)> makeDTO) const {
    return {imageNamed("dots"),
            [weakSelf = weak_from_this(), makeDTO = std::move(makeDTO)](SidebarItemViewSelectable*, QWidget* from) {
                // The presenter is checked before makeDTO runs, so nothing is built when the
                // provider or its presenter is gone.
                const auto self = weakSelf.lock();
                const auto presenter = self ? self->dataPresentable() : nullptr;
                if (presenter) presenter->showServerList(makeDTO(*self), from);
            }};
}

std::function<void()> CommonDataProvider::reloadFavoritesAction() const {
    // Depends on the notification center alone, so a selection is still announced after the
    // provider is gone.
    return [center = services_.notificationCenter] { center->post(NotificationNames::reloadFavoritesNotification()); };
}

}  // namespace zelk::app
