/*
 * Fills the general preferences pane and carries its choices into the stored settings. The
 * controller creates the table, hands its callbacks to a data source and installs that as the
 * table's source. The data source builds the rows from stored values and handles start at login
 * and the usage-data choice itself, while the Sentrel switch and the list of other installations
 * go back to the controller, which can show alerts. Collaborators come from one services bundle,
 * normally the one standard() assembles, so both classes share the same state manager and
 * analytics handlers.
 */
#include "ZelkVPN/preferences/PreferencesGeneralController.h"

#include <QAbstractButton>
#include <QVBoxLayout>

#include <utility>

#include "ZelkVPN/base/DefaultsKeys.h"
#include "ZelkVPN/base/LocalizedStrings.h"
#include "ZelkVPN/base/Routes.h"
#include "ZelkVPN/base/SharedServices.h"
#include "ZelkVPN/connection/ConnectHelper.h"
#include "ZelkVPN/installation/LaunchAgentManager.h"
#include "platform/desktop/DesktopServices.h"

namespace zelk::app {

namespace {

const char* onOff(bool on) { return on ? "on" : "off"; }

// One slot shared by setStandard(), which writes through the reference, and standard(), which
// reads it. As a function-local static it is built on first use, so it does not depend on the
// initialisation order of other globals.
std::optional<PreferencesGeneralServices>& standardOverride() {
    static std::optional<PreferencesGeneralServices> services;
    return services;
}

std::shared_ptr<SeparatorCellDTO> separator(double height) {
    auto item = std::make_shared<SeparatorCellDTO>();
    item->height = height;
    item->layoutType = SeparatorCellDTO::LayoutType::center;
    return item;
}

}  // namespace

void PreferencesGeneralServices::setStandard(std::optional<PreferencesGeneralServices> services) {
    standardOverride() = std::move(services);
}

PreferencesGeneralServices PreferencesGeneralServices::standard() {
    // A replacement wins over everything below and is returned as a copy, so the application's own
    // services are not touched while one is set.
    if (const auto& replaced = standardOverride()) return *replaced;
    const auto routes = routeServices();
    PreferencesGeneralServices services;
    services.appStateManager = routes.appStateManager();
    services.eventHandlers = routes.eventHandlers();
    // Captures just the state manager; the VPN manager and connect helper are looked up when a
    // switcher is asked for, so assembling the bundle does not fetch them.
    services.makeProtocolSwitcher = [appStateManager = services.appStateManager] {
        auto& shared = SharedServices::shared();
        return std::make_shared<const VPNProtocolSwitcher>(appStateManager, shared.vpnManager(),
                                                           shared.connectHelper());
    };
    services.revealFile = [](const std::filesystem::path& path) {
        // Kept for the process: the file manager answers after the pane may be gone.
        static auto* const desktop = new platform::DesktopServices("ZelkVPN");
        desktop->revealFile(path);
    };
    services.logger = [] { return SharedServices::shared().appLogger(); };
    return services;
}

// ---- rows

PreferencesGeneralDataSourceDelegate::PreferencesGeneralDataSourceDelegate(TableView* tableView,
                                                                           PreferencesGeneralCallbacks callbacks_,
                                                                           const PreferencesGeneralServices& services)
    : callbacks(std::move(callbacks_)),
      appStateManager(services.appStateManager),
      tableView_(tableView),
      eventHandlers_(services.eventHandlers),
      logger_(services.logger) {
    // Has to exist before createCellItems() runs, because the protocol row takes this pointer as
    // its data source.
    protocolDataSource = std::make_shared<VPNProtocolSelectionDropdownDataSource>(
        appStateManager, tableView, eventHandlers_, services.makeProtocolSwitcher);
}

PreferencesGeneralDataSourceDelegate::Ptr PreferencesGeneralDataSourceDelegate::create(
    TableView* tableView, PreferencesGeneralCallbacks callbacks, const PreferencesGeneralServices& services) {
    Ptr made(new PreferencesGeneralDataSourceDelegate(tableView, std::move(callbacks), services));
    if (tableView) {
        registerCells(*tableView, {"DropdownLeftTitle", Dropdown::nibName, SeparatorCell::nibName,
                                   CheckboxCell::nibName, CheckboxCellSubtitle::nibName, DescriptionCell::nibName});
    }
    // Rows are built here and not in the constructor: weak_from_this() yields an empty pointer
    // until a shared_ptr owns the object, and the check-box handlers would then lock nothing and
    // silently ignore clicks.
    made->createCellItems();
    return made;
}

// Reads the launch agent's state on each call, so a fresh item also serves to undo a click that
// was not carried out.
std::shared_ptr<CheckboxCellDTO> PreferencesGeneralDataSourceDelegate::startOnBootItem() {
    auto item = std::make_shared<CheckboxCellDTO>();
    item->height = compactCheckboxCellHeight;
    item->title = localizedString("settingsAutoLaunch");
    item->checkboxState = LaunchAgentManager::isStartOnBootEnabled() ? ControlState::on : ControlState::off;
    // The item is stored in cellItems, so capturing a shared_ptr here would make the delegate own
    // itself and never be freed.
    item->onCheckboxValueChange = [weak = weak_from_this()](bool on) {
        if (auto self = weak.lock()) self->startOnBootChanged(on);
    };
    return item;
}

void PreferencesGeneralDataSourceDelegate::createCellItems() {
    const auto defaults = DefaultsKeys::userDefaults();
    const auto weak = weak_from_this();

    auto sentrel = std::make_shared<CheckboxCellSubtitleDTO>();
    sentrel->height = 52;
    sentrel->title = localizedString("settingsSentrel");
    sentrel->subtitle = localizedString("settingsSentrelSubtitle");
    sentrel->checkboxState = defaults->bool_(DefaultsKeys::sentrel().keyPath) ? ControlState::on : ControlState::off;
    // Goes straight to the controller, since this change may need an alert or another route first;
    // the usage-data row below is handled in this class.
    sentrel->onCheckboxValueChange = callbacks.toggleSentrel;

    auto protocol = std::make_shared<DropdownCellDTO>();
    protocol->height = 56;
    protocol->type = DropdownType::leftTitle(localizedString("settingsVPNProtocol"));
    protocol->dataSource = protocolDataSource;
    protocol->selectedItem = VPNProtocolSelectionDropdownDataSource::selectedTitle();

    auto helpUsImprove = std::make_shared<CheckboxCellSubtitleDTO>();
    helpUsImprove->height = 80;
    helpUsImprove->title = localizedString("settingsHelpUsImproveTitle");
    helpUsImprove->subtitle = localizedString("settingsHelpUsImproveText");
    helpUsImprove->checkboxState =
        defaults->bool_(DefaultsKeys::helpUsImprove().keyPath) ? ControlState::on : ControlState::off;
    helpUsImprove->onCheckboxValueChange = [weak](bool on) {
        if (auto self = weak.lock()) self->helpUsImproveChanged(on);
    };

    // The start-at-login item must stay first, because reloadStartOnBoot() replaces
    // cellItems.front().
    cellItems = {startOnBootItem(), separator(28), sentrel, separator(24), protocol, separator(18), helpUsImprove};
}

void PreferencesGeneralDataSourceDelegate::reloadStartOnBoot() {
    cellItems.front() = startOnBootItem();
    if (tableView_) tableView_->reloadData();
}

// Turning on is refused when other installations are found; turning off skips that search. A
// refused or failed change puts the row back to the stored state and sends no analytics event.
void PreferencesGeneralDataSourceDelegate::startOnBootChanged(bool on) {
    if (on) {
        if (const auto others = LaunchAgentManager::otherInstallationURLs()) {
            // The row is reset before the callback, so it already shows the real state when the
            // alert is raised.
            reloadStartOnBoot();
            if (callbacks.otherInstallationsFound) callbacks.otherInstallationsFound(*others);
            return;
        }
    }
    if (!LaunchAgentManager::setStartOnBoot(on)) {
        // Both an empty logger function and one that returns null are accepted; the failure then
        // goes unlogged but the row is still reset.
        if (const auto logger = logger_ ? logger_() : nullptr)
            logger->error(std::string("Could not turn start at login ") + onOff(on) + ".");
        reloadStartOnBoot();
        return;
    }
    track(eventHandlers_, TrackingEvent::preferences(Constants::Analytics::Event::Category::settingsGeneral,
                                                     Constants::Analytics::Event::Action::startOnStartup, onOff(on)));
}

void PreferencesGeneralDataSourceDelegate::helpUsImproveChanged(bool on) {
    // Sent before the consent changes; this action is sent whatever the consent.
    track(eventHandlers_, TrackingEvent::preferences(Constants::Analytics::Event::Category::settingsAdvanced,
                                                     Constants::Analytics::Event::Action::collectData, onOff(on)));
    const auto defaults = DefaultsKeys::userDefaults();
    // Stores the answer itself, while the next key becomes true for either answer: switching off
    // writes false here and true there.
    defaults->set(on, DefaultsKeys::helpUsImprove().keyPath);
    defaults->set(true, DefaultsKeys::appDataCollectionAccepted().keyPath);
}

// ---- controller

PreferencesGeneralController::PreferencesGeneralController(PreferencesGeneralServices services, QWidget* parent)
    : QWidget(parent), appStateManager(services.appStateManager), services_(std::move(services)) {
    // Members are initialised in declaration order, so appStateManager was copied before services
    // was moved into services_; swapping the two declarations would copy from a moved-from bundle.
    setObjectName("preferencesGeneralController");
    tableView = new PlainTableView(this);
    tableView->setObjectName("tableView");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 12, 20, 0);
    layout->addWidget(tableView);
    setupTableView();
    // Sent once per constructed pane, not each time it is shown.
    track(services_.eventHandlers, TrackingEvent::screenView(AnalyticsScreen::settings));
}

void PreferencesGeneralController::setupTableView() {
    PreferencesGeneralCallbacks callbacks;
    // The callbacks live in a shared data source that may outlast this widget; the QPointer turns
    // null on destruction and makes them do nothing.
    QPointer<PreferencesGeneralController> weak(this);
    callbacks.toggleSentrel = [weak](bool on) {
        if (weak) weak->toggleSentrel(on);
    };
    callbacks.otherInstallationsFound = [weak](const std::vector<std::filesystem::path>& otherCopies) {
        if (weak) weak->showOtherInstallationsAlert(otherCopies);
    };
    dataSource = PreferencesGeneralDataSourceDelegate::create(tableView, std::move(callbacks), services_);
    tableView->setDataSource(dataSource);
}

void PreferencesGeneralController::sentrelWillChange() {
    // Without a state manager there is nothing to warn about, and toggleSentrel() still goes on to
    // store the value.
    if (!appStateManager) return;
    if (appStateManager->isConnectedUsingPreset()) {
        showPresetOverridesAlert();
    } else if (appStateManager->appState().stateCase() == core::AppStateManagerConstants::AppState::Case::connected) {
        routes::open(Route::sentrel());
    }
}

// The app:: qualifier is needed: inside the class the bare name finds this member, which takes no
// argument.
void PreferencesGeneralController::showPresetOverridesAlert() { app::showPresetOverridesAlert(this); }

// The hook runs before the value is written but returns nothing, so it can inform the user and
// cannot veto the change.
void PreferencesGeneralController::toggleSentrel(bool on) {
    sentrelWillChange();
    DefaultsKeys::userDefaults()->set(on, DefaultsKeys::sentrel().keyPath);
    track(services_.eventHandlers, TrackingEvent::preferences(Constants::Analytics::Event::Category::settingsGeneral,
                                                              Constants::Analytics::Event::Action::sentrel, onOff(on)));
}

void PreferencesGeneralController::showOtherInstallationsAlert(const std::vector<std::filesystem::path>& otherCopies) {
    // Kept before the alert is shown, because alertButtonAction() receives just the message box
    // and a response, not the paths.
    otherInstallations_ = otherCopies;
    showAlert(this, localizedString("error"), localizedString("startOnBootTooManyApps"), "cancel", true, "yes",
              AlertStyle::critical);
}

// The remembered paths are taken out first whichever button was used, so a later alert cannot
// reveal a stale list.
void PreferencesGeneralController::alertButtonAction(QMessageBox& alert, int response) {
    // Only the other-installations alert has a second button; closing it is no "yes".
    const auto copies = std::exchange(otherInstallations_, {});
    // Both the response code and the name of the clicked button must match; a null clickedButton()
    // counts as a refusal.
    const auto* clicked = alert.clickedButton();
    if (response != alertSecondButtonReturn || !clicked || clicked->objectName() != QStringLiteral("secondButton")) {
        return;
    }
    if (!services_.revealFile) return;
    // One call per copy: two other installations lead to two reveal requests.
    for (const auto& copy : copies) services_.revealFile(copy);
}

}  // namespace zelk::app
