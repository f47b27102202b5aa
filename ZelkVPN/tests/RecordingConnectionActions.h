#pragma once

#include <QMenu>
#include <QPoint>

#include <memory>
#include <string>
#include <vector>

#include "ZelkVPN/analytics/ConnectionEventTracker.h"
#include "ZelkVPN/mainwindow/window/ConnectionActions.h"

namespace zelk::app::testing {

/// Connection actions that write what they are asked into `journal` and keep the
/// menu they are asked to pop up in `shownMenu`, at `shownAt`; the pause hits go to
/// `tracker`. The referenced values must outlive the actions.
inline ConnectionActions recordingConnectionActions(std::vector<std::string>& journal,
                                                    const ConnectionEventTracker::Ptr& tracker,
                                                    std::unique_ptr<QMenu>& shownMenu, QPoint& shownAt) {
    ConnectionActions actions;
    actions.connect = [&journal](const core::ConnectionTarget& target, ConnectSource source) {
        journal.push_back("connect " + target.rawValue() + " " + rawValue(source));
    };
    actions.disconnect = [&journal](bool force) { journal.push_back(force ? "disconnect forced" : "disconnect"); };
    actions.snooze = [&journal](SnoozeDuration duration) {
        journal.push_back(std::string("snooze ") + snoozeName(duration));
    };
    actions.resume = [&journal] { journal.push_back("resume"); };
    actions.connectionEventTracker = [tracker] { return tracker; };
    actions.popUpMenu = [&shownMenu, &shownAt](QMenu* menu, QPoint position) {
        shownMenu.reset(menu);
        shownAt = position;
    };
    return actions;
}

}  // namespace zelk::app::testing
