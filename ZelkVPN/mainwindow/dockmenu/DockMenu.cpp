/*
 * Builds a menu that fits the connection state and carries out desktop actions by triggering the
 * items of such a menu. The state is read once, during construction, so a later state needs a new
 * menu. Items call back into the menu, which passes connection requests on to the functions in its
 * Services; recents and the auto-connect setting go through the database helper.
 */
#include "ZelkVPN/mainwindow/dockmenu/DockMenu.h"

#include <QAction>

#include "ZelkVPN/analytics/AnalyticsTrackersContainer.h"
#include "ZelkVPN/base/AppLogger.h"
#include "ZelkVPN/base/DefaultsKeys.h"
#include "ZelkVPN/base/LocalizedStrings.h"
#include "ZelkVPN/base/SharedServices.h"
#include "ZelkVPN/connection/AutoConnectOperations.h"
#include "ZelkVPN/connection/ConnectHelper.h"
#include "ZelkVPN/connection/SnoozeManager.h"
#include "ZelkVPN/mainwindow/menus/MenuItems.h"
#include "ZelkVPN/uikit/ViewHelpers.h"

namespace zelk::app {

namespace {

using AppStateCase = core::AppStateManagerConstants::AppState::Case;

constexpr std::int64_t recentsCount = 5;

}  // namespace

// The functions keep a reference to the shared services, which must therefore outlive every menu
// built with them. The helpers are looked up at each call, not when the menu is made.
DockMenu::Services DockMenu::applicationServices(SharedServices& shared) {
    Services services;
    services.appState = [&shared] { return shared.appStateManager()->appState(); };
    services.isAutoConnectRuleActive = [](const core::AutoConnectRulesManager::Ptr& manager) {
        return isAutoConnectRuleActive(manager);
    };
    services.connect = [&shared](const core::ConnectionTarget& target, ConnectSource source) {
        shared.connectHelper()->connect(target, source);
    };
    services.disconnect = [&shared](bool force) { shared.connectHelper()->disconnect(force, {}, {}); };
    services.resumeVPN = [&shared] { shared.snoozeManager()->resumeVPN(xpc::AppTunnelMessage::ResumeType::normal); };
    services.trackSnoozeCancel = [&shared](const std::string& action, SnoozeSource source) {
        shared.analyticsTrackers().connectionEventTracker->trackSnoozeCancel(action, source);
    };
    return services;
}

DockMenu::Services DockMenu::applicationServices() { return applicationServices(SharedServices::shared()); }

DockMenu* DockMenu::make(SharedServices& shared, std::shared_ptr<AutoConnectAdjuster> autoConnectAdjuster,
                         QWidget* parent) {
    auto recents = std::make_shared<RecentsProvider>(ComponentContainmentType::dockIconRecents);
    // Must stay ahead of the return below, which moves the pointer away and leaves it null.
    shared.appStateManager()->registerAppStateDelegate(recents);
    return new DockMenu(shared.dbHelper(), std::move(recents), std::move(autoConnectAdjuster),
                        shared.autoConnectRulesManager(), applicationServices(shared), parent);
}

DockMenu::DockMenu(core::DBHelper::Ptr dbHelper, std::shared_ptr<RecentsProvider> recentProvider,
                   std::shared_ptr<AutoConnectAdjuster> autoConnectAdjuster,
                   core::AutoConnectRulesManager::Ptr autoConnectRulesManager, Services services, QWidget* parent)
    : QMenu(parent),
      dbHelper_(std::move(dbHelper)),
      recentProvider_(std::move(recentProvider)),
      autoConnectAdjuster_(std::move(autoConnectAdjuster)),
      autoConnectRulesManager_(std::move(autoConnectRulesManager)),
      services_(std::move(services)) {
    setObjectName("dockMenu");
    // Comes last because it needs the members in place: it asks for the state, the auto-connect
    // rule and the recent history at once.
    buildItems();
}

void DockMenu::buildItems() {
    switch (services_.appState().stateCase()) {
        case AppStateCase::connected:
        case AppStateCase::connecting: addStopItem(); break;
        // A snoozed connection can be ended as well as resumed, so this state gets two items.
        case AppStateCase::snoozed:
            addStopItem();
            addNamedItem(*this, strings::resumeVPNConnection(), "resumeVPNConnection", this,
                         [this] { resumeVPNConnection(); });
            break;
        case AppStateCase::disconnected:
        case AppStateCase::error:
            addNamedItem(*this, strings::quickConnectButtonTitle(), "quickConnectAction", this,
                         [this] { quickConnectAction(); });
            break;
        // These states offer no connection item, but the recents below are still added.
        case AppStateCase::requireSession:
        case AppStateCase::disconnecting: break;
    }

    const auto intents = dbHelper_->getRecentHistory(DefaultsKeys::currentVPNProtocol(), recentsCount);
    auto rows = SidebarHeaderItem::prepend(strings::sideBarRecentsServers(),
                                           SidebarRecentItem::items(intents, recentProvider_));
    if (rows.empty()) return;

    auto* recents = new QMenu(QString::fromStdString(strings::sideBarRecentsServers()), this);
    recents->setObjectName("recentsMenu");
    addMenu(recents);
    // The first row is the header, whose text the submenu already carries as its title. Skipping
    // it with begin() + 1 is valid because empty rows returned above.
    for (auto row = rows.begin() + 1; row != rows.end(); ++row) {
        // The target is copied into the handler, since the rows are gone once this method returns.
        auto* item = addNamedItem(*recents, {}, "connectAction", this,
                                  [this, target = (*row)->target()] { connectAction(target); });
        setPlainTitle(item, (*row)->title());
    }
}

void DockMenu::addStopItem() {
    // Under an active auto-connect rule the item switches the rule off as well as disconnecting; a
    // plain disconnect would leave the rule on.
    if (services_.isAutoConnectRuleActive(autoConnectRulesManager_)) {
        addNamedItem(*this, strings::autoConnectDisable(), "disableAutoConnect", this,
                     [this] { disableAutoConnect(); });
    } else {
        addNamedItem(*this, strings::disconnect(), "disconnectAction", this, [this] { disconnectAction(); });
    }
}

// A recent row without a target does nothing when chosen.
void DockMenu::connectAction(const std::optional<core::ConnectionTarget>& target) {
    if (target) services_.connect(*target, ConnectSource::dockIconRecents);
}

void DockMenu::quickConnectAction() { services_.connect(core::ConnectionTarget::quick(), ConnectSource::dockIconBest); }

void DockMenu::disableAutoConnect() {
    // Changes only the rule in a copy of the stored settings, so the other settings are written
    // back as they were. The rule is saved as off before the forced disconnect, so that it is no
    // longer on when the connection ends.
    auto config = dbHelper_->autoConnectConfig();
    config.connectRule = core::AutoConnectRule::off;
    dbHelper_->updateAutoConnectConfig(config);
    services_.disconnect(true);
}

void DockMenu::disconnectAction() { services_.disconnect(false); }

void DockMenu::resumeVPNConnection() {
    services_.resumeVPN();
    services_.trackSnoozeCancel(storedSnoozeName(), SnoozeSource::dockIcon);
}

// Searches submenus too, and gives null when the current state did not add the item. The recents
// share one name, so this can't pick a particular one of them.
QAction* DockMenu::item(const char* name) const { return findChild<QAction*>(name); }

bool DesktopActions::activate(const std::string& actionName, const std::function<DockMenu*()>& makeMenu) {
    std::vector<const char*> names;
    if (actionName == quickConnect) {
        names = {"quickConnectAction"};
    } else if (actionName == disconnect) {
        // The menu holds at most one of these two. With an active auto-connect rule while
        // connected, "disconnectAction" is not found and "disableAutoConnect" is triggered
        // instead.
        names = {"disconnectAction", "disableAutoConnect"};
    } else {
        applicationLogger()->info("No desktop action \"" + actionName + "\": ignored");
        // Leaves before makeMenu is called, so an unknown name costs no state or database lookup.
        return false;
    }
    // Takes ownership of the menu, which must not be null. It lives until this method returns, so
    // the item is still there while trigger() runs its handler.
    const std::unique_ptr<DockMenu> menu(makeMenu());
    for (const char* name : names) {
        if (QAction* item = menu->item(name)) {
            item->trigger();
            // True says that an item was triggered, not that the connection has changed.
            return true;
        }
    }
    applicationLogger()->info("Desktop action \"" + actionName + "\" has nothing to do in this state");
    return false;
}

}  // namespace zelk::app
