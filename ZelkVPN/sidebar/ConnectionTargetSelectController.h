#pragma once

#include <QObject>
#include <QPointer>

#include <functional>
#include <optional>

#include "ZelkAppCore/connection/ConnectionTarget.h"
#include "ZelkVPN/sidebar/ConnectionTargetDropdownItemProvider.h"
#include "ZelkVPN/uikit/Cells.h"
#include "ZelkXPCDataStructures/VPNProtocol.h"

namespace zelk::app {

/// Two dependent rows that choose a connection target: the first picks recommended, a
/// specialty category or a country, the second (shown only after a category or a
/// country) narrows it. The caller places both rows in its own layout; until then the
/// controller owns them. Main thread only.
///
/// A subclass that overrides the virtual steps calls its own `reloadDropdowns()` at the
/// end of its constructor: this one's runs before the subclass exists.
class ConnectionTargetSelectController : public QObject {
public:
    explicit ConnectionTargetSelectController(ConnectionTargetDropdownItemProvider::Ptr itemProvider);
    ~ConnectionTargetSelectController() override;

    virtual void reloadDropdowns();
    /// Shows the target without calling `changeCallback`; `animated` re-lays the enclosing scroll area.
    virtual void select(const core::ConnectionTarget& target, bool animated);
    virtual void setupConstraints();
    virtual void reloadFirstDropdown();
    virtual void reloadSecondDropdown();
    virtual void firstDropdownChanged(const DropdownPresentable& item);
    void secondDropdownChanged(const DropdownPresentable& item);

    /// The technology whose servers are offered (none: OpenVPN over UDP). Setting it
    /// resets the choice to recommended without calling `changeCallback`.
    const std::optional<xpc::VPNProtocol>& selectedTechnology() const { return selectedTechnology_; }
    void setSelectedTechnology(const std::optional<xpc::VPNProtocol>& technology);

    core::ConnectionTarget selectedConnectionTarget() const { return itemProvider->selectedConnectionTarget(); }

    const double cellHeight = 34.0;
    QPointer<Dropdown> firstDropdown;
    QPointer<Dropdown> secondDropdown;
    /// Called after a user's choice that the provider took.
    std::function<void()> changeCallback;
    const ConnectionTargetDropdownItemProvider::Ptr itemProvider;

protected:
    /// Lays out at once the scroll area around the rows, when there is one.
    void layoutEnclosingScrollView();

private:
    std::optional<xpc::VPNProtocol> selectedTechnology_;
};

}  // namespace zelk::app
