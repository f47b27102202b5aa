/*
 * Shows the three icon placements as radio rows and applies the one the user picks. A pick travels
 * from a radio row's closure through onAppIconSelected to appIconSelected(), which writes the
 * "appIcon" default and then brings the table, the windows, the tray item and analytics in line
 * with it. That default is the state the data source and the controller share, so it must be
 * written before the table reloads. The handler must also be set before the rows are first built,
 * because each row carries its own copy of it.
 */
#include "ZelkVPN/preferences/PreferencesAppearanceController.h"

#include <QSystemTrayIcon>
#include <QVBoxLayout>

#include "ZelkVPN/analytics/Analytics.h"
#include "ZelkVPN/base/ActivationPolicy.h"
#include "ZelkVPN/base/AppIdentifiers.h"
#include "ZelkVPN/base/AppLogger.h"
#include "ZelkVPN/base/LocalizedStrings.h"
#include "ZelkVPN/base/Routes.h"
#include "ZelkVPN/installation/CorrectAppPathChecker.h"
#include "ZelkVPN/preferences/PreferencesController.h"
#include "ZelkVPN/uikit/Cells.h"
#include "ZelkVPN/uikit/ViewHelpers.h"
#include "platform/notifications/NotificationCenter.h"

namespace zelk::app {

namespace {

using AppIconButton = PreferencesTypes::AppIconButton;

/// The value "appIcon" holds (the registered default when nothing is stored); none for another number.
std::optional<AppIconButton> storedAppIcon() {
    // Absence is checked first, because the integer alone could not say that nothing is there. A
    // number that matches no button also comes back as none, and then no radio row is selected.
    const auto defaults = DefaultsKeys::userDefaults();
    if (!defaults->object(DefaultsKeys::appIcon().keyPath)) return std::nullopt;
    return DefaultsKeys::appIconButton(defaults->integer(DefaultsKeys::appIcon().keyPath));
}

}  // namespace

// ---- data source

PreferencesAppearanceDataSourceDelegate::PreferencesAppearanceDataSourceDelegate(TableView* tableView_)
    : tableView(tableView_) {
    if (tableView_) {
        registerCells(*tableView_, {DescriptionCell::nibName, RadioCell::nibName, SeparatorCell::nibName});
    }
}

void PreferencesAppearanceDataSourceDelegate::rebuildCellItems() {
    // Read once per rebuild, so the three radio rows are compared with the same value and at most
    // one is selected.
    const auto stored = storedAppIcon();
    const auto radio = [&](std::string title, AppIconButton button) {
        auto item = std::make_shared<RadioCellDTO>();
        item->height = radioHeight;
        item->mainTitle = std::move(title);
        item->isSelected = stored == button;
        item->cellIndex = static_cast<int>(button);
        // The cell keeps this closure; it may be replaced while it runs (the choice reloads the table).
        item->onRadioSelected = [select = onAppIconSelected](int index) {
            // The copy may be empty if the row was built before the controller set its handler; a
            // click then does nothing.
            if (select) select(index);
        };
        return item;
    };
    const auto separator = [] {
        auto item = std::make_shared<SeparatorCellDTO>();
        item->height = separatorHeight;
        item->layoutType = SeparatorCellDTO::LayoutType::center;
        return item;
    };
    auto description = std::make_shared<DescriptionCellDTO>();
    description->description = strings::settingsAppIconTitle();
    description->descriptionFont = systemFont(13);
    description->height = descriptionHeight;

    // Table rows and cell indexes differ: the radios sit in rows 1, 3 and 5, while their closures
    // report the button's own number. The heights add up to 16 + 3 * 60 + 2 * 1 = 198.
    cellItems = {description, radio(strings::settingsAppIconDock(), AppIconButton::dock),
                 separator(), radio(strings::settingsAppIconMenuBar(), AppIconButton::menuBar),
                 separator(), radio(strings::settingsAppIconBoth(), AppIconButton::both)};
}

// The rows are rebuilt before the base class answers, here and in the two methods below, so a
// default changed elsewhere shows on the next table call. The number of rows stays six whatever is
// stored; what varies is the selection.
int PreferencesAppearanceDataSourceDelegate::numberOfRows(TableView& table) {
    rebuildCellItems();
    return CellItemsDataSource::numberOfRows(table);
}

int PreferencesAppearanceDataSourceDelegate::heightOfRow(TableView& table, int row) {
    rebuildCellItems();
    return CellItemsDataSource::heightOfRow(table, row);
}

QWidget* PreferencesAppearanceDataSourceDelegate::viewForRow(TableView& table, int row) {
    rebuildCellItems();
    return CellItemsDataSource::viewForRow(table, row);
}

// ---- controller

PreferencesAppearanceController::PreferencesAppearanceController(QWidget* parent) : QWidget(parent) {
    tableView = new PlainTableView(this);
    tableView->setObjectName("tableView");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 12, 20, 0);
    layout->addWidget(tableView);
    // Comes last because it hands tableView to the data source and loads it.
    viewDidLoad();
}

void PreferencesAppearanceController::viewDidLoad() {
    applicationLogger()->info("Loaded settings controller.");
    dataSource = std::make_shared<PreferencesAppearanceDataSourceDelegate>(tableView);
    // The rows hold copies of this handler and the data source is shared, so either can outlast
    // the pane. The QPointer turns null when the pane is destroyed, and a late click is then
    // ignored.
    dataSource->onAppIconSelected = [self = QPointer<PreferencesAppearanceController>(this)](int index) {
        if (self) self->appIconSelected(index);
    };
    tableView->setDataSource(dataSource);
    tableView->reloadData();
    for (const auto& handler : routeServices().eventHandlers()) {
        if (handler) handler->track(TrackingEvent::screenView(AnalyticsScreen::settings));
    }
}

void PreferencesAppearanceController::appIconSelected(int index) {
    const auto defaults = DefaultsKeys::userDefaults();
    const auto& key = DefaultsKeys::appIcon().keyPath;
    // An index without a button is not stored. The key is removed instead, so the reads below see
    // the registered default and not the rejected index.
    if (DefaultsKeys::appIconButton(index)) {
        defaults->set(static_cast<std::int64_t>(index), key);
    } else {
        defaults->removeObject(key);
    }

    const auto services = routeServices();
    // Held through a QPointer because the steps below close windows and run other code; a window
    // deleted meanwhile reads as null.
    QPointer<QWidget> mainWindow = services.mainWindow ? services.mainWindow() : nullptr;
    // Full screen is left for every choice, before the window is either closed or activated.
    if (mainWindow && mainWindow->isFullScreen()) mainWindow->showNormal();

    // Must follow the write above, since the rows take their selection from the stored value.
    tableView->reloadData();

    const auto eventHandlers = services.eventHandlers();
    // Read back instead of reusing index: after a removed key the two differ, and what is applied
    // has to match what is stored.
    const auto stored = defaults->integer(key);
    if (stored == static_cast<std::int64_t>(AppIconButton::menuBar)) {
        // Without a tray there would be no way back to the application: the windows stay.
        if (QSystemTrayIcon::isSystemTrayAvailable()) {
            setActivationPolicy(ActivationPolicy::accessory);
            // Closing the preferences window deletes this pane later, not now.
            if (const auto preferences = existingChildWindow<PreferencesWindow>()) preferences->close();
            if (mainWindow) mainWindow->close();
        }
    } else {
        // Dock, both and any other number end up here, so the application stays a regular one
        // unless the panel alone was chosen.
        setActivationPolicy(ActivationPolicy::regular);
        app::activateWindow(mainWindow.data(), std::nullopt, {});
    }

    // Only dock hides the tray item; menuBar and both show it. This is posted after the activation
    // policy has been dealt with, and also when no tray was found above.
    platform::NotificationCenter::defaultCenter()->post(stored == static_cast<std::int64_t>(AppIconButton::dock)
                                                            ? NotificationNames::hideMenuBarIconNotification()
                                                            : NotificationNames::showMenuBarIconNotification());

    track(eventHandlers, TrackingEvent::appUsage({Constants::Analytics::Event::Action::changedAppIcon, std::nullopt,
                                                  changedAppIconLabel(storedAppIcon()), std::nullopt}));
}

// Builds the event label from fixed texts in the form Swift prints an optional enum value: none
// gives "Settings changed app icon nil", dock gives the same opening followed by
// "Optional(ZelkVPN.PreferencesTypes.AppIconButton.dock)". The texts are written out by hand, so
// renaming the C++ enum does not alter what is reported.
std::string PreferencesAppearanceController::changedAppIconLabel(std::optional<AppIconButton> stored) {
    const auto rendered = [&]() -> std::string {
        if (!stored) return "nil";
        switch (*stored) {
            case AppIconButton::dock: return "Optional(ZelkVPN.PreferencesTypes.AppIconButton.dock)";
            case AppIconButton::menuBar: return "Optional(ZelkVPN.PreferencesTypes.AppIconButton.menuBar)";
            case AppIconButton::both: return "Optional(ZelkVPN.PreferencesTypes.AppIconButton.both)";
        }
        // Reached only by an enum value outside the three cases, which is reported like none.
        return "nil";
    }();
    return "Settings changed app icon " + rendered;
}

}  // namespace zelk::app
