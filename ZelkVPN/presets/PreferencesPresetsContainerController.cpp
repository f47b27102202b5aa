#include "ZelkVPN/presets/PreferencesPresetsContainerController.h"

#include <QVBoxLayout>

#include "ZelkAppCore/connection/IconLoadManager.h"
#include "ZelkAppCore/database/DBHelper.h"
#include "ZelkVPN/presets/PreferencesPresetsEditController.h"
#include "ZelkVPN/presets/PreferencesPresetsMainController.h"

namespace zelk::app {

PreferencesPresetsContainerController::PreferencesPresetsContainerController(
    Screen screen, std::shared_ptr<core::DBHelper> dbHelper_, std::shared_ptr<core::AppStateManager> appStateManager_,
    std::shared_ptr<core::IconLoadManager> iconLoadManager_, PresetEventsTracker::Ptr presetEventsTracker_,
    std::shared_ptr<core::AutoConnectRulesManager> autoConnectRulesManager_, QWidget* parent, PresetsServices services)
    : QWidget(parent),
      dbHelper(std::move(dbHelper_)),
      appStateManager(std::move(appStateManager_)),
      iconLoadManager(std::move(iconLoadManager_)),
      presetEventsTracker(std::move(presetEventsTracker_)),
      autoConnectRulesManager(std::move(autoConnectRulesManager_)),
      services_(std::move(services)),
      screen_(screen) {
    setObjectName("preferencesPresetsContainerController");
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(24, 0, 24, 0);
    show(screen);
}

void PreferencesPresetsContainerController::show(const Screen& screen) {
    const core::IconLoadManaging::Ptr icons = iconLoadManager;
    if (!screen.isEdit()) {
        // The auto-connect adjuster (with its network observers) is made when the disconnect needs it.
        current_ = new PreferencesPresetsMainController(appStateManager, dbHelper, icons, presetEventsTracker,
                                                        autoConnectRulesManager, nullptr, services_);
    } else {
        // A uuid that names no stored preset opens an empty editor.
        std::optional<core::Preset> preset;
        if (dbHelper && screen.presetID()) preset = dbHelper->preset(*screen.presetID());
        current_ = new PreferencesPresetsEditController(std::move(preset), appStateManager, dbHelper,
                                                        presetEventsTracker, icons, services_);
    }
    current_->setParent(this);
    layout_->addWidget(current_);
}

void PreferencesPresetsContainerController::showContent(const PreferencesToolbarItem&) {
    // The window hands over only the item on show: its screen is this one. Another screen
    // of the tab comes as a new container.
}

}  // namespace zelk::app
