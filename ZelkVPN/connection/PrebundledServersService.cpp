/*
 * Seeds the server database from a JSON list among the bundle's resources. save() asks
 * shouldSeed(), which weighs the recorded version and the stored servers, then queues the reading
 * and the replacing on the server manager. Failures in readServerList() travel as exceptions to
 * preBundledServers(), which logs them and returns an empty list, and an empty list leaves the
 * database alone.
 */
#include "ZelkVPN/connection/PrebundledServersService.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "ZelkAppCore/api/JSONCodable.h"
#include "ZelkVPN/base/AppLogger.h"
#include "ZelkVPN/base/DefaultsKeys.h"
#include "ZelkVPN/base/SystemInformation.h"

namespace zelk::app {

PrebundledServersService::PrebundledServersService(ServerManagerPresentable::Ptr manager, core::DBHelper::Ptr dbHelper,
                                                   platform::Bundle::Ptr bundle, core::LoggerDescriber::Ptr logger)
    : serverManager(std::move(manager)),
      dbHelper_(std::move(dbHelper)),
      bundle_(bundle ? std::move(bundle) : platform::Bundle::main()),
      logger_(logger ? std::move(logger) : std::make_shared<AppLogger>()) {}

bool PrebundledServersService::shouldSeed() const {
    // Without a version nothing is seeded, even into an empty database.
    const auto version = shortVersionString(*bundle_);
    if (!version) return false;
    auto defaults = DefaultsKeys::userDefaults();
    const auto& key = DefaultsKeys::prebundledServersLatestUsedVersion().keyPath;
    // Both conditions must hold to skip: with "2.1" recorded and running, an empty database is
    // still seeded; with "2.0" recorded and "2.1" running, seeding happens even when servers are
    // stored.
    if (defaults->string(key) == version && dbHelper_->hasServers()) return false;
    defaults->set(*version, key);
    return true;
}

void PrebundledServersService::save(std::function<void()> onCompletion) const {
    if (!shouldSeed()) {
        logger_->info("PrebudledServers exist");
        if (onCompletion) onCompletion();
        return;
    }
    // The task holds what it needs by value: the service may be gone when it runs.
    serverManager->addToSerialQueue([service = *this, onCompletion = std::move(onCompletion)]() mutable {
        auto servers = service.preBundledServers();
        if (servers.empty()) {
            // A replacement by nothing would wipe the stored servers.
            if (onCompletion) onCompletion();
            return;
        }
        // The completion is handed over with the servers, so this path must not call it as well.
        service.serverManager->replaceServers(std::move(servers), std::move(onCompletion));
    });
}

std::vector<core::ServerDecodable> PrebundledServersService::preBundledServers() const {
    const auto path = bundle_->path(preBundleServersFileName, preBundleServersFileExtension);
    if (!path) {
        logger_->info("No shipped server list (" + preBundleServersFileName + "." + preBundleServersFileExtension +
                      " in " + bundle_->resourceDirectory().string() + "): nothing seeded");
        return {};
    }
    try {
        return readServerList(*path);
    } catch (const std::exception& error) {
        logger_->error(std::string("Shipped server list ") + error.what() + ": stored servers kept");
        return {};
    }
}

std::vector<core::ServerDecodable> PrebundledServersService::readServerList(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    if (in.is_open()) text << in.rdbuf();
    if (!in.is_open() || in.bad()) throw std::runtime_error(file.string() + " cannot be read");
    std::vector<core::ServerDecodable> servers;
    try {
        servers = core::JSONCodable::decodeString<std::vector<core::ServerDecodable>>(text.str(), false);
    } catch (const std::exception& error) {
        // The file name goes into the text because the log line in preBundledServers() has only
        // what() to tell which file failed.
        throw std::runtime_error(file.string() + " does not decode: " + error.what());
    }
    // An empty list can decode without error, so it is turned into a failure here to get its log
    // line.
    if (servers.empty()) throw std::runtime_error(file.string() + " holds no servers");
    return servers;
}

}  // namespace zelk::app
