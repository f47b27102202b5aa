/*
 * Drives a small connection panel: a coloured dot with a status word, a title and up to two
 * buttons. An updater translates the current connection state into texts, colours and button
 * styles, and stores in the view's model which interaction each button stands for. A press reads
 * that model at click time and passes the stored interaction to the tap handler, so the buttons
 * need no rewiring when the state changes. A generation counter, raised on each update, links the
 * updater to its delayed address lookups and lets late replies be recognised.
 */
#include "ZelkVPN/mainwindow/menubar/MainActionsView.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPointer>
#include <QVBoxLayout>

#include "ZelkVPN/account/ZelkAuthService.h"
#include "ZelkVPN/base/LocalizedStrings.h"
#include "ZelkVPN/base/SharedServices.h"
#include "ZelkVPN/connection/AutoConnectOperations.h"
#include "ZelkVPN/connection/WiFiSSIDObserver.h"
#include "ZelkVPN/uikit/Palette.h"
#include "ZelkVPN/uikit/ViewHelpers.h"
#include "platform/dispatch/DispatchQueue.h"

namespace zelk::app {

using State = core::AppStateManagerConstants::AppState;
using Interaction = MainActionsView::Interaction;

namespace {

/// The round status dot, filled with the status colour.
class StatusBubble final : public QWidget {
public:
    // The fixed 10 by 10 size makes the ellipse in paintEvent a circle. Red is only the starting
    // colour, until the first setStatus.
    explicit StatusBubble(QWidget* parent) : QWidget(parent) {
        setObjectName("connectionStatusBubble");
        setFixedSize(10, 10);
        setColor(Qt::red);
    }
    // The colour has no field of its own: it lives in the palette's Window role, which paintEvent
    // reads back. Both must use the same role.
    void setColor(const QColor& color) {
        QPalette palette = this->palette();
        palette.setColor(QPalette::Window, color);
        setPalette(palette);
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // Without a pen no outline is drawn, so the dot is one flat colour up to its edge.
        painter.setPen(Qt::NoPen);
        painter.setBrush(palette().color(QPalette::Window));
        painter.drawEllipse(rect());
    }
};

// Gives labels the QString they take. Button titles stay std::string, because configure expects
// that, and so call localizedString directly.
QString text(const char* key) { return QString::fromStdString(localizedString(key)); }

}  // namespace

// The child widgets are created with this view as parent, so Qt deletes them with it. The layouts
// below only arrange them.
MainActionsView::MainActionsView(QWidget* parent)
    : QFrame(parent),
      mainButton_(new ZelkButton(ZelkButtonConfiguration::defaultConfiguration(), this)),
      secondaryButton_(new ZelkButton(ZelkButtonConfiguration::defaultConfiguration(), this)),
      connectionStatusBubble_(new StatusBubble(this)),
      titleLabel_(new QLabel(this)),
      statusLabel_(new QLabel(this)),
      buttonsModel_(std::make_unique<MainActionViewModel>()) {
    setObjectName("mainActionsView");
    mainButton_->setObjectName("mainButton");
    secondaryButton_->setObjectName("secondaryButton");
    titleLabel_->setObjectName("titleLabel");
    statusLabel_->setObjectName("statusLabel");

    setBackgroundColor(this, AppColor::sidebarBackground());

    statusLabel_->setFont(systemFont(12, QFont::DemiBold));
    titleLabel_->setFont(systemFont(14));
    titleLabel_->setAlignment(Qt::AlignCenter);
    titleLabel_->setWordWrap(true);
    // Plain text is the starting format, so markup in a title is shown literally.
    // MainActionsViewUpdater::setTitle switches the same label to rich text for the name with the
    // address.
    titleLabel_->setTextFormat(Qt::PlainText);
    QPalette titlePalette = titleLabel_->palette();
    titlePalette.setColor(QPalette::WindowText, AppColor::statusTitleText());
    titleLabel_->setPalette(titlePalette);

    auto* statusRow = new QHBoxLayout;
    statusRow->setSpacing(6);
    statusRow->addStretch();
    statusRow->addWidget(connectionStatusBubble_, 0, Qt::AlignVCenter);
    statusRow->addWidget(statusLabel_);
    statusRow->addStretch();

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(10);
    layout->addLayout(statusRow);
    layout->addWidget(titleLabel_);
    layout->addWidget(mainButton_);
    layout->addWidget(secondaryButton_);
    for (auto* button : {mainButton_, secondaryButton_}) button->setFixedHeight(MainActionsViewUpdater::buttonHeight);
    // Hidden until updateSecondaryButtonVisibility shows it; configuring the button does not make
    // it visible.
    secondaryButton_->hide();

    // A press reports the interaction the model holds at that moment.
    QPointer<MainActionsView> self(this);
    // The closure captures no interaction, only a guarded pointer to the view. While the model has
    // no handler for this button, a press does nothing.
    mainButton_->clickAction = [self] {
        if (!self) return;
        const auto& model = *self->buttonsModel_;
        if (model.mainButtonTapHandler) model.mainButtonTapHandler(self->mainButton_, model.mainButtonInteraction);
    };
    secondaryButton_->clickAction = [self] {
        if (!self) return;
        const auto& model = *self->buttonsModel_;
        if (model.secondaryButtonTapHandler) {
            model.secondaryButtonTapHandler(self->secondaryButton_, model.secondaryButtonInteraction);
        }
    };
}

MainActionsView::~MainActionsView() = default;

// Visibility is decided here and content in MainActionsViewUpdater::update, which never shows or
// hides the button. Changing the state therefore takes both calls.
void MainActionsView::updateSecondaryButtonVisibility(const State& state) {
    secondaryButton_->setVisible(state.stateCase() == State::Case::requireSession);
}

// Reports the interaction with the button's rectangle in the coordinates of its window, not of its
// parent. For example, a button at (16, 90) in a view placed at (0, 40) of the window is reported
// at (16, 130). A null button reports nothing.
void MainActionsView::reportTap(QAbstractButton* button, Interaction interaction) {
    if (!button) return;
    const QRect rect(button->mapTo(button->window(), QPoint(0, 0)), button->size());
    if (interactionHandler) interactionHandler(interaction, rect);
}

void MainActionsView::setStatus(const QString& status, const QColor& color) {
    statusLabel_->setText(status);
    QPalette palette = statusLabel_->palette();
    palette.setColor(QPalette::WindowText, color);
    statusLabel_->setPalette(palette);
    // The cast is unchecked. It holds because the constructor always puts a StatusBubble in this
    // member; a different widget there would need a change here.
    static_cast<StatusBubble*>(connectionStatusBubble_)->setColor(color);
}

// Stores type and interaction in the main or secondary slot, then styles the button passed in. The
// button and isSecondary must agree: a press reads the slot of the button that was clicked, so a
// mismatch would leave one button showing a title and the other performing its action.
void MainActionViewModel::configure(ZelkButton* button, const std::string& title, MenuPopoverButtonActionType type,
                                    bool isSecondary, Interaction interaction, bool isEnabled) {
    (isSecondary ? secondaryButtonType : mainButtonType) = type;
    (isSecondary ? secondaryButtonInteraction : mainButtonInteraction) = interaction;
    // Primary replaces the whole configuration, while the other two use the plain title style;
    // destructive differs from normal only by its red colour.
    switch (type) {
        case MenuPopoverButtonActionType::primary:
            button->setConfiguration(ZelkButtonConfiguration::title(title));
            break;
        case MenuPopoverButtonActionType::normal: button->applyPlainTitleStyle(title); break;
        case MenuPopoverButtonActionType::destructive:
            button->applyPlainTitleStyle(title, AppColor::disconnectRed());
            break;
    }
    button->setEnabled(isEnabled);
    // Set after the styling, so the button ends at the shared height whichever branch ran.
    button->setFixedHeight(MainActionsViewUpdater::buttonHeight);
    button->update();
}

// Builds the callbacks that update and showConnected query. They capture the shared services by
// reference, so those must outlive the returned object; the network observer is held through its
// own pointer. Each call asks anew and nothing is cached here.
MainActionsViewUpdater::Services MainActionsViewUpdater::applicationServices(
    SharedServices& shared, const core::ReachabilityNotifying::Ptr& networkObserver) {
    Services services;
    services.isAutoConnectRuleActive = [&shared] { return isAutoConnectRuleActive(shared.autoConnectRulesManager()); };
    // A new manager and a new Wi-Fi observer are made for every query, so no state carries over
    // from one call to the next.
    services.isOnTrustedNetwork = [networkObserver] {
        return OnTrustedNetworkManager{networkObserver, std::make_shared<WiFiSSIDObserver>()}.isOnTrustedNetwork();
    };
    services.requestISPDetails = [&shared](std::function<void(std::optional<core::ISPDetails>)> completion) {
        shared.userSession()->requestISPDetails(std::move(completion));
    };
    return services;
}

// The observer is copied rather than moved into the first argument, because applicationServices
// needs it too and the order in which arguments are evaluated is not fixed. A move could hand one
// of them an empty pointer.
MainActionsViewUpdater::MainActionsViewUpdater(core::ReachabilityNotifying::Ptr networkObserver,
                                               std::shared_ptr<ZelkAuthService> authService)
    : MainActionsViewUpdater(networkObserver, std::move(authService),
                             applicationServices(SharedServices::shared(), networkObserver)) {}

// Takes the services from outside, so other callbacks can stand in for the application's. A null
// observer is accepted and simply never started.
MainActionsViewUpdater::MainActionsViewUpdater(core::ReachabilityNotifying::Ptr networkObserver,
                                               std::shared_ptr<ZelkAuthService> authService, Services services)
    : networkObserver_(std::move(networkObserver)),
      zelkAuthService_(std::move(authService)),
      services_(std::move(services)) {
    if (networkObserver_) {
        try {
            networkObserver_->startNotifier();
        } catch (const std::exception&) {
            // Without observation the network reads as it was last seen.
        }
    }
}

MainActionsViewUpdater::~MainActionsViewUpdater() = default;

// Maps the state to the panel's contents. Session, connecting, connected, snoozed and timeout each
// fill the panel and return; disconnected, disconnecting and the remaining errors leave the switch
// and share the choice at the end.
void MainActionsViewUpdater::update(MainActionsView* view, const State& state,
                                    const std::optional<core::Server>& server) {
    state_ = state;
    // Raised before the null check, so an update without a view also makes pending address replies
    // stale.
    ++*generation_;
    if (!view) return;
    auto& model = view->buttonsModel();
    // An empty callback counts as no active rule, so the plain disconnect action is offered.
    const auto ruleActive = [this] { return services_.isAutoConnectRuleActive && services_.isAutoConnectRuleActive(); };

    switch (state.stateCase()) {
        case State::Case::requireSession: {
            // Without an auth service both buttons are enabled; with one, they are disabled
            // together while it refuses a new request.
            const bool enabled = !zelkAuthService_ || zelkAuthService_->allowsNewRequest();
            model.configure(view->mainButton(), localizedString("signUp"), MenuPopoverButtonActionType::primary, false,
                            Interaction::signUp, enabled);
            model.configure(view->secondaryButton(), localizedString("signInText"), MenuPopoverButtonActionType::normal,
                            true, Interaction::signIn, enabled);
            setPlainTitle(view->titleLabel(), text("actionRequiredToContinue"));
            view->setStatus(text("unprotected"), AppColor::disconnectRed());
            return;
        }
        case State::Case::connecting:
            model.configure(view->mainButton(), localizedString("cancel"), MenuPopoverButtonActionType::normal, false,
                            Interaction::cancel, true);
            setPlainTitle(view->titleLabel(),
                          server ? QString::fromStdString(server->name) : text("findingBestServer"));
            view->setStatus(text("connecting"), AppColor::connectingOrange());
            return;
        case State::Case::connected:
            // With an active auto-connect rule the button leads to adjusting that rule instead of
            // disconnecting. The snoozed case makes the same choice.
            if (ruleActive()) {
                showConnected(view, Interaction::adjustAutoConnect, "disable", server);
            } else {
                showConnected(view, Interaction::disconnect, "disconnect", server);
            }
            return;
        case State::Case::snoozed:
            if (ruleActive()) {
                model.configure(view->mainButton(), localizedString("disable"), MenuPopoverButtonActionType::normal,
                                false, Interaction::adjustAutoConnect, true);
            } else {
                model.configure(view->mainButton(), localizedString("disconnect"),
                                MenuPopoverButtonActionType::destructive, false, Interaction::disconnect, true);
            }
            model.configure(view->secondaryButton(), localizedString("resumeVPNConnection"),
                            MenuPopoverButtonActionType::primary, true, Interaction::resume, true);
            setPlainTitle(view->titleLabel(),
                          server ? QString::fromStdString(server->name + " " + localizedString("connectionSnoozed"))
                                 : text("connectedToMaintenanceServer"));
            view->setStatus(text("unprotected"), AppColor::disconnectRed());
            return;
        case State::Case::error:
            // The error object may be absent, so it is tested before its case is read. An absent
            // one is treated like any error other than a timeout.
            if (state.appCoreError() && state.appCoreError()->errorCase() == core::AppCoreError::Case::timeout) {
                showSingleAction(view, "tryAgain", "cantEstablishConnection", text("error").toUpper(),
                                 AppColor::connectingOrange());
                return;
            }
            break;
        case State::Case::disconnected:
        case State::Case::disconnecting: break;
    }
    // Asked only here, so the states that returned earlier never trigger the network query. An
    // empty callback counts as not trusted.
    if (services_.isOnTrustedNetwork && services_.isOnTrustedNetwork()) {
        // The connection type changes only the title's wording. Without an observer the general
        // wording is used.
        const bool ethernet = networkObserver_ && networkObserver_->connectionType() == core::ConnectionType::ethernet;
        showSingleAction(view, "remove", ethernet ? "autoConnectUsingTrustedNetwork" : "autoConnectUsingTrusted",
                         text("unprotected"), AppColor::disconnectRed());
    } else {
        showSingleAction(view, "quickConnectButtonTitle", "connectNow", text("unprotected"), AppColor::disconnectRed());
    }
}

// Sets up the main button alone and leaves the secondary slot as the previous state left it. The
// interaction is fixed to quickConnect, so "tryAgain" after a timeout reports the same interaction
// as the normal connect button.
void MainActionsViewUpdater::showSingleAction(MainActionsView* view, const std::string& buttonTitle,
                                              const std::string& title, const QString& status, const QColor& color) {
    view->buttonsModel().configure(view->mainButton(), localizedString(buttonTitle),
                                   MenuPopoverButtonActionType::primary, false, Interaction::quickConnect, true);
    setPlainTitle(view->titleLabel(), QString::fromStdString(localizedString(title)));
    view->setStatus(status, color);
}

// Fills in buttons and status at once, but the title only when the address reply arrives. If there
// is no lookup callback, the title keeps its earlier text.
void MainActionsViewUpdater::showConnected(MainActionsView* view, Interaction interaction, const std::string& title,
                                           const std::optional<core::Server>& server) {
    auto& model = view->buttonsModel();
    model.configure(view->mainButton(), localizedString(title), MenuPopoverButtonActionType::destructive, false,
                    interaction, true);
    model.configure(view->secondaryButton(), localizedString("snoozeVPNConnection"),
                    MenuPopoverButtonActionType::normal, true, Interaction::snooze, true);
    view->setStatus(text("protected"), AppColor::connectedGreen());
    if (!services_.requestISPDetails) return;

    // The title keeps its text until the address arrives; a reply after a later
    // update (another state, or a newer request) is stale and dropped.
    const std::string serverName = server ? server->name : localizedString("connectedToMaintenanceServer");
    QPointer<QLabel> label(view->titleLabel());
    // A weak reference lets a late reply notice that the updater is gone, without keeping the
    // counter alive for it. The number noted next is the one this request belongs to: if it is 5
    // and another update raises the counter to 6, the reply no longer matches.
    std::weak_ptr<std::uint64_t> generation = generation_;
    const std::uint64_t requested = *generation_;
    // The name is captured as a copy, because the server reference belongs to the caller and may
    // be gone when the reply comes.
    services_.requestISPDetails([label, generation, requested, serverName](std::optional<core::ISPDetails> details) {
        // The checks run inside the main-queue block, not when the reply arrives, so an update
        // that happens between the two still counts. The label is touched only there too.
        platform::DispatchQueue::main()->async([label, generation, requested, serverName, details] {
            const auto current = generation.lock();
            // The counter must be known to exist before it is read, hence the order. Missing
            // details also end here, leaving the title unchanged.
            if (!details || !current || *current != requested || !label) return;
            setTitle(label, serverName, details->ipAddress);
        });
    });
}

void MainActionsViewUpdater::setTitle(QLabel* label, const std::string& serverName, const std::string& ipAddress) {
    // Both parts come from the network: escaped, so they show as typed.
    const QColor grey = AppColor::translucentGreyText();
    label->setTextFormat(Qt::RichText);
    // Red, green and blue go in as whole numbers from 0 to 255, but alpha as a fraction from 0 to
    // 1: an alpha of 51 becomes 0.2. The address follows the name in smaller, greyer type.
    label->setText(QStringLiteral("%1<span style=\"font-size:10px; color:rgba(%2,%3,%4,%5);\"> (%6)</span>")
                       .arg(plainText(serverName).toHtmlEscaped())
                       .arg(grey.red())
                       .arg(grey.green())
                       .arg(grey.blue())
                       .arg(grey.alphaF())
                       .arg(plainText(ipAddress).toHtmlEscaped()));
}

}  // namespace zelk::app
