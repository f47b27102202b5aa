/*
 * Fills a table of functions that lets controls connect, snooze, track and show alerts without
 * knowing the services behind them. The connect helper and snooze manager are looked up once and
 * kept in the lambdas, while the tracker is looked up at each call.
 */
#include "ZelkVPN/mainwindow/window/ConnectionActions.h"

#include <QMenu>

#include "ZelkVPN/analytics/AnalyticsTrackersContainer.h"
#include "ZelkVPN/base/SharedServices.h"
#include "ZelkVPN/connection/ConnectHelper.h"
#include "ZelkVPN/connection/ConnectionAlerts.h"

namespace zelk::app {

ConnectionActions ConnectionActions::application(SharedServices& shared) {
    ConnectionActions actions;
    actions.connect = [connectHelper = shared.connectHelper()](const core::ConnectionTarget& target,
                                                               ConnectSource source) {
        connectHelper->connect(target, source);
    };
    actions.disconnect = [connectHelper = shared.connectHelper()](bool force) {
        connectHelper->disconnect(force, nullptr, nullptr);
    };
    actions.snooze = [snooze = shared.snoozeManager()](SnoozeDuration duration) { snooze->snoozeVPN(duration); };
    actions.resume = [snooze = shared.snoozeManager()] {
        snooze->resumeVPN(xpc::AppTunnelMessage::ResumeType::normal);
    };
    // Captures the shared services by reference, so they must outlive the returned table.
    actions.connectionEventTracker = [&shared] { return shared.analyticsTrackers().connectionEventTracker; };
    actions.showLoginError = [](const core::ResponseError& error, QWidget* controller) {
        showLoginErrorAlert(error, controller);
    };
    actions.popUpMenu = [](QMenu* menu, QPoint position) {
        // popup returns while the menu is still open, so it cannot be deleted here; the attribute
        // lets it delete itself on closing.
        menu->setAttribute(Qt::WA_DeleteOnClose);
        menu->popup(position);
    };
    return actions;
}

}  // namespace zelk::app
