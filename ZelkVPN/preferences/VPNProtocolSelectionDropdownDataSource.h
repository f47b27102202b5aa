#pragma once

#include <QComboBox>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ZelkAppCore/connection/AppStateManager.h"
#include "ZelkVPN/analytics/Analytics.h"
#include "ZelkVPN/connection/VPNProtocolSwitcher.h"
#include "ZelkVPN/uikit/Cells.h"
#include "ZelkXPCDataStructures/VPNProtocol.h"
#include "platform/notifications/NotificationCenter.h"

namespace zelk::app {

/// The menu of the protocol row: "Recommended" (nothing stored under "vpnProtocol"), then
/// each of `selectableVPNProtocols()`. A choice is stored, reported and announced with
/// "VPNProtocolDidChangeNotification"; the back end follows through the protocol switcher,
/// which asks first while a tunnel is up. Main thread only.
class VPNProtocolSelectionDropdownDataSource final
    : public DropdownDataSource,
      public std::enable_shared_from_this<VPNProtocolSelectionDropdownDataSource> {
public:
    using Ptr = std::shared_ptr<VPNProtocolSelectionDropdownDataSource>;
    using SwitcherMaker = std::function<std::shared_ptr<const VPNProtocolSwitcher>()>;

    /// `presentingView` (held weakly) is where the preset alert shows; the switcher is made on first use.
    VPNProtocolSelectionDropdownDataSource(core::AppStateManager::Ptr appStateManager, QWidget* presentingView,
                                           std::vector<AnalyticsTrackable::Ptr> eventHandlers,
                                           SwitcherMaker makeProtocolSwitcher);

    std::vector<DropdownMenuItem> sections() override;

    /// The menu's title of a protocol; the obfuscated variants share the plain titles.
    static std::string menuTitle(const xpc::VPNProtocol& protocol);
    /// The title the row shows selected: that of the stored protocol, none when nothing is stored.
    static std::optional<std::string> selectedTitle();

    /// The user chose `chosen` (none: the recommended item).
    void protocolSelectionChanged(const std::optional<xpc::VPNProtocol>& chosen);

    const core::AppStateManager::Ptr appStateManager;
    /// The index of the last opened pop-up's selection just before it opened, and that pop-up.
    std::optional<int> selectedItem;
    QPointer<QComboBox> popupButton;
    QPointer<QWidget> presentingView;

private:
    void didPopup(const platform::Notification& notification);
    void restoreSelection();
    void applyChange(const std::optional<xpc::VPNProtocol>& chosen);

    std::vector<AnalyticsTrackable::Ptr> eventHandlers_;
    SwitcherMaker makeProtocolSwitcher_;
    std::shared_ptr<const VPNProtocolSwitcher> protocolSwitcher_;
    platform::NotificationObservation popupObservation_;
};

/// The warning that a preset's own settings win over a changed one, as a sheet on the
/// controller's window; nothing when it is not on screen.
void showPresetOverridesAlert(QWidget* controller);

}  // namespace zelk::app
