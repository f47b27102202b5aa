/*
 * Builds two pop-up menus that turn a press into one value, a pause duration or an auto-connect
 * change, and pass it to the callback given at construction. Each constructor fills its menu once.
 * The item methods call the callback unchecked, so it must not be empty.
 */
#include "ZelkVPN/mainwindow/menus/AdjustMenus.h"

#include "ZelkVPN/base/LocalizedStrings.h"
#include "ZelkVPN/mainwindow/menus/MenuItems.h"

namespace zelk::app {

SnoozeAdjustMenu::SnoozeAdjustMenu(std::function<void(SnoozeDuration)> itemSelected, QWidget* parent)
    : QMenu(parent), itemSelected_(std::move(itemSelected)) {
    setupItems();
}

void SnoozeAdjustMenu::setupItems() {
    addNamedItem(*this, strings::snoozeFor5minutes(), "firstItem", this, [this] { firstItem(); });
    addSeparator();
    addNamedItem(*this, strings::snoozeFor30mins(), "secondItem", this, [this] { secondItem(); });
    addSeparator();
    addNamedItem(*this, strings::snoozeFor1hour(), "thirdItem", this, [this] { thirdItem(); });
}

AutoConnectAdjustMenu::AutoConnectAdjustMenu(AutoConnect localizedMenuItem,
                                             std::function<void(AutoConnectAdjustAction)> itemSelected, QWidget* parent)
    : QMenu(parent), itemSelected_(std::move(itemSelected)), localizedMenuItem_(localizedMenuItem) {
    setupItems();
}

void AutoConnectAdjustMenu::setupItems() {
    // Only this title depends on localizedMenuItem_, which must be set before setupItems runs; the
    // press reports addToTrusted whichever title is shown.
    addNamedItem(*this, localizedString(firstMenuItemKey(localizedMenuItem_)), "firstItem", this,
                 [this] { firstItem(); });
    addSeparator();
    addNamedItem(*this, strings::autoConnectDisable(), "secondItem", this, [this] { secondItem(); });
}

}  // namespace zelk::app
