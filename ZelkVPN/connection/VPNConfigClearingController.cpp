/*
 * Walks the user through removing the VPN configuration as a chain of callbacks: is there a
 * configuration, which question fits the situation, clear it, report the result. A step that needs
 * an answer shows an alert through one helper, which moves it to the main queue and uses either
 * the supplied runner or a message box. The steps hold copies of the whole value, so the chain
 * goes on even if the object it started from is gone.
 */
#include "ZelkVPN/connection/VPNConfigClearingController.h"

#include <QMessageBox>
#include <QPushButton>

#include "ZelkVPN/base/LocalizedStrings.h"
#include "ZelkVPN/connection/VPNProtocolSwitcher.h"
#include "platform/dispatch/DispatchQueue.h"

namespace zelk::app {

namespace {

using Alert = VPNConfigClearingController::Alert;
using Case = core::AppStateManagerConstants::AppState::Case;

// The fields are message, information, first button and second button. An alert without a second
// button only informs, so its response makes no choice.
const Alert kNothingToRemove{"clearVPNProfileAlreadyClearedTitle", std::nullopt, "gotIt", std::nullopt};
const Alert kAutoConnectOn{"clearVPNProfileAutoconnectTitle", "clearVPNProfileAutoconnectMessage", "continue",
                           "cancel"};
const Alert kConnected{"alertCloseTitle", "clearVPNProfileConnectionMessage", "continue", "cancel"};
const Alert kOtherwise{"clearVPNProfile", "clearVPNProfileMessage", "continue", "cancel"};
const Alert kSucceeded{"clearVPNProfileSuccessTitle", "clearVPNProfileSuccessMessage", "gotIt", std::nullopt};
const Alert kFailed{"clearVPNProfileErrorMessage", std::nullopt, "close", std::nullopt};

}  // namespace

void VPNConfigClearingController::runModalAlert(const Alert& alert, std::function<void(int)> response) {
    auto box = std::make_unique<QMessageBox>();
    box->setIcon(QMessageBox::Warning);
    box->setText(QString::fromStdString(localizedString(alert.message)));
    if (alert.information) box->setInformativeText(QString::fromStdString(localizedString(*alert.information)));
    auto* first = box->addButton(QString::fromStdString(localizedString(alert.firstButton)), QMessageBox::AcceptRole);
    // The response travels on the button itself: runAlertAsSheet() reads this property from the
    // clicked button when the box closes.
    first->setProperty(VPNProtocolSwitcher::responseProperty, VPNProtocolSwitcher::alertFirstButtonReturn);
    box->setDefaultButton(first);
    if (alert.secondButton) {
        auto* second =
            box->addButton(QString::fromStdString(localizedString(*alert.secondButton)), QMessageBox::RejectRole);
        second->setProperty(VPNProtocolSwitcher::responseProperty, VPNProtocolSwitcher::alertSecondButtonReturn);
        // Escape then counts as the second button, so dismissing a question never confirms it.
        box->setEscapeButton(second);
    }
    box->setWindowModality(Qt::ApplicationModal);
    VPNProtocolSwitcher::runAlertAsSheet(std::move(box), std::move(response));
}

void VPNConfigClearingController::show(const Alert& alert, std::function<void(int)> response) const {
    // The back end may answer on a thread of its own; alerts belong to the main queue.
    platform::DispatchQueue::main()->async([runner = runAlert, alert, response = std::move(response)]() mutable {
        // Callers may pass nullptr as the response; this wrapper lets a runner call it without
        // checking.
        const auto respond = [response = std::move(response)](int value) {
            if (response) response(value);
        };
        if (runner) {
            runner(alert, respond);
        } else {
            runModalAlert(alert, respond);
        }
    });
}

VPNConfigClearingController VPNConfigClearingController::withAnalyticsEvents(
    VPNConfigClearingController base, std::function<std::vector<AnalyticsTrackable::Ptr>()> eventHandlers) {
    base.resetVPNProfileSuccessEvent = [eventHandlers] {
        track(eventHandlers(), TrackingEvent::user(Constants::Analytics::Event::Action::deleteVPNProfileSuccess,
                                                   Constants::Analytics::Event::Label::deleteVPNProfileSuccess));
    };
    // The attempt holds a copy of the value as it is without the attempt itself.
    base.resetVPNProfileAttemptEvent = [eventHandlers, reset = base] {
        track(eventHandlers(), TrackingEvent::user(Constants::Analytics::Event::Action::deleteVPNProfileIntent,
                                                   Constants::Analytics::Event::Label::deleteVPNProfileIntent));
        reset.resetVPNProfile();
    };
    return base;
}

void VPNConfigClearingController::resetVPNProfile() const {
    const auto self = *this;
    vpnManager->isVPNConfigForCurrentManagerSet([self](bool isSet) { self.handleVPNConfigState(isSet); });
}

// The first matching case wins, so one question at most is asked. With auto-connect on and a
// connection up, the auto-connect question appears, and its confirmation disconnects as well.
void VPNConfigClearingController::handleVPNConfigState(bool isSet) const {
    const auto self = *this;
    if (!isSet) {
        show(kNothingToRemove, nullptr);
        return;
    }
    auto config = dbHelper->autoConnectConfig();
    if (config.connectRule != core::AutoConnectRule::off) {
        show(kAutoConnectOn, [self, config](int response) mutable {
            if (response != alertFirstButtonReturn) return;
            // Just the rule changes; the other settings are written back as they were read before
            // the question was shown.
            config.connectRule = core::AutoConnectRule::off;
            self.dbHelper->updateAutoConnectConfig(config);
            self.connectHelper->disconnect(false, nullptr, nullptr);
            self.clearConfigurations();
        });
        return;
    }
    const auto state = appStateManager->appState().stateCase();
    if (state == Case::connected || state == Case::connecting) {
        show(kConnected, [self](int response) {
            if (response != alertFirstButtonReturn) return;
            self.connectHelper->disconnect(false, nullptr, nullptr);
            self.clearConfigurations();
        });
        return;
    }
    show(kOtherwise, [self](int response) {
        if (response == alertFirstButtonReturn) self.clearConfigurations();
    });
}

void VPNConfigClearingController::clearConfigurations() const {
    const auto self = *this;
    vpnManager->clearVPNConfigurations([self](bool succeeded) { self.handleClearingResult(succeeded); });
}

void VPNConfigClearingController::handleClearingResult(bool succeeded) const {
    if (!succeeded) {
        show(kFailed, nullptr);
        return;
    }
    // The response value is ignored because the alert has a single button. A failed clearing
    // returns above and never reaches the success event.
    show(kSucceeded, [success = resetVPNProfileSuccessEvent](int) {
        if (success) success();
    });
}

}  // namespace zelk::app
