#pragma once

#include <QBoxLayout>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "ZelkAppCore/account/AccountRequests.h"
#include "ZelkVPN/account/darkwebmonitor/DarkWebMonitorCoordinator.h"
#include "ZelkVPN/analytics/PresetEventsTracker.h"
#include "ZelkVPN/analytics/ReferralsEventsTracker.h"
#include "ZelkVPN/base/PreferencesToolbarItem.h"
#include "ZelkVPN/preferences/PreferencesReferralsViewModel.h"
#include "ZelkVPN/preferences/PreferencesSidebarController.h"
#include "ZelkVPN/uikit/ChildWindow.h"

namespace zelk::core {
class AutoConnectRulesManager;
class IconLoadManager;
}  // namespace zelk::core

namespace zelk::app {

/// What the panes made by `PreferencesToolbarItem::makeController` take beyond the route
/// services, each asked for when a pane is made; `standard()` gives the application's own.
struct PreferencesPaneServices {
    std::function<std::shared_ptr<core::IconLoadManager>()> iconLoadManager;
    std::function<std::shared_ptr<core::AutoConnectRulesManager>()> autoConnectRulesManager;
    std::function<PresetEventsTracker::Ptr()> presetEventsTracker;
    std::function<DarkWebMonitorViewControllerProviding::Ptr()> viewControllersFactory;
    std::function<core::ReferralsServicing::Ptr()> referralsService;
    std::function<ReferralsEventsTracking::Ptr()> referralsTracker;
    std::function<PreferencesReferralsCoordinating::Ptr()> referralsCoordinator;

    static PreferencesPaneServices standard();
    /// Replaces what `standard()` answers (none: the application's own again). For tests.
    static void setStandard(std::optional<PreferencesPaneServices> services);
};

/// The preferences window's content: the sidebar, a 1 px divider and the pane of the
/// current tab in its frame, side by side.
class PreferencesController : public QWidget, public PreferencesSidebarInteracting {
public:
    /// Takes `sidebarController` over and shows `toolbarItem`'s pane.
    PreferencesController(PreferencesSidebarController* sidebarController, PreferencesToolbarItem toolbarItem);

    /// Shows that tab. The tab already shown is not rebuilt: a pane with screens of its own
    /// is handed the item, any other stays as it is. A tab that needs a signed-in user while
    /// nobody is opens the sign-in prompt instead and changes nothing here. Otherwise the
    /// tab's sidebar row is highlighted and its pane replaces the shown one.
    void select(const PreferencesToolbarItem& item) override;

    /// The frame layout of a tab's pane.
    static PreferencesContentContainerView::Layout containerLayout(const PreferencesToolbarItem& item);

    /// The views side by side, in order: the sidebar, the divider and the current frame.
    std::vector<QWidget*> arrangedSubviews() const;

    PreferencesSidebarController* const sidebarController;
    QBoxLayout* stackView;
    /// The current tab's frame and the pane inside it.
    PreferencesContentContainerView* contentContainer = nullptr;
    QWidget* contentViewController = nullptr;
    PreferencesToolbarItem toolbarItem;

private:
    /// Builds the pane of `toolbarItem` in its frame and puts it last in the stack.
    void showContent();
    void addDivider();
};

/// The preferences window, titled "Preferences". Closing it ends its modal session, when one runs.
class PreferencesWindow : public ChildWindow {
public:
    explicit PreferencesWindow(QWidget* content = nullptr);
};

}  // namespace zelk::app
