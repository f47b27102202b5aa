#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "ZelkAppCore/api/LoggerDescriber.h"
#include "ZelkAppCore/api/ZelkAPI.h"
#include "ZelkAppCore/database/DBHelper.h"
#include "ZelkAppCore/servers/AppStateReading.h"
#include "ZelkAppCore/servers/ServerDecodable.h"
#include "ZelkAppCore/servers/ServerUpdateTimeProvider.h"
#include "ZelkAppCore/servers/ServersUpdateAgePolicy.h"
#include "platform/dispatch/DispatchQueue.h"

namespace zelk::core {

/// Told on the main queue when the stored server list or the stored locations changed.
class ServersUpdatable {
public:
    using Ptr = std::shared_ptr<ServersUpdatable>;
    virtual ~ServersUpdatable() noexcept = default;

    virtual void serverListUpdated() = 0;
    /// Optional: the default does nothing.
    virtual void locationsUpdated() {}
};

class ServerManagerPresentable {
public:
    using Ptr = std::shared_ptr<ServerManagerPresentable>;
    virtual ~ServerManagerPresentable() noexcept = default;

    virtual void scheduleServerUpdates() = 0;
    virtual void addToSerialQueue(platform::Work task) = 0;
    virtual void replaceServers(std::vector<ServerDecodable> servers, std::function<void()> onCompletion) = 0;
    virtual void register_(ServersUpdatable::Ptr delegate) = 0;
    virtual void deregister(const ServersUpdatable::Ptr& delegate) = 0;
    virtual void updateServers() = 0;
};

/// Keeps the stored server list and loads fresh: every `timerInterval` seconds (on the
/// main queue) it downloads the list when it is older than its allowed age, otherwise
/// the loads when they are; a check while a download runs starts nothing. While the application is connected or
/// connecting, its server stays in the store even when the service no longer lists it. An update that fails or gets an
/// empty answer changes nothing and is tried again at the next check.
///
/// Downloads start and are answered on a concurrent queue labelled "ServerManager";
/// every store write runs on a serial queue of that label; delegates are told on the
/// main queue. Safe to call from any thread.
class ServerManager : public ServerManagerPresentable, public std::enable_shared_from_this<ServerManager> {
public:
    using Ptr = std::shared_ptr<ServerManager>;
    static constexpr const char* queueLabel = "ServerManager";

    /// Starts nothing; `logger` none: the core's default logger.
    static Ptr make(API::Ptr api, DBHelper::Ptr dbHelper, AppStateReading::Ptr appStateManager,
                    ServersUpdateAgePolicy serverAge, LoggerDescriber::Ptr logger,
                    ServerUpdateTimeProviding::Ptr serverUpdateTimeProvider);

    /// Starts the repeating check on the main queue and checks once at once.
    void scheduleServerUpdates() override;
    void addToSerialQueue(platform::Work task) override;
    /// Replaces the stored locations and servers in one write on the serial queue, then
    /// tells the delegates (locations first), then calls `onCompletion` (also when the
    /// manager is gone by then) on the serial queue. A list the store refuses leaves
    /// the stored servers, countries and cities as they were.
    void replaceServers(std::vector<ServerDecodable> servers, std::function<void()> onCompletion) override;
    /// Appends the delegate (held strongly; a delegate added twice is told twice).
    void register_(ServersUpdatable::Ptr delegate) override;
    /// Removes the first registration of that object, on the serial queue.
    void deregister(const ServersUpdatable::Ptr& delegate) override;
    /// Downloads the list now, whatever its age.
    void updateServers() override;
    void checkForUpdates();
    /// Downloads the loads now, whatever their age.
    void updateServersLoad();

    bool shouldRequestIntendedServer(const std::vector<ServerLoad>& loads, std::int64_t intendedServerID) const;
    bool shouldRequestIntendedServer(const std::vector<ServerDecodable>& servers, std::int64_t intendedServerID) const;
    bool shouldUpdateServers() const;
    bool shouldUpdateServersLoad() const;

    bool serverUpdateInProgress() const;
    bool loadUpdateInProgress() const;

    const double timerInterval = 180.0;
    const platform::DispatchQueue::Ptr serialQueue;
    const platform::DispatchQueue::Ptr concurrentQueue;

    ServerManager(API::Ptr api, DBHelper::Ptr dbHelper, AppStateReading::Ptr appStateManager,
                  ServersUpdateAgePolicy serverAge, LoggerDescriber::Ptr logger,
                  ServerUpdateTimeProviding::Ptr serverUpdateTimeProvider);

private:
    using ServersCallback = std::function<void(std::optional<std::vector<ServerDecodable>>)>;

    void notifyServerListUpdated();
    void notifyLocationsUpdated();
    void notify(const char* what, void (ServersUpdatable::*call)());

    void getServersCount(std::function<void(std::optional<std::int64_t>)> callback);
    void requestServers(std::int64_t limit, std::optional<std::int64_t> serverID, ServersCallback callback);
    void getServersLoad(std::function<void(std::optional<std::vector<ServerLoad>>)> callback);
    void downloadServers(std::optional<std::int64_t> count);
    void handleServers(std::optional<std::vector<ServerDecodable>> servers);
    void storeServers(std::vector<ServerDecodable> servers);
    void handleLoads(std::optional<std::vector<ServerLoad>> loads);
    void storeLoads(std::vector<ServerLoad> loads);
    bool isConnectedOrConnecting() const;
    void finishServerUpdate();
    void finishLoadUpdate();

    API::Ptr api_;
    DBHelper::Ptr dbHelper_;
    AppStateReading::Ptr appStateManager_;
    LoggerDescriber::Ptr logger_;
    ServerUpdateTimeProviding::Ptr serverUpdateTimeProvider_;
    ServersUpdateAgePolicy agePolicy_;

    // The flags are set by the checking thread and cleared on the download queue;
    // delegates are added by callers and removed on the serial queue.
    mutable std::mutex mutex_;
    std::vector<ServersUpdatable::Ptr> serverManagerDelegates_;
    bool serverUpdateInProgress_ = false;
    bool loadUpdateInProgress_ = false;
    platform::DispatchTimer::Ptr timer_;
};

}  // namespace zelk::core
