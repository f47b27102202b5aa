/*
 * Connects the toolbar's status view to the application: configurations go in through apply, and
 * clicks on the view come back through callbacks. The view and its toolbar item are built on first
 * use, while the state change applier does the visual work. A help click follows a fixed order:
 * the troubleshooting look opens, the topics menu blocks until it closes, and its closing reaches
 * troubleshootMenuDidClose, which ends the look. Callbacks that may outlive the coordinator hold
 * it through a QPointer and check it first.
 */
#include "ZelkVPN/mainwindow/toolbar/ToolbarStatusViewCoordinator.h"

#include <QMainWindow>
#include <QWidgetAction>

#include "ZelkVPN/analytics/AnalyticsTrackersContainer.h"
#include "ZelkVPN/base/LocalizedStrings.h"
#include "ZelkVPN/base/Routes.h"
#include "ZelkVPN/base/SharedServices.h"
#include "ZelkVPN/uikit/ViewHelpers.h"
#include "platform/dispatch/DispatchQueue.h"

namespace zelk::app {

// ---- TroubleshootDropdownCoordinator

TroubleshootDropdownCoordinator::TroubleshootDropdownCoordinator()
    : topicsProvider(&TroubleshootTopicsProvider::group),
      popUpMenu([](QMenu& menu, const QPoint& globalPosition) { menu.exec(globalPosition); }) {}

// Without a group or a view this returns false and the delegate hears nothing, so the caller has
// to end the look itself. Otherwise the delegate has been told by the time true is returned. With
// `below` at y 4 and 30 high, the menu is placed at y 42 of `view`.
bool TroubleshootDropdownCoordinator::showMenu(TroubleshootGroup::GroupType type, QWidget* view, const QRect& below) {
    const auto group = topicsProvider ? topicsProvider(type) : std::nullopt;
    if (!group || !view) return false;

    // Closing is reported twice, by the aboutToHide signal and by the direct call at the end; this
    // flag lets only the first through. Capturing it by reference works because the connection
    // ends with the local menu.
    bool told = false;
    // This object may be deleted while the menu runs its event loop, so the callback checks the
    // pointer before it reads the delegate.
    QPointer<TroubleshootDropdownCoordinator> self(this);
    const auto menuDidClose = [self, &told] {
        if (told) return;
        told = true;
        if (self && self->delegate) self->delegate->troubleshootMenuDidClose();
    };

    TroubleshootTopicsMenu menu({*group});
    menu.populate(menu.groups);
    menu.setMinimumWidth(below.width());
    connect(&menu, &QMenu::aboutToHide, this, menuDidClose);
    // Left-aligned with the rectangle, `yMenuOffset` below its lower edge.
    const QPoint position = view->mapToGlobal(QPoint(below.x(), below.y() + below.height() + yMenuOffset));
    if (popUpMenu) popUpMenu(menu, position);
    // However the menu ended (or if it never showed), the delegate hears of it once.
    menu.hide();
    menuDidClose();
    return true;
}

// ---- ToolbarStatusViewCoordinator

ToolbarStatusViewCoordinator::Services ToolbarStatusViewCoordinator::applicationServices(SharedServices& shared) {
    // Each lambda keeps a reference to `shared`, which must therefore outlive every copy of these
    // services, including the appState reader copied into the applier.
    Services services;
    services.appState = [&shared] { return shared.appStateManager()->appState(); };
    services.hasUser = [&shared] { return shared.userSession()->isUserLoggedIn(); };
    services.requestISPDetails = [&shared](std::function<void(std::optional<core::ISPDetails>)> completion) {
        shared.userSession()->requestISPDetails(std::move(completion));
    };
    services.sendAppUsageEvent = [&shared](Constants::Analytics::Event::Action action, const std::string& label) {
        track(shared.analyticsTrackers().eventHandlers,
              TrackingEvent::appUsage({action, std::nullopt, label, std::nullopt}));
    };
    return services;
}

ToolbarStatusViewCoordinator::ToolbarStatusViewCoordinator(QMainWindow* parentWindow)
    : ToolbarStatusViewCoordinator(parentWindow, applicationServices(SharedServices::shared())) {}

// The applier copies appState out of services_, not out of the moved-from parameter; this relies
// on services_ being declared before applier_.
ToolbarStatusViewCoordinator::ToolbarStatusViewCoordinator(QMainWindow* parentWindow, Services services)
    : parentWindow_(parentWindow),
      services_(std::move(services)),
      applier_(std::make_shared<ToolbarStatusViewStateChangeApplier>(services_.appState)) {
    troubleshootCoordinator_.delegate = this;
}

ToolbarStatusViewCoordinator::~ToolbarStatusViewCoordinator() {
    troubleshootCoordinator_.delegate = nullptr;
    if (statusToolbarItem_) {
        // Taken out of every toolbar first, so each hands the view back before it goes.
        for (QObject* holder : statusToolbarItem_->associatedObjects()) {
            if (auto* widget = qobject_cast<QWidget*>(holder)) widget->removeAction(statusToolbarItem_);
        }
        delete statusToolbarItem_;  // and with it the view
    } else if (statusView_ && !statusView_->parentWidget()) {
        // Without a toolbar item nothing owns a parentless view, so it is deleted here; a view
        // with a parent is left to that parent.
        delete statusView_.data();
    }
}

ToolbarStatusView* ToolbarStatusViewCoordinator::statusView() {
    if (!statusView_) {
        ToolbarStatusView::registerView();
        auto* view = fromNib<ToolbarStatusView>(ToolbarStatusView::nibName);
        QPointer<ToolbarStatusViewCoordinator> weakSelf(this);
        view->clickedHelpButton = [weakSelf] {
            if (weakSelf) weakSelf->helpButtonClicked();
        };
        view->clickedInfoButton = [weakSelf] {
            if (weakSelf) weakSelf->infoButtonClicked();
        };
        statusView_ = view;
    }
    return statusView_;
}

QWidgetAction* ToolbarStatusViewCoordinator::statusToolbarItem() {
    if (!statusToolbarItem_) {
        statusToolbarItem_ = new QWidgetAction(this);
        statusToolbarItem_->setObjectName(QStringLiteral("statusView"));
        // QWidgetAction takes ownership of its default widget, which is why the destructor deletes
        // just the action once an item exists.
        statusToolbarItem_->setDefaultWidget(statusView());
    }
    return statusToolbarItem_;
}

namespace {

bool isConnected(const std::function<ToolbarStatusViewCoordinator::AppState()>& appState) {
    return appState && appState().stateCase() == ToolbarStatusViewCoordinator::AppState::Case::connected;
}

}  // namespace

void ToolbarStatusViewCoordinator::apply(const ToolbarStatusViewConfiguration& configuration) {
    ToolbarStatusView* view = statusView();
    const bool animated = view->parentWidget() && view->isVisible();
    applier_->apply(configuration, view, animated);
    if (!isConnected(services_.appState)) return;

    // Written directly, not through the applier's queue, so an address from an earlier connection
    // disappears at once even if the configuration has to wait for a running change.
    view->connectionInfoIpLabel->setText(QString::fromStdString(strings::loading()));
    if (!services_.requestISPDetails) return;
    QPointer<ToolbarStatusViewCoordinator> weakSelf(this);
    QPointer<QLabel> label(view->connectionInfoIpLabel);
    services_.requestISPDetails([weakSelf, label](std::optional<core::ISPDetails> details) {
        // The reply may come on any thread; the label is written on the main one.
        platform::DispatchQueue::main()->async([weakSelf, label, details = std::move(details)] {
            // Checked after the hop to the main thread, since the coordinator or the label may
            // have gone while the request was under way.
            if (!weakSelf || !label) return;
            label->setText(QString::fromStdString(details ? details->ipAddress : strings::ipLoadError()));
        });
    });
}

// The IP line is filled only while connected, so the toggle is refused in other states. A missing
// hasUser service counts as signed out.
void ToolbarStatusViewCoordinator::infoButtonClicked() {
    if (!services_.hasUser || !services_.hasUser() || !isConnected(services_.appState)) return;
    statusView()->toggleIpLine();
}

void ToolbarStatusViewCoordinator::helpButtonClicked() {
    ToolbarStatusView* view = statusView();
    if (std::weak_ptr<ToolbarStatusViewStateChangeApplier> applier = applier_; auto held = applier.lock()) {
        held->openTroubleshooting(view);
    }
    const bool connected = isConnected(services_.appState);

    QMainWindow* titleBarView = parentWindow_;
    // Besides a missing window, this catches a view outside it: mapTo below needs the window to be
    // an ancestor of the view.
    if (!titleBarView || !titleBarView->isAncestorOf(view)) {
        // No menu will close to end the look: end it now, so the help button comes back.
        troubleshootMenuDidClose();
        return;
    }
    const QRect below(view->mapTo(titleBarView, QPoint(0, 0)), view->size());

    QPointer<ToolbarStatusViewCoordinator> self(this);
    const bool shown = troubleshootCoordinator_.showMenu(
        connected ? TroubleshootGroup::GroupType::connectivity : TroubleshootGroup::GroupType::timeout, titleBarView,
        below);
    // The menu ran a nested event loop in which the coordinator may have been deleted; no member
    // may be touched before this check.
    if (!self) return;
    if (!shown) troubleshootMenuDidClose();
    // Sent after the menu has closed, and also when no topics group was found.
    if (services_.sendAppUsageEvent)
        services_.sendAppUsageEvent(Constants::Analytics::Event::Action::connectionTroubleshoot, "Open topics");
}

void ToolbarStatusViewCoordinator::troubleshootMenuDidClose() {
    std::weak_ptr<ToolbarStatusViewStateChangeApplier> applier = applier_;
    if (auto held = applier.lock()) held->closeTroubleshooting(statusView());
}

}  // namespace zelk::app
