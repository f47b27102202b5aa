#pragma once

#include <QAbstractButton>
#include <QFrame>
#include <QLabel>
#include <QRect>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ZelkAppCore/api/ISPDetails.h"
#include "ZelkAppCore/api/ReachabilityNotifying.h"
#include "ZelkAppCore/connection/AppStateManagerConstants.h"
#include "ZelkAppCore/servers/Server.h"
#include "ZelkVPN/uikit/ZelkButton.h"

namespace zelk::app {

class MainActionViewModel;
class SharedServices;
class ZelkAuthService;

/// The three looks of the tray panel's buttons.
enum class MenuPopoverButtonActionType : std::uint8_t { primary, normal, destructive };

/// The tray panel's status bubble, status and title lines and its one or two buttons.
class MainActionsView : public QFrame {
public:
    enum class Interaction : std::uint8_t {
        signUp,
        signIn,
        cancel,
        disconnect,
        adjustAutoConnect,
        quickConnect,
        snooze,
        resume
    };

    explicit MainActionsView(QWidget* parent = nullptr);
    ~MainActionsView() override;

    /// Receives every press: the interaction and the button's rectangle in its window.
    std::function<void(Interaction, QRect)> interactionHandler;

    ZelkButton* mainButton() const { return mainButton_; }
    ZelkButton* secondaryButton() const { return secondaryButton_; }
    QWidget* connectionStatusBubble() const { return connectionStatusBubble_; }
    QLabel* titleLabel() const { return titleLabel_; }
    QLabel* statusLabel() const { return statusLabel_; }
    MainActionViewModel& buttonsModel() { return *buttonsModel_; }

    /// Shows the second button only while a session is required.
    void updateSecondaryButtonVisibility(const core::AppStateManagerConstants::AppState& state);
    /// Hands the press to `interactionHandler` with the button's rectangle, just below its
    /// top-left corner, in the window's coordinates.
    void reportTap(QAbstractButton* button, Interaction interaction);
    /// Colours the status line and the bubble alike.
    void setStatus(const QString& text, const QColor& color);

private:
    ZelkButton* mainButton_;
    ZelkButton* secondaryButton_;
    QWidget* connectionStatusBubble_;
    QLabel* titleLabel_;
    QLabel* statusLabel_;
    std::unique_ptr<MainActionViewModel> buttonsModel_;
};

/// Which interaction and look each of the two buttons has now.
class MainActionViewModel {
public:
    using TapHandler = std::function<void(QAbstractButton* button, MainActionsView::Interaction interaction)>;
    using Interaction = MainActionsView::Interaction;

    Interaction mainButtonInteraction = Interaction::quickConnect;
    TapHandler mainButtonTapHandler;
    std::optional<MenuPopoverButtonActionType> mainButtonType;
    Interaction secondaryButtonInteraction = Interaction::quickConnect;
    TapHandler secondaryButtonTapHandler;
    std::optional<MenuPopoverButtonActionType> secondaryButtonType;

    /// Records the type and interaction, styles the button by type, enables it and fixes its height.
    void configure(ZelkButton* button, const std::string& title, MenuPopoverButtonActionType type, bool isSecondary,
                   Interaction interaction, bool isEnabled);
};

/// Fills the tray panel for a state, the sign-in in progress and the server.
class MainActionsViewUpdater {
public:
    static constexpr int buttonHeight = 26;

    /// What the updater reads of the application; `applicationServices()` gives the real ones.
    struct Services {
        std::function<bool()> isAutoConnectRuleActive;
        /// Whether the computer is on a network trusted under the auto-connect rule.
        std::function<bool()> isOnTrustedNetwork;
        /// The address details of the connection; the reply may come on any thread.
        std::function<void(std::function<void(std::optional<core::ISPDetails>)>)> requestISPDetails;
    };
    static Services applicationServices(SharedServices& shared,
                                        const core::ReachabilityNotifying::Ptr& networkObserver);

    /// Over the application's services.
    MainActionsViewUpdater(core::ReachabilityNotifying::Ptr networkObserver,
                           std::shared_ptr<ZelkAuthService> authService);
    MainActionsViewUpdater(core::ReachabilityNotifying::Ptr networkObserver,
                           std::shared_ptr<ZelkAuthService> authService, Services services);
    ~MainActionsViewUpdater();
    MainActionsViewUpdater(const MainActionsViewUpdater&) = delete;
    MainActionsViewUpdater& operator=(const MainActionsViewUpdater&) = delete;

    void update(MainActionsView* view, const core::AppStateManagerConstants::AppState& state,
                const std::optional<core::Server>& server);
    const std::optional<core::AppStateManagerConstants::AppState>& state() const { return state_; }

    /// The server name in the label's style, then " (address)" smaller and grey.
    static void setTitle(QLabel* label, const std::string& serverName, const std::string& ipAddress);

private:
    void showConnected(MainActionsView* view, MainActionsView::Interaction interaction, const std::string& title,
                       const std::optional<core::Server>& server);
    void showSingleAction(MainActionsView* view, const std::string& buttonTitle, const std::string& title,
                          const QString& status, const QColor& color);
    static void applyPlain(MainActionsView* view, bool isSecondary, MainActionsView::Interaction interaction,
                           const std::string& title, bool isEnabled);

    core::ReachabilityNotifying::Ptr networkObserver_;
    std::shared_ptr<ZelkAuthService> zelkAuthService_;
    Services services_;
    std::optional<core::AppStateManagerConstants::AppState> state_;
    /// Counts the updates; an address reply applies only while no later update came.
    std::shared_ptr<std::uint64_t> generation_ = std::make_shared<std::uint64_t>(0);
};

}  // namespace zelk::app
