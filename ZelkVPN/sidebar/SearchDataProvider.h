#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ZelkVPN/sidebar/CommonDataProvider.h"

namespace zelk::app {

/// The rows of one search text: cities and servers here, countries, categories
/// and the matching servers through its common data provider. Made shared, on the
/// search's queue, for each rebuild of the results; reads the store on the calling thread.
class SearchDataProvider : public std::enable_shared_from_this<SearchDataProvider> {
public:
    using RowAction = std::function<void(SidebarItemViewSelectable*, QWidget*)>;

    /// The common data provider is made for the same text ("" for none) with its servers loaded.
    SearchDataProvider(std::optional<std::string> searchText, std::shared_ptr<PopoverPresentable> dataPresentable,
                       std::shared_ptr<const SidebarConnectionInteractionResolver> connectionInteractionHandler,
                       SidebarServices services = SidebarServices::applicationServices());

    const std::shared_ptr<CommonDataProvider>& commonDataProvider() const { return commonDataProvider_; }
    const std::optional<std::string>& searchText() const { return searchText_; }

    /// The cities whose name contains the text (case ignored) and that have a server
    /// for the protocol, by normalised name; none without a text.
    std::vector<core::City> cities() const;
    std::vector<std::shared_ptr<SidebarItemProtocol>> regionItems() const;
    /// A row per server of the common provider, in its order.
    std::vector<std::shared_ptr<SidebarItemProtocol>> serverItems() const;
    /// The "dots" action of a city's row: its server-list popover, while the provider lives.
    RowAction regionAction(const core::City& city) const;

    /// The round flag of the country of `countryCode` at 16 points on a 20-point image, with
    /// `badge` on its lower right corner; null without the country or its flag.
    QImage flagWithBadge(const std::string& countryCode, const std::string& badge) const;

private:
    /// The flag of a city: its first server's country, with the pin badge.
    QImage cityFlag(const core::City& city) const;
    /// The stored country of a city's first server for the protocol, if any.
    std::optional<core::Country> cityCountry(const core::City& city) const;
    /// The flag with its badge, drawn when a row first shows it; null without a country.
    static LazyImage badgedFlag(std::optional<core::Country> country, std::string badge);

    std::shared_ptr<CommonDataProvider> commonDataProvider_;
    std::shared_ptr<const SidebarConnectionInteractionResolver> connectionInteractionHandler_;
    std::optional<std::string> searchText_;
    /// Weak: the search controller owns, through its results, this provider.
    std::weak_ptr<PopoverPresentable> dataPresentable_;
    SidebarServices services_;
};

}  // namespace zelk::app
