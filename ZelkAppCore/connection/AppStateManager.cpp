/*
 * Turns pushed states and backend tunnel reports into one application state and tells the
 * listeners about it. setState, onVpnStateChange and registerAppStateDelegate each wrap their work
 * as a change and pass it to serialize, which lets drain run the changes one by one on the main
 * thread. applyVpnState translates a report and drops those that change nothing; applyState then
 * sets the time-out, stores the state and the server, and notifies. changesMutex_ guards the queue
 * of changes and stateMutex_ the state, and neither is held while outside code is called.
 */
#include "ZelkAppCore/connection/AppStateManager.h"

#include <string>

#include "ZelkAppCore/api/CoreLogger.h"
#include "ZelkAppCore/connection/LastConnectionIntent.h"

namespace zelk::core {

using ConnectionState = vpnmanager::VPNState::ConnectionState;

// The callbacks hold the manager weakly, because the manager owns both the handler and the
// observer that store them. A strong pointer would form a cycle and neither side would be freed.
AppStateManager::Ptr AppStateManager::make(ConnectionHandler::Ptr connectionHandler) {
    auto manager = std::make_shared<AppStateManager>(MakeToken{}, std::move(connectionHandler));
    std::weak_ptr<AppStateManager> weakManager = manager;
    auto& handler = *manager->connectionHandler_;
    manager->connectionTimeoutObserver_.connectionTimedOut = [weakManager] {
        // A time-out goes through the handler and not straight to setState, so the handler can
        // take part in failing the connection.
        if (auto self = weakManager.lock())
            self->connectionHandler_->failConnection(AppState::error(AppCoreError::timeout()));
    };
    handler.setStateAction = [weakManager](const AppState& state, const std::optional<Server>& server) {
        if (auto self = weakManager.lock()) self->setState(state, server);
    };
    // On the main thread this change runs before the call returns, so the history listener
    // registered next gets disconnected as its first state. Without a login it gets
    // requireSession, the initial value.
    if (handler.userSession()->isUserLoggedIn()) manager->setState(AppState::Case::disconnected, std::nullopt);
    manager->registerAppStateDelegate(handler.connectionHistoryState());
    return manager;
}

AppStateManager::AppStateManager(MakeToken, ConnectionHandler::Ptr connectionHandler)
    : connectionHandler_(std::move(connectionHandler)) {}

AppStateManager::AppState AppStateManager::appState() const {
    std::lock_guard lock(stateMutex_);
    return appState_;
}

bool AppStateManager::isConnectedUsingPreset() const {
    // One copy is compared three times. Calling appState() for each test could mix two states if a
    // change came in between.
    const auto state = appState().stateCase();
    if (state != AppState::Case::connecting && state != AppState::Case::connected && state != AppState::Case::snoozed) {
        return false;
    }
    const auto intent = LastConnectionIntent::current();
    return intent && intent->presetUUID;
}

void AppStateManager::serialize(std::function<void()> change) {
    bool drainHere = false;
    {
        std::lock_guard lock(changesMutex_);
        changes_.push_back(std::move(change));
        // A change made from inside a running change isn't run here. It waits for the outer loop,
        // so a listener or handler that pushes a state can't cut into a change that is half done.
        drainHere = platform::DispatchQueue::isMainThread() && !draining_;
    }
    if (drainHere) {
        drain();
        return;
    }
    if (platform::DispatchQueue::isMainThread()) return;  // the change running now is followed by this one
    // Each change from another thread posts its own drain. If an earlier drain has already taken
    // the change, this one finds the queue empty and ends.
    platform::DispatchQueue::main()->async([weakSelf = weak_from_this()] {
        if (auto self = weakSelf.lock()) self->drain();
    });
}

void AppStateManager::drain() {
    {
        std::lock_guard lock(changesMutex_);
        if (draining_) return;
        draining_ = true;
    }
    for (;;) {
        std::function<void()> change;
        {
            std::lock_guard lock(changesMutex_);
            // The check and the reset share one lock, so no change can slip in between them while
            // draining_ still promises that the loop will take it.
            if (changes_.empty()) {
                draining_ = false;
                return;
            }
            change = std::move(changes_.front());
            changes_.pop_front();
        }
        // Runs without the lock, because the change may call serialize again, which takes the same
        // mutex.
        change();
    }
}

void AppStateManager::setState(const AppState& state, const std::optional<Server>& server) {
    serialize([weakSelf = weak_from_this(), state, server] {
        if (auto self = weakSelf.lock()) self->applyState(state, server);
    });
}

void AppStateManager::onVpnStateChange(const vpnmanager::VPNState& state) {
    serialize([weakSelf = weak_from_this(), state] {
        if (auto self = weakSelf.lock()) self->applyVpnState(state);
    });
}

void AppStateManager::applyState(const AppState& state, const std::optional<Server>& server) {
    {
        std::lock_guard lock(stateMutex_);
        // An error outlasts the plain disconnected that tends to follow a failed connection, so
        // the listeners keep the reason. The return also leaves the timer and the intended server
        // untouched. Other states, such as connecting, do replace the error.
        if (appState_.stateCase() == AppState::Case::error && state == AppState(AppState::Case::disconnected)) return;
    }
    // The timer runs only in the connecting state. Pushing connecting again through setState calls
    // start() again, and any other state stops the timer.
    if (state.stateCase() == AppState::Case::connecting) {
        connectionTimeoutObserver_.start();
    } else {
        connectionTimeoutObserver_.invalidate();
    }
    {
        std::lock_guard lock(stateMutex_);
        appState_ = state;
    }
    // The state and the server are stored before the listeners are notified, so one that reads the
    // manager back finds this change or a later one.
    connectionHandler_->setIntendedServer(server);
    notifyDelegates(state, server);
}

void AppStateManager::applyVpnState(const vpnmanager::VPNState& state) {
    auto& handler = *connectionHandler_;
    std::optional<Server> server;
    // Before the store is initialised a report is still followed, without its server. An
    // empty address (the backend's state before any tunnel) names no server: no look-up.
    const auto& address = state.serverAddress();
    if (address && !address->empty() && handler.dbHelper()->realmHelper()->isStoreInitialized()) {
        server = handler.dbHelper()->findServerWith(*address);
    }
    // This copy stays current until applyState runs, since changes to the state are made one at a
    // time on this queue.
    const auto current = appState();
    const auto same = [&current](AppState::Case target) { return current == AppState(target); };
    switch (state.connectionState()) {
        case ConnectionState::invalid:
        case ConnectionState::disconnected:
            // Without a user, a tunnel that is down must not turn requireSession into
            // disconnected.
            if (same(AppState::Case::requireSession) && !handler.userSession()->user()) return;
            // While the user is connecting, a disconnected report is ignored, as it would
            // otherwise end the attempt in the application's state.
            if (same(AppState::Case::disconnected) || handler.userConnecting()) return;
            return applyState(AppState::Case::disconnected, server);
        case ConnectionState::connecting:
            if (same(AppState::Case::connecting)) return;
            // An empty rule list is filled with one default rule. Rules that are already set are
            // left alone.
            if (handler.vpnConfigProvider()->onDemandRules().empty()) {
                handler.vpnConfigProvider()->setOnDemandRules({xpc::OnDemandRule{}});
            }
            return applyState(AppState::Case::connecting, server);
        case ConnectionState::connected: {
            // Comes before the check for a repeated report, so the flag is cleared even when the
            // state is already connected.
            handler.setUserConnecting(false);
            if (same(AppState::Case::connected)) return;
            // The date may arrive after this change has ended, so the callback holds the manager
            // weakly and drops the date if the manager is gone.
            handler.vpnManager()->fetchConnectionStartDate([weakSelf = weak_from_this()](auto date) {
                if (auto self = weakSelf.lock()) self->connectionHandler_->setConnectionStartDate(date);
            });
            return applyState(AppState::Case::connected, server);
        }
        // A tunnel that is re-establishing itself is shown as connecting, which also puts it under
        // the connection time-out.
        case ConnectionState::reasserting:
            if (same(AppState::Case::connecting)) return;
            return applyState(AppState::Case::connecting, server);
        case ConnectionState::disconnecting: return;
        case ConnectionState::snoozed:
            if (same(AppState::Case::snoozed)) return;
            return applyState(AppState::Case::snoozed, server);
        case ConnectionState::error:
            coreLogger()->error("ERROR " + (state.error() ? state.error()->localizedDescription : std::string("nil")));
            handler.setUserConnecting(false);
            // The backend's error goes to the log and not into the state. If the state is already
            // an error, applyState keeps that one.
            return applyState(AppState::Case::disconnected, std::nullopt);
    }
}

void AppStateManager::notifyDelegates(const AppState& state, const std::optional<Server>& server) {
    coreLogger()->verbose("App state changed to: " + state.description());
    // If the main delegate is gone, the listeners in the list are told even though the flag is
    // set.
    if (auto main = appStateDelegate.lock(); main && useMainDelegateOnly) {
        coreLogger()->verbose("App state did change. Notifying only main delegate");
        deliver(main, state, server);
        return;
    }
    coreLogger()->verbose("App state did change. Notifying " + std::to_string(appStateDelegates_.size()) +
                          " delegates");
    // Delivers and removes dead entries in one pass. This works because deliver just posts a
    // block, so no listener can run and change the list during the loop.
    std::erase_if(appStateDelegates_, [&](const WeakAppStateChangeDelegate& entry) {
        auto delegate = entry.reference.lock();
        if (!delegate) return true;
        deliver(delegate, state, server);
        return false;
    });
}

void AppStateManager::registerAppStateDelegate(const AppStateChangeDelegate::Ptr& delegate) {
    if (!delegate) return;
    // Registration is queued like a state change, so the first state a listener gets fits in order
    // with those that follow. Until then the listener is held weakly, and one that dies first is
    // never added.
    serialize([weakSelf = weak_from_this(), weakDelegate = std::weak_ptr(delegate)] {
        auto self = weakSelf.lock();
        auto added = weakDelegate.lock();
        if (!self || !added) return;
        for (const auto& entry : self->appStateDelegates_) {
            // A listener that is already in the list isn't added twice and gets no second initial
            // state.
            if (entry.reference.lock() == added) return;
        }
        self->appStateDelegates_.push_back({added});
        deliver(added, self->appState(), self->connectionHandler_->intendedServer());
    });
}

void AppStateManager::deliver(const AppStateChangeDelegate::Ptr& delegate, const AppState& state,
                              const std::optional<Server>& server) {
    // The block owns the listener and copies of the values. The listener therefore lives until it
    // is called, and it gets the state of this change even if a newer one has been stored since.
    platform::DispatchQueue::main()->async([delegate, state, server] { delegate->appStateChange(state, server); });
}

}  // namespace zelk::core
