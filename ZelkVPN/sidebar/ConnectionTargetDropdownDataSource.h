#pragma once

#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "ZelkAppCore/connection/ConnectionTarget.h"
#include "ZelkAppCore/servers/Country.h"
#include "ZelkAppCore/servers/Server.h"
#include "ZelkVPN/uikit/Cells.h"

namespace zelk::app {

/// A section title in a connection-target menu; shown disabled.
struct DropdownHeaderItem {
    std::string name;
};

/// The "recommended country" entry: auto-connect picks the country.
struct AutoConnectCountryDropdownItem {
    std::string name;
};

/// The "recommended server" entry: auto-connect picks the server.
struct AutoConnectServerDropdownItem {
    std::string name;
};

/// One entry of a connection-target menu.
using DropdownPresentable =
    std::variant<DropdownHeaderItem, AutoConnectCountryDropdownItem, AutoConnectServerDropdownItem, core::Country,
                 core::City, core::Server, core::ZelkServerCategory>;

/// The text an entry shows.
std::string dropdownTitle(const DropdownPresentable& entry);
/// What choosing the entry means: `quick` for the recommended entries and headers.
core::ConnectionTarget dropdownTarget(const DropdownPresentable& entry);

/// A chosen entry: its text and its target.
struct SelectedDropdownValueDTO {
    std::string title;
    core::ConnectionTarget target;
};

/// How a connection-target dropdown reports a choice; `legacyValue` is its one form.
struct DropdownCallback {
    static DropdownCallback legacyValue(std::function<void(const SelectedDropdownValueDTO&)> closure) {
        return DropdownCallback{std::move(closure)};
    }
    std::function<void(const SelectedDropdownValueDTO&)> legacyValueClosure;
};

/// Serves a dropdown the entries of its sections: a separator between sections,
/// headers disabled; choosing an entry reports its title and target.
class ConnectionTargetDropdownDataSource final : public DropdownDataSource {
public:
    ConnectionTargetDropdownDataSource(std::vector<std::vector<DropdownPresentable>> dropdownSections,
                                       DropdownCallback dropdownValueChange);

    std::vector<DropdownMenuItem> sections() override;

    const std::vector<std::vector<DropdownPresentable>> dropdownSections;
    const DropdownCallback dropdownValueChange;
};

}  // namespace zelk::app
