/*
 * Switches the VPN back end to another protocol, asking first when a connection is in use. An idle
 * back end is switched straight away; otherwise the switch waits for the alert's answer and is
 * followed by a quick connect. The alert helpers are static and pass the answer as a property of
 * the clicked button, so other alerts can use the same mechanism.
 */
#include "ZelkVPN/connection/VPNProtocolSwitcher.h"

#include <QAbstractButton>
#include <QApplication>
#include <QPushButton>

#include "ZelkVPN/base/LocalizedStrings.h"

namespace zelk::app {

using State = core::AppStateManagerConstants::AppState::Case;

// An empty runner is replaced by the sheet, so switchProtocol() can call runAlert_ without a
// check.
VPNProtocolSwitcher::VPNProtocolSwitcher(std::shared_ptr<core::AppStateProviding> appStateProvider,
                                         vpnmanager::VPNInteractable::Ptr vpnManager,
                                         ConnectionControlling::Ptr connectionControl, AlertRunner runAlert)
    : appStateProvider_(std::move(appStateProvider)),
      vpnManager_(std::move(vpnManager)),
      connectionControl_(std::move(connectionControl)),
      runAlert_(runAlert ? std::move(runAlert) : AlertRunner(&VPNProtocolSwitcher::runAlertAsSheet)) {}

const char* VPNProtocolSwitcher::extensionIdentifier(const xpc::VPNProtocol& protocol) {
    return protocol.kind() == xpc::VPNProtocol::Kind::wireguard ? "com.zelkvpn.osx-apple.Tessel"
                                                                : "com.zelkvpn.osx-apple.tunnelExtension";
}

// The completion is called unchecked and must not be empty. The state is read once, before a
// snooze is resumed, so a snoozed connection still counts as active and leads to the question.
void VPNProtocolSwitcher::switchProtocol(const xpc::VPNProtocol& to, std::function<void(bool)> completion) const {
    const auto state = appStateProvider_->appState().stateCase();
    const bool isActive = state == State::connected || state == State::connecting || state == State::snoozed;
    if (state == State::snoozed) connectionControl_->resumeVPN(xpc::AppTunnelMessage::ResumeType::silent);
    const std::string identifier = extensionIdentifier(to);

    if (!isActive) {
        vpnManager_->switchVPNManager(to, identifier, [completion] { completion(true); });
        return;
    }
    // The members are captured by value instead of `this`, so the answer can arrive after the
    // switcher is gone.
    runAlert_(makeQuestion(),
              [vpnManager = vpnManager_, control = connectionControl_, to, identifier, completion](int response) {
                  if (response != alertFirstButtonReturn) {
                      completion(false);
                      return;
                  }
                  // Reconnecting belongs in the switch's own callback: a quick connect issued
                  // earlier could still meet the old back end.
                  vpnManager->switchVPNManager(to, identifier, [completion, control] {
                      completion(true);
                      control->quickConnect();
                  });
              });
}

std::unique_ptr<QMessageBox> VPNProtocolSwitcher::makeQuestion() {
    auto alert = std::make_unique<QMessageBox>();
    alert->setIcon(QMessageBox::Warning);
    alert->setText(QString::fromStdString(localizedString("vpnProtocolSwitchTitle")));
    alert->setInformativeText(QString::fromStdString(localizedString("vpnProtocolSwitchExplanation")));
    auto* proceed = alert->addButton(QString::fromStdString(localizedString("continue")), QMessageBox::AcceptRole);
    proceed->setProperty(responseProperty, alertFirstButtonReturn);
    auto* cancel = alert->addButton(QString::fromStdString(localizedString("cancel")), QMessageBox::RejectRole);
    cancel->setProperty(responseProperty, alertSecondButtonReturn);
    alert->setDefaultButton(proceed);
    alert->setEscapeButton(cancel);
    return alert;
}

void VPNProtocolSwitcher::runAlertAsSheet(std::unique_ptr<QMessageBox> alert, std::function<void(int)> response) {
    auto* box = alert.release();
    // Ownership passes from the unique_ptr to Qt, which deletes the box once it has closed.
    box->setAttribute(Qt::WA_DeleteOnClose);
    if (auto* window = QApplication::activeWindow()) {
        // Setting a parent without flags would clear the window flags and embed the box in the
        // window as a plain child widget.
        box->setParent(window, box->windowFlags());
        box->setWindowModality(Qt::WindowModal);
    } else {
        box->setWindowModality(Qt::ApplicationModal);
    }
    QObject::connect(box, &QMessageBox::finished, box, [box, response = std::move(response)] {
        const auto* clicked = box->clickedButton();
        const QVariant value = clicked ? clicked->property(responseProperty) : QVariant();
        // A box closed without a marked button counts as the second button, 1001, which callers
        // treat as a refusal.
        response(value.isValid() ? value.toInt() : alertSecondButtonReturn);
    });
    box->open();
}

}  // namespace zelk::app
