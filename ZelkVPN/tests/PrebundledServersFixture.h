#pragma once

// A launch of the shipped-list seeding against a real encrypted store, with a
// server manager that replaces the stored servers on its own serial queue.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "ZelkAppCore/database/ApplicationSupport.h"
#include "ZelkAppCore/database/DBHelper.h"
#include "ZelkAppCore/database/tests/RecordingLogger.h"
#include "ZelkVPN/base/RemoteConfigHelper.h"
#include "ZelkVPN/connection/PrebundledServersService.h"
#include "ZelkVPN/tests/ShellTestSupport.h"
#include "tests/fixtures/ServerListGenerator.h"

namespace zelk::app::testing {

/// The part of the server manager the service uses: a serial queue
/// "ServerManager" that replaces the stored servers and locations.
class SerialServerManager final : public ServerManagerPresentable {
public:
    explicit SerialServerManager(core::DBHelper::Ptr db) : db_(std::move(db)) {}

    void addToSerialQueue(platform::Work task) override { queue_->async(std::move(task)); }
    void replaceServers(std::vector<core::ServerDecodable> servers, std::function<void()> onCompletion) override {
        replacements.fetch_add(1);
        queue_->async([this, servers = std::move(servers), onCompletion = std::move(onCompletion)] {
            db_->replaceLocations(servers);
            db_->replaceServers(servers);
            if (onCompletion) onCompletion();
        });
    }
    void scheduleServerUpdates() override {}
    void register_(core::ServersUpdatable::Ptr) override {}
    void deregister(const core::ServersUpdatable::Ptr&) override {}
    void updateServers() override {}

    std::atomic<int> replacements{0};

private:
    core::DBHelper::Ptr db_;
    platform::DispatchQueue::Ptr queue_ = platform::DispatchQueue::serial("ServerManager");
};

class PrebundledServers : public ShellFixture {
protected:
    void SetUp() override {
        ShellFixture::SetUp();
        if (const char* previous = std::getenv("XDG_DATA_HOME")) previousDataHome_ = previous;
        core::setApplicationSupportDirectoryOverride(std::nullopt);
        openDatabase("data");
        shipList(serverCount);
    }
    /// A real encrypted store under `<directory>/<dataHome>`: a new folder is an empty database.
    void openDatabase(const std::string& dataHome) {
        manager.reset();
        db.reset();
        ::setenv("XDG_DATA_HOME", (directory / dataHome).c_str(), 1);
        std::vector<std::string> protocols;
        for (const auto& protocol : supportedVPNProtocols()) protocols.push_back(protocol.rawValue());
        db = std::make_shared<core::DBHelper>(protocols, std::string(64, 'a'), dbLogger);
        db->initiliazeRealm();
        manager = std::make_shared<SerialServerManager>(db);
    }
    void TearDown() override {
        manager.reset();
        db.reset();
        if (previousDataHome_) ::setenv("XDG_DATA_HOME", previousDataHome_->c_str(), 1);
        else ::unsetenv("XDG_DATA_HOME");
        ShellFixture::TearDown();
    }

    /// The application at `version` with `content` as its shipped list.
    void ship(const std::string& content, std::optional<std::string> version = "2.2.2") {
        std::filesystem::create_directories(directory / "resources");
        testsupport::writeFile(directory / "resources" / "preBundleServers.json", content);
        useBundle(directory / "resources", std::move(version));
    }
    void shipList(std::size_t count, std::optional<std::string> version = "2.2.2") {
        ship(zelk::testing::serverListJSON(count), std::move(version));
    }

    /// One launch: save() and a bounded wait for its completion. Answers whether the
    /// completion ran at once on the calling thread (else it ran on the server manager's queue).
    bool launch() {
        std::atomic<bool> done{false};
        std::atomic<bool> onCallingThread{false};
        const auto caller = std::this_thread::get_id();
        PrebundledServersService service(manager, db, nullptr, logger);
        service.save([&] {
            onCallingThread = std::this_thread::get_id() == caller;
            done = true;
        });
        EXPECT_TRUE(testsupport::eventually([&] { return done.load(); }));
        return onCallingThread;
    }
    std::size_t storedServers() const { return db->servers(std::nullopt, {}, "").size(); }
    std::optional<std::string> recordedVersion() const {
        return defaults->string("prebundledServersLatestUsedVersion");
    }

    static constexpr std::size_t serverCount = 24;
    std::shared_ptr<core::testing::RecordingLogger> logger = std::make_shared<core::testing::RecordingLogger>();
    std::shared_ptr<core::testing::RecordingLogger> dbLogger = std::make_shared<core::testing::RecordingLogger>();
    core::DBHelper::Ptr db;
    std::shared_ptr<SerialServerManager> manager;

private:
    std::optional<std::string> previousDataHome_;
};

}  // namespace zelk::app::testing
