#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ZelkAppCore/api/LoggerDescriber.h"
#include "ZelkAppCore/database/DBHelper.h"
#include "ZelkAppCore/servers/ServerDecodable.h"
#include "ZelkAppCore/servers/ServerManager.h"
#include "platform/bundle/Bundle.h"

namespace zelk::app {

using core::ServerManagerPresentable;

class PrebundledServersServicing {
public:
    virtual ~PrebundledServersServicing() noexcept = default;
    /// Seeds the database with the shipped server list when that is due, then calls `onCompletion`.
    virtual void save(std::function<void()> onCompletion) const = 0;
};

/// Writes the server list shipped in the application's resources into the
/// database on a first start, after every version change and whenever the
/// database holds no servers. The list is service data that an installation
/// carries only when its operator gave one: without it nothing is seeded.
class PrebundledServersService final : public PrebundledServersServicing {
public:
    /// `bundle` none: the main bundle; `logger` none: the application's.
    PrebundledServersService(ServerManagerPresentable::Ptr serverManager, core::DBHelper::Ptr dbHelper,
                             platform::Bundle::Ptr bundle = nullptr, core::LoggerDescriber::Ptr logger = nullptr);

    const ServerManagerPresentable::Ptr serverManager;
    const std::string preBundleServersFileName = "preBundleServers";
    const std::string preBundleServersFileExtension = "json";

    /// When seeding is due, records the bundle's version and queues on the server
    /// manager a task that reads the shipped list and replaces the stored servers
    /// with it, then calls `onCompletion`. A list that is missing, cannot be read,
    /// does not decode or is empty replaces nothing (the stored servers stay): one
    /// log line says which file and why, and the completion is called all the same.
    /// When seeding is not due, logs that and calls `onCompletion` at once.
    void save(std::function<void()> onCompletion) const override;

    /// The shipped list, in file order; empty (after its one log line) when it
    /// is missing, unreadable, does not decode or holds no servers.
    std::vector<core::ServerDecodable> preBundledServers() const;

    /// The servers of a server-list file, in file order. Throws std::runtime_error
    /// saying why the file cannot serve: it cannot be read, does not decode or
    /// holds no servers. The build checks an operator's list with it too.
    static std::vector<core::ServerDecodable> readServerList(const std::filesystem::path& file);

private:
    bool shouldSeed() const;

    core::DBHelper::Ptr dbHelper_;
    platform::Bundle::Ptr bundle_;
    core::LoggerDescriber::Ptr logger_;
};

}  // namespace zelk::app
