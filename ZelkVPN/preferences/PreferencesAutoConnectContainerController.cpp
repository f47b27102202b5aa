/*
 * Stacks the two halves of the auto-connect tab and gives both the same view model. The
 * constructor builds the two container widgets and then calls viewDidLoad(), which fetches the
 * model and places one controller in each container. The model is made once, by the maker passed
 * in or else by the standard one. Because this happens during construction, a maker given to
 * setStandard() affects only tabs built afterwards.
 */
#include "ZelkVPN/preferences/PreferencesAutoConnectContainerController.h"

#include <QVBoxLayout>

#include "ZelkVPN/base/Routes.h"
#include "ZelkVPN/base/SharedServices.h"
#include "ZelkVPN/connection/NetworkMonitorWrapper.h"
#include "ZelkVPN/uikit/ViewHelpers.h"

namespace zelk::app {

// An empty maker is swapped for the standard one here, so preferencesViewModel() can call
// makeViewModel_ without a check.
PreferencesAutoConnectContainerController::PreferencesAutoConnectContainerController(ViewModelMaker makeViewModel,
                                                                                     QWidget* parent)
    : QWidget(parent), makeViewModel_(makeViewModel ? std::move(makeViewModel) : makeStandardViewModel) {
    setObjectName("preferencesAutoConnectContainerController");
    autoConnectStatusView = new QWidget(this);
    autoConnectStatusView->setObjectName("autoConnectStatusView");
    // The switch, the two dropdowns and the separator, with the half's margin.
    autoConnectStatusView->setFixedHeight(
        static_cast<int>(PreferencesAutoConnectStatusDataSource::switchHeight +
                         PreferencesAutoConnectStatusDataSource::autoConnectDropdownHeight +
                         PreferencesAutoConnectStatusDataSource::countryDropdownHeight +
                         PreferencesAutoConnectStatusDataSource::separatorHeight) +
        12);
    trustedNetworksView = new QWidget(this);
    trustedNetworksView->setObjectName("trustedNetworksView");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(autoConnectStatusView);
    // The stretch factor gives this half all the height the fixed status half leaves over.
    layout->addWidget(trustedNetworksView, 1);
    // Needs both containers, since the two controllers are created as their children.
    viewDidLoad();
}

namespace {

// One maker for the whole process, created empty on first use; empty means that nothing is
// replaced.
PreferencesAutoConnectContainerController::ViewModelMaker& standardOverride() {
    static PreferencesAutoConnectContainerController::ViewModelMaker maker;
    return maker;
}

}  // namespace

void PreferencesAutoConnectContainerController::setStandard(ViewModelMaker maker) {
    standardOverride() = std::move(maker);
}

PreferencesAutoConnectViewModel::Ptr PreferencesAutoConnectContainerController::makeStandardViewModel() {
    // Looked up on each call, so clearing the replacement brings the application's own model back
    // for the next tab.
    if (const auto& replaced = standardOverride()) return replaced();
    const auto routes = routeServices();
    return PreferencesAutoConnectViewModel::create(makeReachabilityNotifier(), routes.dbHelper(),
                                                   SharedServices::shared().vpnConfigProvider(),
                                                   routes.appStateManager());
}

const PreferencesAutoConnectViewModel::Ptr& PreferencesAutoConnectContainerController::preferencesViewModel() {
    // Later calls return the same model, which is what keeps the two halves together. A maker that
    // returns null would be asked again on the next call.
    if (!preferencesViewModel_) preferencesViewModel_ = makeViewModel_();
    return preferencesViewModel_;
}

void PreferencesAutoConnectContainerController::viewDidLoad() {
    const auto& model = preferencesViewModel();
    statusController = new PreferencesAutoConnectStatusViewController(model, autoConnectStatusView);
    pinToEdges(statusController, autoConnectStatusView);
    trustedNetworksController = new PreferencesTrustedNetworksViewController(model, trustedNetworksView);
    pinToEdges(trustedNetworksController, trustedNetworksView);
}

}  // namespace zelk::app
