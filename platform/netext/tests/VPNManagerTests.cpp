/*
 * Exercises the VPN profile store, its managers and their connections against a store built in a
 * temporary directory, with its own provider registry and notification centre in place of the
 * process-wide ones. Settings go from a manager through a save into the JSON file and come back
 * through loads. Starts go from the connection to a scripted provider whose answers the test
 * decides, and status changes come back as notifications recorded in a vector. A start succeeds
 * only for a profile that has been saved, was enabled at that save and has a registered provider,
 * so the tests set these up in turn.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/netext/VPNManager.h"
#include "tests/support/TestSupport.h"

namespace zelk::platform {
namespace {

using ::testing::ElementsAre;
using Code = NetExtError::Code;

/// A provider that answers start and stop at once (or holds the start when asked).
class ScriptedProvider : public TunnelProvider {
public:
    // With holdStart the completion is parked in pendingStart and the tunnel stays connecting
    // until the test calls it. Otherwise the outcome is settled before startVPNTunnel returns.
    void startTunnel(const VPNProfile& profile, TunnelProviderHost::Ptr hostIn, StartCompletion completion) override {
        started.push_back(profile);
        host = std::move(hostIn);
        if (holdStart) {
            pendingStart = std::move(completion);
        } else {
            // This calls back while the caller is still inside startTunnel, so the caller must not
            // hold a non-recursive lock that the completion also needs, or the test hangs.
            completion(startError);
        }
    }
    void stopTunnel(std::function<void()> completion) override {
        ++stops;
        // Completing at once means that disconnecting and disconnected are both over when
        // stopVPNTunnel returns.
        completion();
    }
    void handleAppMessage(const std::vector<std::uint8_t>& message, ResponseHandler handler) override {
        // Bytes become a string so that a test can compare them with a literal such as "hi".
        messages.emplace_back(message.begin(), message.end());
        if (handler) handler(std::vector<std::uint8_t>{'o', 'k'});
    }

    std::vector<VPNProfile> started;
    std::vector<std::string> messages;
    int stops = 0;
    bool holdStart = false;
    // None means success. It is read at each start, so a test can let one start fail and the next
    // succeed with the same provider.
    std::optional<NetExtError> startError;
    // Filled only by a start made with holdStart set; calling it before that would throw
    // std::bad_function_call.
    StartCompletion pendingStart;
    // Kept after the tunnel ends, so that a test can call a host whose tunnel is gone. Each start
    // replaces it.
    TunnelProviderHost::Ptr host;
};

class VPNManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        preferences = VPNPreferences::make({.bundleIdentifier = "com.zelkvpn.osx",
                                            .rootDirectory = root,
                                            .providers = registry,
                                            .notificationCenter = center});
    }

    /// Records the status of `connection` at every notification it is the sender of.
    NotificationObservation record(const VPNConnection::Ptr& connection, std::vector<VPNStatus>& statuses) {
        // The notification only triggers the record; the status is read from the connection at
        // delivery. A list of expected statuses therefore holds only if each change is delivered
        // before the next one happens. The vector is captured by reference, so callers declare it
        // before the observation, which is then destroyed first.
        return center->addObserver(
            VPNStatusDidChangeNotification, connection.get(),
            [&statuses, connection](const Notification&) { statuses.push_back(connection->status()); });
    }

    // Gives a profile that is both stored and enabled, so a start on it gets as far as looking for
    // the provider.
    TunnelProviderManager::Ptr savedTunnelManager(const std::string& provider) {
        auto manager = TunnelProviderManager::make(preferences);
        auto protocol = VPNProtocolConfiguration::tunnelProvider();
        protocol.serverAddress = "10.0.0.1";
        protocol.tunnelProviderSettings()->providerBundleIdentifier = provider;
        manager->setProtocolConfiguration(protocol);
        manager->setEnabled(true);
        std::optional<NetExtError> error;
        manager->saveToPreferences([&](auto e) { error = e; });
        // The streamed operand is evaluated only when the check fails, so the empty optional is
        // not dereferenced on success.
        EXPECT_FALSE(error) << error->what();
        return manager;
    }

    // Must stay above root, which binds to this object's path: members are initialised in
    // declaration order.
    testsupport::TemporaryDirectory directory{"zelk-netext"};
    const std::filesystem::path& root = directory.path();
    NotificationCenter::Ptr center = std::make_shared<NotificationCenter>();
    TunnelProviderRegistry::Ptr registry = std::make_shared<TunnelProviderRegistry>();
    VPNPreferences::Ptr preferences;
};

TEST_F(VPNManagerTest, ProfilesRoundTripThroughThePrivateFileInSaveOrder) {
    auto first = TunnelProviderManager::make(preferences);
    auto protocol = VPNProtocolConfiguration::tunnelProvider();
    protocol.serverAddress = "203.0.113.7";
    protocol.username = "user";
    // The values 0 and 255 check that arbitrary bytes, not just text, survive the JSON file.
    protocol.passwordReference = std::vector<std::uint8_t>{0, 1, 255};
    protocol.includeAllNetworks = true;
    protocol.excludeLocalNetworks = true;
    protocol.tunnelProviderSettings()->providerBundleIdentifier = "com.zelkvpn.osx.tessel";
    // Mixes bytes, for which JSON has no type, with a list, a fraction and a key that starts with
    // a dollar sign; each must come back with its type and key unchanged.
    protocol.tunnelProviderSettings()->providerConfiguration = {
        {"configReference", DefaultsData{9, 8, 7}},
        {"dnsServers", DefaultsList{"10.8.0.1", "10.8.0.2"}},
        {"$odd", 1.5},
    };
    first->setProtocolConfiguration(protocol);
    first->setLocalizedDescription("First");
    first->setOnDemandRules({OnDemandRule{.action = OnDemandRule::Action::disconnect,
                                          .interfaceTypeMatch = OnDemandRule::InterfaceType::wiFi,
                                          .SSIDMatch = {"home"}}});
    first->setOnDemandEnabled(true);
    first->setEnabled(true);
    first->saveToPreferences([](auto error) { ASSERT_FALSE(error); });

    // The store holds this manager weakly, so it is this local variable that makes the next call
    // return the same object.
    auto personal = preferences->personalVPNManager();
    EXPECT_EQ(personal, preferences->personalVPNManager());
    auto ike = VPNProtocolConfiguration::ikev2();
    ike.ikev2Settings()->remoteIdentifier = "sentrel";
    ike.ikev2Settings()->ikeSecurityAssociationParameters.diffieHellmanGroup = IKEv2DiffieHellmanGroup::group15;
    personal->setProtocolConfiguration(ike);
    // Saved between two tunnel-provider profiles, so a store that grouped profiles by kind would
    // fail the order checks below.
    personal->saveToPreferences([](auto error) { ASSERT_FALSE(error); });

    auto second = savedTunnelManager("com.zelkvpn.osx.ovpn");
    EXPECT_NE(first->identifier(), second->identifier());

    const auto stored = preferences->loadAllProfiles();
    ASSERT_EQ(stored.size(), 3u);
    // The manager's own copy must match the stored one, so the identifier given during the save
    // has to reach the manager too.
    EXPECT_EQ(stored[0], first->profile());
    EXPECT_EQ(stored[1], personal->profile());
    EXPECT_EQ(stored[1].identifier, VPNProfile::personalVPNIdentifier);
    EXPECT_EQ(stored[2], second->profile());

    struct stat info {};
    ASSERT_EQ(::stat(preferences->fileURL().c_str(), &info), 0);
    // The mask drops the file type bits that st_mode also carries, leaving the permissions: read
    // and write for the owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(preferences->fileURL(), root / "com.zelkvpn.osx" / "vpn-profiles.json");

    // Loading gives new managers of the tunnel-provider profiles only.
    std::vector<TunnelProviderManager::Ptr> loaded;
    TunnelProviderManager::loadAllFromPreferences(preferences, [&](auto managers, auto error) {
        // A fatal failure returns from this lambda only, before managers is dereferenced. The
        // vector then stays empty and the size check after the call stops the test.
        ASSERT_FALSE(error);
        loaded = *managers;
    });
    // Three profiles are stored and one is the personal one, which leaves two.
    ASSERT_EQ(loaded.size(), 2u);
    EXPECT_EQ(loaded[0]->profile(), first->profile());
    EXPECT_NE(loaded[0], first);

    // Removal: gone from the file; a second removal fails.
    first->removeFromPreferences([](auto error) { EXPECT_FALSE(error); });
    EXPECT_EQ(preferences->loadAllProfiles().size(), 2u);
    std::optional<NetExtError> again;
    first->removeFromPreferences([&](auto error) { again = error; });
    ASSERT_TRUE(again);
    EXPECT_EQ(again->code(), Code::configurationInvalid);
    // The manager and its connection outlive the stored profile, and the connection reports its
    // absence as invalid.
    EXPECT_EQ(first->connection()->status(), VPNStatus::invalid);
}

TEST_F(VPNManagerTest, IncompleteProfilesAndDamagedFilesAreRefused) {
    std::optional<NetExtError> error;
    // No protocol has been set, which makes the profile incomplete.
    TunnelProviderManager::make(preferences)->saveToPreferences([&](auto e) { error = e; });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), Code::configurationInvalid);

    auto personal = preferences->personalVPNManager();
    // The setter takes a protocol that does not suit the personal manager; the refusal comes only
    // at the save.
    personal->setProtocolConfiguration(VPNProtocolConfiguration::tunnelProvider());
    // Without the reset, the error of the previous save would satisfy the next check even if this
    // completion were never called.
    error.reset();
    personal->saveToPreferences([&](auto e) { error = e; });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), Code::configurationInvalid);

    // No save has succeeded yet, so the directory may not exist and the damaged file could not be
    // written.
    std::filesystem::create_directories(preferences->fileURL().parent_path());
    // A file nested beyond the bounds is as damaged as one that is no JSON.
    testsupport::writeFile(preferences->fileURL(), R"({"version": 1, "profiles": )" + std::string(1'000'000, '[') +
                                                       std::string(1'000'000, ']') + "}");
    // The brackets balance, so the text is well-formed and its depth is the problem. A recursive
    // parser without a depth limit could exhaust the stack here instead of throwing.
    EXPECT_THROW(preferences->loadAllProfiles(), NetExtError);
    testsupport::writeFile(preferences->fileURL(), "{not json");
    EXPECT_THROW(preferences->loadAllProfiles(), NetExtError);
    std::optional<NetExtError> loadError;
    TunnelProviderManager::loadAllFromPreferences(preferences, [&](auto managers, auto e) {
        // Failure gives no list at all, so a caller can tell an unreadable file from one without
        // profiles.
        EXPECT_FALSE(managers);
        loadError = e;
    });
    ASSERT_TRUE(loadError);
    EXPECT_EQ(loadError->code(), Code::configurationReadWriteFailed);
    // A save does not overwrite what it cannot read.
    personal->setProtocolConfiguration(VPNProtocolConfiguration::ikev2());
    // An IKEv2 protocol is acceptable here, so the error that follows comes from the unreadable
    // file and not from the settings.
    error.reset();
    personal->saveToPreferences([&](auto e) { error = e; });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), Code::configurationReadWriteFailed);
}

TEST_F(VPNManagerTest, ConnectionRunsTheTunnelThroughItsProviderAndPostsEveryStatus) {
    auto provider = std::make_shared<ScriptedProvider>();
    provider->holdStart = true;
    // The factory hands out the same object each time, so the provider that runs is the one the
    // test inspects and drives.
    registry->registerProvider(TunnelProviderKind::packetTunnel, "com.test.tunnel", [provider] { return provider; });

    auto manager = TunnelProviderManager::make(preferences);
    std::vector<VPNStatus> statuses;
    // Observing before the first save is what captures the change from invalid to disconnected.
    auto observation = record(manager->connection(), statuses);
    EXPECT_EQ(manager->connection()->status(), VPNStatus::invalid);

    auto protocol = VPNProtocolConfiguration::tunnelProvider();
    protocol.tunnelProviderSettings()->providerBundleIdentifier = "com.test.tunnel";
    manager->setProtocolConfiguration(protocol);
    manager->saveToPreferences([](auto error) { ASSERT_FALSE(error); });
    EXPECT_THAT(statuses, ElementsAre(VPNStatus::disconnected));

    // Not enabled: refused without a status change.
    try {
        manager->connection()->startVPNTunnel();
        FAIL() << "started a disabled profile";
    } catch (const NetExtError& e) {
        EXPECT_EQ(e.code(), Code::configurationDisabled);
    }
    manager->setEnabled(true);
    // Enabling counts once it is saved. This second save posts nothing: the final list has a
    // single disconnected ahead of connecting.
    manager->saveToPreferences([](auto error) { ASSERT_FALSE(error); });

    manager->connection()->startVPNTunnel();
    ASSERT_EQ(provider->started.size(), 1u);
    EXPECT_EQ(provider->started[0].identifier, manager->identifier());
    EXPECT_EQ(manager->connection()->status(), VPNStatus::connecting);
    EXPECT_FALSE(manager->connection()->connectedDate());
    auto session = std::dynamic_pointer_cast<TunnelProviderSession>(manager->connection());
    ASSERT_TRUE(session);
    // A tunnel that is still connecting does not count as up, so the message is refused and never
    // reaches the provider.
    EXPECT_THROW(session->sendProviderMessage({'x'}, nullptr), NetExtError);

    // Taken after the start but before its completion, so the check below shows that the date
    // marks the moment of connecting, not the start request.
    const auto before = std::chrono::system_clock::now();
    provider->pendingStart(std::nullopt);
    EXPECT_EQ(manager->connection()->status(), VPNStatus::connected);
    ASSERT_TRUE(manager->connection()->connectedDate());
    EXPECT_GE(*manager->connection()->connectedDate(), before);

    // Another manager object of the same profile sees the same tunnel.
    std::vector<TunnelProviderManager::Ptr> loaded;
    TunnelProviderManager::loadAllFromPreferences(preferences, [&](auto managers, auto) { loaded = *managers; });
    ASSERT_EQ(loaded.size(), 1u);
    // This connection never started anything; it finds the running tunnel through the profile
    // identifier it shares with the first manager.
    EXPECT_EQ(loaded[0]->connection()->status(), VPNStatus::connected);

    std::optional<std::vector<std::uint8_t>> reply;
    session->sendProviderMessage({'h', 'i'}, [&](auto response) { reply = response; });
    EXPECT_THAT(provider->messages, ElementsAre("hi"));
    // An empty optional compares unequal to a vector, so this also fails when no answer came.
    EXPECT_EQ(reply, (std::vector<std::uint8_t>{'o', 'k'}));

    provider->host->setReasserting(true);
    provider->host->setReasserting(false);
    manager->connection()->stopVPNTunnel();
    EXPECT_EQ(provider->stops, 1);
    EXPECT_EQ(manager->connection()->status(), VPNStatus::disconnected);
    EXPECT_FALSE(manager->connection()->connectedDate());
    // The save gives disconnected, the start connecting and the held completion connected. The two
    // setReasserting calls give reasserting and connected again, and the stop gives disconnecting
    // and disconnected.
    EXPECT_THAT(statuses, ElementsAre(VPNStatus::disconnected, VPNStatus::connecting, VPNStatus::connected,
                                      VPNStatus::reasserting, VPNStatus::connected, VPNStatus::disconnecting,
                                      VPNStatus::disconnected));

    // The provider's host is dead after the tunnel ended.
    provider->host->setReasserting(true);
    EXPECT_EQ(manager->connection()->status(), VPNStatus::disconnected);
}

TEST_F(VPNManagerTest, ProviderThatIsNotInstalledFailsTheStartAndFallsBackToDisconnected) {
    auto manager = savedTunnelManager("com.zelkvpn.osx.missing");
    // Recording begins after the save, so the list has no leading disconnected from it.
    std::vector<VPNStatus> statuses;
    auto observation = record(manager->connection(), statuses);
    try {
        manager->connection()->startVPNTunnel();
        FAIL() << "started without a provider";
    } catch (const NetExtError& e) {
        EXPECT_EQ(e.code(), Code::providerNotInstalled);
        EXPECT_STREQ(e.what(),
                     "The VPN app \"com.zelkvpn.osx.missing\" that provides this configuration is not installed.");
    }
    EXPECT_EQ(manager->connection()->status(), VPNStatus::disconnected);
    // The error is both thrown to the caller and kept on the connection, where code that did not
    // make the call can read it.
    EXPECT_EQ(manager->connection()->lastDisconnectError()->code(), Code::providerNotInstalled);
    EXPECT_THAT(statuses, ElementsAre(VPNStatus::connecting, VPNStatus::disconnected));
}

TEST_F(VPNManagerTest, IKEv2ProfilesRunOnTheRegisteredIKEv2ProviderAndProviderFailuresEndTheTunnel) {
    auto personal = preferences->personalVPNManager();
    personal->setProtocolConfiguration(VPNProtocolConfiguration::ikev2());
    personal->setEnabled(true);
    personal->saveToPreferences([](auto error) { ASSERT_FALSE(error); });
    // Nothing is registered for IKEv2 yet. The same profile starts further down without another
    // save, so the provider is looked up at each start.
    EXPECT_THROW(personal->connection()->startVPNTunnel(), NetExtError);

    auto provider = std::make_shared<ScriptedProvider>();
    provider->startError = NetExtError(Code::connectionFailed, "no answer from the server");
    registry->registerProvider(TunnelProviderKind::ikev2, "", [provider] { return provider; });
    std::vector<VPNStatus> statuses;
    auto observation = record(personal->connection(), statuses);
    // The provider reports its failure through the completion, so this call does not throw as it
    // does for a provider that is not installed; the reason is found only in lastDisconnectError.
    personal->connection()->startVPNTunnel();
    EXPECT_EQ(personal->connection()->status(), VPNStatus::disconnected);
    EXPECT_EQ(personal->connection()->lastDisconnectError()->code(), Code::connectionFailed);

    provider->startError.reset();
    personal->connection()->startVPNTunnel();
    EXPECT_EQ(personal->connection()->status(), VPNStatus::connected);
    provider->host->cancelTunnelWithError(NetExtError(Code::connectionFailed, "server went away"));
    EXPECT_EQ(personal->connection()->status(), VPNStatus::disconnected);
    EXPECT_STREQ(personal->connection()->lastDisconnectError()->what(), "server went away");
    // The failed start goes straight from connecting to disconnected. The second start reaches
    // connected, and its cancellation passes through disconnecting just as a requested stop does.
    EXPECT_THAT(statuses, ElementsAre(VPNStatus::connecting, VPNStatus::disconnected, VPNStatus::connecting,
                                      VPNStatus::connected, VPNStatus::disconnecting, VPNStatus::disconnected));

    // Removing a running profile ends its tunnel; its connection turns invalid.
    personal->connection()->startVPNTunnel();
    personal->removeFromPreferences([](auto error) { EXPECT_FALSE(error); });
    EXPECT_EQ(personal->connection()->status(), VPNStatus::invalid);
    // Only the last status is checked, which leaves open what is posted while the tunnel is being
    // ended.
    EXPECT_EQ(statuses.back(), VPNStatus::invalid);
}

}  // namespace
}  // namespace zelk::platform
