// The appearance pane over the application's defaults, offscreen (so without a tray):
// its rows follow "appIcon", a choice is stored, announced and reported, and the
// main window follows it, while menu bar only closes nothing without a tray.
#include <gtest/gtest.h>

#include <QApplication>
#include <QSystemTrayIcon>
#include <QTest>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ZelkVPN/app/Router.h"
#include "ZelkVPN/base/ActivationPolicy.h"
#include "ZelkVPN/base/AppIdentifiers.h"
#include "ZelkVPN/base/DefaultsKeys.h"
#include "ZelkVPN/preferences/PreferencesAppearanceController.h"
#include "ZelkVPN/preferences/PreferencesController.h"
#include "ZelkVPN/tests/AnalyticsTestSupport.h"
#include "ZelkVPN/tests/AppearancePaneSupport.h"
#include "ZelkVPN/tests/ShellTestSupport.h"
#include "ZelkVPN/uikit/Cells.h"
#include "ZelkVPN/uikit/ChildWindow.h"
#include "platform/notifications/NotificationCenter.h"

namespace zelk::app::testing {
namespace {

// The pointer itself is not used; the call is made for its effect.
const auto* const qtEnvironment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

using Button = PreferencesTypes::AppIconButton;

// Joins the pane to a real main window, a recorder of reports and a list of posted notifications,
// so a test can follow one choice through all of its effects.
class AppearancePane : public ShellFixture {
protected:
    void SetUp() override {
        ShellFixture::SetUp();
        // Comes after the base SetUp, which provides the defaults. With nothing stored, the
        // registered value then selects a row.
        DefaultsKeys::registerDefaults();
        ChildWindowRegistry::setCurrent(registry);
        // The recorder is captured as its own shared pointer, but the main window through this, so
        // TearDown has to clear the services before the window is destroyed.
        setRouteServices({.eventHandlers = [hits = hits] { return std::vector<AnalyticsTrackable::Ptr>{hits}; },
                          .mainWindow = [this]() -> QWidget* { return &mainWindow; }});
        // Both names are observed, so a wrong or additional notification appears in the list too.
        for (const auto& name : {NotificationNames::showMenuBarIcon(), NotificationNames::hideMenuBarIcon()}) {
            observations.push_back(platform::NotificationCenter::defaultCenter()->addObserver(
                name, nullptr, [this](const platform::Notification& posted) { notifications.push_back(posted.name); }));
        }
        mainWindow.resize(400, 300);
        mainWindow.show();
    }
    void TearDown() override {
        // The observers capture this and go first, so nothing posted during the closing below
        // reaches the fixture.
        observations.clear();
        if (preferences) preferences->close();
        preferences.reset();
        // Handles events left by the closing while the route services and the window registry are
        // still set.
        QApplication::processEvents();
        setRouteServices({});
        ChildWindowRegistry::setCurrent(nullptr);
        // The policy is not part of the fixture, so a test that changed it would otherwise pass it
        // on to the next.
        setActivationPolicy(ActivationPolicy::regular);
        ShellFixture::TearDown();
    }

    // The window is kept in the fixture, and the pane comes back through a reference argument. It
    // starts as null, so the tests check it before use.
    PreferencesAppearanceController* openPane() {
        PreferencesAppearanceController* pane = nullptr;
        preferences = openAppearancePane(pane);
        return pane;
    }

    /// Which radio rows show selected, as their cell indices.
    static std::vector<int> selectedRows(PreferencesAppearanceController& pane) {
        std::vector<int> selected;
        for (int row = 0; row < pane.tableView->numberOfRows(); ++row) {
            // Description and separator rows give null and are skipped. The tag is collected, not
            // the table row: radio cells stand in rows 1, 3 and 5, but their tags run from 0 to 2.
            auto* cell = dynamic_cast<RadioCell*>(pane.tableView->viewAtRow(row));
            if (cell && cell->radioButton->state() == ControlState::on) selected.push_back(cell->radioButton->tag);
        }
        return selected;
    }

    static void click(PreferencesAppearanceController& pane, Button button) { clickAppIconRow(pane, button); }

    std::optional<std::int64_t> storedValue() const {
        // Asks for the object first, because 0 is a real choice and must not be confused with an
        // absent key. A registered default counts as present: once the key is removed this answers
        // 2, until the defaults are reopened.
        if (!defaults->object(DefaultsKeys::appIcon().keyPath)) return std::nullopt;
        return defaults->integer(DefaultsKeys::appIcon().keyPath);
    }

    std::shared_ptr<RecordingHits> hits = std::make_shared<RecordingHits>();
    ChildWindowRegistry::Ptr registry = std::make_shared<ChildWindowRegistry>();
    QWidget mainWindow;
    std::shared_ptr<PreferencesWindow> preferences;
    std::vector<platform::NotificationObservation> observations;
    std::vector<std::string> notifications;
};

TEST_F(AppearancePane, RowsAndTheSelectionFollowTheStoredValue) {
    // The expectations of this file hold only without a tray, so the test stops if there is one.
    ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());
    struct Case {
        std::optional<std::int64_t> stored;
        std::vector<int> selected;
    };
    // Nothing stored: the registered default, both. Numbers of no choice select nothing.
    for (const auto& c :
         {Case{std::nullopt, {2}}, Case{0, {0}}, Case{1, {1}}, Case{2, {2}}, Case{7, {}}, Case{-1, {}}}) {
        SCOPED_TRACE(c.stored ? std::to_string(*c.stored) : "absent");
        // An empty optional removes the key, which lets the registered default through.
        defaults->set(c.stored ? std::optional<platform::DefaultsValue>(*c.stored) : std::nullopt,
                      DefaultsKeys::appIcon().keyPath);
        auto* pane = openPane();
        ASSERT_NE(pane, nullptr);
        EXPECT_EQ(selectedRows(*pane), c.selected);

        auto& table = *pane->tableView;
        ASSERT_EQ(table.numberOfRows(), 6);
        // Heights and kinds are listed by table row: the description, then three radio rows with a
        // separator of height 1 between them.
        const std::vector<int> heights{16, 60, 1, 60, 1, 60};
        const std::vector<std::string> kinds{"DescriptionCell", "RadioCell",     "SeparatorCell",
                                             "RadioCell",       "SeparatorCell", "RadioCell"};
        for (int row = 0; row < 6; ++row) {
            EXPECT_EQ(pane->dataSource->heightOfRow(table, row), heights[static_cast<std::size_t>(row)]) << row;
            EXPECT_EQ(pane->dataSource->cellItems[static_cast<std::size_t>(row)]->cellIdentifier(),
                      kinds[static_cast<std::size_t>(row)]);
        }
        // Row 6 is one past the last. The data source must answer 0 and null instead of reading
        // beyond its six items.
        EXPECT_EQ(pane->dataSource->heightOfRow(table, 6), 0);
        EXPECT_EQ(pane->dataSource->viewForRow(table, 6), nullptr);
        // Closing and releasing the window makes the next round build a new pane, which has to
        // read the newly stored value.
        preferences->close();
        preferences.reset();
    }
    // The recorder is never cleared in this test, so six cases mean six openings, each reported
    // once.
    EXPECT_EQ(std::count(hits->hits.begin(), hits->hits.end(), "screen Settings"), 6);
}

TEST_F(AppearancePane, AChoiceIsStoredAnnouncedAndReported) {
    struct Case {
        int index;
        std::int64_t stored;
        std::string notification;
        std::string label;
    };
    const std::string prefix = "appUsage/changedAppIcon/Settings changed app icon ";
    const std::vector<Case> cases{
        {0, 0, NotificationNames::hideMenuBarIcon(), "Optional(ZelkVPN.PreferencesTypes.AppIconButton.dock)"},
        {1, 1, NotificationNames::showMenuBarIcon(), "Optional(ZelkVPN.PreferencesTypes.AppIconButton.menuBar)"},
        {2, 2, NotificationNames::showMenuBarIcon(), "Optional(ZelkVPN.PreferencesTypes.AppIconButton.both)"},
        // No such row: the key goes and the registered default applies again.
        {5, 2, NotificationNames::showMenuBarIcon(), "Optional(ZelkVPN.PreferencesTypes.AppIconButton.both)"},
    };
    auto* pane = openPane();
    ASSERT_NE(pane, nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        // 7 belongs to no choice and selects no row, so the stored value and the selection found
        // afterwards must come from this round's action.
        defaults->set(std::int64_t{7}, DefaultsKeys::appIcon().keyPath);
        hits->hits.clear();
        notifications.clear();
        // Indices 0 to 2 have a row that can be clicked. 5 has none, so the handler is called
        // directly.
        if (c.index <= 2) {
            click(*pane, static_cast<Button>(c.index));
        } else {
            pane->appIconSelected(c.index);
        }
        EXPECT_EQ(storedValue(), c.stored);
        // Comparing whole lists demands exactly one notification and, below, exactly one report
        // for each choice.
        EXPECT_EQ(notifications, std::vector<std::string>{c.notification});
        EXPECT_EQ(hits->hits, std::vector<std::string>{prefix + c.label});
        // For index 5 the expected row is 2, the registered default, and not the index that was
        // passed in.
        EXPECT_EQ(selectedRows(*pane), std::vector<int>{static_cast<int>(c.stored)});
        if (c.index > 2) {
            // Removed, not written: the next launch finds nothing stored.
            reopenDefaults();
            // Reopening also loses the registered defaults, so an object found here could only
            // have been written to the store.
            EXPECT_FALSE(defaults->object(DefaultsKeys::appIcon().keyPath));
            DefaultsKeys::registerDefaults();
        }
    }
    // Without a value the label ends in a bare "nil" and has no "Optional(...)" around it.
    EXPECT_EQ(PreferencesAppearanceController::changedAppIconLabel(std::nullopt), "Settings changed app icon nil");
}

TEST_F(AppearancePane, WithoutATrayMenuBarOnlyClosesNoWindow) {
    // Starts in full screen so that leaving it can be observed: the window must return to normal
    // and still be visible.
    mainWindow.showFullScreen();
    QApplication::processEvents();
    auto* pane = openPane();
    ASSERT_NE(pane, nullptr);
    click(*pane, Button::menuBar);
    QApplication::processEvents();
    // The choice is stored and announced even though the windows stay open.
    EXPECT_EQ(storedValue(), 1);
    EXPECT_EQ(notifications, std::vector<std::string>{NotificationNames::showMenuBarIcon()});
    EXPECT_FALSE(mainWindow.isFullScreen());
    EXPECT_TRUE(mainWindow.isVisible());
    EXPECT_TRUE(preferences->isVisible());
    // The registry must still hold the very same window, not merely one of that type.
    EXPECT_EQ(existingChildWindow<PreferencesWindow>(), preferences);
    // Menu bar only does not switch to the accessory policy here, so the application stays
    // regular.
    EXPECT_EQ(activationPolicy(), ActivationPolicy::regular);
}

TEST_F(AppearancePane, DockOnlyAndBothBringTheMainWindowBack) {
    for (const auto button : {Button::dock, Button::both}) {
        SCOPED_TRACE(static_cast<int>(button));
        // Hidden and accessory again in each round, so the second button cannot pass on what the
        // first one restored.
        mainWindow.hide();
        setActivationPolicy(ActivationPolicy::accessory);
        auto* pane = openPane();
        ASSERT_NE(pane, nullptr);
        click(*pane, button);
        QApplication::processEvents();
        // Either choice must show the window and return the policy to regular, while the
        // preferences stay open.
        EXPECT_TRUE(mainWindow.isVisible());
        EXPECT_EQ(activationPolicy(), ActivationPolicy::regular);
        EXPECT_TRUE(preferences->isVisible());
        preferences->close();
        preferences.reset();
    }
}

}  // namespace
}  // namespace zelk::app::testing
