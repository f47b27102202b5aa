/*
 * Holds the main pane's services, runs a one-time connection check at start-up and keeps the last
 * map position in the user defaults. The factory builds the model, registers it for VPN state
 * reports and then starts the network observer. The first report leads to the start-up check
 * unless the VPN is already connected, and after it the model deregisters. Map positions travel to
 * and from the defaults as JSON text; a failed encoding ends as a log line and a failed decoding
 * as an empty result, not as an exception for the caller.
 */
#include "ZelkVPN/mainwindow/main/MainViewModel.h"

#include <cmath>
#include <stdexcept>
#include <string>
#include <variant>

#include "ZelkVPN/base/DefaultsKeys.h"
#include "ZelkVPN/connection/AutoConnectOperations.h"
#include "ZelkVPN/connection/ConnectionTargetItemResolver.h"

namespace zelk::app {

LastMapLocation LastMapLocation::decode(const core::Decoder& decoder) {
    return {.latitudeCenter = decoder.decode<double>("latitudeCenter"),
            .longitudeCenter = decoder.decode<double>("longitudeCenter"),
            .zoomLevel = decoder.decode<double>("zoomLevel")};
}

nlohmann::ordered_json LastMapLocation::toJSON() const {
    // nlohmann::json writes NaN and infinity as null, and decode, which asks for numbers, could
    // not read that back. Throwing here lets setLastMapLocation keep the earlier value instead.
    for (const double value : {latitudeCenter, longitudeCenter, zoomLevel}) {
        if (!std::isfinite(value)) throw std::domain_error("A map location value is not a finite number");
    }
    return {{"latitudeCenter", latitudeCenter}, {"longitudeCenter", longitudeCenter}, {"zoomLevel", zoomLevel}};
}

MainViewModel::Ptr MainViewModel::make(core::AppStateManager::Ptr appStateManager, core::UserSession::Ptr userSession,
                                       core::AutoConnectRulesManager::Ptr autoConnectRulesManager,
                                       std::shared_ptr<ZelkAuthService> zelkAuthService,
                                       core::LoggerDescriber::Ptr logger, core::DBHelper::Ptr dbHelper,
                                       core::ReachabilityNotifying::Ptr networkObserver,
                                       const vpnmanager::VPNInteractable::Ptr& vpnManager,
                                       ConnectionControlling::Ptr connectionControl) {
    // The constructor is private, so std::make_shared cannot reach it. A shared_ptr has to own the
    // model before it registers, because vpnStateDidChange calls shared_from_this.
    Ptr model(new MainViewModel(std::move(appStateManager), std::move(userSession), std::move(autoConnectRulesManager),
                                std::move(zelkAuthService), std::move(logger), std::move(dbHelper),
                                std::move(networkObserver), std::move(connectionControl)));
    const auto notifier = vpnManager->stateNotifier();
    // Set before register_, because the first report may arrive during that call and needs the
    // notifier to deregister from.
    model->stateNotifier_ = notifier;
    notifier->register_(model);
    try {
        model->networkObserver->startNotifier();
    } catch (const std::exception&) {  // the start-up check has already read what it needed
    }
    return model;
}

MainViewModel::MainViewModel(core::AppStateManager::Ptr appStateManager_, core::UserSession::Ptr userSession_,
                             core::AutoConnectRulesManager::Ptr autoConnectRulesManager_,
                             std::shared_ptr<ZelkAuthService> zelkAuthService_, core::LoggerDescriber::Ptr logger_,
                             core::DBHelper::Ptr dbHelper_, core::ReachabilityNotifying::Ptr networkObserver_,
                             ConnectionControlling::Ptr connectionControl)
    : appStateManager(std::move(appStateManager_)),
      userSession(std::move(userSession_)),
      autoConnectRulesManager(std::move(autoConnectRulesManager_)),
      zelkAuthService(std::move(zelkAuthService_)),
      logger(std::move(logger_)),
      dbHelper(std::move(dbHelper_)),
      networkObserver(std::move(networkObserver_)),
      connectionControl_(std::move(connectionControl)) {}

void MainViewModel::vpnStateDidChange(const vpnmanager::VPNState& vpnState) {
    // exchange sets the flag and returns its old value in one atomic step, so a single caller gets
    // past this line even if a second report comes in before the model has left the notifier.
    if (handledFirstState_.exchange(true)) return;
    if (vpnState.connectionState() != vpnmanager::VPNState::ConnectionState::connected) runStartUpConnectionCheck();
    // The notifier is held weakly, so the model does not keep it alive; once it is gone there is
    // nothing to leave.
    if (const auto notifier = stateNotifier_.lock()) notifier->deregister(shared_from_this());
}

void MainViewModel::runStartUpConnectionCheck() {
    // Comes before the early returns, so stored targets are migrated even when nobody is logged in
    // or there is no network.
    ConnectionTargetItemResolver(dbHelper).migrateConnectOnLaunchTargets();
    if (!userSession->isUserLoggedIn()) return;
    if (networkObserver->connectionType() == core::ConnectionType::none) return;
    if (!dbHelper->autoConnectConfig().containsAutoConnectionRule()) return;
    // Reads the rule again and stops when it is off.
    evaluateCurrentConnectionWithTarget(autoConnectRulesManager, dbHelper, connectionControl_);
}

std::optional<LastMapLocation> MainViewModel::lastMapLocation() const {
    const auto stored = DefaultsKeys::userDefaults()->object(DefaultsKeys::lastMapLocation().keyPath);
    // A missing entry and an entry that is not a string both give a null pointer here, and so no
    // location.
    const auto* text = stored ? std::get_if<std::string>(&*stored) : nullptr;
    if (!text) return std::nullopt;
    try {
        return core::JSONCodable::decodeData<LastMapLocation>(core::Data(text->begin(), text->end()), false);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void MainViewModel::setLastMapLocation(const LastMapLocation& location) {
    core::Data encoded;
    try {
        encoded = core::JSONCodable::encode(location);
    } catch (const std::exception&) {
        logger->error("Failed to set lastMapLocation");
        return;
    }
    // Stored as a string because lastMapLocation() accepts no other type.
    DefaultsKeys::userDefaults()->set(std::string(encoded.begin(), encoded.end()),
                                      DefaultsKeys::lastMapLocation().keyPath);
}

const std::shared_ptr<TouchBarManager>& MainViewModel::touchBarManager() {
    // Built on demand and then kept, so touchBarServices has an effect only when it is set before
    // the first call.
    if (!touchBarManager_) {
        touchBarManager_ = std::make_shared<TouchBarManager>(
            autoConnectRulesManager, zelkAuthService,
            touchBarServices ? touchBarServices() : TouchBarManager::applicationServices());
    }
    return touchBarManager_;
}

}  // namespace zelk::app
