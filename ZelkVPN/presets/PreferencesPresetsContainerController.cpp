#include "ZelkVPN/presets/PreferencesPresetsContainerController.h"

#include <QVBoxLayout>

#include "ZelkAppCore/database/DBHelper.h"
#include "ZelkVPN/analytics/PresetEventsTracker.h"
#include "ZelkVPN/uikit/Palette.h"
#include "ZelkVPN/uikit/ViewHelpers.h"

namespace zelk::app {

namespace {

QLabel* presetLabel(const std::string& name, QWidget* parent, int pixelSize, QFont::Weight weight) {
    auto* label = new QLabel(parent);
    setPlainTitle(label, name);
    label->setFont(systemFont(pixelSize, weight));
    setTextColor(label, ThemeColor::primaryText());
    return label;
}

}  // namespace

PreferencesPresetsContainerController::PreferencesPresetsContainerController(
    Screen screen, std::shared_ptr<core::DBHelper> dbHelper_, std::shared_ptr<core::AppStateManager> appStateManager_,
    std::shared_ptr<core::IconLoadManager> iconLoadManager_, PresetEventsTracker::Ptr presetEventsTracker_,
    std::shared_ptr<core::AutoConnectRulesManager> autoConnectRulesManager_, QWidget* parent)
    : QWidget(parent),
      dbHelper(std::move(dbHelper_)),
      appStateManager(std::move(appStateManager_)),
      iconLoadManager(std::move(iconLoadManager_)),
      presetEventsTracker(std::move(presetEventsTracker_)),
      autoConnectRulesManager(std::move(autoConnectRulesManager_)),
      screen_(screen) {
    setObjectName("preferencesPresetsContainerController");
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(24, 0, 24, 0);
    showScreen(screen);
}

void PreferencesPresetsContainerController::showScreen(const Screen& screen) {
    screen_ = screen;
    if (current_) {
        current_->hide();
        current_->deleteLater();
    }
    current_ = new QWidget(this);
    auto* column = new QVBoxLayout(current_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    if (!screen.isEdit()) {
        current_->setObjectName("presetsList");
        if (dbHelper) {
            for (const auto& preset : dbHelper->presets(false)) {
                column->addWidget(presetLabel(preset.name, current_, 14, QFont::Normal));
            }
        }
    } else {
        current_->setObjectName("presetsEditor");
        std::string name;
        if (dbHelper && screen.presetID()) {
            if (const auto preset = dbHelper->preset(*screen.presetID())) name = preset->name;
        }
        column->addWidget(presetLabel(name, current_, 16, QFont::Medium));
    }
    column->addStretch(1);
    layout_->addWidget(current_);
}

void PreferencesPresetsContainerController::showContent(const PreferencesToolbarItem& item) {
    if (item.tab == PreferencesToolbarItem::Tab::presets) showScreen(item.presetsScreen);
}

}  // namespace zelk::app
