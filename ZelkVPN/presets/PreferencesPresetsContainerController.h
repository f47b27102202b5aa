#pragma once

#include <QLabel>
#include <QWidget>

#include <memory>

#include "ZelkVPN/analytics/Analytics.h"
#include "ZelkVPN/analytics/PresetEventsTracker.h"
#include "ZelkVPN/base/PreferencesToolbarItem.h"
#include "ZelkVPN/presets/PresetsServices.h"

class QVBoxLayout;

namespace zelk::core {
class AppStateManager;
class AutoConnectRulesManager;
class DBHelper;
class IconLoadManager;
}  // namespace zelk::core

namespace zelk::app {

/// A pane that shows screens of its own: told when the user picks its tab again, it shows
/// the screen the tab names.
class PreferencesContentContaining {
public:
    virtual ~PreferencesContentContaining() noexcept = default;
    virtual void showContent(const PreferencesToolbarItem& item) = 0;
};

/// The presets tab: the list of the stored presets, or the editor of one (none: a new preset).
class PreferencesPresetsContainerController : public QWidget, public PreferencesContentContaining {
public:
    using Screen = PresetsScreen;

    PreferencesPresetsContainerController(Screen screen, std::shared_ptr<core::DBHelper> dbHelper,
                                          std::shared_ptr<core::AppStateManager> appStateManager,
                                          std::shared_ptr<core::IconLoadManager> iconLoadManager,
                                          PresetEventsTracker::Ptr presetEventsTracker,
                                          std::shared_ptr<core::AutoConnectRulesManager> autoConnectRulesManager,
                                          QWidget* parent = nullptr,
                                          PresetsServices services = PresetsServices::standard());

    /// The presets tab picked again: the screen on show already is that one, nothing changes.
    void showContent(const PreferencesToolbarItem& item) override;

    const Screen& screen() const { return screen_; }
    /// The list (`PreferencesPresetsMainController`) or the editor (`PreferencesPresetsEditController`).
    QWidget* currentScreen() const { return current_; }

    const std::shared_ptr<core::DBHelper> dbHelper;
    const std::shared_ptr<core::AppStateManager> appStateManager;
    const std::shared_ptr<core::IconLoadManager> iconLoadManager;
    const PresetEventsTracker::Ptr presetEventsTracker;
    const std::shared_ptr<core::AutoConnectRulesManager> autoConnectRulesManager;

private:
    /// Builds the screen's controller; the container shows one screen in its life.
    void show(const Screen& screen);

    PresetsServices services_;
    Screen screen_;
    QWidget* current_ = nullptr;
    QVBoxLayout* layout_;
};

}  // namespace zelk::app
