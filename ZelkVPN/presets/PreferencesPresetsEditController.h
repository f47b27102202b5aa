#pragma once

#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QWidget>

#include <memory>
#include <optional>
#include <vector>

#include "ZelkAppCore/connection/AppStateManager.h"
#include "ZelkAppCore/connection/Preset.h"
#include "ZelkAppCore/database/DBHelper.h"
#include "ZelkAppCore/database/IconLoadManaging.h"
#include "ZelkVPN/analytics/PresetEventsTracker.h"
#include "ZelkVPN/presets/PresetShortcuts.h"
#include "ZelkVPN/presets/PresetsServices.h"
#include "ZelkVPN/sidebar/ConnectionTargetSelectController.h"
#include "ZelkVPN/uikit/Cells.h"
#include "ZelkVPN/uikit/Controls.h"
#include "ZelkVPN/uikit/ZelkButton.h"

namespace zelk::app {

/// The connection-target selector with a protocol row above it: the recommended
/// protocol (the target rows hidden, quick connect) or one of the preferred technologies.
class ConnectionProtocolAndTargetSelectController final : public ConnectionTargetSelectController {
public:
    ConnectionProtocolAndTargetSelectController(ConnectionTargetDropdownItemProvider::Ptr provider,
                                                std::vector<xpc::VPNProtocol> preferredTechnologies);
    ~ConnectionProtocolAndTargetSelectController() override;

    void configureProtocolDropdown();
    /// Empties the protocol row and fills it again for `selectedTechnology`.
    void refillProtocolDropdown();
    /// A choice in the protocol row: a technology, or none for the recommended entry.
    void protocolDropdownChanged(const std::optional<xpc::VPNProtocol>& item);
    void reloadDropdowns() override;

    QPointer<Dropdown> protocolDropdown;
    const std::vector<xpc::VPNProtocol> preferredTechnologies;
};

/// The edit screen of the presets tab: name, suggestion, protocol and target, Sentrel
/// and the shortcuts of one preset (none: a new one). Saving writes it, reports it and
/// returns to the list; when the preset in use changed how it connects, it offers to reconnect.
class PreferencesPresetsEditController final : public QWidget {
public:
    static constexpr int maximumShortcuts = 6;

    PreferencesPresetsEditController(std::optional<core::Preset> preset, core::AppStateManager::Ptr appStateManager,
                                     core::DBHelper::Ptr dbHelper, PresetEventsTracker::Ptr presetEventsTracker,
                                     core::IconLoadManaging::Ptr iconLoadManager,
                                     PresetsServices services = PresetsServices::standard());
    ~PreferencesPresetsEditController() override;

    bool isShortcutEditing() const { return isShortcutEditing_; }
    void setShortcutEditing(bool editing);
    /// Add buttons and the add-shortcut title for the rows there are now.
    void shortcutsDidChange();

    /// Presets the protocol and target of the selected suggestion.
    void applySuggestion();
    void updateSaveButton();
    void pickApplication();
    /// Commits the link under edit, writes the preset and returns to the list; stays
    /// (with the row's error, or the save error) when either fails.
    void saveClicked();
    /// Writes the preset; false (nothing reported, no prompt) when the store did not take it.
    bool savePreset();

    const std::optional<core::Preset>& initialData() const { return initialData_; }
    bool sentrelEnabled() const { return sentrelEnabled_; }

    const core::AppStateManager::Ptr appStateManager;
    const core::DBHelper::Ptr dbHelper;
    const PresetEventsTracker::Ptr presetEventsTracker;
    std::unique_ptr<ConnectionProtocolAndTargetSelectController> connectionTargetSelectController;
    const PreferencesPresetsEditShortcutsDataSource::Ptr shortcutsListDataSource;

    QScrollArea* scrollView;
    QLineEdit* nameInput;
    QLabel* suggestionsTitle;
    SegmentedControl* suggestionSegments;
    QLabel* settingsTitle;
    QWidget* settingsBox;
    QVBoxLayout* settingsStackView;
    CheckboxCellSubtitle* sentrelSwitch;
    QLabel* shortcutsTile;
    QLabel* shortcutsSubtitle;
    QWidget* shortcutsBox;
    QWidget* shortcutsBoxContent;
    QLabel* addShortcutTitle;
    ZelkButton* addShortcutAppButton;
    ZelkButton* addShortcutWebButton;
    ZelkButton* saveButton;
    ZelkButton* cancelButton;
    /// "somethingWentWrong" and "tryAgain" after a write the store refused.
    QLabel* saveErrorLabel;

private:
    struct Responder;
    void setUpView();
    void showReconnectAlert(const core::Preset& preset);
    bool isPresetInUse(const core::Preset& preset) const;

    PresetsServices services_;
    bool isShortcutEditing_ = false;
    bool sentrelEnabled_ = false;
    std::optional<core::Preset> initialData_;
    std::shared_ptr<Responder> responder_;
};

}  // namespace zelk::app
