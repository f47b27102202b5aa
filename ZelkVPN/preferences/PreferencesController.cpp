/*
 * Builds the content of the preferences window and swaps its pane when another tab is chosen. The
 * constructor places the sidebar and divider once; after that `select` takes the old frame out,
 * stores the new item and lets `showContent` wrap a newly made pane in the frame layout of that
 * tab. The pane comes from the toolbar item, which draws on a table of provider functions that can
 * be replaced as a whole. `toolbarItem` has to hold the new tab before `showContent` runs, since
 * layout, title and pane are all taken from it.
 */
#include "ZelkVPN/preferences/PreferencesController.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "ZelkVPN/analytics/AnalyticsTrackersContainer.h"
#include "ZelkVPN/base/AppLogger.h"
#include "ZelkVPN/base/LocalizedStrings.h"
#include "ZelkVPN/base/Routes.h"
#include "ZelkVPN/base/SharedServices.h"
#include "ZelkVPN/preferences/PreferencesAccountController.h"
#include "ZelkVPN/preferences/PreferencesAppearanceController.h"
#include "ZelkVPN/preferences/PreferencesAutoConnectContainerController.h"
#include "ZelkVPN/preferences/PreferencesDnsController.h"
#include "ZelkVPN/preferences/PreferencesGeneralController.h"
#include "ZelkVPN/preferences/PreferencesKillSwitchController.h"
#include "ZelkVPN/preferences/PreferencesOtherAppsController.h"
#include "ZelkVPN/preferences/PreferencesReferralsController.h"
#include "ZelkVPN/preferences/PreferencesSuperKillSwitch.h"
#include "ZelkVPN/presets/PreferencesPresetsContainerController.h"
#include "ZelkVPN/uikit/ViewHelpers.h"

namespace zelk::app {

using Tab = PreferencesToolbarItem::Tab;

namespace {

// A function-local static, built on first use, so it can be set or asked at any time. The empty
// optional stands for the application's own providers.
std::optional<PreferencesPaneServices>& standardOverride() {
    static std::optional<PreferencesPaneServices> services;
    return services;
}

/// What `provider` gives; none when there is no provider.
template <class F>
auto given(const F& provider) -> decltype(provider()) {
    // An unset provider yields a null of its own return type; calling it would throw
    // `std::bad_function_call`. This works for providers whose result can be made from `nullptr`.
    return provider ? provider() : nullptr;
}

/// A pane that shows only its frame's title: for the tabs whose own pane is not built.
QWidget* titleOnlyPane() {
    auto* pane = new QWidget;
    pane->setObjectName("preferencesPane");
    return pane;
}

}  // namespace

// ---- the panes of the tabs

void PreferencesPaneServices::setStandard(std::optional<PreferencesPaneServices> services) {
    standardOverride() = std::move(services);
}

PreferencesPaneServices PreferencesPaneServices::standard() {
    // A replacement is taken whole: providers it leaves unset are not filled in from the
    // application's own.
    if (const auto& replaced = standardOverride()) return *replaced;
    PreferencesPaneServices services;
    // The lambdas ask the shared services when they are called, so building the table touches none
    // of them.
    services.iconLoadManager = [] { return SharedServices::shared().iconLoadManager(); };
    services.autoConnectRulesManager = [] { return SharedServices::shared().autoConnectRulesManager(); };
    services.presetEventsTracker = [] { return SharedServices::shared().analyticsTrackers().presetEventsTracker; };
    services.viewControllersFactory = [] { return std::make_shared<DarkWebMonitorViewControllers>(); };
    services.referralsService = [] { return std::make_shared<core::ReferralsService>(SharedServices::shared().api()); };
    services.referralsTracker = []() -> ReferralsEventsTracking::Ptr {
        // The shared tracker may be absent. The pane then gets a tracker with no handlers instead
        // of a null; otherwise it gets a new one over the same handlers.
        const auto& tracker = SharedServices::shared().analyticsTrackers().referralsEventsTracker;
        return std::make_shared<ReferralsEventsTracker>(tracker ? tracker->eventHandlers
                                                                : std::vector<AnalyticsTrackable::Ptr>{});
    };
    services.referralsCoordinator = [] { return std::make_shared<PreferencesReferralsCoordinator>(); };
    return services;
}

// A value matching no case falls out of the switch and gives the empty string.
std::string PreferencesToolbarItem::controllerType() const {
    switch (tab) {
        case Tab::presets: return "PreferencesPresetsContainerController";
        case Tab::general: return "PreferencesGeneralController";
        case Tab::autoConnect: return "PreferencesAutoConnectContainerController";
        case Tab::killSwitch: return "PreferencesKillSwitchController";
        case Tab::superKillSwitch: return "PreferencesSuperKillSwitchViewController";
        case Tab::dns: return "PreferencesDnsController";
        case Tab::darkWebMonitor: return "DarkWebMonitorViewController";
        case Tab::appearance: return "PreferencesAppearanceController";
        case Tab::otherApps: return "PreferencesOtherAppsController";
        case Tab::account: return "PreferencesAccountController";
        case Tab::referrals: return "PreferencesReferralsController";
    }
    return {};
}

// The caller has to take the pane over, as `showContent` does by putting it under the frame. The
// table is fetched on each call, so a replacement applies from the next pane on.
QWidget* PreferencesToolbarItem::makeController() const {
    const auto services = PreferencesPaneServices::standard();
    // One case per tab, each making its pane; a tab whose pane is not built shows its title only.
    switch (tab) {
        case Tab::presets: {
            const auto routes = routeServices();
            return new PreferencesPresetsContainerController(
                presetsScreen, given(routes.dbHelper), given(routes.appStateManager), given(services.iconLoadManager),
                given(services.presetEventsTracker), given(services.autoConnectRulesManager));
        }
        case Tab::general: return new PreferencesGeneralController(PreferencesGeneralServices::standard());
        case Tab::darkWebMonitor: {
            auto factory = given(services.viewControllersFactory);
            // Unlike the other providers, an unset factory is not passed on as null: the default
            // one steps in.
            if (!factory) factory = std::make_shared<DarkWebMonitorViewControllers>();
            return DarkWebMonitorCoordinator::make(std::move(factory))->start();
        }
        case Tab::appearance: {
            auto* pane = new PreferencesAppearanceController;
            pane->setObjectName("preferencesPane");
            return pane;
        }
        case Tab::referrals:
            return PreferencesReferralsController::make(given(services.referralsService),
                                                        given(services.referralsTracker),
                                                        given(services.referralsCoordinator));
        case Tab::autoConnect: return new PreferencesAutoConnectContainerController;
        case Tab::killSwitch: return new PreferencesKillSwitchController;
        case Tab::superKillSwitch: return makePreferencesSuperKillSwitchPane(nullptr);
        case Tab::dns: return new PreferencesDnsController;
        case Tab::otherApps: return new PreferencesOtherAppsController;
        case Tab::account: return PreferencesAccountController::make(std::make_shared<PreferencesCoordinator>());
    }
    return titleOnlyPane();
}

// ---- the window's content

PreferencesWindow::PreferencesWindow(QWidget* content) : ChildWindow(miniaturizableStyleMask, content) {
    showTitle(strings::preferencesTitle());
}

// `sidebarController_` must not be null; it becomes a child of this widget, which then owns it.
// The order counts: both helpers add to `stackView`, so it comes first, and the divider goes in
// before the frame, which `select` expects to find last.
PreferencesController::PreferencesController(PreferencesSidebarController* sidebarController_,
                                             PreferencesToolbarItem toolbarItem_)
    : sidebarController(sidebarController_), toolbarItem(std::move(toolbarItem_)) {
    setObjectName("preferencesController");
    stackView = new QHBoxLayout(this);
    stackView->setContentsMargins(0, 0, 0, 0);
    stackView->setSpacing(0);
    sidebarController->setParent(this);
    stackView->addWidget(sidebarController);
    addDivider();
    showContent();
    setMinimumSize(760, 600);
    applicationLogger()->info("Loaded settings controller.");
}

void PreferencesController::addDivider() {
    auto* divider = new QWidget(this);
    divider->setObjectName("preferencesDivider");
    // Fixed, so that extra window width never widens the line.
    divider->setFixedWidth(1);
    setBackgroundColor(divider, QColor(0xED, 0xEF, 0xF1));
    stackView->addWidget(divider);
}

PreferencesContentContainerView::Layout PreferencesController::containerLayout(const PreferencesToolbarItem& item) {
    using Layout = PreferencesContentContainerView::Layout;
    switch (item.tab) {
        case Tab::presets:
        case Tab::account:
        case Tab::referrals: return Layout::extended;
        case Tab::darkWebMonitor: return Layout::fullHeight;
        // A tab not named above gets the standard frame, and so would a newly added one.
        default: return Layout::standard;
    }
}

std::vector<QWidget*> PreferencesController::arrangedSubviews() const {
    std::vector<QWidget*> views;
    for (int i = 0; i < stackView->count(); ++i) {
        // Layout items without a widget, such as spacers, give null here and are left out.
        if (QWidget* view = stackView->itemAt(i)->widget()) views.push_back(view);
    }
    return views;
}

void PreferencesController::select(const PreferencesToolbarItem& item) {
    if (item == toolbarItem) {
        // The cast gives null for a pane that takes no items and also when there is no pane, so
        // both cases change nothing.
        if (auto* container = dynamic_cast<PreferencesContentContaining*>(contentViewController)) {
            container->showContent(item);
        }
        return;
    }
    // Asked before anything is changed, so a refusal leaves the sidebar, the item and the shown
    // pane as they were.
    if (!item.isAccessible(true)) return;
    sidebarController->dataSource->select(item);
    toolbarItem = item;
    // With sidebar, divider and frame the count is 3, so the entry at index 2 is taken out.
    // Deleting it frees the layout's entry, not the frame widget, which is still needed below.
    if (QLayoutItem* last = stackView->itemAt(stackView->count() - 1); last && last->widget() == contentContainer) {
        delete stackView->takeAt(stackView->count() - 1);
    }
    // Hiding sends the old pane its hide event now, on which the DNS tab cleans its list.
    // `deleteLater` waits for the event loop, so code of the old pane still on the call stack can
    // finish. The pane is destroyed along with its frame, hence both pointers are cleared.
    if (contentContainer) {
        contentContainer->hide();
        contentContainer->deleteLater();
        contentContainer = nullptr;
        contentViewController = nullptr;
    }
    showContent();
}

// Expects any former frame to be out of the stack already, because the new one is simply appended.
void PreferencesController::showContent() {
    registerPreferencesViews();
    using Layout = PreferencesContentContainerView::Layout;
    const auto layoutOfTab = containerLayout(toolbarItem);
    const char* nib = layoutOfTab == Layout::extended     ? PreferencesContentContainerView::extendedNibName
                      : layoutOfTab == Layout::fullHeight ? PreferencesContentContainerView::fullHeightNibName
                                                          : PreferencesContentContainerView::nibName;
    contentContainer = fromNib<PreferencesContentContainerView>(nib);
    contentContainer->setParent(this);
    contentContainer->headerTitle->setText(QString::fromStdString(toolbarItem.title()));
    contentViewController = toolbarItem.makeController();
    // The frame owns the pane through its content view, so `select` has to delete the frame alone.
    contentViewController->setParent(contentContainer->contentView);
    auto* paneLayout = new QVBoxLayout(contentContainer->contentView);
    paneLayout->setContentsMargins(0, 0, 0, 0);
    paneLayout->addWidget(contentViewController);
    // Stretch 1 against the 0 of the sidebar and divider gives the frame the width that is left
    // over.
    stackView->addWidget(contentContainer, 1);
    // `setParent` hides a widget, so a frame added to an open window needs this to appear at once.
    // During construction it merely appears together with its parent.
    contentContainer->show();
}

}  // namespace zelk::app
