#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>

#include <memory>

#include "ZelkVPN/app/Router.h"
#include "ZelkVPN/preferences/PreferencesAppearanceController.h"
#include "ZelkVPN/preferences/PreferencesController.h"
#include "ZelkVPN/uikit/Cells.h"
#include "tests/support/ScreenInk.h"

namespace zelk::app::testing {

/// The appearance pane inside `window`; none when it shows another pane.
inline PreferencesAppearanceController* appearancePaneIn(const QWidget* window) {
    const auto panes = testsupport::widgetsOfType<PreferencesAppearanceController>(window);
    return panes.empty() ? nullptr : panes.front();
}

/// The preferences window on its appearance tab, as the router builds it, shown;
/// `pane` is set to its appearance pane (none when the tab shows another pane).
inline std::shared_ptr<PreferencesWindow> openAppearancePane(PreferencesAppearanceController*& pane) {
    auto window = ChildWindow::make<PreferencesWindow>(
        Router::makePreferencesController(PreferencesToolbarItem{PreferencesToolbarItem::Tab::appearance}));
    window->present();
    QApplication::processEvents();
    pane = appearancePaneIn(window.get());
    return window;
}

/// Clicks the radio button of `button`'s row, as the user does.
inline void clickAppIconRow(PreferencesAppearanceController& pane, PreferencesTypes::AppIconButton button) {
    const int row = 1 + 2 * static_cast<int>(button);
    auto* cell = dynamic_cast<RadioCell*>(pane.tableView->viewAtRow(row));
    ASSERT_NE(cell, nullptr) << row;
    QTest::mouseClick(cell->radioButton, Qt::LeftButton);
}

}  // namespace zelk::app::testing
