/*
 * Shows the list of presets, with the connected one in a box of its own above it, and carries out
 * what the buttons there ask for. App state changes reach the screen through a weakly held
 * observer; refreshPresets then reads the presets and the last connection intent again and divides
 * them between box and list. Row clicks travel from the cell through its delegate, the list data
 * source, which starts or cancels a connection, opens the editor or deletes after a question.
 * Icons that arrive later are matched by URL to the shortcuts on display.
 */
#include "ZelkVPN/presets/PreferencesPresetsMainController.h"

#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

#include "ZelkAppCore/connection/ConnectionTarget.h"
#include "ZelkAppCore/connection/LastConnectionIntent.h"
#include "ZelkVPN/analytics/AnalyticsConstants.h"
#include "ZelkVPN/base/LocalizedStrings.h"
#include "ZelkVPN/mainwindow/menus/AdjustMenus.h"
#include "ZelkVPN/presets/ShortcutOpener.h"
#include "ZelkVPN/uikit/ViewHelpers.h"

namespace zelk::app {

namespace {

const QColor labelColour(0x33, 0x3B, 0x40);
const QColor headerColour(0x98, 0x9C, 0x9F);
const QColor oddRowColour(0xF9, 0xFA, 0xF9);

using Case = core::AppStateManagerConstants::AppState::Case;

/// A small rounded button with a title: the rows' and the connected view's.
ZelkButtonConfiguration smallTitle(const std::string& title, const QColor& colour, bool bezeled) {
    ZelkButtonConfiguration configuration;
    configuration.contentsType = ZelkButtonConfiguration::OnlyTitle{
        ZelkButtonConfiguration::TitleConfiguration{systemFont(11), title, colour, Qt::AlignCenter}};
    // Bezeled is for the connect button of a row; the edit and disconnect buttons go without a
    // bezel.
    if (bezeled) {
        configuration.backgroundType =
            ZelkButtonConfiguration::Bezeled{ZelkButtonConfiguration::BezelStyle::texturedSquare};
    } else {
        configuration.backgroundType = ZelkButtonConfiguration::ImageBackground{""};
    }
    configuration.cornerRadius = 11;
    configuration.widthPadding = 7;
    return configuration;
}

void fillBackground(QWidget* view, const QColor& colour) {
    QPalette colours = view->palette();
    colours.setColor(QPalette::Window, colour);
    view->setPalette(colours);
    // Without this flag a child widget does not paint its palette's window colour, and the new
    // colour would stay invisible.
    view->setAutoFillBackground(true);
}

QLabel* makeLabel(QWidget* parent, int size, const QColor& colour, QFont::Weight weight = QFont::Normal) {
    auto* label = new QLabel(parent);
    // Preset names are free text. As plain text, a name such as "<b>x</b>" appears as typed
    // instead of being read as markup.
    label->setTextFormat(Qt::PlainText);
    label->setFont(systemFont(size, weight));
    setTextColor(label, colour);
    return label;
}

// Empty in two cases: there is no last intent, or the last intent was not made with a preset.
std::optional<core::UUID> lastIntentPresetUUID() {
    const auto intent = core::LastConnectionIntent::current();
    return intent ? intent->presetUUID : std::nullopt;
}

}  // namespace

std::string connectionTargetTitle(const core::Preset& preset, const core::DBHelper& dbHelper) {
    const auto target = core::ConnectionTargetFactory::create(preset.connectionTargetPrimaryKey, dbHelper);
    // The factory can hand back a target with a different key from the one asked for. Showing its
    // title would name a target the preset does not point to, so the title is left empty.
    // deletePreset makes the same check before it reports a target.
    if (target.primaryKey() != preset.connectionTargetPrimaryKey) return {};
    return analyticsDescription(target);
}

// ---- a row

PreferencesPresetCellView::PreferencesPresetCellView() {
    setObjectName("PreferencesPresetCellView");
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(14, 6, 12, 6);
    row->setSpacing(8);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    titleLabel = makeLabel(this, 13, labelColour, QFont::Medium);
    titleLabel->setObjectName("titleLabel");
    subtitleLabel = makeLabel(this, 11, headerColour);
    subtitleLabel->setObjectName("subtitleLabel");
    texts->addWidget(titleLabel);
    texts->addWidget(subtitleLabel);
    row->addLayout(texts, 1);
    editButton = new ZelkButton(smallTitle(localizedString("settingsPresetListEditButton"), labelColour, false), this);
    editButton->setObjectName("editButton");
    ZelkButtonConfiguration remove;
    remove.contentsType = ZelkButtonConfiguration::OnlyImage{imageNamed("SettingsRemoveIcon", QSize(16, 16))};
    remove.backgroundType = ZelkButtonConfiguration::ImageBackground{""};
    deleteButton = new ZelkButton(remove, this);
    deleteButton->setObjectName("deleteButton");
    deleteButton->setFixedSize(24, 24);
    connectButton = new ZelkButton(smallTitle(localizedString("connect"), labelColour, true), this);
    connectButton->setObjectName("connectButton");
    connectButton->setMinimumWidth(72);
    row->addWidget(editButton);
    row->addWidget(deleteButton);
    row->addWidget(connectButton);
    // The cell knows only its preset's UUID and hands that to the delegate, which looks the preset
    // up in its current list. Before the first configure there is no UUID and a click does
    // nothing. The actions can hold a plain this because the buttons are children of the cell.
    connectButton->clickAction = [this] {
        const auto owner = delegate.lock();
        if (owner && presetUUID) owner->presetCellDidClickConnect(*presetUUID);
    };
    editButton->clickAction = [this] {
        const auto owner = delegate.lock();
        if (owner && presetUUID) owner->presetCellDidClickEdit(*presetUUID);
    };
    deleteButton->clickAction = [this] {
        const auto owner = delegate.lock();
        // The button goes along so that the delegate can find the window on which to ask.
        if (owner && presetUUID) owner->presetCellDidClickDelete(*presetUUID, deleteButton);
    };
}

// Cells come from the table's makeView and may have shown another preset before, so everything
// that depends on the preset is set on each call.
void PreferencesPresetCellView::configure(const DTO& dto) {
    // The name is cut with "…" at 360 pixels, measured in the label's own font, so a long one
    // cannot push the buttons out of the row.
    setPlainTitle(titleLabel,
                  titleLabel->fontMetrics().elidedText(QString::fromStdString(dto.title), Qt::ElideRight, 360));
    setPlainTitle(subtitleLabel, dto.subtitle);
    presetUUID = dto.presetUUID;
    // The same button connects or cancels. Its title follows isConnecting here, and
    // presetCellDidClickConnect makes the matching choice when it is clicked.
    connectButton->apply(smallTitle(localizedString(dto.isConnecting ? "cancel" : "connect"), labelColour, true));
}

void PreferencesPresetCellView::setBackground(const QColor& colour) { fillBackground(this, colour); }

// ---- the list

PreferencesPresetsListDataSource::PreferencesPresetsListDataSource(core::DBHelper::Ptr dbHelper,
                                                                   PresetEventsTracker::Ptr presetEventsTracker,
                                                                   PresetsServices services)
    : dbHelper_(std::move(dbHelper)),
      presetEventsTracker_(std::move(presetEventsTracker)),
      services_(std::move(services)) {}

// Uses shared_from_this, so the data source must already be held by a shared_ptr; it cannot be
// called from the constructor.
void PreferencesPresetsListDataSource::setup(TableView* tableView,
                                             std::function<void(const core::UUID&)> editCallback) {
    tableView_ = tableView;
    editCallback_ = std::move(editCallback);
    tableView->registerView("PreferencesPresetCellView", [] { return new PreferencesPresetCellView; });
    tableView->setDataSource(shared_from_this());
}

void PreferencesPresetsListDataSource::update(std::vector<core::Preset> presets,
                                              std::optional<core::UUID> connectingPresetUUID) {
    // Presets and connecting UUID are replaced together before the reload, so the rows are not
    // built from a new list and an old connecting mark.
    notConnectedPresets_ = std::move(presets);
    connectingPresetUUID_ = std::move(connectingPresetUUID);
    if (tableView_) tableView_->reloadData();
}

int PreferencesPresetsListDataSource::numberOfRows(TableView&) { return static_cast<int>(notConnectedPresets_.size()); }

int PreferencesPresetsListDataSource::heightOfRow(TableView&, int) { return rowHeight; }

QWidget* PreferencesPresetsListDataSource::viewForRow(TableView& table, int row) {
    auto* cell = dynamic_cast<PreferencesPresetCellView*>(table.makeView("PreferencesPresetCellView"));
    // A row outside the list gets the cell back unconfigured. The cast result is checked here as
    // well, since it is used without a check below.
    if (!cell || row < 0 || row >= static_cast<int>(notConnectedPresets_.size())) return cell;
    const auto& preset = notConnectedPresets_[static_cast<std::size_t>(row)];
    // Rows are counted from 0: rows 0, 2 and 4 are white, rows 1, 3 and 5 take the tinted colour.
    cell->setBackground(row % 2 == 1 ? oddRowColour : QColor(Qt::white));
    cell->delegate = weak_from_this();
    // Comparing an empty optional with a UUID gives false, so with no connection being made the
    // rows all show the connect title.
    cell->configure({preset.uuid(), preset.name, dbHelper_ ? connectionTargetTitle(preset, *dbHelper_) : std::string(),
                     connectingPresetUUID_ == preset.uuid()});
    return cell;
}

void PreferencesPresetsListDataSource::presetCellDidClickConnect(const core::UUID& presetUUID) {
    // While this preset is connecting its button reads "cancel", so the click ends the attempt
    // instead of starting another.
    if (connectingPresetUUID_ == presetUUID) {
        if (services_.disconnect) services_.disconnect(true);
        return;
    }
    const auto found = std::find_if(notConnectedPresets_.begin(), notConnectedPresets_.end(),
                                    [&presetUUID](const core::Preset& preset) { return preset.uuid() == presetUUID; });
    // The list may have changed since the cell was filled; a UUID that is no longer in it is
    // ignored.
    if (found != notConnectedPresets_.end() && connectHandler) connectHandler(*found);
}

void PreferencesPresetsListDataSource::presetCellDidClickEdit(const core::UUID& presetUUID) {
    if (editCallback_) editCallback_(presetUUID);
}

void PreferencesPresetsListDataSource::presetCellDidClickDelete(const core::UUID& presetUUID, QWidget* sender) {
    QWidget* shownOn = sender ? sender->window() : nullptr;
    if (!shownOn || !shownOn->isVisible()) return;
    // The question outlives this call, so the UUID is copied into the answer and the list is held
    // weakly. If the list is gone when the answer comes, nothing is deleted.
    askOnWindow(shownOn, QMessageBox::Warning, "presetDeleteAlert", "alertPresetDeleteTitle",
                "alertPresetDeleteMessage", "alertPresetDeleteButton", "alertCancelButton",
                [presetUUID, weak = weak_from_this()](bool remove) {
                    const auto self = weak.lock();
                    if (self && remove) self->deletePreset(presetUUID);
                });
}

// The store comes first: when it refuses, the row stays and nothing is reported. After that the
// row leaves the list and the table, and the tracker is told last.
void PreferencesPresetsListDataSource::deletePreset(const core::UUID& uuid) {
    if (!dbHelper_ || !dbHelper_->remove(uuid)) return;
    const auto found = std::find_if(notConnectedPresets_.begin(), notConnectedPresets_.end(),
                                    [&uuid](const core::Preset& preset) { return preset.uuid() == uuid; });
    if (found == notConnectedPresets_.end()) return;
    // Copied before the erase, because the report below still needs the preset and the iterator is
    // invalid afterwards. The row number is taken early for the same reason.
    const core::Preset removed = *found;
    const int row = static_cast<int>(found - notConnectedPresets_.begin());
    // The list shrinks before the table is told, so a row count asked for during removeRows is
    // already the new one. Deleting B from A, B, C removes row 1; C moves from row 2 to row 1 and
    // needs the tinted background.
    notConnectedPresets_.erase(found);
    if (tableView_) {
        tableView_->removeRows({row});
        // The rows below take the colours of their new places.
        if (!notConnectedPresets_.empty()) tableView_->reloadData();
    }
    std::optional<core::ConnectionTarget> target =
        core::ConnectionTargetFactory::create(removed.connectionTargetPrimaryKey, *dbHelper_);
    // The report then carries no target, rather than one that did not belong to the preset.
    if (target->primaryKey() != removed.connectionTargetPrimaryKey) target.reset();
    if (presetEventsTracker_) presetEventsTracker_->trackPresetDeleted(removed, target);
}

// ---- the connected preset

PreferencesConnectedPresetView::PreferencesConnectedPresetView() {
    setObjectName("PreferencesConnectedPresetView");
    // Lets this QWidget subclass paint the border and background given by the style sheet.
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(
        "#PreferencesConnectedPresetView { border: 1px solid #D1D1D4; border-radius: 4px; background: white; }");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(14, 8, 12, 8);
    column->setSpacing(6);
    auto* top = new QHBoxLayout;
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    nameLabel = makeLabel(this, 13, labelColour, QFont::Medium);
    nameLabel->setObjectName("nameLabel");
    descriptionLabel = makeLabel(this, 11, labelColour);
    descriptionLabel->setObjectName("descriptionLabel");
    texts->addWidget(nameLabel);
    texts->addWidget(descriptionLabel);
    top->addLayout(texts, 1);
    disconnectButton = new ZelkButton(smallTitle(localizedString("disconnect"), QColor(0xF8, 0x5F, 0x5D), false), this);
    disconnectButton->setObjectName("disconnectButton");
    disconnectButton->setMinimumWidth(84);
    disconnectButton->setStyleSheet("QPushButton { background: #EDEFF1; border-radius: 11px; }");
    top->addWidget(disconnectButton, 0, Qt::AlignVCenter);
    column->addLayout(top);
    shortcutsSeparator = new QFrame(this);
    shortcutsSeparator->setFrameShape(QFrame::HLine);
    shortcutsSeparator->setStyleSheet("color: #EDEFF1;");
    column->addWidget(shortcutsSeparator);
    shortcutsStack = new QWidget(this);
    shortcutsStack->setObjectName("shortcutsStackView");
    shortcutsRow_ = new QHBoxLayout(shortcutsStack);
    shortcutsRow_->setContentsMargins(0, 0, 0, 0);
    shortcutsRow_->setSpacing(10);
    // The stretch stays last in the row and keeps the icons to the left. shortcutButtons passes
    // over it because it has no widget.
    shortcutsRow_->addStretch(1);
    column->addWidget(shortcutsStack);
    setFixedHeight(heightWithoutShortcuts);
}

// Can be called again for the same or another preset. The old shortcut buttons are deleted and new
// ones made in the order of shortcuts_, so the position of a button is also the index of its
// shortcut.
void PreferencesConnectedPresetView::configure(DTO dto) {
    shortcuts_ = std::move(dto.shortcuts);
    setPlainTitle(nameLabel, dto.title);
    setPlainTitle(descriptionLabel, dto.subtitle);
    disconnectButton->apply(smallTitle(dto.actionTitle, QColor(0xF8, 0x5F, 0x5D), false));
    disconnectButton->clickAction = std::move(dto.actionCallback);
    // shortcutButtons returns a vector of its own, so the layout can be emptied while the loop
    // runs.
    for (auto* old : shortcutButtons()) {
        shortcutsRow_->removeWidget(old);
        delete old;
    }
    int index = 0;
    for (const auto& shortcut : shortcuts_) {
        auto* button = new QPushButton(shortcutsStack);
        button->setObjectName("shortcutButton");
        button->setFlat(true);
        button->setFixedSize(24, 24);
        button->setIconSize(QSize(24, 24));
        button->setIcon(QIcon(QPixmap::fromImage(shortcut.icon)));
        button->setCursor(Qt::PointingHandCursor);
        QObject::connect(button, &QPushButton::clicked, this, [this, button] { didClickShortcutButton(button); });
        // Inserting at 0, 1, 2 and so on puts the buttons in front of the stretch and keeps them
        // in the order of the shortcuts; appending would place them behind it.
        shortcutsRow_->insertWidget(index++, button);
    }
    const bool any = !shortcuts_.empty();
    shortcutsSeparator->setVisible(any);
    shortcutsStack->setVisible(any);
    // The height is fixed, so it has to follow whether the shortcuts row is visible.
    setFixedHeight(any ? heightWithShortcuts : heightWithoutShortcuts);
}

// Returns the buttons from left to right, as the layout holds them. setShortcutIcon and
// didClickShortcutButton both rely on that order to get from a button to an index and back.
std::vector<QPushButton*> PreferencesConnectedPresetView::shortcutButtons() const {
    std::vector<QPushButton*> buttons;
    for (int i = 0; i < shortcutsRow_->count(); ++i) {
        if (auto* button = qobject_cast<QPushButton*>(shortcutsRow_->itemAt(i)->widget())) buttons.push_back(button);
    }
    return buttons;
}

void PreferencesConnectedPresetView::setShortcutIcon(const std::vector<int>& indexes, const QImage& icon) {
    const auto buttons = shortcutButtons();
    for (const int index : indexes) {
        // Indexes without a button are skipped, so a caller working from a longer list does no
        // harm.
        if (index >= 0 && index < static_cast<int>(buttons.size())) {
            buttons[static_cast<std::size_t>(index)]->setIcon(QIcon(QPixmap::fromImage(icon)));
        }
    }
}

void PreferencesConnectedPresetView::didClickShortcutButton(QObject* sender) {
    const auto buttons = shortcutButtons();
    // The sender is compared by address only. Its position gives the shortcut: the third button
    // runs the callback of shortcuts_[2].
    const auto found = std::find(buttons.begin(), buttons.end(), sender);
    if (found == buttons.end()) return;
    const auto index = static_cast<std::size_t>(found - buttons.begin());
    if (index < shortcuts_.size() && shortcuts_[index].clickCallback) shortcuts_[index].clickCallback();
}

// ---- the screen

/// The screen as the state manager and the icon load manager see it: both hold it weakly.
struct PreferencesPresetsMainController::Observer final : core::AppStateChangeDelegate, core::IconDataManaging {
    explicit Observer(PreferencesPresetsMainController* screen) : screen_(screen) {}
    void appStateChange(const AppState& state, const std::optional<core::Server>&) override {
        if (screen_) screen_->appStateChange(state);
    }
    // This screen only listens for finished icons and has no URL of its own to request.
    std::optional<platform::URL> getNextIconLoadURL() override { return std::nullopt; }
    void didLoadIcon(const platform::URL& url, const std::optional<core::Data>& iconData) override {
        if (screen_) screen_->didLoadIcon(url, iconData);
    }
    QPointer<PreferencesPresetsMainController> screen_;
};

// Builds the view, fills it for the current state and then starts listening. The tracker is shared
// by the list, which reports deletions, and the shortcut opener.
PreferencesPresetsMainController::PreferencesPresetsMainController(
    core::AppStateManager::Ptr appStateManager, core::DBHelper::Ptr dbHelper,
    core::IconLoadManaging::Ptr iconLoadManager, PresetEventsTracker::Ptr presetEventsTracker,
    core::AutoConnectRulesManager::Ptr autoConnectRulesManager,
    std::shared_ptr<AutoConnectPromptAdjusting> autoConnectAdjuster, PresetsServices services)
    : appStateManager_(std::move(appStateManager)),
      dbHelper_(std::move(dbHelper)),
      autoConnectRulesManager_(std::move(autoConnectRulesManager)),
      autoConnectAdjuster_(std::move(autoConnectAdjuster)),
      dataSource_(std::make_shared<PreferencesPresetsListDataSource>(dbHelper_, presetEventsTracker, services)),
      iconLoadManager_(std::move(iconLoadManager)),
      shortcutOpener_(std::make_shared<ShortcutOpener>(presetEventsTracker)),
      services_(std::move(services)) {
    setObjectName("PreferencesPresetsMainController");
    QPointer<PreferencesPresetsMainController> weak(this);
    // Connecting uses its own copy of the services; the screen is needed only as the place to show
    // an error. If it has gone by then, the error is caught but not shown.
    dataSource_->connectHandler = [weak, services = services_](const core::Preset& preset) {
        if (!services.connectPreset) return;
        try {
            services.connectPreset(preset, ConnectSource::preferencesPreset);
        } catch (const std::exception& error) {
            if (weak && services.showConnectError) services.showConnectError(weak.data(), error, preset);
        }
    };

    // The view.
    auto* stackView = new QVBoxLayout(this);
    stackView->setContentsMargins(0, 12, 0, 12);
    stackView->setSpacing(12);
    presetsDescription = makeLabel(this, 13, labelColour);
    presetsDescription->setObjectName("presetsDescription");
    presetsDescription->setWordWrap(true);
    setPlainTitle(presetsDescription, localizedString("settingsPresetDescription"));
    presetView = new PreferencesConnectedPresetView;
    presetView->setParent(this);
    // Stays hidden until updateConnectedPreset finds a connected preset to put in it.
    presetView->hide();
    listHeader = makeLabel(this, 11, headerColour);
    listHeader->setObjectName("listHeader");
    setPlainTitle(listHeader, localizedString("settingsPresetListTitle"));
    listTable = new PlainTableView(this);
    listTable->setObjectName("listTable");
    listTable->allowsSelection = false;
    listTable->setStyleSheet("#listTable { border: 1px solid #D1D1D4; border-radius: 4px; background: white; }");
    addPresetButton =
        new ZelkButton(ZelkButtonConfiguration::title(localizedString("settingsPresetListAddButton")), this);
    addPresetButton->setObjectName("addPresetButton");
    stackView->addWidget(presetsDescription);
    stackView->addWidget(presetView);
    stackView->addWidget(listHeader);
    stackView->addSpacing(-2);
    stackView->addWidget(listTable, 1);
    stackView->addWidget(addPresetButton, 0, Qt::AlignLeft);
    const auto openRoute = services_.openRoute;
    dataSource_->setup(listTable, [openRoute](const core::UUID& uuid) {
        if (openRoute) openRoute(Route::preferences(PreferencesToolbarItem::presets(PresetsScreen::edit(uuid))));
    });
    // The edit route without a UUID opens the editor for a new preset, while the list's edit
    // callback above passes the UUID of the row.
    addPresetButton->clickAction = [openRoute] {
        if (openRoute)
            openRoute(Route::preferences(PreferencesToolbarItem::presets(PresetsScreen::edit(std::nullopt))));
    };

    // The screen has to keep this pointer: the managers hold the observer weakly, and it would be
    // gone at the end of the constructor otherwise.
    observer_ = std::make_shared<Observer>(this);
    if (iconLoadManager_) iconLoadManager_->addWeakIconDataManager(observer_);
    lastKnownAppState_ = appStateManager_ ? appStateManager_->appState() : AppState(Case::disconnected);
    // The state is stored and the lists are filled before the delegate is registered, so the first
    // state change is compared with a known state and finds a complete screen.
    refreshPresets(lastKnownAppState_);
    if (appStateManager_) appStateManager_->registerAppStateDelegate(observer_);
}

PreferencesPresetsMainController::~PreferencesPresetsMainController() = default;

// Take presets A, B and C with B in the last intent. While connecting, all three stay in the list
// and B offers to cancel. Once connected, B moves to the box and the list holds A and C. In other
// states, or with no preset in the intent, the box is hidden and the list is complete.
void PreferencesPresetsMainController::refreshPresets(const AppState& state) {
    std::vector<core::Preset> presets = dbHelper_ ? dbHelper_->presets(false) : std::vector<core::Preset>{};
    const auto uuid = lastIntentPresetUUID();
    std::optional<core::UUID> connecting;
    std::optional<core::UUID> connected;
    if (uuid && state.stateCase() == Case::connecting) {
        connecting = uuid;
    } else if (uuid && state.stateCase() == Case::connected) {
        connected = uuid;
        std::erase_if(presets, [&uuid](const core::Preset& preset) { return preset.uuid() == *uuid; });
    }
    updateConnectedPreset(connected);
    dataSource_->update(std::move(presets), connecting);
}

void PreferencesPresetsMainController::appStateChange(const AppState& state) {
    // A repeated state is ignored, except for connected. The preset in the box comes from the last
    // intent and the store, not from the state, so it can differ although the state compares
    // equal.
    if (state == lastKnownAppState_ && state.stateCase() != Case::connected) return;
    lastKnownAppState_ = state;
    refreshPresets(state);
}

void PreferencesPresetsMainController::updateConnectedPreset(const std::optional<core::UUID>& connected) {
    const auto preset = connected && dbHelper_ ? dbHelper_->preset(*connected) : std::nullopt;
    // Reached with no connected preset, with no database, or when the UUID is no longer stored.
    // The shortcuts are cleared too, so an icon that loads later finds nothing to update.
    if (!preset) {
        displayedShortcuts_.clear();
        presetView->setVisible(false);
        return;
    }
    displayedShortcuts_ = preset->shortcuts.value_or(std::vector<core::Shortcut>{});
    // Read once for both the title and the action, so a click does what the title says even if the
    // rule has changed since the box was filled.
    const bool autoConnect = services_.isAutoConnectRuleActive && services_.isAutoConnectRuleActive();
    PreferencesConnectedPresetView::DTO dto;
    dto.title = preset->name;
    // dbHelper_ is not null here, because the preset above could only have come from it.
    dto.subtitle = connectionTargetTitle(*preset, *dbHelper_);
    dto.actionTitle = localizedString(autoConnect ? "disable" : "disconnect");
    QPointer<PreferencesPresetsMainController> weak(this);
    dto.actionCallback = [weak, autoConnect] {
        if (weak) weak->disconnectAction(autoConnect);
    };
    // displayedShortcuts_ and the view's shortcuts are kept in the same order; didLoadIcon finds
    // indexes in the first and uses them on the second.
    for (const auto& shortcut : displayedShortcuts_) {
        // The click callback owns copies of the shortcut and the preset and shares the opener, so
        // it does not refer to displayedShortcuts_, which the next refresh replaces.
        dto.shortcuts.push_back(
            {shortcutIconImage(shortcut, IconTheme::current()),
             [opener = shortcutOpener_, shortcut, owner = *preset] { opener->open(shortcut, owner); }});
    }
    presetView->configure(std::move(dto));
    presetView->setVisible(true);
}

// Without an active auto-connect rule this simply disconnects. With one, the user is offered a
// menu on Wi-Fi or Ethernet; on other connection types the rule is turned off straight away.
void PreferencesPresetsMainController::disconnectAction(bool autoConnectRuleActive) {
    if (!autoConnectRuleActive) {
        if (services_.disconnect) services_.disconnect(false);
        return;
    }
    if (!autoConnectAdjuster_ && services_.makeAutoConnectAdjuster) {
        // Created on first need and kept, so handleAdjustChoice later works with the same
        // adjuster.
        autoConnectAdjuster_ = services_.makeAutoConnectAdjuster(autoConnectRulesManager_, dbHelper_);
    }
    // The connection type is read from the concrete adjuster. Another implementation, or one
    // without a reachability notifier, counts as no connection, which leads to turning
    // auto-connect off without a menu.
    const auto* adjuster = dynamic_cast<const AutoConnectAdjuster*>(autoConnectAdjuster_.get());
    const auto type = adjuster && adjuster->reachabilityNotifying ? adjuster->reachabilityNotifying->connectionType()
                                                                  : core::ConnectionType::none;
    if (type != core::ConnectionType::wifi && type != core::ConnectionType::ethernet) return turnAutoConnectOff();
    const bool ethernet = type == core::ConnectionType::ethernet;
    QPointer<PreferencesPresetsMainController> weak(this);
    // The kind of network is fixed when the menu opens, so a choice made after a network change
    // still applies to the kind the menu was shown for.
    auto* menu = new AutoConnectAdjustMenu(ethernet ? AutoConnect::editOnEthernetRule : AutoConnect::editOnWifiRule,
                                           [weak, ethernet](AutoConnectAdjustAction action) {
                                               if (weak) weak->handleAdjustChoice(action, ethernet);
                                           });
    menu->setObjectName("presetAutoConnectMenu");
    if (!services_.popUpMenu) {
        // With nothing to show it, the menu has no owner and is deleted here.
        delete menu;
        return;
    }
    services_.popUpMenu(
        menu, presetView->disconnectButton->mapToGlobal(PreferencesConnectedPresetView::disconnectPopupOffset));
}

// Either turns the rule off or marks the current network as trusted. Ethernet is trusted as a
// whole, whereas Wi-Fi is trusted by network name; if no name is available, nothing changes.
void PreferencesPresetsMainController::handleAdjustChoice(AutoConnectAdjustAction action, bool ethernet) {
    if (action == AutoConnectAdjustAction::disableAutoConnect) return turnAutoConnectOff();
    if (!autoConnectAdjuster_) return;
    if (ethernet) return autoConnectAdjuster_->setEthernetTrusted(true);
    const auto& names = autoConnectAdjuster_->wifiNameProvider();
    if (const auto name = names ? names->currentWiFiName() : std::nullopt)
        autoConnectAdjuster_->addTrustedWifiNetwork(*name);
}

void PreferencesPresetsMainController::turnAutoConnectOff() {
    if (dbHelper_) {
        // The whole configuration is read, one field is changed and it is written back, so the
        // other auto-connect settings survive.
        auto config = dbHelper_->autoConnectConfig();
        config.connectRule = core::AutoConnectRule::off;
        dbHelper_->updateAutoConnectConfig(config);
    }
    // Comes after the rule has been stored as off, so that the disconnect does not happen under a
    // rule that still asks for a connection. It also runs when there is no database to store the
    // rule in.
    if (services_.disconnect) services_.disconnect(true);
}

void PreferencesPresetsMainController::didLoadIcon(const platform::URL& url,
                                                   const std::optional<core::Data>& iconData) {
    // Missing, empty or undecodable data leaves the present icon in place.
    if (!iconData || iconData->empty()) return;
    const QImage image = QImage::fromData(iconData->data(), static_cast<int>(iconData->size()));
    if (image.isNull()) return;
    std::vector<int> indexes;
    for (std::size_t i = 0; i < displayedShortcuts_.size(); ++i) {
        // Several shortcuts can share one URL, so the search does not stop at the first match:
        // with URLs a, b, a, an icon for a updates positions 0 and 2.
        if (displayedShortcuts_[i].url() == url) indexes.push_back(static_cast<int>(i));
    }
    presetView->setShortcutIcon(indexes, image);
}

}  // namespace zelk::app
