#pragma once

#include <QMessageBox>

#include <functional>
#include <memory>

#include "ZelkAppCore/connection/AppStateManager.h"
#include "ZelkVPN/connection/ConnectionControlling.h"
#include "ZelkVPNManager/VPNInteractable.h"
#include "ZelkXPCDataStructures/VPNProtocol.h"

namespace zelk::app {

/// Changes the protocol of the VPN back end. With a connection up (or
/// snoozed) it asks first and reconnects with a quick connect afterwards.
/// Main thread only.
class VPNProtocolSwitcher {
public:
    /// The response of the first and of the second button of an alert.
    static constexpr int alertFirstButtonReturn = 1000;
    static constexpr int alertSecondButtonReturn = 1001;
    /// The property of an alert's button that holds its response.
    static constexpr const char* responseProperty = "modalResponse";

    /// Shows `alert` and hands its response on, once.
    using AlertRunner = std::function<void(std::unique_ptr<QMessageBox> alert, std::function<void(int)> response)>;

    /// `runAlert` none: a window-modal alert on the active window, else application-modal.
    VPNProtocolSwitcher(std::shared_ptr<core::AppStateProviding> appStateProvider,
                        vpnmanager::VPNInteractable::Ptr vpnManager, ConnectionControlling::Ptr connectionControl,
                        AlertRunner runAlert = nullptr);

    /// Completes with true when the switch was made, false when the user declined.
    void switchProtocol(const xpc::VPNProtocol& to, std::function<void(bool)> completion) const;

    /// The tunnel extension that runs `protocol`.
    static const char* extensionIdentifier(const xpc::VPNProtocol& protocol);
    /// The confirmation question, its buttons carrying their responses.
    static std::unique_ptr<QMessageBox> makeQuestion();
    /// Opens the alert as a sheet of the active window (application-modal without
    /// one) and calls `response` with the clicked button's response when it closes.
    static void runAlertAsSheet(std::unique_ptr<QMessageBox> alert, std::function<void(int)> response);

private:
    std::shared_ptr<core::AppStateProviding> appStateProvider_;
    vpnmanager::VPNInteractable::Ptr vpnManager_;
    ConnectionControlling::Ptr connectionControl_;
    AlertRunner runAlert_;
};

}  // namespace zelk::app
