#pragma once

#include <QImage>

#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "ZelkAppCore/connection/ConnectionTarget.h"
#include "ZelkAppCore/servers/Country.h"
#include "ZelkAppCore/servers/Server.h"
#include "ZelkVPN/uikit/Cells.h"
#include "ZelkXPCDataStructures/VPNProtocol.h"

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

/// One entry of a connection-target menu (a technology for the preset editor's protocol row).
using DropdownPresentable =
    std::variant<DropdownHeaderItem, AutoConnectCountryDropdownItem, AutoConnectServerDropdownItem, core::Country,
                 core::City, core::Server, core::ZelkServerCategory, xpc::VPNProtocol>;

/// The text an entry shows; a technology shows its title ("OpenVPN (UDP)" also for the obfuscated one).
std::string dropdownTitle(const DropdownPresentable& entry);
/// What choosing the entry means: `quick` for the recommended entries, headers and technologies.
core::ConnectionTarget dropdownTarget(const DropdownPresentable& entry);

/// A chosen entry: its text and its target.
struct SelectedDropdownValueDTO {
    std::string title;
    core::ConnectionTarget target;
};

/// How a connection-target dropdown reports a choice: with the chosen entry (`item`), or
/// with its title and target (`legacyValue`, the auto-connect pane's form).
class DropdownCallback {
public:
    static DropdownCallback legacyValue(std::function<void(const SelectedDropdownValueDTO&)> closure) {
        return DropdownCallback(std::move(closure));
    }
    static DropdownCallback item(std::function<void(const DropdownPresentable&)> closure) {
        return DropdownCallback(std::move(closure));
    }

    std::variant<std::function<void(const SelectedDropdownValueDTO&)>, std::function<void(const DropdownPresentable&)>>
        closure;

private:
    template <class F>
    explicit DropdownCallback(F made) : closure(std::move(made)) {}
};

/// The menu item of one entry: the entry, the target it stands for and its icon.
struct DropdownConnectionTargetMenuItem {
    explicit DropdownConnectionTargetMenuItem(DropdownPresentable entry);

    std::string title() const { return dropdownTitle(item); }

    DropdownPresentable item;
    /// `quick` when the entry stands for no target.
    core::ConnectionTarget connectionTarget;
    /// A country's round flag at 16 by 16, a category's own image; null for the others
    /// and when the image is missing.
    QImage itemImage;
};

/// Serves a dropdown the entries of its sections, in order: a section that starts with
/// a heading shows as a separator and the disabled heading; any other section shows its
/// entries. Choosing an entry calls `dropdownValueChange`. Make it with std::make_shared:
/// its menu items reach it weakly.
class ConnectionTargetDropdownDataSource final
    : public DropdownDataSource,
      public std::enable_shared_from_this<ConnectionTargetDropdownDataSource> {
public:
    ConnectionTargetDropdownDataSource(std::vector<std::vector<DropdownPresentable>> dropdownSections,
                                       DropdownCallback dropdownValueChange);

    std::vector<DropdownMenuItem> sections() override;
    /// The action of every menu item it makes: hands the sender on through `dropdownValueChange`.
    void dropdownValueChanged(const DropdownConnectionTargetMenuItem& sender) const;

    const std::vector<std::vector<DropdownPresentable>> dropdownSections;
    const DropdownCallback dropdownValueChange;
};

}  // namespace zelk::app
