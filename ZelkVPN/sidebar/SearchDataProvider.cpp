/*
 * Turns one search text into city and server rows, each with a title, a connect action and a flag.
 * The constructor makes a CommonDataProvider for the same text and loads its servers, which
 * serverItems later walks, while cities are queried on demand. Database reads happen while the
 * rows are built, but flags are drawn later through LazyImage. Connect actions carry copies of
 * what they need; a city's "dots" action instead refers back to this object weakly, so the object
 * has to be held by a shared_ptr.
 */
#include "ZelkVPN/sidebar/SearchDataProvider.h"

#include <map>

#include "ZelkAppCore/database/UnicodeText.h"
#include "ZelkVPN/base/DefaultsKeys.h"
#include "ZelkVPN/sidebar/ServerListProviders.h"
#include "ZelkVPN/uikit/ViewHelpers.h"

namespace zelk::app {

// commonDataProvider_ is declared first in the class, so it copies the arguments before the later
// initialisers move from them. Reordering the members would hand it emptied values.
SearchDataProvider::SearchDataProvider(
    std::optional<std::string> searchText, std::shared_ptr<PopoverPresentable> dataPresentable,
    std::shared_ptr<const SidebarConnectionInteractionResolver> connectionInteractionHandler, SidebarServices services)
    : commonDataProvider_(std::make_shared<CommonDataProvider>(searchText.value_or(""), dataPresentable,
                                                               connectionInteractionHandler, services)),
      connectionInteractionHandler_(std::move(connectionInteractionHandler)),
      searchText_(std::move(searchText)),
      dataPresentable_(std::move(dataPresentable)),
      services_(std::move(services)) {
    commonDataProvider_->loadServers();
}

std::vector<core::City> SearchDataProvider::cities() const {
    // No text and an empty text differ: the first returns without a query, the second is still
    // passed to the database.
    if (!searchText_) return {};
    return core::sortedByName(
        services_.dbHelper()->citiesBySearchText(*searchText_, DefaultsKeys::currentVPNProtocol()));
}

LazyImage SearchDataProvider::badgedFlag(std::optional<core::Country> country, std::string badge) {
    if (!country) return {};
    // The lambda owns the country and the badge name and touches neither the provider nor the
    // database, so it can draw after both are out of reach.
    return LazyImage([country = std::move(*country), badge = std::move(badge)] {
        // Without a flag the result is null rather than a lone badge. The badge's 9-point square
        // spans 11.5 to 20.5 across and 11 to 20 down.
        const QImage flag = countryFlag(country);
        if (flag.isNull()) return QImage();
        // The badge covers the flag's lower right corner and reaches half a point past it.
        return composed(QSize(20, 20), flag, 2, imageNamed(badge), QRectF(16 - 0.5 * 9, 20 - 9, 9, 9));
    });
}

QImage SearchDataProvider::flagWithBadge(const std::string& countryCode, const std::string& badge) const {
    // Calling image() at once makes this the immediate variant: it reads and draws on the calling
    // thread.
    return badgedFlag(storedCountry(*services_.dbHelper(), countryCode), badge).image();
}

std::optional<core::Country> SearchDataProvider::cityCountry(const core::City& city) const {
    const auto db = services_.dbHelper();
    const auto servers = db->serversWithCityName(DefaultsKeys::currentVPNProtocol(), city.name, std::nullopt);
    // front() needs at least one server; a city without one gets no country and so a null flag.
    if (servers.empty()) return std::nullopt;
    return storedCountry(*db, servers.front().countryCode);
}

QImage SearchDataProvider::cityFlag(const core::City& city) const {
    return badgedFlag(cityCountry(city), "attachmentPin").image();
}

std::vector<std::shared_ptr<SidebarItemProtocol>> SearchDataProvider::regionItems() const {
    // Not used by name: the local holds what openStore returns until the method ends, across the
    // city query and the lookups in the loop. Each city costs a server query and, if one is found,
    // a country lookup, so 30 cities mean up to 60 reads.
    const auto citiesAndFlags = services_.dbHelper()->openStore();  // reads per city
    std::vector<std::shared_ptr<SidebarItemProtocol>> rows;
    for (const auto& city : cities()) {
        const auto target = core::ConnectionTarget::city(city);
        SidebarRowFields fields;
        fields.title = city.name;
        fields.target = target;
        // The connect function and the target are copied, so the button does not depend on this
        // provider being alive.
        fields.connectButtonAction = [connect = services_.connect, target] {
            connect(target, ConnectSource::searchCity);
        };
        // cityCountry runs now, on the building thread; only the drawing waits until the row is
        // shown.
        fields.image = badgedFlag(cityCountry(city), "attachmentPin");
        fields.rightSideButtonConfiguration = RightSideButtonConfiguration{imageNamed("dots"), regionAction(city)};
        rows.push_back(std::make_shared<SidebarItem>(std::move(fields)));
    }
    return rows;
}

std::vector<std::shared_ptr<SidebarItemProtocol>> SearchDataProvider::serverItems() const {
    const auto flagCountries = services_.dbHelper()->openStore();  // a read per country
    std::vector<std::shared_ptr<SidebarItemProtocol>> rows;
    // Servers of one country share their flag: it is drawn once, when the first of them shows.
    std::map<std::string, LazyImage> flags;
    for (const auto& server : commonDataProvider_->servers()) {
        const auto target = core::ConnectionTarget::server(server);
        SidebarRowFields fields;
        fields.title = server.name;
        fields.target = target;
        fields.connectButtonAction = [connect = services_.connect, target] { connect(target, ConnectSource::search); };
        // Looked up before emplacing, because the arguments of emplace would read the country for
        // each server. With 40 servers in 3 countries, the country is read 3 times.
        auto flag = flags.find(server.countryCode);
        if (flag == flags.end()) {
            flag = flags
                       .emplace(server.countryCode, badgedFlag(storedCountry(*services_.dbHelper(), server.countryCode),
                                                               "attachmentServer"))
                       .first;
        }
        fields.image = flag->second;
        rows.push_back(std::make_shared<SidebarItem>(std::move(fields)));
    }
    return rows;
}

SearchDataProvider::RowAction SearchDataProvider::regionAction(const core::City& city) const {
    // A weak reference keeps a row from prolonging the provider's life. weak_from_this is empty
    // unless a shared_ptr owns the object, and the action would then do nothing.
    return [weakSelf = weak_from_this(), city](SidebarItemViewSelectable*, QWidget* from) {
        const auto self = weakSelf.lock();
        const auto presenter = self ? self->dataPresentable_.lock() : nullptr;
        // A click does nothing once the provider has been replaced or the presenter is gone.
        if (!presenter) return;
        const auto target = core::ConnectionTarget::city(city);
        presenter->showServerList(ServerListDTO{
                                      .listTitle = city.name,
                                      .image = self->cityFlag(city),
                                      .category = std::nullopt,
                                      .dataProvider = std::make_shared<ServerListRegionDataProvider>(
                                          city, self->connectionInteractionHandler_, self->services_),
                                      .selectAction = [] {},
                                      .quickConnectAction =
                                          [self, target] {
                                              // self is held strongly here, so quick connect still
                                              // works when a later rebuild replaces the provider
                                              // while the popover is open. The handler chooses the
                                              // source from the target, whereas the row's own
                                              // button reports searchCity.
                                              self->services_.connect(
                                                  target, self->connectionInteractionHandler_->connectSource(target));
                                          },
                                  },
                                  from);
    };
}

}  // namespace zelk::app
