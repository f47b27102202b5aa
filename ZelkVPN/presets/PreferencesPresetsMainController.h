/*
 * Builds the presets tab from two parts: the connected preset on top, and a table of the remaining
 * presets below it. The controller takes in app states and loaded icons, remembers the last state,
 * and shares ownership of the data source behind the table. That data source plays two roles: it
 * serves the rows, and it is the delegate to which the row cells report their clicks. A click
 * travels as a preset UUID, not as a row number or a preset, so it still names the right preset
 * after the rows have moved. Both views are filled through small DTO structs.
 */
#pragma once

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ZelkAppCore/connection/AppStateManager.h"
#include "ZelkAppCore/connection/AutoConnectRulesManager.h"
#include "ZelkAppCore/connection/Preset.h"
#include "ZelkAppCore/database/DBHelper.h"
#include "ZelkAppCore/database/IconLoadManaging.h"
#include "ZelkVPN/analytics/PresetEventsTracker.h"
#include "ZelkVPN/base/PresetsProvider.h"
#include "ZelkVPN/connection/AutoConnectAdjuster.h"
#include "ZelkVPN/presets/PresetsServices.h"
#include "ZelkVPN/uikit/TableView.h"
#include "ZelkVPN/uikit/ZelkButton.h"

namespace zelk::app {

/// The text under a preset's name: its target's label, empty when the stored target no
/// longer exists ("settingsRecommendedCountry" for quick connect).
std::string connectionTargetTitle(const core::Preset& preset, const core::DBHelper& dbHelper);

/// The owner of the preset rows.
class PreferencesPresetCellViewDelegate {
public:
    virtual ~PreferencesPresetCellViewDelegate() noexcept = default;
    virtual void presetCellDidClickConnect(const core::UUID& presetUUID) = 0;
    virtual void presetCellDidClickEdit(const core::UUID& presetUUID) = 0;
    virtual void presetCellDidClickDelete(const core::UUID& presetUUID, QWidget* sender) = 0;
};

/// One preset of the list: name, target, and connect (or cancel), edit and delete.
class PreferencesPresetCellView final : public TableCellView {
public:
    // Holds copies of what the row shows plus the UUID, so a cell needs neither the preset nor the
    // database once it is configured.
    struct DTO {
        core::UUID presetUUID;
        std::string title;
        std::string subtitle;
        bool isConnecting = false;
    };
    PreferencesPresetCellView();
    void configure(const DTO& dto);
    void setBackground(const QColor& colour);

    // These pointers have no initialisers, so the constructor has to set each one before anything
    // reads it.
    QLabel* titleLabel;
    QLabel* subtitleLabel;
    ZelkButton* connectButton;
    ZelkButton* editButton;
    ZelkButton* deleteButton;
    // Without a value at first, since the constructor is given no preset; check it before
    // dereferencing.
    std::optional<core::UUID> presetUUID;
    // Weak, so a cell does not keep its data source alive. Lock it for each use and expect null
    // once the owner is gone.
    std::weak_ptr<PreferencesPresetCellViewDelegate> delegate;
};

/// The presets that are not connected, as rows; connects, cancels, edits and deletes them.
class PreferencesPresetsListDataSource final : public TableViewDataSource,
                                               public PreferencesPresetCellViewDelegate,
                                               public std::enable_shared_from_this<PreferencesPresetsListDataSource> {
public:
    static constexpr int rowHeight = 56;

    PreferencesPresetsListDataSource(core::DBHelper::Ptr dbHelper, PresetEventsTracker::Ptr presetEventsTracker,
                                     PresetsServices services);

    void setup(TableView* tableView, std::function<void(const core::UUID&)> editCallback);
    // Takes the whole new list by value, so a caller that is done with its own copy can move it
    // in. An empty connectingPresetUUID means that no preset is being connected.
    void update(std::vector<core::Preset> presets, std::optional<core::UUID> connectingPresetUUID);
    /// Deletes the stored preset; when the store did it, takes its row away and reports it.
    void deletePreset(const core::UUID& uuid);

    int numberOfRows(TableView& table) override;
    int heightOfRow(TableView& table, int row) override;
    QWidget* viewForRow(TableView& table, int row) override;

    void presetCellDidClickConnect(const core::UUID& presetUUID) override;
    void presetCellDidClickEdit(const core::UUID& presetUUID) override;
    /// The delete question, on the sender's window; nothing without one.
    void presetCellDidClickDelete(const core::UUID& presetUUID, QWidget* sender) override;

    // This getter and the next return references into the data source, not snapshots. Copy the
    // value first if it has to survive an update or a deletion.
    const std::vector<core::Preset>& notConnectedPresets() const { return notConnectedPresets_; }
    const std::optional<core::UUID>& connectingPresetUUID() const { return connectingPresetUUID_; }

    // Empty until somebody assigns it. Invoking an empty std::function throws
    // std::bad_function_call, so test it before the call.
    std::function<void(const core::Preset&)> connectHandler;

private:
    core::DBHelper::Ptr dbHelper_;
    PresetEventsTracker::Ptr presetEventsTracker_;
    PresetsServices services_;
    std::vector<core::Preset> notConnectedPresets_;
    std::optional<core::UUID> connectingPresetUUID_;
    // QPointer turns null when the table is destroyed. This object is held by shared_ptr and may
    // outlive the widget, so check the pointer before use.
    QPointer<TableView> tableView_;
    std::function<void(const core::UUID&)> editCallback_;
};

/// The connected preset above the list: name, target, its shortcut buttons and the
/// button that disconnects (or switches auto-connect off first).
class PreferencesConnectedPresetView final : public QWidget {
public:
    // The two heights differ by what the shortcut buttons take up: 102 - 57 = 45 pixels. A change
    // to the height of that part belongs in this constant alone, while a change to the upper part
    // affects both.
    static constexpr int heightWithShortcuts = 102;
    static constexpr int heightWithoutShortcuts = 57;
    // Qt's y axis points down, so this moves a popup 27 pixels downwards and not sideways.
    static constexpr QPoint disconnectPopupOffset{0, 27};

    struct DTO {
        struct Shortcut {
            QImage icon;
            std::function<void()> clickCallback;
        };
        // The caller supplies the button's text and its action together, so this view needs no
        // knowledge of connections or auto-connect rules. Keep the two in step when changing
        // either.
        std::string title;
        std::string subtitle;
        std::string actionTitle;
        std::function<void()> actionCallback;
        std::vector<Shortcut> shortcuts;
    };

    PreferencesConnectedPresetView();
    // By value, because the DTO carries images and callbacks that the view can move into its own
    // members instead of copying.
    void configure(DTO dto);
    /// Puts the icon on the buttons at these indexes.
    void setShortcutIcon(const std::vector<int>& indexes, const QImage& icon);
    std::vector<QPushButton*> shortcutButtons() const;

    QLabel* nameLabel;
    QLabel* descriptionLabel;
    ZelkButton* disconnectButton;
    QFrame* shortcutsSeparator;
    QWidget* shortcutsStack;

private:
    void didClickShortcutButton(QObject* sender);
    QHBoxLayout* shortcutsRow_;
    std::vector<DTO::Shortcut> shortcuts_;
};

/// The list screen of the presets tab.
class PreferencesPresetsMainController final : public QWidget {
public:
    using AppState = core::AppStateManagerConstants::AppState;

    PreferencesPresetsMainController(core::AppStateManager::Ptr appStateManager, core::DBHelper::Ptr dbHelper,
                                     core::IconLoadManaging::Ptr iconLoadManager,
                                     PresetEventsTracker::Ptr presetEventsTracker,
                                     core::AutoConnectRulesManager::Ptr autoConnectRulesManager,
                                     std::shared_ptr<AutoConnectPromptAdjusting> autoConnectAdjuster,
                                     PresetsServices services = PresetsServices::standard());
    ~PreferencesPresetsMainController() override;

    void refreshPresets(const AppState& state);
    void appStateChange(const AppState& state);
    void didLoadIcon(const platform::URL& url, const std::optional<core::Data>& iconData);

    const std::shared_ptr<PreferencesPresetsListDataSource>& dataSource() const { return dataSource_; }
    // A reference to the member, which follows later state changes; copy it to compare an old
    // state with a new one.
    const AppState& lastKnownAppState() const { return lastKnownAppState_; }
    const std::vector<core::Shortcut>& displayedShortcuts() const { return displayedShortcuts_; }

    QLabel* presetsDescription;
    PreferencesConnectedPresetView* presetView;
    QLabel* listHeader;
    TableView* listTable;
    ZelkButton* addPresetButton;

private:
    // Defined outside the header to keep its details out of here. The shared_ptr below accepts the
    // incomplete type because it records how to delete the object when it is created; a unique_ptr
    // would need the full definition wherever it is destroyed.
    struct Observer;
    void updateConnectedPreset(const std::optional<core::UUID>& connected);
    void disconnectAction(bool autoConnectRuleActive);
    void handleAdjustChoice(AutoConnectAdjustAction action, bool ethernet);
    void turnAutoConnectOff();

    core::AppStateManager::Ptr appStateManager_;
    core::DBHelper::Ptr dbHelper_;
    core::AutoConnectRulesManager::Ptr autoConnectRulesManager_;
    std::shared_ptr<AutoConnectPromptAdjusting> autoConnectAdjuster_;
    std::shared_ptr<PreferencesPresetsListDataSource> dataSource_;
    core::IconLoadManaging::Ptr iconLoadManager_;
    std::shared_ptr<ShortcutOpening> shortcutOpener_;
    PresetsServices services_;
    // Starts as disconnected, so lastKnownAppState() has a defined answer before the first state
    // arrives.
    AppState lastKnownAppState_ = AppState::Case::disconnected;
    std::vector<core::Shortcut> displayedShortcuts_;
    std::shared_ptr<Observer> observer_;
};

}  // namespace zelk::app
