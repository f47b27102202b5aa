/*
 * Drives a world map of countries from the connection state. `make()` builds the model and the
 * pane, whose constructor wires buttons, observers and delegates before `viewDidLoad()` fills the
 * map; the first show event then restores the saved position. Each state passed to
 * `updateUserStateView()` picks a pin through `selectPin()`, which changes the zoom, saves the new
 * position through `interactor` and moves the map. The map calls back through `MapDelegate` for
 * pin views and region changes. The zoom level lives in the map view itself, so code here writes
 * it first and sets the region afterwards.
 */
#include "ZelkVPN/mainwindow/main/MainViewController.h"

#include <QMenu>
#include <QResizeEvent>

#include <algorithm>
#include <cmath>

#include "ZelkAppCore/connection/LastConnectionIntent.h"
#include "ZelkVPN/analytics/AnalyticsTrackersContainer.h"
#include "ZelkVPN/base/AppIdentifiers.h"
#include "ZelkVPN/base/DefaultsKeys.h"
#include "ZelkVPN/base/LocalizedStrings.h"
#include "ZelkVPN/base/Routes.h"
#include "ZelkVPN/base/SharedServices.h"
#include "ZelkVPN/connection/ConnectHelper.h"
#include "ZelkVPN/connection/ConnectionAlerts.h"
#include "ZelkVPN/connection/NetworkObservation.h"
#include "ZelkVPN/mainwindow/map/CountryCoordinates.h"
#include "ZelkVPN/notifications/NotificationsPanel.h"
#include "ZelkVPN/notifications/PushServices.h"
#include "ZelkVPN/support/HelpMenu.h"
#include "ZelkVPN/uikit/InformationScreens.h"
#include "ZelkVPN/uikit/Palette.h"
#include "ZelkVPN/uikit/ViewHelpers.h"
#include "platform/desktop/DesktopServices.h"

namespace zelk::app {

using AppState = core::AppStateManagerConstants::AppState;
using StateCase = AppState::Case;

namespace {

// The range is five steps wide: 1.7 + 5 × 0.3 = 3.2. A change to one of these three values should
// keep that relation, or the zoom buttons stop landing on the ends.
constexpr double kMinZoomLevel = 1.7;
constexpr double kMaxZoomLevel = 3.2;
constexpr double kZoomStep = 0.3;
constexpr int kButtonSize = 32;
constexpr int kMargin = 16;

/// A level within the map's range, on the grid of tenths.
double clampedZoomLevel(double level) {
    // Rounding removes the drift of repeated steps: 2.5999999999999996 becomes 2.6, and 3.4 is
    // first cut to 3.2. With `kMinZoomLevel` as the first argument of `std::max`, a NaN level
    // comes out as 1.7.
    return std::round(std::min(kMaxZoomLevel, std::max(kMinZoomLevel, level)) * 10.0) / 10.0;
}

/// The table position of a country, or (0, 0) for a code it does not list.
Coordinate tableCoordinate(const std::optional<std::string>& code) {
    // The table's pairs are latitude first, then longitude, the order in which `Coordinate` is
    // filled elsewhere here.
    if (!code) return {};
    const auto& table = countryCoordinates();
    const auto found = table.find(*code);
    if (found == table.end()) return {};
    return {found->second[0], found->second[1]};
}

QPushButton* mapButton(const QString& text, const char* name, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setObjectName(name);
    // The fixed square is what `resizeEvent()` counts on when it places the buttons by
    // `kButtonSize` alone.
    button->setFixedSize(kButtonSize, kButtonSize);
    button->setCursor(Qt::PointingHandCursor);
    button->setFocusPolicy(Qt::NoFocus);
    const auto border = ThemeColor::borderGrey().name();
    const auto textColor = AppColor::deepBlue().name();
    const auto disabled = ThemeColor::disabledText().name();
    button->setStyleSheet(QStringLiteral("QPushButton { background: white; color: %1; border: 1px solid %2; "
                                         "border-radius: 4px; font-size: 18px; font-weight: 500; }"
                                         "QPushButton:pressed { background: #F2F2F2; }"
                                         "QPushButton:disabled { color: %3; }")
                              .arg(textColor, border, disabled));
    return button;
}

}  // namespace

/// The map's delegate, held by the controller; the map keeps it weakly.
class MainViewController::MapDelegate final : public MapViewDelegate {
public:
    // Keeps a plain reference, so it must not be called once the controller is gone; the map's
    // weak hold and the controller's ownership of the delegate serve that.
    explicit MapDelegate(MainViewController& owner) : owner_(owner) {}
    MapAnnotationView* viewFor(MapView&, const MapPinPtr& pin) override { return owner_.viewFor(pin); }
    void regionDidChangeAnimated(MapView&, bool) override { owner_.regionDidChange(); }

private:
    MainViewController& owner_;
};

/// The server manager's delegate, held by the controller; it lives as long as the controller.
class MainViewController::ServersListener final : public core::ServersUpdatable {
public:
    // The pointer may become null: another holder of the shared listener can keep it after the
    // pane is destroyed, and an update arriving then is dropped.
    explicit ServersListener(MainViewController* owner) : owner_(owner) {}
    void serverListUpdated() override {
        if (owner_) owner_->serverListUpdated();
    }
    void forget() { owner_ = nullptr; }

private:
    MainViewController* owner_;
};

// Most entries are looked up when called, not when this runs: the event handlers and the
// notifications processor are fetched anew each time. The server manager and the connect helper
// are taken once, here.
MainViewController::Services MainViewController::applicationServices(SharedServices& shared) {
    Services services;
    services.serverManager = shared.serverManager();
    services.eventHandlers = [] { return routeServices().eventHandlers(); };
    services.connect = [connectHelper = shared.connectHelper()](const core::ConnectionTarget& target,
                                                                ConnectSource source) {
        connectHelper->connect(target, source);
    };
    services.notify = [](const std::string& title, const std::string& text) {
        UserNotificationCenter::shared()->notify(title, text);
    };
    services.newAppStorePageURL = &app::newAppStorePageURL;
    services.openURL = &platform::DesktopServices::openURL;
    services.makeHelpMenu = [](QWidget* parent) -> QMenu* { return new HelpMenu(parent); };
    services.notificationsProcessor = [] { return NotificationsProcessor::shared(); };
    return services;
}

// The pane is created without a parent, so the caller must give it one or delete it.
MainViewController* MainViewController::make(SharedServices& shared) {
    auto viewModel = MainViewModel::make(
        shared.appStateManager(), shared.userSession(), shared.autoConnectRulesManager(), ZelkAuthService::shared(),
        shared.appLogger(), shared.dbHelper(), makeReachabilityNotifier(), shared.vpnManager(), shared.connectHelper());
    // Captures `shared` by reference: the shared services must outlive the model.
    viewModel->touchBarServices = [&shared] { return TouchBarManager::applicationServices(shared); };
    auto* controller = new MainViewController(viewModel, applicationServices(shared));
    // Set only after the constructor has returned, so map movements reported during construction
    // find no keeper and do not overwrite the saved position. The weak pointer stays valid because
    // the controller owns the same model.
    controller->interactor = viewModel;
    return controller;
}

MainViewController::MainViewController(MainViewModel::Ptr viewModel, Services services, QWidget* parent)
    : QWidget(parent),
      viewModel_(std::move(viewModel)),
      services_(std::move(services)),
      mapView_(new MapView(this)),
      helpButton_(mapButton(QStringLiteral("?"), "helpButton", this)),
      zoomInButton_(mapButton(QStringLiteral("+"), "zoomInButton", this)),
      zoomOutButton_(mapButton(QStringLiteral("\u2212"), "zoomOutButton", this)),
      appMoveViewContainer_(new QWidget(this)),
      notificationsListContainer_(new QWidget(this)),
      mapDelegate_(std::make_shared<MapDelegate>(*this)),
      serversListener_(std::make_shared<ServersListener>(this)) {
    // The map was the first child created, so Qt stacks the buttons and both containers above it.
    setObjectName("mainViewController");
    appMoveViewContainer_->setObjectName("appMoveViewContainer");
    notificationsListContainer_->setObjectName("notificationsListContainer");

    // The notification centre, over the push side's processor when the application runs one.
    if (auto processor = services_.notificationsProcessor ? services_.notificationsProcessor() : nullptr) {
        auto listModel = std::make_shared<NotificationsViewModel>(
            std::make_shared<NotificationsCoordinator>(), std::make_shared<NotificationsProvider>(viewModel_->dbHelper),
            std::move(processor), UserNotificationCenter::shared(), ImageProvider::shared(),
            std::make_shared<UserNotificationEventsTracker>(
                AnalyticsTrackersContainer::over(services_.eventHandlers())));
        // The list model has two roles, the controller's model and its interactor, and both must
        // be the same object.
        notificationsListController_ = new NotificationsController(listModel);
        notificationsListController_->interactor = listModel;
    }

    const auto center = platform::NotificationCenter::defaultCenter();
    favoritesObservation_ = center->addObserver(NotificationNames::reloadFavorites(), nullptr,
                                                [this](const platform::Notification&) { reloadTouchbar(); });
    // Countries are read per protocol, so a protocol change makes the present pins stale and they
    // are built again.
    protocolObservation_ = center->addObserver(NotificationNames::vpnProtocolDidChange(), nullptr,
                                               [this](const platform::Notification&) { assignCountriesAndServers(); });
    if (viewModel_->zelkAuthService) {
        // The aliasing constructor yields a pointer to this pane that shares the lifetime of the
        // small token, not of the pane. Releasing the last copy therefore frees the token and
        // never deletes the widget, while weak pointers made from it expire with the token.
        viewModel_->zelkAuthService->stateDelegates().add(
            std::shared_ptr<ZelkAuthStateDelegate>(authDelegateLifetime_, static_cast<ZelkAuthStateDelegate*>(this)));
    }

    QObject::connect(zoomInButton_, &QPushButton::clicked, this, [this] { zoomInAction(); });
    QObject::connect(zoomOutButton_, &QPushButton::clicked, this, [this] { zoomOutAction(); });
    QObject::connect(helpButton_, &QPushButton::clicked, this, [this] { helpButtonAction(); });
    // Comes last because it uses the listener, the map delegate, the buttons and the notification
    // list made above.
    viewDidLoad();
}

// The token goes first, then the listener forgets the pane, and only then is it deregistered, so a
// server update arriving in between does not reach a half-destroyed controller.
MainViewController::~MainViewController() {
    authDelegateLifetime_.reset();
    serversListener_->forget();
    if (services_.serverManager) services_.serverManager->deregister(serversListener_);
}

void MainViewController::viewDidLoad() {
    if (services_.serverManager) services_.serverManager->register_(serversListener_);
    mapView_->setDelegate(mapDelegate_);
    // `setZoomLevel()` calls this hook by hand, since the level is a plain field of the map.
    mapView_->zoomLevelDidChange = [this](double level) { updateZoomButtons(level); };
    track(services_.eventHandlers(), TrackingEvent::screenView(AnalyticsScreen::main));
    assignCountriesAndServers();

    if (notificationsListController_) {
        notificationsListController_->setParent(notificationsListContainer_);
        pinToEdges(notificationsListController_, notificationsListContainer_);
        // Set before the view is loaded, so that a size reported during loading already leads to a
        // layout.
        notificationsListController_->preferredSizeChanged = [this] { layoutNotifications(); };
        notificationsListController_->loadViewIfNeeded();
    }

    moveAppPrompt_ = fromNib<MoveAppMainBottomView>();
    moveAppPrompt_->setParent(appMoveViewContainer_);
    pinToEdges(moveAppPrompt_, appMoveViewContainer_);
    // While hidden the prompt takes no height in `resizeEvent()`, and the zero below lets the
    // button row sit just one margin above the window's bottom.
    appMoveViewContainer_->hide();
    bottomStackViewBottom_ = 0;
    if (const auto url = services_.newAppStorePageURL()) {
        // Function and link are copied into the action, so a click depends on neither the local
        // `url` nor this pane. Without a link, no action is set here.
        moveAppPrompt_->buttonAction = [open = services_.openURL, link = *url] { open(link); };
    }
    updateZoomButtons(mapView_->currentZoomLevel);
}

void MainViewController::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Qt sends a show event each time the widget is shown again. Restoring the map on later ones
    // would throw away the position the user has moved to.
    if (appeared_) return;
    appeared_ = true;
    viewDidAppear();
}

void MainViewController::viewDidAppear() {
    restoreMap();
    viewModel_->logger->info("Loaded main app controller.");
}

// Everything is measured up from the bottom edge. In an 800 × 600 pane with the prompt hidden,
// `bottom` is 584: the help button goes to (16, 552), zoom out to (752, 552) and zoom in to (752,
// 519), one pixel above its neighbour.
void MainViewController::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    const int width = event->size().width();
    const int height = event->size().height();
    mapView_->setGeometry(0, 0, width, height);
    const int promptHeight = appMoveViewContainer_->isVisible() ? moveAppPrompt_->sizeHint().height() : 0;
    appMoveViewContainer_->setGeometry(0, height - promptHeight, width, promptHeight);
    const int bottom = height - promptHeight - bottomStackViewBottom_ - kMargin;
    helpButton_->move(kMargin, bottom - kButtonSize);
    zoomOutButton_->move(width - kMargin - kButtonSize, bottom - kButtonSize);
    zoomInButton_->move(width - kMargin - kButtonSize, bottom - 2 * kButtonSize - 1);
    // Must follow the button moves, because the list is placed from the help button's new
    // position.
    layoutNotifications();
}

// With the help button at y = 552 in an 800 × 600 pane, the list ends at 544 and may be up to 768
// wide and 528 high; a wanted 300 × 200 gives the rectangle (16, 344, 300, 200). The list grows
// upwards from that fixed lower edge.
void MainViewController::layoutNotifications() {
    // The centre stands on the help button's column, above it, and takes only the room its
    // elements show in, so that the map keeps the clicks elsewhere.
    if (!notificationsListController_) {
        notificationsListContainer_->setGeometry(0, 0, width(), 0);
        return;
    }
    const QSize wanted = notificationsListController_->sizeHint();
    const int bottom = helpButton_->y() - kMargin / 2;
    // The outer `std::max` keeps the size at zero or more when the pane is smaller than its
    // margins or the size hint is invalid (-1).
    const int roomWidth = std::max(0, std::min(wanted.width(), width() - 2 * kMargin));
    const int roomHeight = std::max(0, std::min(wanted.height(), bottom - kMargin));
    notificationsListContainer_->setGeometry(kMargin, bottom - roomHeight, roomWidth, roomHeight);
    notificationsListContainer_->raise();
}

// With nothing stored, the map keeps its own centre and level, and only the region is worked out
// for the present size. A stored level is brought into range first: 5.0 is restored as 3.2.
void MainViewController::restoreMap() {
    const auto stored = viewModel_->lastMapLocation();
    if (!stored) {
        setRegion(mapView_->centerCoordinate(), mapView_->currentZoomLevel, true);
        return;
    }
    const double level = clampedZoomLevel(stored->zoomLevel);
    // The level is written before the region because `regionDidChange()` saves the map's current
    // level; in the other order it could save the new centre with the old zoom.
    setZoomLevel(level);
    setRegion({stored->latitudeCenter, stored->longitudeCenter}, level, false);
}

// The region depends on the viewport's size in pixels as well as on the level, so the same level
// covers a different area after a resize.
void MainViewController::setRegion(Coordinate center, double zoomLevel, bool animated) {
    mapView_->setRegion(MapView::region(center, QSizeF(mapView_->viewport()->size()), zoomLevel), animated);
}

// Records the level and tells the hook, but does not move the map: callers follow it with
// `setRegion()`.
void MainViewController::setZoomLevel(double zoomLevel) {
    mapView_->currentZoomLevel = zoomLevel;
    if (mapView_->zoomLevelDidChange) mapView_->zoomLevelDidChange(zoomLevel);
}

void MainViewController::zoomInAction() {
    // The limit is checked before the step and the sum is not clamped, unlike in `selectPin()`.
    // The check also covers calls that do not come from the button.
    if (mapView_->currentZoomLevel >= kMaxZoomLevel) return;
    setZoomLevel(mapView_->currentZoomLevel + kZoomStep);
    setRegion(mapView_->centerCoordinate(), mapView_->currentZoomLevel, true);
    updateZoomButtons(mapView_->currentZoomLevel);
}

void MainViewController::zoomOutAction() {
    if (mapView_->currentZoomLevel <= kMinZoomLevel) return;
    setZoomLevel(mapView_->currentZoomLevel - kZoomStep);
    // The centre is passed back unchanged, so zooming keeps the middle of the map in place.
    setRegion(mapView_->centerCoordinate(), mapView_->currentZoomLevel, true);
    updateZoomButtons(mapView_->currentZoomLevel);
}

void MainViewController::updateZoomButtons(double zoomLevel) {
    zoomInButton_->setEnabled(true);
    zoomOutButton_->setEnabled(true);
    // Added steps drift in double precision: five steps up from 1.7 end slightly below 3.2. As
    // floats the two are equal, so zoom in is disabled at the top as intended.
    const auto level = static_cast<float>(zoomLevel);
    if (level == static_cast<float>(kMinZoomLevel)) zoomOutButton_->setEnabled(false);
    if (level == static_cast<float>(kMaxZoomLevel)) zoomInButton_->setEnabled(false);
}

void MainViewController::helpButtonAction() {
    QMenu* menu = services_.makeHelpMenu(this);
    // `popup()` returns at once, so the menu has to outlive this call; the attribute then deletes
    // it on closing. Each click makes a new menu.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(helpButton_->mapToGlobal(QPoint(0, helpButton_->rect().bottom() + 8)));
}

void MainViewController::assignCountriesAndServers() {
    const auto countries = viewModel_->dbHelper->countries(DefaultsKeys::currentVPNProtocol(), {}, "");
    const auto& table = countryCoordinates();
    std::vector<MapPinPtr> pins;
    pins.reserve(countries.size());
    for (const auto& country : countries) {
        auto pin = std::make_shared<MapPin>(country);
        pin->title = country.name;
        // A country the table does not list still gets a pin, which keeps the coordinate `MapPin`
        // starts with.
        if (const auto found = table.find(country.code); found != table.end()) {
            pin->coordinate = {found->second[0], found->second[1]};
        }
        pins.push_back(std::move(pin));
    }
    // The whole set is handed over at once, so countries no longer in the database lose their
    // pins.
    mapView_->setPins(std::move(pins));
}

void MainViewController::serverListUpdated() {
    viewModel_->logger->info("Server list updated.");
    assignCountriesAndServers();
}

void MainViewController::reloadTouchbar() {
    const auto& manager = viewModel_->touchBarManager();
    touchBarItems_ = manager->makeItems(manager->defaultIdentifiers());
}

// The flag is not needed: starting and ending a sign-in both rebuild the items from the current
// state.
void MainViewController::authStateDidChange(bool) { reloadTouchbar(); }

// `lastAppState_` must stay the previous state until the switch is done, since the error case and
// `setConnectedState()` compare against it.
void MainViewController::updateUserStateView(const AppState& state, const std::optional<core::Server>& server) {
    reloadTouchbar();
    switch (state.stateCase()) {
        case StateCase::error:
            // The same error reported twice in a row is told once. A first error, with no earlier
            // state, counts as different and is told.
            if (lastAppState_ != state) tellTunnelFailure(state);
            setDisconnectedState(server);
            break;
        case StateCase::disconnected:
        case StateCase::disconnecting: setDisconnectedState(server); break;
        case StateCase::snoozed: setSnoozedState(server); break;
        case StateCase::connecting: setConnectingState(server); break;
        case StateCase::connected: setConnectedState(server); break;
        case StateCase::requireSession:
            // Leaves the pin and the map as they are; a missing session is only logged.
            if (!viewModel_->userSession->isUserLoggedIn()) viewModel_->logger->info("Require session.");
            break;
    }
    lastAppState_ = state;
}

void MainViewController::tellTunnelFailure(const AppState& state) {
    const auto& error = state.appCoreError();
    // Only a failed tunnel start that carries an underlying error is told, as its text is the
    // message's body. For other errors the caller still moves to the disconnected display.
    if (!error || error->errorCase() != core::AppCoreError::Case::vpnTunnelConnecting || !error->wrappedError()) return;
    // Why the tunnel could not be made (the helper could not be installed, or
    // refused the connection): on the window when it is open, else as a notification.
    const std::string reason = error->wrappedError()->what();
    if (window()->isVisible()) {
        showAlert(this, strings::cantEstablishConnection(), reason, "close", false, "", AlertStyle::critical);
    } else if (services_.notify) {
        services_.notify(strings::cantEstablishConnection(), reason);
    }
}

void MainViewController::setConnectedState(const std::optional<core::Server>& server) {
    std::optional<std::string> code;
    if (server) {
        code = server->countryCode;
    } else if (const auto intent = core::LastConnectionIntent::current()) {
        // Without a server object, the country of the last connection intent is used, so the pin
        // can still be selected before the early return below.
        code = intent->countryCode;
    }
    selectPin(code, true);
    if (!server) {
        viewModel_->logger->warning("State warning: Server object is nil");
        return;
    }
    // Connecting then connected notifies; paused then connected, a resume, does not. Nor does a
    // connection already up at the first state received, when there is no earlier state to compare
    // with.
    if (lastAppState_ && lastAppState_->stateCase() != StateCase::snoozed) {
        services_.notify("ZelkVPN", strings::mainConnectedTo() + " " + server->countryName);
    }
    viewModel_->logger->info("Connected to " + server->name + ".");
}

void MainViewController::setConnectingState(const std::optional<core::Server>& server) {
    // Without a server the code is empty: `selectPin()` passes that on as the selection and leaves
    // zoom, centre and saved position alone.
    selectPin(server ? std::optional(server->countryCode) : std::nullopt, false);
    viewModel_->logger->info("Connecting to " + (server ? server->name : std::string()) + ".");
}

void MainViewController::setDisconnectedState(const std::optional<core::Server>& server) {
    selectPin(server ? std::optional(server->countryCode) : std::nullopt, false);
    viewModel_->logger->info("Disconnected.");
}

void MainViewController::setSnoozedState(const std::optional<core::Server>& server) {
    selectPin(server ? std::optional(server->countryCode) : std::nullopt, false);
    viewModel_->logger->info("Connection Paused while connected to " + (server ? server->name : std::string()) + ".");
}

void MainViewController::selectPin(const std::optional<std::string>& countryCode, bool zoomIn) {
    mapView_->setSelectedPin(countryCode);
    if (!countryCode) return;
    setZoomLevel(mapView_->currentZoomLevel + (zoomIn ? kZoomStep : 0.0));
    // The second write brings the stepped level back into range and onto tenths: 2.0 with `zoomIn`
    // becomes 2.3, while 3.1 becomes 3.4 and then 3.2. The hook runs for both writes, so the
    // clamped one must come last to leave the zoom buttons right.
    setZoomLevel(clampedZoomLevel(mapView_->currentZoomLevel));
    updateZoomButtons(mapView_->currentZoomLevel);
    const Coordinate center = tableCoordinate(countryCode);
    if (const auto keeper = interactor.lock()) {
        // Saves the destination before the animated move begins, so the stored position does not
        // wait for the map to arrive.
        keeper->setLastMapLocation({center.latitude, center.longitude, mapView_->currentZoomLevel});
    }
    setRegion(center, mapView_->currentZoomLevel, true);
}

// A recycled view still carries its former pin and action, so both are replaced on every call.
MapAnnotationView* MainViewController::viewFor(const MapPinPtr& pin) {
    auto* view = mapView_->dequeueReusableAnnotationView(mapAnnotationIdentifier);
    // Created under the identifier asked for above, so that the map can hand it out again later.
    if (view == nullptr) view = new MapAnnotationView(nullptr, mapAnnotationIdentifier);
    view->setAnnotation(pin);
    // Holds its own copy of the connect function, and takes the country from the pin that was
    // clicked, not from the one given here.
    view->connectAction = [connect = services_.connect](const MapPinPtr& tapped) {
        connect(core::ConnectionTarget::country(tapped->country), ConnectSource::countryPin);
    };
    if (pin && pin->selected) {
        // Asks the manager rather than `lastAppState_`, which still holds the previous state while
        // `updateUserStateView()` is selecting a pin. Paused, error and the other remaining states
        // are shown as disconnected.
        const auto current = viewModel_->appStateManager->appState().stateCase();
        const auto state = current == StateCase::connected    ? MapAnnotationView::States::connected
                           : current == StateCase::connecting ? MapAnnotationView::States::connecting
                                                              : MapAnnotationView::States::disconnected;
        view->showSelected(state);
    }
    return view;
}

// Keeps the saved position in step with moves of the map, for `restoreMap()` to read at the next
// first showing. Without a keeper nothing is saved.
void MainViewController::regionDidChange() {
    const auto keeper = interactor.lock();
    if (!keeper) return;
    const auto center = mapView_->centerCoordinate();
    keeper->setLastMapLocation({center.latitude, center.longitude, mapView_->currentZoomLevel});
}

}  // namespace zelk::app
