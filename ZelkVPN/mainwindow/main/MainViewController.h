#pragma once

#include <QPushButton>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ZelkAppCore/connection/AppStateManagerConstants.h"
#include "ZelkAppCore/connection/ConnectionTarget.h"
#include "ZelkAppCore/servers/Server.h"
#include "ZelkAppCore/servers/ServerManager.h"
#include "ZelkVPN/analytics/Analytics.h"
#include "ZelkVPN/mainwindow/main/MainViewModel.h"
#include "ZelkVPN/mainwindow/map/MapView.h"
#include "platform/notifications/NotificationCenter.h"

namespace zelk::app {

class MoveAppMainBottomView;
class SharedServices;
class NotificationsController;
class NotificationsProcessor;

/// The main pane: the world map with its zoom and help buttons, the notification
/// list and the (hidden) store-listing prompt. It turns each application state
/// into a pin selection, a log line and, on a fresh connection, a notification.
class MainViewController : public QWidget, public ZelkAuthStateDelegate {
public:
    /// What the pane reaches of the application; `applicationServices()` gives the real ones.
    struct Services {
        core::ServerManagerPresentable::Ptr serverManager;
        std::function<std::vector<AnalyticsTrackable::Ptr>()> eventHandlers;
        std::function<void(const core::ConnectionTarget& target, ConnectSource source)> connect;
        std::function<void(const std::string& title, const std::string& informativeText)> notify;
        /// The store link of the application's new listing, when there is one.
        std::function<std::optional<std::string>()> newAppStorePageURL;
        std::function<bool(const std::string& url)> openURL;
        /// The Help menu to pop up; the application's by default.
        std::function<QMenu*(QWidget* parent)> makeHelpMenu;
        /// The push side's processor, over which the pane shows its notification centre; none: no centre.
        std::function<std::shared_ptr<NotificationsProcessor>()> notificationsProcessor;
    };
    static Services applicationServices(SharedServices& shared);

    static constexpr const char* mapAnnotationIdentifier = "PinPopup";

    /// The main pane over the application's shared services, with a model of its own.
    static MainViewController* make(SharedServices& shared);
    MainViewController(MainViewModel::Ptr viewModel, Services services, QWidget* parent = nullptr);
    ~MainViewController() override;

    MapView* mapView() const { return mapView_; }
    QPushButton* helpButton() const { return helpButton_; }
    QPushButton* zoomInButton() const { return zoomInButton_; }
    QPushButton* zoomOutButton() const { return zoomOutButton_; }
    QWidget* appMoveViewContainer() const { return appMoveViewContainer_; }
    QWidget* notificationsListContainer() const { return notificationsListContainer_; }
    /// The notification centre; none without a processor.
    NotificationsController* notificationsListController() const { return notificationsListController_; }
    /// The space under the bottom row (the store prompt's container).
    int bottomStackViewBottom() const { return bottomStackViewBottom_; }
    const MainViewModel::Ptr& viewModel() const { return viewModel_; }
    const std::optional<core::AppStateManagerConstants::AppState>& lastAppState() const { return lastAppState_; }
    /// The Touch Bar's items, as last rebuilt: on each application state and each favourites change.
    const std::vector<TouchBarItem>& touchBarItems() const { return touchBarItems_; }
    /// Set by `make()` to the model: where the map's position is kept.
    std::weak_ptr<MainViewInteracting> interactor;

    /// One pin per country of the protocol in use, at its place on the map.
    void assignCountriesAndServers();
    void serverListUpdated();
    /// Called with every application state and the server it concerns.
    void updateUserStateView(const core::AppStateManagerConstants::AppState& state,
                             const std::optional<core::Server>& server);
    void zoomInAction();
    void zoomOutAction();
    void helpButtonAction();
    /// Enables both zoom buttons, except at the ends of the zoom range (compared in single precision).
    void updateZoomButtons(double zoomLevel);
    /// Selects the country's pin and centres the map on it, one step closer when `zoomIn`.
    void selectPin(const std::optional<std::string>& countryCode, bool zoomIn);

    /// The map's delegate step for a pin being added: a reused or new view, its
    /// click connecting to the country, and the selected pin's state and stacking.
    MapAnnotationView* viewFor(const MapPinPtr& pin);
    void regionDidChange();

protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    class MapDelegate;
    class ServersListener;

    void viewDidLoad();
    void viewDidAppear();
    void restoreMap();
    void layoutNotifications();
    void setRegion(Coordinate center, double zoomLevel, bool animated);
    void setZoomLevel(double zoomLevel);
    void setConnectedState(const std::optional<core::Server>& server);
    void setConnectingState(const std::optional<core::Server>& server);
    void setDisconnectedState(const std::optional<core::Server>& server);
    /// Tells the user why a tunnel failed, when the back end said why.
    void tellTunnelFailure(const core::AppStateManagerConstants::AppState& state);
    void setSnoozedState(const std::optional<core::Server>& server);
    /// Rebuilds the Touch Bar's items for the current state.
    void reloadTouchbar();
    /// A sign-in started, waits for the browser, is processed or ended: the Touch Bar follows.
    void authStateDidChange(bool isInProgress) override;

    MainViewModel::Ptr viewModel_;
    Services services_;
    MapView* mapView_;
    QPushButton* helpButton_;
    QPushButton* zoomInButton_;
    QPushButton* zoomOutButton_;
    QWidget* appMoveViewContainer_;
    QWidget* notificationsListContainer_;
    NotificationsController* notificationsListController_ = nullptr;
    MoveAppMainBottomView* moveAppPrompt_ = nullptr;
    int bottomStackViewBottom_ = 16;
    std::optional<core::AppStateManagerConstants::AppState> lastAppState_;
    std::vector<TouchBarItem> touchBarItems_;
    /// Held by the sign-in service's delegates while the pane exists.
    std::shared_ptr<void> authDelegateLifetime_ = std::make_shared<char>(0);
    std::shared_ptr<MapDelegate> mapDelegate_;
    std::shared_ptr<ServersListener> serversListener_;
    platform::NotificationObservation favoritesObservation_;
    platform::NotificationObservation protocolObservation_;
    bool appeared_ = false;
};

}  // namespace zelk::app
