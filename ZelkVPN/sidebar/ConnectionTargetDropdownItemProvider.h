#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ZelkAppCore/connection/ConnectionTarget.h"
#include "ZelkAppCore/database/DBHelper.h"
#include "ZelkVPN/sidebar/ConnectionTargetDropdownDataSource.h"
#include "ZelkXPCDataStructures/VPNProtocol.h"

namespace zelk::app {

/// The model of the two-level connection-target selector: what the user has picked so
/// far (recommended, a country with its city or server, or a category with its country
/// or server), the entries of both levels read afresh from the store on each request,
/// and the way back from a stored target. Main thread only.
class ConnectionTargetDropdownItemProvider {
public:
    using Ptr = std::shared_ptr<ConnectionTargetDropdownItemProvider>;

    ConnectionTargetDropdownItemProvider(core::DBHelper::Ptr dbHelper, xpc::VPNProtocol technology);

    /// Shows the target: a city or server under its stored country (recommended when
    /// that country is not stored); a category city as its plain city.
    void setConnectionTarget(const core::ConnectionTarget& target);

    /// Recommended, the specialty categories and the countries of `technology`.
    std::vector<std::vector<DropdownPresentable>> firstDropdownItems() const;
    /// Under a country its cities (when more than one) and standard servers; under a
    /// category its countries and servers; nothing while recommended.
    std::vector<std::vector<DropdownPresentable>> secondDropdownItems() const;
    /// The title the first level shows as chosen.
    std::string selectedFirstDropdownTitle() const;
    /// The title the second level shows as chosen; none while recommended.
    std::optional<std::string> selectedSecondDropdownTitle() const;
    /// The target the current choice stands for.
    core::ConnectionTarget selectedConnectionTarget() const;

    /// False, logged and unchanged for an entry that is no first-level choice.
    bool setFirstDropdown(const DropdownPresentable& item);
    /// False, logged and unchanged for an entry that does not fit the first-level choice.
    bool setSecondDropdown(const DropdownPresentable& item);

    const core::DBHelper::Ptr dbHelper;
    xpc::VPNProtocol technology;

private:
    struct Recommended {};
    using CountrySpecificDropdown = std::variant<Recommended, core::City, core::Server>;
    using CategorySpecificDropdown = std::variant<Recommended, core::Country, core::Server>;
    struct CountryConfiguration {
        core::Country country;
        CountrySpecificDropdown second;
    };
    struct CategoryConfiguration {
        core::ZelkServerCategory category;
        CategorySpecificDropdown second;
    };
    using Configuration = std::variant<Recommended, CountryConfiguration, CategoryConfiguration>;

    /// The country level of a city's or server's country code, or recommended.
    Configuration underStoredCountry(const std::string& countryCode, CountrySpecificDropdown second) const;
    static std::string describe(const Configuration& configuration);

    Configuration configuration = Recommended{};
};

}  // namespace zelk::app
