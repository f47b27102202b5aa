#pragma once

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
/// database holds no servers.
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
    /// with it, then calls `onCompletion`. A list that cannot be read or is empty
    /// replaces nothing (the stored servers stay) and the completion is called
    /// all the same. When seeding is not due, logs that and calls `onCompletion` at once.
    void save(std::function<void()> onCompletion) const override;

    /// The shipped list, in file order; empty when it is missing, unreadable or does not decode.
    std::vector<core::ServerDecodable> preBundledServers() const;

private:
    bool shouldSeed() const;

    core::DBHelper::Ptr dbHelper_;
    platform::Bundle::Ptr bundle_;
    core::LoggerDescriber::Ptr logger_;
};

}  // namespace zelk::app
