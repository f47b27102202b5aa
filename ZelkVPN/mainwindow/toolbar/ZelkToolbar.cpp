/*
 * Rebuilds a row of actions from the application state and turns their clicks into calls on
 * injected functions. State and sign-in notices come through a relay to update(), which picks the
 * identifiers and the status configuration, a trusted network going before the state.
 * replaceItems() then drops the old actions and gets new ones from makeItem(). Clicks come back
 * through handle(), which connects, disconnects, starts sign-in or opens a menu placed by
 * origin(). shownItems_ records what is on display, and removal, centring and menu placement all
 * read it. The status item survives each rebuild, since its host owns it.
 */
#include "ZelkVPN/mainwindow/toolbar/ZelkToolbar.h"

#include <QEvent>
#include <QLayout>
#include <QMainWindow>
#include <QMenu>
#include <QWidgetAction>

#include <algorithm>

#include "ZelkVPN/base/AppLogger.h"
#include "ZelkVPN/base/Routes.h"
#include "ZelkVPN/base/SharedServices.h"
#include "ZelkVPN/connection/AutoConnectOperations.h"
#include "ZelkVPN/connection/ConnectHelper.h"
#include "ZelkVPN/connection/ConnectionAlerts.h"
#include "ZelkVPN/mainwindow/menus/AdjustMenus.h"
#include "ZelkVPN/mainwindow/toolbar/ToolbarItems.h"
#include "ZelkVPN/mainwindow/window/AppWindow.h"
#include "ZelkVPN/uikit/ViewHelpers.h"

namespace zelk::app {

namespace {

/// Stands in for the toolbar where others keep it: a state delivery still queued
/// when the toolbar goes finds it gone.
class ToolbarRelay final : public core::AppStateChangeDelegate, public ZelkAuthStateDelegate {
public:
    explicit ToolbarRelay(ZelkToolbar* toolbar) : toolbar_(toolbar) {}
    void appStateChange(const core::AppStateManagerConstants::AppState& state,
                        const std::optional<core::Server>& server) override {
        if (toolbar_) toolbar_->appStateChange(state, server);
    }
    void authStateDidChange(bool isInProgress) override {
        if (toolbar_) toolbar_->authStateDidChange(isInProgress);
    }

private:
    // Does not own the toolbar, which itself owns this relay through relay_. It turns null when
    // the toolbar is destroyed, so both forwards above become no-ops.
    QPointer<ZelkToolbar> toolbar_;
};

/// An expanding spacer between the toolbar's groups.
QWidgetAction* makeFlexibleSpace(QObject* parent) {
    // The action is a child of `parent`, and setDefaultWidget() below gives it the widget, so
    // deleting the action in removeItems() takes the spacer along.
    auto* action = new QWidgetAction(parent);
    action->setObjectName(ZelkToolbarItemConfiguration::flexibleSpaceItemIdentifier);
    auto* space = new QWidget;
    space->setObjectName(ZelkToolbarItemConfiguration::flexibleSpaceItemIdentifier);
    space->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    action->setDefaultWidget(space);
    return action;
}

}  // namespace

// Binds the toolbar's function table to the application. The lambdas capture the rules manager
// itself and not `shared`, so they do not lean on that reference after the return.
ZelkToolbar::Services ZelkToolbar::applicationServices(SharedServices& shared) {
    Services services;
    // The cast selects the inherited part of Services, so one assignment fills connect,
    // disconnect, snooze and the other shared actions. The fields that Services adds are set one
    // by one below.
    static_cast<ConnectionActions&>(services) = ConnectionActions::application(shared);
    services.openPreferences = [] { routes::open(Route::preferences()); };
    services.connectToResolvedTarget = [manager = shared.autoConnectRulesManager()] {
        connectToResolvedTarget(manager);
    };
    services.isAutoConnectRuleActive = [manager = shared.autoConnectRulesManager()] {
        return isAutoConnectRuleActive(manager);
    };
    services.dbHelper = shared.dbHelper();
    services.autoConnectRulesManager = shared.autoConnectRulesManager();
    services.logger = shared.appLogger();
    return services;
}

// Members are initialised in the order the header declares them. The adjuster therefore reads
// wifiNameProvider_ and networkObserver_ after they are set, and takes its rules manager and
// database helper from the `services` parameter before services_ moves it away. Moving services_
// above autoConnectAdjuster_ in the class would hand the adjuster emptied values.
ZelkToolbar::ZelkToolbar(QMainWindow* parentWindow,
                         std::unique_ptr<ToolbarStatusItemHosting> toolbarStatusViewCoordinator,
                         core::WiFiNameProvider::Ptr wifiNameProvider,
                         std::shared_ptr<ZelkToolbarItemConfiguration> itemConfiguration,
                         core::ReachabilityNotifying::Ptr networkObserver, core::AppStateManager::Ptr appStateManager,
                         std::shared_ptr<ZelkAuthService> zelkAuthService, Services services)
    : QToolBar(parentWindow),
      toolbarStatusViewCoordinator_(std::move(toolbarStatusViewCoordinator)),
      wifiNameProvider_(std::move(wifiNameProvider)),
      itemConfiguration_(std::move(itemConfiguration)),
      networkObserver_(std::move(networkObserver)),
      autoConnectAdjuster_(std::make_shared<AutoConnectAdjuster>(wifiNameProvider_, services.autoConnectRulesManager,
                                                                 networkObserver_, services.dbHelper)),
      appStateManager_(std::move(appStateManager)),
      zelkAuthService_(std::move(zelkAuthService)),
      parentWindow_(parentWindow),
      services_(std::move(services)) {
    setObjectName("mainToolbar");
    setStyleSheet(AppWindow::toolbarStyleSheet());
    setMovable(false);
    setFloatable(false);
    // Prevents the main window's own context menu, the one that lists toolbars and can hide them,
    // from opening on a right click here.
    setContextMenuPolicy(Qt::PreventContextMenu);
    setToolButtonStyle(Qt::ToolButtonIconOnly);
    // Room for the status view under the window manager's title bar.
    setMinimumHeight(52);
    // The toolbar's lifetime belongs to its Qt parent, so it cannot be handed out as a shared
    // pointer. The relay can, and it is registered with both sources in the toolbar's place.
    auto relay = std::make_shared<ToolbarRelay>(this);
    // Keeps the relay alive for as long as the toolbar, as the sources hold it only weakly;
    // without this the notices would stop once the constructor ends. A shared_ptr<void> still runs
    // the right destructor, so the header need not know the relay's class.
    relay_ = relay;
    if (appStateManager_) appStateManager_->registerAppStateDelegate(relay);
    if (zelkAuthService_) zelkAuthService_->stateDelegates().add(relay);
}

ZelkToolbar::~ZelkToolbar() {
    // The status item belongs to its host, which goes after this body.
    removeItems();
}

void ZelkToolbar::appStateChange(const AppState& state, const std::optional<core::Server>& server) {
    update(state, server);
}

// The flag is ignored and the current state is read again. The rebuild is still needed, because
// makeItem() asks the auth service whether the login and signup buttons may be enabled.
void ZelkToolbar::authStateDidChange(bool) {
    if (appStateManager_) update(appStateManager_->appState(), appStateManager_->intendedServer());
}

// Chooses by priority: trusted network, snoozed with an active rule, connected with an active
// rule, then the plain state. Each branch sets both the identifiers and the status configuration,
// so the buttons and the status view describe the same situation. For example, a connected state
// on a trusted network shows the untrust button and not disconnect.
void ZelkToolbar::update(const AppState& state, const std::optional<core::Server>& server) {
    const auto serverName = server ? std::optional<std::string>(server->name) : std::nullopt;
    // A lambda so that the rule is looked up only once the state is known to be snoozed or
    // connected; an unset function counts as no active rule.
    const auto ruleActive = [this] { return services_.isAutoConnectRuleActive && services_.isAutoConnectRuleActive(); };
    // Without a network observer or a Wi-Fi name provider no network counts as trusted, and the
    // choice falls to the state.
    const bool trusted =
        networkObserver_ && wifiNameProvider_ &&
        OnTrustedNetworkManager{networkObserver_, wifiNameProvider_, services_.dbHelper}.isOnTrustedNetwork();

    std::vector<std::string> identifiers;
    ToolbarStatusViewConfiguration configuration;
    if (trusted) {
        identifiers = itemConfiguration_->trustedNetworkItems();
        const bool onEthernet =
            networkObserver_ && networkObserver_->connectionType() == core::ConnectionType::ethernet;
        // The argument is false on ethernet and true for every other connection type.
        configuration = ToolbarStatusViewConfigurationFactory::trustedNetworkConfiguration(!onEthernet);
    } else if (state.stateCase() == AppState::Case::snoozed && ruleActive()) {
        identifiers = itemConfiguration_->snoozedAutoConnectItems();
        configuration = ToolbarStatusViewConfigurationFactory::autoConnectConfiguration(serverName, true);
    } else if (state.stateCase() == AppState::Case::connected && ruleActive()) {
        identifiers = itemConfiguration_->autoConnectItems();
        configuration = ToolbarStatusViewConfigurationFactory::autoConnectConfiguration(serverName, false);
    } else {
        identifiers = itemConfiguration_->items(state);
        configuration = ToolbarStatusViewConfigurationFactory::configuration(state, serverName);
    }
    replaceItems(identifiers);
    if (toolbarStatusViewCoordinator_) toolbarStatusViewCoordinator_->apply(configuration);
}

std::vector<std::string> ZelkToolbar::itemIdentifiers() const {
    std::vector<std::string> identifiers;
    for (const auto& shown : shownItems_) identifiers.push_back(shown.first);
    return identifiers;
}

// Takes the shown actions off the toolbar and leaves shownItems_ empty, so a second call does
// nothing. The status item is only detached: replaceItems() will add the same object again, and
// deleting it would leave its host with a dangling pointer.
void ZelkToolbar::removeItems() {
    QAction* statusItem = toolbarStatusViewCoordinator_ ? toolbarStatusViewCoordinator_->statusToolbarItem() : nullptr;
    for (const auto& [identifier, action] : shownItems_) {
        removeAction(action);
        // Later: the item may be the one whose click led here.
        if (action != statusItem) action->deleteLater();
    }
    shownItems_.clear();
}

// Rebuilds from scratch without comparing old and new lists. The order of `identifiers` is the
// order on screen, and the flexible space may occur more than once, each time as a new action.
void ZelkToolbar::replaceItems(const std::vector<std::string>& identifiers) {
    removeItems();
    for (const auto& identifier : identifiers) {
        QAction* action = identifier == ZelkToolbarItemConfiguration::flexibleSpaceItemIdentifier
                              ? makeFlexibleSpace(this)
                              : makeItem(identifier);
        // Unknown identifiers, and the status view when there is no host, give no action and are
        // skipped. They are not recorded either, so shownItems_ holds only what was really added.
        if (!action) continue;
        addAction(action);
        shownItems_.emplace_back(identifier, action);
    }
}

// Measures how far the status view is from the middle and corrects the spacer on its left by that
// distance. With a toolbar 1000 wide the middle is at x 499; a status view centred at 540 is 41
// too far right, so a spacer of 400 becomes 359.
void ZelkToolbar::balanceSpaces() {
    // The space before the status item takes the width that puts the item in the
    // middle of the toolbar (so of the window); the one after it takes the rest.
    QWidget* before = nullptr;
    QWidget* status = nullptr;
    for (const auto& [identifier, action] : shownItems_) {
        // The search stops at the status view, so `before` ends as the nearest spacer to its left
        // and the one after it is never touched.
        if (identifier == rawValue(ZelkToolbarItem::statusView)) {
            status = widgetForAction(action);
            break;
        }
        if (identifier == ZelkToolbarItemConfiguration::flexibleSpaceItemIdentifier) before = widgetForAction(action);
    }
    // Hidden widgets may not have been laid out yet, and their geometry would give a meaningless
    // offset.
    if (!before || !status || !status->isVisible() || !before->isVisible()) return;
    const int offset = status->geometry().center().x() - rect().center().x();
    // Clamped at zero: when the status view is further right than the spacer is wide, it cannot be
    // fully centred.
    const int width = std::max(0, before->width() - offset);
    // setFixedWidth() causes another LayoutRequest, which leads back here through event(). The two
    // tests end that loop, once the view is centred or once the wanted width is already the one
    // set.
    if (offset != 0 && width != before->minimumWidth()) before->setFixedWidth(width);
}

bool ZelkToolbar::event(QEvent* event) {
    const bool handled = QToolBar::event(event);
    // A layout request follows changes of items or size hints, such as a longer status text, that
    // need not resize the toolbar. The base class has handled the event by now, so the spacers are
    // measured afterwards.
    if (event->type() == QEvent::LayoutRequest) balanceSpaces();
    return handled;
}

void ZelkToolbar::resizeEvent(QResizeEvent* event) {
    QToolBar::resizeEvent(event);
    balanceSpaces();
}

// Built on first use and then kept, so all items share one handler. The handler holds the toolbar
// weakly, because removed items live on until their deferred deletion.
const ToolbarItemFactory& ZelkToolbar::itemFactory() {
    if (!itemFactory_) {
        itemFactory_ = ToolbarItemFactory{[weak = QPointer<ZelkToolbar>(this)](ZelkToolbarItem item) {
                                              if (weak) weak->handle(item);
                                          },
                                          20};
    }
    return *itemFactory_;
}

// Sizes each button from its own size hint, measured after it is configured so that the title or
// image counts. Apart from the status view, the result is a new action with the toolbar as parent,
// and the caller has to add it or delete it.
QAction* ZelkToolbar::makeItem(const std::string& identifier) {
    const auto item = zelkToolbarItem(identifier);
    if (!item) return nullptr;
    const auto& factory = itemFactory();
    // Applies to login and signup only. Without an auth service they stay enabled, but startAuth()
    // then returns at once.
    const bool signInAllowed = !zelkAuthService_ || zelkAuthService_->allowsNewRequest();
    const auto intrinsicWidth = [](QWidget* view) { return view->sizeHint().width(); };

    switch (*item) {
        case ZelkToolbarItem::quickConnect:
        case ZelkToolbarItem::tryAgain:
        case ZelkToolbarItem::signup: {
            auto* action = new ButtonToolbarItem(this);
            const bool enabled = *item != ZelkToolbarItem::signup || signInAllowed;
            action->configure(*item, ZelkButtonConfiguration::title(title(*item)), true, factory.interactionHandler,
                              enabled);
            const int w = intrinsicWidth(action->button);
            // Sign-up keeps its own width up to the bound; the others are at least that wide.
            const int minimum =
                *item == ZelkToolbarItem::signup ? std::min(w, minimumItemWidth) : std::max(w, minimumItemWidth);
            action->button->setMinimumSize(minimum, itemHeight);
            return action;
        }
        case ZelkToolbarItem::login: {
            auto* action = new TextButtonToolbarItem(*item, factory.interactionHandler, signInAllowed, this);
            // The padding is added to the hint, so a text 60 wide gives a button and border of 80.
            // Only the height is capped.
            const int w = intrinsicWidth(action->button) + static_cast<int>(factory.buttonPadding);
            action->button->setMinimumSize(w, itemHeight);
            action->button->setMaximumHeight(itemHeight);
            action->addBorder(w, itemHeight);
            return action;
        }
        case ZelkToolbarItem::cancel:
        case ZelkToolbarItem::disconnect:
        case ZelkToolbarItem::adjustAutoConnect:
        case ZelkToolbarItem::untrust: {
            auto* action = new TextButtonToolbarItem(*item, factory.interactionHandler, true, this);
            // Minimum and maximum are set to the same size, which fixes the button: a hint of 90
            // gives 114 by 26, and a hint of 130 gives 130 by 26.
            const int w = std::max(intrinsicWidth(action->button), static_cast<int>(minimumItemWidth));
            // The border is drawn at the largest size, so the button takes it whole.
            action->button->setMaximumSize(w, itemHeight);
            action->button->setMinimumSize(w, itemHeight);
            action->addBorder(w, itemHeight);
            return action;
        }
        case ZelkToolbarItem::preferences:
        case ZelkToolbarItem::snooze: {
            auto* action = new ImageButtonToolbarItem(5, this);
            action->setObjectName(QString::fromStdString(identifier));
            // The button shows no text, so its accessible name is set explicitly below. Action and
            // button get separate object names, such as "snooze" and "snoozeButton".
            auto* button = new ToolbarImageButton(imageNamed(identifier), [weak = QPointer<ZelkToolbar>(this), item] {
                if (weak) weak->handle(*item);
            });
            button->setObjectName(QString::fromStdString(identifier) + "Button");
            button->setAccessibleName(QString::fromStdString(accessibilityLabel(*item)));
            button->setMinimumSize(intrinsicWidth(button) + static_cast<int>(2 * action->padding), itemHeight);
            action->setDefaultWidget(button);
            return action;
        }
        case ZelkToolbarItem::unSnooze: {
            auto* action = new ButtonToolbarItem(this);
            // The image is drawn over the whole button: it carries its own margins.
            auto configuration = ZelkButtonConfiguration::image(imageNamed("unSnooze"));
            configuration.widthPadding = 0;
            action->configure(*item, configuration, false, factory.interactionHandler, true);
            action->button->setMinimumSize(std::min(intrinsicWidth(action->button), static_cast<int>(minimumItemWidth)),
                                           itemHeight);
            return action;
        }
        case ZelkToolbarItem::statusView:
            // Returns the host's existing item, not a new one; this is the case that removeItems()
            // exempts from deletion.
            return toolbarStatusViewCoordinator_ ? toolbarStatusViewCoordinator_->statusToolbarItem() : nullptr;
        case ZelkToolbarItem::heightItem: return new HeightToolbarItem(this);
    }
    return nullptr;
}

// Every service is tested before it is called, so an action left unset in Services makes its
// button do nothing.
void ZelkToolbar::handle(ZelkToolbarItem item) {
    switch (item) {
        case ZelkToolbarItem::quickConnect:
            if (services_.connect) services_.connect(core::ConnectionTarget::quick(), ConnectSource::quickConnect);
            break;
        case ZelkToolbarItem::tryAgain:
            // Makes the same quick connection as quickConnect; only the reported source differs.
            if (services_.connect) services_.connect(core::ConnectionTarget::quick(), ConnectSource::tryAgain);
            break;
        case ZelkToolbarItem::login: startAuth(false); break;
        case ZelkToolbarItem::signup: startAuth(true); break;
        case ZelkToolbarItem::cancel:
        case ZelkToolbarItem::disconnect:
            // Cancelling a pending connection and ending a running one take the same path, with
            // false where turnAutoConnectOff() passes true.
            if (services_.disconnect) services_.disconnect(false);
            break;
        case ZelkToolbarItem::adjustAutoConnect: adjustAutoConnect(); break;
        case ZelkToolbarItem::untrust:
            if (services_.connectToResolvedTarget) services_.connectToResolvedTarget();
            break;
        case ZelkToolbarItem::preferences:
            if (services_.openPreferences) services_.openPreferences();
            break;
        case ZelkToolbarItem::snooze: showSnoozeMenu(); break;
        case ZelkToolbarItem::unSnooze:
            if (services_.resume) services_.resume();
            if (auto tracker = services_.connectionEventTracker ? services_.connectionEventTracker() : nullptr)
                tracker->trackSnoozeCancel(storedSnoozeName(), SnoozeSource::toolbar);
            break;
        case ZelkToolbarItem::statusView:
        case ZelkToolbarItem::heightItem: break;
    }
}

void ZelkToolbar::startAuth(bool isRegistration) {
    if (!zelkAuthService_) return;
    // The failure callback can run after the toolbar is gone. It therefore carries its own copy of
    // showLoginError and then shows the error without a parent widget.
    auto flow = zelkAuthService_->makeAuthFlow(
        isRegistration, [weak = QPointer<ZelkToolbar>(this),
                         show = services_.showLoginError](const core::ZelkAuthFlow::AuthError& failure) {
            if (weak) {
                weak->showAuthError(failure.error);
            } else if (show) {
                show(failure.error, nullptr);
            }
        });
    if (flow) flow->start();
    zelkAuthService_->trackIntent(isRegistration);
}

void ZelkToolbar::showAuthError(const core::ResponseError& error) {
    if (services_.showLoginError)
        services_.showLoginError(error, parentWindow_ ? parentWindow_->centralWidget() : nullptr);
}

// The menu's callback holds the toolbar weakly, as the menu may still be open when the toolbar
// goes. popUp() takes charge of the menu from here on.
void ZelkToolbar::showSnoozeMenu() {
    if (!parentWindow_) return;
    auto* menu = new SnoozeAdjustMenu([weak = QPointer<ZelkToolbar>(this)](SnoozeDuration duration) {
        if (weak) weak->snoozeSelected(duration);
    });
    if (auto tracker = services_.connectionEventTracker ? services_.connectionEventTracker() : nullptr)
        tracker->trackSnoozeShown(SnoozeSource::toolbar);
    popUp(menu, ZelkToolbarItem::snooze);
}

void ZelkToolbar::snoozeSelected(SnoozeDuration duration) {
    if (services_.snooze) services_.snooze(duration);
    if (auto tracker = services_.connectionEventTracker ? services_.connectionEventTracker() : nullptr)
        tracker->trackSnoozeIntent(snoozeName(duration), SnoozeSource::toolbar);
}

// The menu depends on the connection at the time of the click, since ethernet and Wi-Fi are
// trusted in different ways. With any other type, or without an observer, there is no network to
// trust, so auto-connect is switched off without asking.
void ZelkToolbar::adjustAutoConnect() {
    const auto type = networkObserver_ ? networkObserver_->connectionType() : core::ConnectionType::none;
    QPointer<ZelkToolbar> weak(this);
    if (type == core::ConnectionType::ethernet) {
        showAutoConnectAdjustMenu(true, [weak](AutoConnectAdjustAction action) {
            if (weak) weak->handleEthernetAdjustChoice(action);
        });
    } else if (type == core::ConnectionType::wifi) {
        showAutoConnectAdjustMenu(false, [weak](AutoConnectAdjustAction action) {
            if (weak) weak->handleWifiAdjustChoice(action);
        });
    } else {
        turnAutoConnectOff();
    }
}

void ZelkToolbar::showAutoConnectAdjustMenu(bool isEthernet,
                                            std::function<void(AutoConnectAdjustAction)> itemSelected) {
    if (!parentWindow_) return;
    popUp(new AutoConnectAdjustMenu(isEthernet ? AutoConnect::editOnEthernetRule : AutoConnect::editOnWifiRule,
                                    std::move(itemSelected)),
          ZelkToolbarItem::adjustAutoConnect);
}

// Takes over `menu`: it is either passed on to popUpMenu or deleted here, so callers must not use
// it afterwards.
void ZelkToolbar::popUp(QMenu* menu, ZelkToolbarItem item) {
    const auto point = origin(item, parentWindow_);
    if (!point || !services_.popUpMenu) {
        delete menu;
        return;
    }
    // origin() yields a point only for a non-null view, so parentWindow_ is known to be set here.
    // The point is in window coordinates and is mapped back to the screen.
    services_.popUpMenu(menu, parentWindow_->mapToGlobal(*point));
}

std::optional<QPoint> ZelkToolbar::origin(ZelkToolbarItem item, QWidget* view) const {
    const auto identifier = rawValue(item);
    const auto found = std::find_if(shownItems_.begin(), shownItems_.end(),
                                    [&identifier](const auto& shown) { return shown.first == identifier; });
    QWidget* itemView = found != shownItems_.end() ? widgetForAction(found->second) : nullptr;
    if (!itemView || !view) {
        if (services_.logger) services_.logger->error("can't find specified item for auto connect menu");
        return std::nullopt;
    }
    // Goes through screen coordinates, so `view` need not be an ancestor of the item. An item at
    // (800, 100) on screen and 26 high gives (800, 126), which is (600, 66) in a window whose
    // origin is at (200, 60).
    return view->mapFromGlobal(itemView->mapToGlobal(QPoint(0, itemView->height())));
}

// Changes one field of the stored configuration and writes the whole back, so the other settings
// are kept. The rule is stored before the disconnect, so it already reads as off when the
// connection is taken down.
void ZelkToolbar::turnAutoConnectOff() {
    if (services_.dbHelper) {
        auto config = services_.dbHelper->autoConnectConfig();
        config.connectRule = core::AutoConnectRule::off;
        services_.dbHelper->updateAutoConnectConfig(config);
    }
    if (services_.disconnect) services_.disconnect(true);
}

void ZelkToolbar::handleWifiAdjustChoice(AutoConnectAdjustAction action) {
    if (action == AutoConnectAdjustAction::disableAutoConnect) return turnAutoConnectOff();
    if (!autoConnectAdjuster_ || !autoConnectAdjuster_->wifiNameProvider()) return;
    // The name is read when the choice is made, not when the menu opened, so the network joined at
    // that moment is the one trusted. Without a name nothing is changed.
    if (const auto name = autoConnectAdjuster_->wifiNameProvider()->currentWiFiName()) {
        autoConnectAdjuster_->addTrustedWifiNetwork(*name);
    }
}

void ZelkToolbar::handleEthernetAdjustChoice(AutoConnectAdjustAction action) {
    if (action == AutoConnectAdjustAction::disableAutoConnect) return turnAutoConnectOff();
    if (autoConnectAdjuster_) autoConnectAdjuster_->setEthernetTrusted(true);
}

}  // namespace zelk::app
