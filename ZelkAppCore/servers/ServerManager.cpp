/*
 * Keeps the stored server list and the server loads up to date and tells registered delegates
 * about changes. A timer and a first direct call run the check, which compares the stored dates
 * with the allowed ages and starts a download of the list or of the loads. Answers are handled off
 * the main thread, writes to the store go through serialQueue one after another, and delegates are
 * called on the main queue. The mutex guards the timer, the two progress flags and the delegates.
 * While the manager lives, each path of a download has to end by clearing its flag, or later
 * checks would start nothing.
 */
#include "ZelkAppCore/servers/ServerManager.h"

#include <algorithm>
#include <chrono>
#include <sstream>

#include "ZelkAppCore/database/DatabaseDefaultLogger.h"
#include "ZelkAppCore/database/StoreWrite.h"
#include "ZelkAppCore/servers/ServerRequests.h"

namespace zelk::core {

namespace {

using AppState = AppStateManagerConstants::AppState;

// Takes the date from the dispatch clock, so a virtual clock put in its place moves the age checks
// as well.
ServerUpdateTimeProviding::Date now() { return platform::DispatchClock::current()->date(); }

// No date means there was no update yet and counts as outdated. The comparison is strict: with an
// age of 60, a date exactly 60 seconds back is still fresh and one 61 seconds back is not.
bool isOlderThan(const std::optional<ServerUpdateTimeProviding::Date>& date, double age) {
    if (!date) return true;
    // The age is in seconds and may have a fraction; the cast brings it to the tick of the system
    // clock so that it can be added to the date.
    const auto allowed =
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(age));
    return now() > *date + allowed;
}

// Gives the object's address as text, to tell delegates apart in the log.
std::string describe(const void* object) {
    std::ostringstream text;
    text << object;
    return text.str();
}

}  // namespace

ServerManager::Ptr ServerManager::make(API::Ptr api, DBHelper::Ptr dbHelper, AppStateReading::Ptr appStateManager,
                                       ServersUpdateAgePolicy serverAge, LoggerDescriber::Ptr logger,
                                       ServerUpdateTimeProviding::Ptr serverUpdateTimeProvider) {
    // The manager must be owned by a shared_ptr: its callbacks use weak_from_this, which would be
    // empty otherwise, and they would then do nothing.
    return std::make_shared<ServerManager>(std::move(api), std::move(dbHelper), std::move(appStateManager), serverAge,
                                           std::move(logger), std::move(serverUpdateTimeProvider));
}

// A null `logger` is replaced by the database default logger, so the methods log without a check.
ServerManager::ServerManager(API::Ptr api, DBHelper::Ptr dbHelper, AppStateReading::Ptr appStateManager,
                             ServersUpdateAgePolicy serverAge, LoggerDescriber::Ptr logger,
                             ServerUpdateTimeProviding::Ptr serverUpdateTimeProvider)
    : serialQueue(platform::DispatchQueue::serial(queueLabel)),
      concurrentQueue(platform::DispatchQueue::concurrent(queueLabel)),
      api_(std::move(api)),
      dbHelper_(std::move(dbHelper)),
      appStateManager_(std::move(appStateManager)),
      logger_(logger ? std::move(logger) : databaseDefaultLogger()),
      serverUpdateTimeProvider_(std::move(serverUpdateTimeProvider)),
      agePolicy_(serverAge) {}

void ServerManager::scheduleServerUpdates() {
    // The timer belongs to the manager, so a strong reference in its handler would form a cycle
    // and keep both alive.
    std::weak_ptr<ServerManager> weakSelf = weak_from_this();
    auto timer = platform::DispatchTimer::scheduled(
        std::chrono::duration_cast<platform::DispatchClock::Duration>(std::chrono::duration<double>(timerInterval)),
        true, platform::DispatchQueue::main(), [weakSelf] {
            if (auto self = weakSelf.lock()) self->checkForUpdates();
        });
    {
        std::lock_guard lock(mutex_);
        timer_ = std::move(timer);
    }
    // Checks at once instead of waiting for the first interval. It comes after the block above
    // because the check takes the mutex itself.
    checkForUpdates();
}

// The task runs in turn with the store writes, which use the same queue: after those queued before
// it and ahead of those queued later.
void ServerManager::addToSerialQueue(platform::Work task) { serialQueue->async(std::move(task)); }

// ---- checks

bool ServerManager::shouldUpdateServers() const {
    return isOlderThan(serverUpdateTimeProvider_->lastServerListUpdate(), agePolicy_.serversAge);
}

bool ServerManager::shouldUpdateServersLoad() const {
    return isOlderThan(serverUpdateTimeProvider_->lastServerLoadsUpdate(), agePolicy_.loadAge);
}

bool ServerManager::serverUpdateInProgress() const {
    std::lock_guard lock(mutex_);
    return serverUpdateInProgress_;
}

bool ServerManager::loadUpdateInProgress() const {
    std::lock_guard lock(mutex_);
    return loadUpdateInProgress_;
}

void ServerManager::checkForUpdates() {
    logger_->info("Checking for server updates");
    const bool listOutdated = shouldUpdateServers();
    const bool loadsOutdated = shouldUpdateServersLoad();
    // While either download runs, a check starts nothing: a slow answer does not gather more of itself.
    if (serverUpdateInProgress() || loadUpdateInProgress()) return;
    // The list brings the loads with it, and storeServers sets both dates, so the loads are
    // fetched alone only while the list is still fresh.
    if (listOutdated) {
        updateServers();
    } else if (loadsOutdated) {
        updateServersLoad();
    }
}

// A connection still being made counts too, since its server is already in use.
bool ServerManager::isConnectedOrConnecting() const {
    const auto state = appStateManager_->appState();
    return state == AppState::Case::connected || state == AppState::Case::connecting;
}

// True when a connection is up or being made and the answer lacks its server. With server 7 in use
// and loads for 3 and 5, it is true; without a connection it is false, and the answer is stored as
// it came.
bool ServerManager::shouldRequestIntendedServer(const std::vector<ServerLoad>& loads,
                                                std::int64_t intendedServerID) const {
    if (!isConnectedOrConnecting()) return false;
    return std::none_of(loads.begin(), loads.end(), [&](const auto& load) { return load.id == intendedServerID; });
}

bool ServerManager::shouldRequestIntendedServer(const std::vector<ServerDecodable>& servers,
                                                std::int64_t intendedServerID) const {
    if (!isConnectedOrConnecting()) return false;
    return std::none_of(servers.begin(), servers.end(),
                        [&](const auto& server) { return server.id == intendedServerID; });
}

// ---- downloads

void ServerManager::getServersCount(std::function<void(std::optional<std::int64_t>)> callback) {
    // The count serves as the limit of the request that follows. A failure and a count of zero or
    // less both reach the callback as no value.
    api_->request<ServersCount>(std::make_shared<ServersCountRequest>(), concurrentQueue,
                                [callback = std::move(callback)](APIResult<ServersCount> result) {
                                    // A count of none would ask for nothing: no answer either.
                                    if (result.isSuccess() && result.value().count > 0) {
                                        callback(result.value().count);
                                    } else {
                                        callback(std::nullopt);
                                    }
                                });
}

// Without `serverID` this asks for the list; the handlers below pass an id with a limit of 1 to
// fetch one server. A failure is logged here and becomes no value, while an empty answer arrives
// as an empty vector, so callers test for both.
void ServerManager::requestServers(std::int64_t limit, std::optional<std::int64_t> serverID, ServersCallback callback) {
    api_->request<std::vector<ServerDecodable>>(
        std::make_shared<ServersRequest>(limit, serverID), concurrentQueue,
        [callback = std::move(callback)](APIResult<std::vector<ServerDecodable>> result) {
            if (!result.isSuccess()) {
                databaseDefaultLogger()->error(std::string("servers json error: ") + result.error().what());
                callback(std::nullopt);
            } else {
                callback(std::move(result.value()));
            }
        });
}

void ServerManager::getServersLoad(std::function<void(std::optional<std::vector<ServerLoad>>)> callback) {
    std::weak_ptr<ServerManager> weakSelf = weak_from_this();
    // Two requests in a row: the loads can be asked for only once the count, their limit, is
    // known. If the manager is gone when the count arrives, the callback is not called.
    getServersCount([weakSelf, callback = std::move(callback)](std::optional<std::int64_t> count) {
        auto self = weakSelf.lock();
        if (!self) return;
        if (!count) return callback(std::nullopt);
        self->api_->request<std::vector<ServerLoad>>(
            std::make_shared<ServersLoadRequest>(*count), self->concurrentQueue,
            [callback](APIResult<std::vector<ServerLoad>> result) {
                if (!result.isSuccess()) {
                    databaseDefaultLogger()->error(std::string("servers load error: ") + result.error().what());
                    callback(std::nullopt);
                } else {
                    callback(std::move(result.value()));
                }
            });
    });
}

// ---- list update

void ServerManager::updateServers() {
    logger_->info("Updating servers");
    {
        // Raised before the work is queued, so a check that runs before the download begins
        // already sees it.
        std::lock_guard lock(mutex_);
        serverUpdateInProgress_ = true;
    }
    std::weak_ptr<ServerManager> weakSelf = weak_from_this();
    concurrentQueue->async([weakSelf] {
        if (auto self = weakSelf.lock())
            self->getServersCount([weakSelf](std::optional<std::int64_t> count) {
                if (auto manager = weakSelf.lock()) manager->downloadServers(count);
            });
    });
}

void ServerManager::downloadServers(std::optional<std::int64_t> count) {
    // Goes through handleServers so that the missing count also clears the progress flag.
    if (!count) return handleServers(std::nullopt);
    std::weak_ptr<ServerManager> weakSelf = weak_from_this();
    requestServers(*count, std::nullopt, [weakSelf](std::optional<std::vector<ServerDecodable>> servers) {
        if (auto self = weakSelf.lock()) self->handleServers(std::move(servers));
    });
}

// Ends an update whether it succeeded or not, and leaves the dates alone. It takes the mutex, so
// the caller must not hold it.
void ServerManager::finishServerUpdate() {
    std::lock_guard lock(mutex_);
    serverUpdateInProgress_ = false;
}

void ServerManager::handleServers(std::optional<std::vector<ServerDecodable>> servers) {
    // An empty list is no answer: storing it would empty the catalogue until the next update.
    if (!servers || servers->empty()) return finishServerUpdate();

    // Read when the answer arrives, not when the update began, so a connection made in the
    // meantime counts.
    const auto intended = appStateManager_->intendedServer();
    // With server 7 in use and a list of 3 and 5, server 7 is requested by itself and appended,
    // and 3, 5 and 7 are stored together.
    if (!intended || !shouldRequestIntendedServer(*servers, intended->id)) return storeServers(std::move(*servers));
    std::weak_ptr<ServerManager> weakSelf = weak_from_this();
    requestServers(
        1, intended->id,
        [weakSelf, servers = std::move(*servers)](std::optional<std::vector<ServerDecodable>> single) mutable {
            auto self = weakSelf.lock();
            if (!self) return;
            // Without the server in use the list is dropped, so the connection keeps its server;
            // the dates stay, so the next check downloads again.
            if (!single || single->empty()) return self->finishServerUpdate();
            // The captured list is changed and then moved on, which is why the lambda is mutable.
            servers.push_back(std::move(single->front()));
            self->storeServers(std::move(servers));
        });
}

void ServerManager::storeServers(std::vector<ServerDecodable> servers) {
    // This only queues the write; the lines below do not wait for the store.
    replaceServers(std::move(servers), nullptr);
    // The dates are set before the flag is cleared, so no check in between sees an old list.
    const auto date = now();
    serverUpdateTimeProvider_->setLastServerListUpdate(date);
    // The entries carry their loads, so a new list also restarts the age of the loads.
    serverUpdateTimeProvider_->setLastServerLoadsUpdate(date);
    finishServerUpdate();
}

// ---- load update

void ServerManager::updateServersLoad() {
    logger_->info("Updating servers load");
    {
        std::lock_guard lock(mutex_);
        // The load update has its own flag, but checkForUpdates looks at both, so a running load
        // update also holds back a list download.
        loadUpdateInProgress_ = true;
    }
    std::weak_ptr<ServerManager> weakSelf = weak_from_this();
    concurrentQueue->async([weakSelf] {
        if (auto self = weakSelf.lock())
            self->getServersLoad([weakSelf](std::optional<std::vector<ServerLoad>> loads) {
                if (auto manager = weakSelf.lock()) manager->handleLoads(std::move(loads));
            });
    });
}

void ServerManager::finishLoadUpdate() {
    std::lock_guard lock(mutex_);
    loadUpdateInProgress_ = false;
}

void ServerManager::handleLoads(std::optional<std::vector<ServerLoad>> loads) {
    // No answer and an empty one both leave the stored loads and their date as they are, so the
    // next check finds the loads outdated again.
    if (!loads || loads->empty()) return finishLoadUpdate();

    const auto intended = appStateManager_->intendedServer();
    if (!intended || !shouldRequestIntendedServer(*loads, intended->id)) return storeLoads(std::move(*loads));
    std::weak_ptr<ServerManager> weakSelf = weak_from_this();
    requestServers(1, intended->id,
                   [weakSelf, loads = std::move(*loads)](std::optional<std::vector<ServerDecodable>> single) mutable {
                       auto self = weakSelf.lock();
                       if (!self) return;
                       // Dropped like a list without the server in use: the date stays.
                       if (!single || single->empty()) return self->finishLoadUpdate();
                       // The request returns a full server, of which only the id and load are used
                       // here.
                       loads.push_back(ServerLoad{single->front().id, single->front().load.value_or(0)});
                       self->storeLoads(std::move(loads));
                   });
}

void ServerManager::storeLoads(std::vector<ServerLoad> loads) {
    logger_->info("Saving servers load");
    std::weak_ptr<ServerManager> weakSelf = weak_from_this();
    // Sharing serialQueue with replaceServers keeps the two writes from overlapping; loads queued
    // after a new list are applied to that list. Only the server list is announced, since
    // locations do not change.
    addToSerialQueue([weakSelf, loads = std::move(loads)] {
        auto self = weakSelf.lock();
        if (!self) return;
        self->dbHelper_->realmHelper()->updateServersLoad(loads);
        self->notifyServerListUpdated();
    });
    serverUpdateTimeProvider_->setLastServerLoadsUpdate(now());
    finishLoadUpdate();
}

// ---- storing and notifying

void ServerManager::replaceServers(std::vector<ServerDecodable> servers, std::function<void()> onCompletion) {
    logger_->info("Replacing servers");
    std::weak_ptr<ServerManager> weakSelf = weak_from_this();
    // The servers and the completion are moved into the job, and the method returns before
    // anything is written.
    serialQueue->async([weakSelf, servers = std::move(servers), onCompletion = std::move(onCompletion)] {
        if (auto self = weakSelf.lock()) {
            const auto& realmHelper = self->dbHelper_->realmHelper();
            // Names the step under way. It is switched between the two replacements, so the logged
            // error tells whether the locations or the servers failed.
            const char* failed = "Replace locations error: ";
            // Both replacements share one write, so the locations and the servers belonging to
            // them change together.
            const auto error = writeIn(realmHelper->realm(), [&] {
                realmHelper->replaceLocationsInTransaction(servers);
                failed = "Replace servers error: ";
                realmHelper->replaceServersInTransaction(servers);
            });
            // The error goes no further than the log: the notifications and the completion follow
            // either way.
            if (error) self->logger_->error(failed + *error);
            self->notifyLocationsUpdated();
            self->notifyServerListUpdated();
        }
        // Outside the block above, so it runs even when the manager is gone. It tells that the job
        // has ended, not that the servers were stored.
        if (onCompletion) onCompletion();
    });
}

// The manager shares ownership of the delegate until it is deregistered. Registering one twice
// makes it be called twice per update, and each deregistration removes one entry.
void ServerManager::register_(ServersUpdatable::Ptr delegate) {
    databaseDefaultLogger()->debug("Registering a new ServerManagerDelegate " + describe(delegate.get()));
    std::lock_guard lock(mutex_);
    serverManagerDelegates_.push_back(std::move(delegate));
}

// Removal is queued behind pending store work, so the delegate can still be called after this
// returns.
void ServerManager::deregister(const ServersUpdatable::Ptr& delegate) {
    databaseDefaultLogger()->debug("Deregistering ServerManagerDelegate " + describe(delegate.get()));
    std::weak_ptr<ServerManager> weakSelf = weak_from_this();
    // The raw pointer is only compared, never dereferenced. A registered delegate is kept alive by
    // the list itself, so its address cannot pass to another object before the entry is erased.
    serialQueue->async([weakSelf, target = delegate.get()] {
        auto self = weakSelf.lock();
        if (!self) return;
        std::lock_guard lock(self->mutex_);
        auto& delegates = self->serverManagerDelegates_;
        auto found = std::find_if(delegates.begin(), delegates.end(), [&](const auto& d) { return d.get() == target; });
        if (found != delegates.end()) delegates.erase(found);
    });
}

void ServerManager::notifyServerListUpdated() { notify("Servers list", &ServersUpdatable::serverListUpdated); }

void ServerManager::notifyLocationsUpdated() { notify("Locations list", &ServersUpdatable::locationsUpdated); }

void ServerManager::notify(const char* what, void (ServersUpdatable::*call)()) {
    std::size_t count;
    {
        std::lock_guard lock(mutex_);
        // Only for the log line. The delegates are read again on the main queue, so those called
        // can differ from this count.
        count = serverManagerDelegates_.size();
    }
    logger_->info(std::string(what) + " did update. Notifying " + std::to_string(count) + " delegates");
    std::weak_ptr<ServerManager> weakSelf = weak_from_this();
    platform::DispatchQueue::main()->async([weakSelf, call] {
        auto self = weakSelf.lock();
        if (!self) return;
        std::vector<ServersUpdatable::Ptr> delegates;
        {
            std::lock_guard lock(self->mutex_);
            // The copy lets the calls run without the mutex, so a delegate may register or
            // deregister from inside its callback. It also keeps the delegates alive during the
            // loop, and one removed meanwhile is still called this time.
            delegates = self->serverManagerDelegates_;
        }
        for (const auto& delegate : delegates) ((*delegate).*call)();
    });
}

}  // namespace zelk::core
