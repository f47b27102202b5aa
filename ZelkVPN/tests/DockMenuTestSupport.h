#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ZelkAppCore/connection/ConnectionIntent.h"
#include "ZelkAppCore/database/tests/ServerEntries.h"
#include "ZelkVPN/mainwindow/dockmenu/DockMenu.h"
#include "platform/dispatch/Clock.h"

namespace zelk::app::testing {

using AppStateCase = core::AppStateManagerConstants::AppState::Case;

/// A real store with eight standard servers (1-8) and a Double VPN one (9, which
/// WireGuard does not offer), a
/// state and an auto-connect answer of the test's choosing, and seams that record
/// what the menu's items ask of the connection.
class DockMenuFixture : public core::testing::ServerStoreFixture {
protected:
    void SetUp() override {
        ServerStoreFixture::SetUp();
        std::vector<core::testing::Entry> entries;
        for (std::int64_t id = 1; id <= 9; ++id) {
            core::testing::Entry entry{
                .id = id, .name = "Server #" + std::to_string(id), .groups = {{11, "Standard VPN servers"}}};
            if (id == 9) entry.groups = {{1, "Double VPN"}};
            entries.push_back(entry);
        }
        const auto list = core::testing::decodables(entries);
        db->replaceLocations(list);
        db->replaceServers(list);

        services.appState = [this] { return state; };
        services.isAutoConnectRuleActive = [this](const core::AutoConnectRulesManager::Ptr&) { return ruleActive; };
        services.connect = [this](const core::ConnectionTarget& target, ConnectSource source) {
            calls.push_back("connect " + target.primaryKey() + " " + rawValue(source));
        };
        services.disconnect = [this](bool force) { calls.push_back(force ? "disconnect force" : "disconnect"); };
        services.resumeVPN = [this] { calls.push_back("resume"); };
        services.trackSnoozeCancel = [this](const std::string& action, SnoozeSource source) {
            calls.push_back("snooze cancel " + action + " " + rawValue(source));
        };
    }

    std::unique_ptr<DockMenu> makeMenu() {
        return std::make_unique<DockMenu>(db,
                                          std::make_shared<RecentsProvider>(ComponentContainmentType::dockIconRecents),
                                          nullptr, nullptr, services);
    }
    /// Records the server as a recent connection, a second after the one before.
    void connectedTo(std::int64_t serverID) {
        clock->advance(std::chrono::seconds(1));
        core::DBHelper::ConnectionHistory(db->realmHelper())
            .add(core::ConnectionIntent(core::ConnectionTarget::server(db->findServer(serverID).value())));
    }
    std::string serverKey(std::int64_t id) const {
        return core::ConnectionTarget::server(db->findServer(id).value()).primaryKey();
    }

    platform::ScopedVirtualClock clock;
    core::AppStateManagerConstants::AppState state = AppStateCase::disconnected;
    bool ruleActive = false;
    DockMenu::Services services;
    std::vector<std::string> calls;
};

}  // namespace zelk::app::testing
