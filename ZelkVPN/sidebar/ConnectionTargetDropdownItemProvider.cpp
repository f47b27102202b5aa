/*
 * Backs a pair of dependent dropdowns that together describe one connection target. The shared
 * state is `configuration`: recommended, a country with a second choice, or a category with a
 * second choice. A target can be loaded into it, the entry lists and selected titles are read from
 * it and the store, picks change it, and it converts back to a target. The first dropdown must be
 * set before the second, because a first pick resets the second, and a second pick is refused
 * while the first stands at recommended.
 */
#include "ZelkVPN/sidebar/ConnectionTargetDropdownItemProvider.h"

#include "ZelkAppCore/database/DBHelperServerCategory.h"
#include "ZelkVPN/base/AppLogger.h"
#include "ZelkVPN/base/LocalizedStrings.h"
#include "ZelkVPN/sidebar/SidebarServices.h"

namespace zelk::app {

namespace {

using core::ConnectionTarget;
using core::DBHelperServerCategory;
using Case = ConnectionTarget::Case;
using Sections = std::vector<std::vector<DropdownPresentable>>;

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Copies each item into the variant, keeping the order of the store's result.
template <class T>
std::vector<DropdownPresentable> entries(const std::vector<T>& items) {
    return {items.begin(), items.end()};
}

std::string describeEntry(const DropdownPresentable& entry) {
    // Indexed by the variant's alternative, so the order must follow DropdownPresentable: a city
    // has index 4 and reads "city". The assertion below catches a wrong count, but not two swapped
    // words.
    static constexpr const char* kinds[] = {
        "heading", "recommended country", "recommended server", "country", "city", "server", "category", "technology"};
    static_assert(std::size(kinds) == std::variant_size_v<DropdownPresentable>);
    return std::string(kinds[entry.index()]) + " \"" + dropdownTitle(entry) + "\"";
}

}  // namespace

// The methods that query the store dereference `dbHelper` without a check, so it must not be null.
// `technology` filters the lists both dropdowns offer.
ConnectionTargetDropdownItemProvider::ConnectionTargetDropdownItemProvider(core::DBHelper::Ptr dbHelper_,
                                                                           xpc::VPNProtocol technology_)
    : dbHelper(std::move(dbHelper_)), technology(technology_) {}

// ---- from a target

ConnectionTargetDropdownItemProvider::Configuration ConnectionTargetDropdownItemProvider::underStoredCountry(
    const std::string& countryCode, CountrySpecificDropdown second) const {
    // A city or server keeps the service's case of the code ("DE"); stored countries are lower case.
    if (auto country = storedCountry(*dbHelper, countryCode)) {
        // The stored country is used, since the target brings only a code while the first dropdown
        // needs a name to show.
        return CountryConfiguration{std::move(*country), std::move(second)};
    }
    // With no stored country for the code, the city or server is dropped as well, and the
    // selection reads back as a quick target.
    return Recommended{};
}

void ConnectionTargetDropdownItemProvider::setConnectionTarget(const ConnectionTarget& target) {
    // Each payload is dereferenced unchecked, relying on the target's case to say which ones it
    // holds. Country and category payloads are taken as they are; only a city or server needs the
    // store, to find its country.
    switch (target.targetCase()) {
        case Case::quick: configuration = Recommended{}; return;
        case Case::country: configuration = CountryConfiguration{*target.countryPayload(), Recommended{}}; return;
        // A category configuration has no place for a city, so a categoryCity target is kept under
        // its country and later reads back as a plain city target.
        case Case::city:
        case Case::categoryCity: {
            const auto& city = *target.cityPayload();
            configuration = underStoredCountry(city.countryCode, city);
            return;
        }
        case Case::server: {
            const auto& server = *target.serverPayload();
            configuration = underStoredCountry(server.countryCode, server);
            return;
        }
        case Case::category: configuration = CategoryConfiguration{*target.categoryPayload(), Recommended{}}; return;
        case Case::categoryCountry:
            configuration = CategoryConfiguration{*target.categoryPayload(), *target.countryPayload()};
            return;
        case Case::categoryServer:
            configuration = CategoryConfiguration{*target.categoryPayload(), *target.serverPayload()};
            return;
    }
}

// ---- the entries

Sections ConnectionTargetDropdownItemProvider::firstDropdownItems() const {
    std::vector<DBHelperServerCategory> specialties;
    // The standard category is left out because its countries get their own section at the end of
    // the list.
    for (const auto& category : DBHelperServerCategory::supported(technology)) {
        if (category != DBHelperServerCategory::standard) specialties.push_back(category);
    }
    // Each heading is a section of its own, because ConnectionTargetDropdownDataSource shows
    // nothing that follows a heading within the same section. It also skips an empty list of
    // entries, which leaves just the heading.
    return {
        {AutoConnectCountryDropdownItem{strings::settingsRecommendedCountry()}},
        {DropdownHeaderItem{strings::sideBarSpecialtyServers()}},
        entries(dbHelper->categoriesFrom(specialties)),
        {DropdownHeaderItem{strings::serversListCountries()}},
        entries(dbHelper->countries(technology, {DBHelperServerCategory::standard}, "")),
    };
}

Sections ConnectionTargetDropdownItemProvider::secondDropdownItems() const {
    const std::vector<DropdownPresentable> recommended{
        AutoConnectServerDropdownItem{strings::settingsRecommendedServer()}};
    // A recommended first choice gives no sections at all, in step with
    // selectedSecondDropdownTitle, which then returns no title.
    return std::visit(
        Overloaded{
            [](const Recommended&) { return Sections{}; },
            [&](const CountryConfiguration& chosen) {
                const auto cities = dbHelper->citiesWithVPNProtocol(technology, std::nullopt, chosen.country.code);
                // Ends up with three sections for zero or one city (recommended, servers heading,
                // servers) and five for two or more, when the regions heading and the cities come
                // in between.
                Sections sections{recommended};
                // A single city is no choice.
                if (cities.size() >= 2) {
                    sections.push_back({DropdownHeaderItem{strings::serversListRegions()}});
                    sections.push_back(entries(cities));
                }
                sections.push_back({DropdownHeaderItem{strings::serversListServers()}});
                sections.push_back(entries(dbHelper->serversWithCountryCode(
                    technology, chosen.country.code,
                    DBHelperServerCategory(DBHelperServerCategory::standard).string())));
                return sections;
            },
            [&](const CategoryConfiguration& chosen) {
                // A category the store's words do not name lists as the standard one.
                const auto category =
                    DBHelperServerCategory::category(chosen.category.name).value_or(DBHelperServerCategory::standard);
                // Offers countries and servers but no cities, matching what setSecondDropdown
                // accepts under a category.
                return Sections{
                    recommended,
                    {DropdownHeaderItem{strings::serversListCountries()}},
                    entries(dbHelper->countries(technology, {category}, "")),
                    {DropdownHeaderItem{strings::serversListServers()}},
                    entries(dbHelper->servers(technology, {category}, "")),
                };
            },
        },
        configuration);
}

std::string ConnectionTargetDropdownItemProvider::selectedFirstDropdownTitle() const {
    return std::visit(Overloaded{
                          [](const Recommended&) { return strings::settingsRecommendedCountry(); },
                          [](const CountryConfiguration& chosen) { return chosen.country.name; },
                          [](const CategoryConfiguration& chosen) { return chosen.category.name; },
                      },
                      configuration);
}

// No value means that the second dropdown has nothing to select, which differs from its
// "recommended server" title.
std::optional<std::string> ConnectionTargetDropdownItemProvider::selectedSecondDropdownTitle() const {
    // Generic because the two configurations hold different variants for the second choice; it
    // needs a `name` on every alternative other than Recommended.
    const auto title = [](const auto& second) -> std::string {
        return std::visit(Overloaded{
                              [](const Recommended&) { return strings::settingsRecommendedServer(); },
                              [](const auto& chosen) { return chosen.name; },
                          },
                          second);
    };
    return std::visit(
        Overloaded{
            [](const Recommended&) -> std::optional<std::string> { return std::nullopt; },
            [&](const CountryConfiguration& chosen) -> std::optional<std::string> { return title(chosen.second); },
            [&](const CategoryConfiguration& chosen) -> std::optional<std::string> { return title(chosen.second); },
        },
        configuration);
}

// Reverses setConnectionTarget. A country alone gives a country target, and the same country with
// a city gives just the city target. A category stays part of the target: with a server chosen it
// gives categoryServer.
ConnectionTarget ConnectionTargetDropdownItemProvider::selectedConnectionTarget() const {
    return std::visit(
        Overloaded{
            [](const Recommended&) { return ConnectionTarget::quick(); },
            [](const CountryConfiguration& chosen) {
                // A city or server needs no country beside it.
                return std::visit(Overloaded{
                                      [&](const Recommended&) { return ConnectionTarget::country(chosen.country); },
                                      [](const core::City& city) { return ConnectionTarget::city(city); },
                                      [](const core::Server& server) { return ConnectionTarget::server(server); },
                                  },
                                  chosen.second);
            },
            [](const CategoryConfiguration& chosen) {
                const auto& category = chosen.category;
                return std::visit(
                    Overloaded{
                        [&](const Recommended&) { return ConnectionTarget::category(category); },
                        [&](const core::Country& country) {
                            return ConnectionTarget::categoryCountry(category, country);
                        },
                        [&](const core::Server& server) { return ConnectionTarget::categoryServer(category, server); },
                    },
                    chosen.second);
            },
        },
        configuration);
}

// ---- choices

bool ConnectionTargetDropdownItemProvider::setFirstDropdown(const DropdownPresentable& item) {
    // Each accepted pick replaces the whole configuration, so the second choice falls back to
    // recommended, even when the same country is picked again. Otherwise a city of the former
    // country could stay selected under the new one.
    if (const auto* category = std::get_if<core::ZelkServerCategory>(&item)) {
        configuration = CategoryConfiguration{*category, Recommended{}};
    } else if (const auto* country = std::get_if<core::Country>(&item)) {
        configuration = CountryConfiguration{*country, Recommended{}};
    } else if (std::holds_alternative<AutoConnectCountryDropdownItem>(item)) {
        configuration = Recommended{};
    } else {
        // Headings, cities, servers, technologies and the recommended server end here, and the
        // configuration stays as it was.
        applicationLogger()->log(platform::LogFlag::warning, "First dropdown selected unknown item",
                                 "setFirstDropdown(_:)", __LINE__);
        return false;
    }
    return true;
}

bool ConnectionTargetDropdownItemProvider::setSecondDropdown(const DropdownPresentable& item) {
    const bool recommended = std::holds_alternative<AutoConnectServerDropdownItem>(item);
    // Edits the second choice in place, so the country or category picked first is kept. Only the
    // kind of entry is compared here, not whether a city or server belongs to that country;
    // secondDropdownItems lists them by its code.
    if (auto* chosen = std::get_if<CountryConfiguration>(&configuration)) {
        if (recommended) {
            chosen->second = Recommended{};
            return true;
        }
        if (const auto* city = std::get_if<core::City>(&item)) {
            chosen->second = *city;
            return true;
        }
        if (const auto* server = std::get_if<core::Server>(&item)) {
            chosen->second = *server;
            return true;
        }
    } else if (auto* chosenCategory = std::get_if<CategoryConfiguration>(&configuration)) {
        // The category branch takes a country where the country branch takes a city; a server fits
        // both.
        if (recommended) {
            chosenCategory->second = Recommended{};
            return true;
        }
        if (const auto* country = std::get_if<core::Country>(&item)) {
            chosenCategory->second = *country;
            return true;
        }
        if (const auto* server = std::get_if<core::Server>(&item)) {
            chosenCategory->second = *server;
            return true;
        }
    }
    // Reached when the first choice is recommended, which allows no second one, or when the kind
    // does not fit, such as a city under a category. Nothing has been changed by then.
    applicationLogger()->log(platform::LogFlag::warning,
                             "Second dropdown selected " + describeEntry(item) +
                                 " not compatible with current config " + describe(configuration),
                             "setSecondDropdown(_:)", __LINE__);
    return false;
}

// Builds the text for the log line above by nesting the second choice in the first: a country
// named Germany with the city Berlin gives "country(Germany, city(Berlin))", and without a second
// choice "country(Germany, recommended)".
std::string ConnectionTargetDropdownItemProvider::describe(const Configuration& configuration) {
    // Covers the alternatives of both second-choice variants, so one lambda serves countries and
    // categories alike.
    const auto second = [](const auto& choice) {
        return std::visit(Overloaded{
                              [](const Recommended&) { return std::string("recommended"); },
                              [](const core::City& city) { return "city(" + city.name + ")"; },
                              [](const core::Country& country) { return "country(" + country.name + ")"; },
                              [](const core::Server& server) { return "server(" + server.name + ")"; },
                          },
                          choice);
    };
    return std::visit(Overloaded{
                          [](const Recommended&) { return std::string("recommended"); },
                          [&](const CountryConfiguration& chosen) {
                              return "country(" + chosen.country.name + ", " + second(chosen.second) + ")";
                          },
                          [&](const CategoryConfiguration& chosen) {
                              return "category(" + chosen.category.name + ", " + second(chosen.second) + ")";
                          },
                      },
                      configuration);
}

}  // namespace zelk::app
