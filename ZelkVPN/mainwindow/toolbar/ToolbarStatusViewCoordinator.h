#pragma once

#include <QObject>
#include <QPointer>
#include <QRect>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ZelkAppCore/api/ISPDetails.h"
#include "ZelkAppCore/connection/AppStateManagerConstants.h"
#include "ZelkVPN/analytics/AnalyticsConstants.h"
#include "ZelkVPN/mainwindow/toolbar/ToolbarStatusView.h"
#include "ZelkVPN/mainwindow/toolbar/ToolbarStatusViewStateChangeApplier.h"
#include "ZelkVPN/support/TroubleshootTopics.h"

class QMainWindow;
class QMenu;
class QWidgetAction;

namespace zelk::app {

class SharedServices;

class TroubleshootDropdownCoordinatorDelegate {
public:
    virtual ~TroubleshootDropdownCoordinatorDelegate() noexcept = default;
    virtual void troubleshootMenuDidClose() = 0;
};

/// Runs the troubleshooting topics menu under the status view.
class TroubleshootDropdownCoordinator : public QObject {
public:
    TroubleshootDropdownCoordinator();

    /// Gap between the status view's lower edge and the menu.
    const int yMenuOffset = 8;
    /// Where the groups come from: `TroubleshootTopicsProvider::group` unless replaced.
    std::function<std::optional<TroubleshootGroup>(TroubleshootGroup::GroupType)> topicsProvider;
    /// How a built menu is shown at a global position; runs until the menu closes.
    /// Default: `QMenu::exec`. Tests replace it to look at the menu and close it.
    std::function<void(QMenu& menu, const QPoint& globalPosition)> popUpMenu;
    /// Told when the menu has closed.
    TroubleshootDropdownCoordinatorDelegate* delegate = nullptr;

    /// Pops the menu of `type`'s group up, left-aligned with `below` (in `view`'s
    /// coordinates), `yMenuOffset` under it and at least as wide; returns after it
    /// closed. False when there is no group (no menu shows).
    bool showMenu(TroubleshootGroup::GroupType type, QWidget* view, const QRect& below);
};

/// The toolbar's hold on the status view: its item, the configurations it shows,
/// the IP line while connected and the help button's menu.
class ToolbarStatusViewCoordinator : public QObject, public TroubleshootDropdownCoordinatorDelegate {
public:
    using AppState = core::AppStateManagerConstants::AppState;

    /// What the coordinator reads of the application; `applicationServices()` gives the real ones.
    struct Services {
        std::function<AppState()> appState;
        /// Whether a user is signed in.
        std::function<bool()> hasUser;
        /// The address details of the connection; the reply may come on any thread.
        std::function<void(std::function<void(std::optional<core::ISPDetails>)>)> requestISPDetails;
        /// An appUsage event with no value to every analytics handler.
        std::function<void(Constants::Analytics::Event::Action action, const std::string& label)> sendAppUsageEvent;
    };
    static Services applicationServices(SharedServices& shared);

    /// Over the application's services.
    explicit ToolbarStatusViewCoordinator(QMainWindow* parentWindow);
    ToolbarStatusViewCoordinator(QMainWindow* parentWindow, Services services);
    ~ToolbarStatusViewCoordinator() override;

    TroubleshootDropdownCoordinator& troubleshootCoordinator() { return troubleshootCoordinator_; }
    const std::shared_ptr<ToolbarStatusViewStateChangeApplier>& statusViewStateChangeApplier() const {
        return applier_;
    }
    /// Made on first use and kept: the status view and the toolbar item carrying it
    /// (object name "statusView"). The item keeps the view when a toolbar removes it.
    ToolbarStatusView* statusView();
    QWidgetAction* statusToolbarItem();

    /// Shows a configuration (animated once the view is in a window), then, while
    /// connected, fills the IP line.
    void apply(const ToolbarStatusViewConfiguration& configuration);
    void infoButtonClicked();
    void helpButtonClicked();
    void troubleshootMenuDidClose() override;

private:
    QPointer<QMainWindow> parentWindow_;
    Services services_;
    TroubleshootDropdownCoordinator troubleshootCoordinator_;
    std::shared_ptr<ToolbarStatusViewStateChangeApplier> applier_;
    QWidgetAction* statusToolbarItem_ = nullptr;
    QPointer<ToolbarStatusView> statusView_;
};

}  // namespace zelk::app
