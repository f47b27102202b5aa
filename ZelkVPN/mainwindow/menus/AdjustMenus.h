#pragma once

#include <QMenu>

#include <functional>

#include "ZelkVPN/connection/AutoConnectAdjuster.h"
#include "ZelkVPN/connection/SnoozeManager.h"

namespace zelk::app {

/// The pop-up of the three pause durations: 5 minutes, 30 minutes, 1 hour, with
/// separators between them. The QActions are named "firstItem", "secondItem", "thirdItem".
class SnoozeAdjustMenu : public QMenu {
public:
    explicit SnoozeAdjustMenu(std::function<void(SnoozeDuration)> itemSelected, QWidget* parent = nullptr);

    void firstItem() { itemSelected_(SnoozeDuration::fiveMinutes); }
    void secondItem() { itemSelected_(SnoozeDuration::thirtyMinutes); }
    void thirdItem() { itemSelected_(SnoozeDuration::oneHour); }

private:
    void setupItems();

    std::function<void(SnoozeDuration)> itemSelected_;
};

/// The pop-up offered instead of a plain disconnect while the auto-connect rule is
/// active: trust the current network ("firstItem"), or turn auto-connect off ("secondItem").
class AutoConnectAdjustMenu : public QMenu {
public:
    AutoConnectAdjustMenu(AutoConnect localizedMenuItem, std::function<void(AutoConnectAdjustAction)> itemSelected,
                          QWidget* parent = nullptr);

    void firstItem() { itemSelected_(AutoConnectAdjustAction::addToTrusted); }
    void secondItem() { itemSelected_(AutoConnectAdjustAction::disableAutoConnect); }

private:
    void setupItems();

    std::function<void(AutoConnectAdjustAction)> itemSelected_;
    AutoConnect localizedMenuItem_;
};

}  // namespace zelk::app
