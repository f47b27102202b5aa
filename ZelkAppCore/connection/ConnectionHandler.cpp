/*
 * Carries a connect request from target to tunnel, and undoes it on disconnect or failure.
 * connectAsync searches on a serial queue, then hops to the main queue, where either the single
 * server found or the picker's choice goes through the protocol switch to the configuration and
 * the backend. The userConnecting flag links the two directions: it is set before the
 * configuration is requested and cleared by a disconnect, and the backend is started only if it
 * still holds. Blocks capture the handler through weak_from_this or shared_from_this, so it must
 * be owned by a shared_ptr.
 */
#include "ZelkAppCore/connection/ConnectionHandler.h"

#include <stdexcept>

#include "ZelkAppCore/api/CoreLogger.h"
#include "ZelkAppCore/connection/LastConnectionIntent.h"
#include "ZelkAppCore/connection/ServerCandidates.h"

namespace zelk::core {

ConnectionHandler::ConnectionHandler(ServerPicker::Ptr serverPicker, vpnmanager::VPNInteractable::Ptr vpnManager,
                                     VPNConfigProvider::Ptr vpnConfigProvider, UserSession::Ptr userSession,
                                     DBHelper::Ptr dbHelper)
    : vpnManager_(std::move(vpnManager)),
      vpnConfigProvider_(std::move(vpnConfigProvider)),
      userSession_(std::move(userSession)),
      dbHelper_(std::move(dbHelper)),
      serverPicker_(std::move(serverPicker)),
      serverLoadingQueue_(platform::DispatchQueue::serial(serverLoadingQueueLabel)) {
    // Checked before the observer below is built, since that needs the realm helper. The member is
    // tested because the parameter has already been moved from.
    if (!dbHelper_ || !dbHelper_->realmHelper()->isStoreInitialized()) {
        throw std::logic_error("the connection handler needs an initialised store");
    }
    connectionHistoryState_ =
        std::make_shared<ConnectionHistoryAppStateObserver>(DBHelper::ConnectionHistory(dbHelper_->realmHelper()));
}

// Returns a copy made under the lock, so a caller on another thread holds no reference to a value
// that may be replaced.
std::optional<Country> ConnectionHandler::currentCountry() const {
    std::lock_guard lock(mutex_);
    return currentCountry_;
}

std::optional<Server> ConnectionHandler::intendedServer() const {
    std::lock_guard lock(mutex_);
    return intendedServer_;
}

void ConnectionHandler::setIntendedServer(const std::optional<Server>& server) {
    std::optional<Country> country;
    // Looked up before the lock is taken, so that readers on other threads do not wait for the
    // store.
    if (server) country = dbHelper_->country(server->countryCode);
    std::lock_guard lock(mutex_);
    intendedServer_ = server;
    // When the lookup finds no country, the current country becomes none; passing no server at all
    // keeps the previous one.
    if (server) currentCountry_ = std::move(country);
}

std::optional<ConnectionHandler::Date> ConnectionHandler::connectionStartDate() const {
    std::lock_guard lock(mutex_);
    return connectionStartDate_;
}

void ConnectionHandler::setConnectionStartDate(const std::optional<Date>& date) {
    std::lock_guard lock(mutex_);
    connectionStartDate_ = date;
}

std::string ConnectionHandler::defaultCategoryName(const std::string& forCountryCode) const {
    return ServerCandidates::defaultCategoryName(*dbHelper_, forCountryCode);
}

void ConnectionHandler::report(const AppState& state, const std::optional<Server>& server) const {
    if (setStateAction) setStateAction(state, server);
}

// Stops the request and the timer of an earlier pick, each if there is one. Needed before a new
// pick and on disconnect, so that old work does not run on beside it.
void ConnectionHandler::endPickerWork() const {
    if (const auto& request = serverPicker_->dataRequest()) request->cancel();
    if (const auto& timer = serverPicker_->pickServerTimer()) timer->cancel();
}

void ConnectionHandler::connectAsync(const ConnectionConfig& to) {
    coreLogger()->debug("Connecting to target with primaryKey " + to.connectionTarget().primaryKey());
    if (serverLoadingTask_) serverLoadingTask_->cancel();
    // The task is kept in a member, so a strong capture would make handler and task own each
    // other. The config is copied because the caller's reference may be gone when the task runs.
    std::weak_ptr<ConnectionHandler> weakSelf = weak_from_this();
    serverLoadingTask_ = platform::DispatchWorkItem::make([weakSelf, config = to] {
        auto self = weakSelf.lock();
        if (!self) return;
        // Runs on the loading queue. The category name goes through the virtual method, so a
        // subclass that overrides it also affects the search.
        auto found =
            ServerCandidates::search(config.connectionTarget(), config.vpnProtocol(), *self->dbHelper_,
                                     [&self](const std::string& code) { return self->defaultCategoryName(code); });
        // A direct result skips the picker's choice and goes on with its one server, candidates
        // are handed to the picker, and nothing ends the search without reporting a state.
        switch (found.kind) {
            case ServerCandidates::Kind::direct:
                // The picker belongs to the main queue: the strategy is recorded there, before step 5.
                platform::DispatchQueue::main()->async([self, server = std::move(*found.server), config] {
                    self->serverPicker_->setCurrentStrategy(ServerPickerStrategy::direct);
                    // The picker chose nothing here, so the stats are made by hand with the direct
                    // strategy and no further values.
                    self->switchProtocolIfNeededAndConnect(server, config,
                                                           {ServerPickerStrategy::direct, std::nullopt, std::nullopt});
                });
                break;
            case ServerCandidates::Kind::candidates:
                self->deliverServers(std::move(found.servers), std::move(found.filters), config);
                break;
            case ServerCandidates::Kind::nothing: break;
        }
    });
    serverLoadingQueue_->async(serverLoadingTask_);
}

void ConnectionHandler::deliverServers(std::vector<Server> servers, std::vector<ServerRecommendationFilter> filters,
                                       const ConnectionConfig& connectionConfig) {
    std::weak_ptr<ConnectionHandler> weakSelf = weak_from_this();
    // The lambda is mutable so that the captured servers can be moved on to pickServer instead of
    // being copied again.
    platform::DispatchQueue::main()->async(
        [weakSelf, servers = std::move(servers), filters = std::move(filters), connectionConfig]() mutable {
            auto self = weakSelf.lock();
            // Tested on the main queue, where disconnectAsync cancels the task: candidates that
            // arrive while the current task is cancelled are dropped before any pick starts.
            if (!self || !self->serverLoadingTask_ || self->serverLoadingTask_->isCancelled()) return;
            self->pickServer(std::move(servers), filters, connectionConfig);
        });
}

void ConnectionHandler::pickServer(std::vector<Server> from, const std::vector<ServerRecommendationFilter>& filters,
                                   const ConnectionConfig& connectionConfig) {
    // An empty list returns before anything is touched, so the last servers and a running pick
    // stay as they are.
    if (from.empty()) return;
    // Copied before the list is moved into the picker below.
    lastConnectionServers_ = from;
    endPickerWork();
    std::weak_ptr<ConnectionHandler> weakSelf = weak_from_this();
    serverPicker_->pickServer(std::move(from), filters,
                              [weakSelf, connectionConfig](std::optional<Server> server, ServerPickerStats stats) {
                                  auto self = weakSelf.lock();
                                  // Without a chosen server the attempt ends here, before
                                  // connecting has been reported.
                                  if (!server || !self) return;
                                  self->switchProtocolIfNeededAndConnect(*server, connectionConfig, stats);
                              });
}

void ConnectionHandler::switchProtocolIfNeededAndConnect(const Server& server, const ConnectionConfig& connectionConfig,
                                                         const ServerPickerStats& stats) {
    const auto& wanted = connectionConfig.vpnProtocol();
    // The switch is skipped when the backend already runs the wanted protocol. Otherwise
    // connecting waits for the switch to complete, and the strong capture keeps the handler alive
    // until then.
    if (vpnManager_->protocolType().rawValue() == wanted.rawValue()) {
        userConnectUsingConfiguredVPNProtocol(server, connectionConfig, stats);
        return;
    }
    vpnManager_->switchVPNManager(wanted, vpnConfigProvider_->extensionIDProvider()->extensionID(wanted),
                                  [self = shared_from_this(), server, connectionConfig, stats] {
                                      self->userConnectUsingConfiguredVPNProtocol(server, connectionConfig, stats);
                                  });
}

void ConnectionHandler::userConnectUsingConfiguredVPNProtocol(const Server& server,
                                                              const ConnectionConfig& connectionConfig,
                                                              const ServerPickerStats& stats) {
    // The completion of the protocol switch may arrive on another thread, while setStateAction and
    // the connection history belong to the main queue. The call therefore posts itself there and
    // returns, having changed nothing.
    if (!platform::DispatchQueue::isMainThread()) {
        coreLogger()->warning("userConnectUsingConfiguredVPNProtocol called from background thread");
        platform::DispatchQueue::main()->async([self = shared_from_this(), server, connectionConfig, stats] {
            self->userConnectUsingConfiguredVPNProtocol(server, connectionConfig, stats);
        });
        return;
    }
    // Set before the configuration is requested, because configCreated reads it to learn whether a
    // disconnect came in between.
    setUserConnecting(true);
    // A preset connection is not recorded among the recents, so an intent left from an earlier
    // attempt is cleared too. Otherwise the target waits here, with count 0 and timestamp 0, until
    // the state becomes connected.
    if (connectionConfig.presetUUID()) {
        connectionHistoryState_->connectionHistory.reset();
    } else {
        connectionHistoryState_->connectionHistory.emplace(connectionConfig.connectionTarget());
    }
    report(AppState::Case::connecting, server);
    connect(server, connectionConfig, stats);
}

void ConnectionHandler::connect(const Server& server, const ConnectionConfig& connectionConfig,
                                const ServerPickerStats& stats) {
    coreLogger()->info("Connecting to the " + server.name);
    std::weak_ptr<ConnectionHandler> weakSelf = weak_from_this();
    vpnConfigProvider_->createConfig(dbHelper_->getUser(), server, connectionConfig,
                                     [weakSelf, server, connectionConfig, stats](VPNConfigProvider::Result result) {
                                         // Also when the provider answers at once: a disconnect queued meanwhile comes
                                         // first.
                                         platform::DispatchQueue::main()->async(
                                             [weakSelf, result = std::move(result), server, connectionConfig, stats] {
                                                 if (auto self = weakSelf.lock())
                                                     self->configCreated(result, server, connectionConfig, stats);
                                             });
                                     });
}

// Handles both outcomes on the main queue. A failure ends in a logout or in failConnection; a
// success is first recorded as the last intent and then passed to the backend.
void ConnectionHandler::configCreated(const VPNConfigProvider::Result& result, const Server& server,
                                      const ConnectionConfig& connectionConfig, const ServerPickerStats& stats) {
    if (const auto* error = std::get_if<VPNConfigProvider::CreationError>(&result)) {
        coreLogger()->error(std::string("    Can't create vpn config with error: ") + error->what() +
                            ",\n    description: " + error->errorDescription().value_or("nil"));
        using Case = VPNConfigProvider::CreationError::Case;
        // Credential errors go to the logout handler, if one is installed, and not through
        // failConnection, so no error state is reported here.
        if (error->errorCase() == Case::userCredentials || error->errorCase() == Case::noPasswordInKeychain) {
            if (userSession_->logoutHandler) {
                userSession_->logoutHandler(UserSession::LogoutReason::failedVPNCredentialParsing);
            }
            return;
        }
        // The error is copied into shared ownership because the pointer refers into the result,
        // which ends with the calling block.
        failConnection(AppState::error(
            AppCoreError::vpnConfigCreation(std::make_shared<const VPNConfigProvider::CreationError>(*error))));
        return;
    }
    const auto& config = std::get<xpc::VPNConfig>(result);
    LastConnectionIntent intent;
    intent.domain = server.domain;
    intent.name = server.name;
    intent.serverId = server.id;
    intent.connectionTargetPrimaryKey = connectionConfig.connectionTarget().primaryKey();
    intent.countryCode = server.countryCode;
    intent.presetUUID = connectionConfig.presetUUID();
    intent.vpnProtocol = connectionConfig.vpnProtocol().rawValue();
    intent.isSentrelUsed = connectionConfig.sentrelEnabled();
    intent.trigger = connectionConfig.trigger();
    intent.serverPickerStats = stats;
    // The intent is stored before the flag is tested, so it is saved even if the user has
    // disconnected meanwhile.
    LastConnectionIntent::setCurrent(intent);
    LastConnectionIntent::saveToUserDefaults(LastConnectionIntent::current());
    // For example, connect sets the flag, disconnectAsync clears it while the configuration is
    // being made, and the finished configuration then stops here instead of bringing the tunnel
    // up.
    if (!userConnecting()) return;
    std::weak_ptr<ConnectionHandler> weakSelf = weak_from_this();
    vpnManager_->connect(config, [weakSelf](const vpnmanager::VPNError& error) {
        coreLogger()->error("VPN connect error: " + error.localizedDescription);
        // The backend may fail on any thread, so the failure is moved to the main queue before
        // states are reported.
        platform::DispatchQueue::main()->async([weakSelf, error] {
            auto self = weakSelf.lock();
            if (!self) return;
            self->failConnection(AppState::error(AppCoreError::vpnTunnelConnecting(
                std::make_shared<const std::runtime_error>(error.localizedDescription))));
        });
    });
}

void ConnectionHandler::failConnection(const AppState& with) {
    // Must come before the disconnect, which passes the provider's rules to the backend: after a
    // generic error it then gets an empty set.
    if (with == AppState::error(AppCoreError::generic())) vpnConfigProvider_->setOnDemandRules({});
    // The error is reported first and disconnected follows from disconnectAsync, so setStateAction
    // sees both in that order.
    report(with, std::nullopt);
    disconnectAsync();
}

void ConnectionHandler::disconnectAsync(std::function<void()> completion) {
    // Cleared first, so a configuration still being made no longer leads to a connect when it
    // arrives.
    setUserConnecting(false);
    if (serverLoadingTask_) serverLoadingTask_->cancel();
    endPickerWork();
    // Reported without waiting for the backend; a caller that needs the tunnel to be down uses the
    // completion.
    report(AppState::Case::disconnected, intendedServer());
    vpnManager_->disconnect(vpnConfigProvider_->onDemandRules(), std::move(completion));
}

}  // namespace zelk::core
