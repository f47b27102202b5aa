/*
 * Runs the profile-based back end from the factory down to a recording tunnel provider, using a
 * private profile store, defaults and keychain. A connect fills and saves a system profile, starts
 * the tunnel through it, and the resulting status changes come back to the observer as VPN states.
 * The tests check both ends of that path: what was stored and what the provider received, and
 * which states were announced. Where a result is checked right after a call, the call is expected
 * to answer before it returns; elsewhere the tests wait for a state, a count or the main queue.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "ZelkVPNManager/VPNFactory.h"
#include "ZelkVPNManager/tests/ProfileFixture.h"
#include "platform/dispatch/DispatchQueue.h"

namespace zelk::vpnmanager {
namespace {

using ConnectionState = VPN::State::ConnectionState;
using platform::DefaultsData;
using platform::DefaultsList;
using platform::VPNStatus;
using ::testing::ElementsAre;
using testing::RecordingObserver;
using testing::waitUntil;

const xpc::VPNProtocol kOvpnUDP = xpc::VPNProtocol::ovpn(xpc::VPNProtocol::CommunicationProtocol::udp);

// Adds a back end, a state observer and a snooze flag to the profile fixture. The back end asks
// for the flag through a callback, so a test can change the answer at any time.
class VPNProfileBackendTest : public testing::ProfileFixture {
protected:
    /// A back end made by the factory, once it has adopted its first profile.
    VPN::Ptr makeVPN(const xpc::VPNProtocol& protocol, const std::string& extension) {
        // The factory returns an interface, and the cast gives the tests access to the profile
        // manager and the inner notifier. The callback holds its own reference to the flag.
        auto vpn = std::dynamic_pointer_cast<VPN>(
            VPNFactory::create(protocol, extension, keychain, [snoozed = snoozed] { return snoozed->load(); }));
        EXPECT_TRUE(vpn);
        // Adopting the first profile ends with its first state update.
        EXPECT_TRUE(waitUntil([&] { return vpn->vpnStateNotifier()->previousVPNState().has_value(); }));
        // Registered only after the first profile has been adopted, so the first record is that
        // profile's state and not one from the time before it.
        vpn->stateNotifier()->register_(observer);
        return vpn;
    }
    platform::VPNProfile onlyProfile() {
        auto profiles = preferences->loadAllProfiles();
        EXPECT_EQ(profiles.size(), 1u);
        // With an empty store the expectation above fails, and a default profile is returned
        // because reading the first element would be undefined.
        return profiles.empty() ? platform::VPNProfile{} : profiles.front();
    }
    // Stores a profile that carries nothing but the extension's identifier, the part by which the
    // choice of a profile is tested.
    platform::TunnelProviderManager::Ptr saveTunnelProfile(const std::string& extension) {
        auto manager = platform::TunnelProviderManager::make(preferences);
        auto protocol = platform::VPNProtocolConfiguration::tunnelProvider();
        protocol.tunnelProviderSettings()->providerBundleIdentifier = extension;
        manager->setProtocolConfiguration(protocol);
        manager->saveToPreferences([](auto error) { ASSERT_FALSE(error); });
        return manager;
    }

    std::shared_ptr<std::atomic<bool>> snoozed = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<RecordingObserver> observer = std::make_shared<RecordingObserver>();
};

TEST_F(VPNProfileBackendTest, ProfileChoiceFollowsTheProtocolAndTheExtension) {
    const VPN::Connection tessel{xpc::VPNProtocol::wireguard, tesselExtension, {}, keychain};
    // The result is returned without waiting, so the manager has to be delivered before the call
    // returns.
    auto choose = [](const VPN::Connection& connection) {
        platform::VPNManager::Ptr chosen;
        connection.loadOrCreateVPNManager([&](auto manager) { chosen = manager; });
        return chosen;
    };
    // Nothing stored: a new, unsaved tunnel-provider profile.
    auto fresh = choose(tessel);
    ASSERT_TRUE(fresh);
    // An empty identifier marks a profile that has not been saved yet.
    EXPECT_TRUE(fresh->identifier().empty());
    EXPECT_FALSE(fresh->protocolConfiguration());

    saveTunnelProfile(ovpnExtension);
    EXPECT_TRUE(choose(tessel)->identifier().empty()) << "a profile of another extension is not taken";
    auto mine = saveTunnelProfile(tesselExtension);
    // Once a profile with the right extension is stored it is preferred over making a new one,
    // even though the other extension's profile was stored first.
    EXPECT_EQ(choose(tessel)->identifier(), mine->identifier());

    // IKEv2 takes the personal profile, even when the profiles cannot be read.
    std::ofstream(preferences->fileURL()) << "damaged";
    auto personal = choose(VPN::Connection{xpc::VPNProtocol::ike, tesselExtension, {}, keychain});
    // Compared by pointer: the personal profile is the one shared manager, not an equal copy.
    EXPECT_EQ(personal, platform::VPNManager::shared());
    // A tunnel protocol has to search the store, so with an unreadable file it falls back to a
    // new, unsaved profile although a matching one was saved before.
    EXPECT_TRUE(choose(tessel)->identifier().empty());
}

// Checks a first connect field by field, then connects again with another address to show that the
// profile and the keychain item are updated in place and not added a second time.
TEST_F(VPNProfileBackendTest, OpenVPNProfileIsCreatedOnceReusedAndCarriesTheProviderConfiguration) {
    auto vpn = makeVPN(kOvpnUDP, ovpnExtension);
    EXPECT_EQ(vpn->protocolType(), kOvpnUDP);
    EXPECT_FALSE(vpn->supportsIncludeAllNetworks());
    bool failed = false;
    const auto first = config(kOvpnUDP, "198.51.100.4");
    vpn->connect(first, [&](const VPNError&) { failed = true; });
    EXPECT_FALSE(failed);

    ASSERT_TRUE(observer->waitFor(ConnectionState::connected));
    EXPECT_EQ(observer->states().back(), VPN::State("198.51.100.4", ConnectionState::connected, std::nullopt));
    auto profile = onlyProfile();
    EXPECT_EQ(profile.localizedDescription, "ZelkVPN OVPN");
    EXPECT_TRUE(profile.isEnabled);
    EXPECT_TRUE(profile.isOnDemandEnabled);
    // The container's single connect rule, with no conditions, is equal to a default platform
    // rule.
    EXPECT_THAT(profile.onDemandRules, ElementsAre(platform::OnDemandRule{}));
    const auto& protocol = *profile.protocolConfiguration;
    EXPECT_EQ(protocol.serverAddress, "198.51.100.4");
    EXPECT_EQ(protocol.username, "vpn-user");
    EXPECT_EQ(protocol.passwordReference, (std::vector<std::uint8_t>{1, 2, 3}));
    const auto& tunnel = *protocol.tunnelProviderSettings();
    EXPECT_EQ(tunnel.providerBundleIdentifier, ovpnExtension);
    // The exact size shows that nothing besides the DNS servers and the reference ends up in the
    // profile.
    ASSERT_EQ(tunnel.providerConfiguration.size(), 2u);
    EXPECT_EQ(tunnel.providerConfiguration.at("dnsServers"),
              platform::DefaultsValue(DefaultsList{"10.8.0.1", "10.8.0.2"}));
    // The stored tunnel configuration is the container's archive, found by reference.
    const auto* reference = tunnel.providerConfiguration.at("configReference").getIf<DefaultsData>();
    ASSERT_TRUE(reference);
    // The profile holds only a reference; the keychain resolves it to the bytes.
    auto stored = keychain->persistentReferenceConverter()->convert(*reference);
    ASSERT_TRUE(stored);
    // Comparing the whole container shows that no field is lost between archiving and reading
    // back.
    EXPECT_EQ(xpc::VPNConfig::unarchived(*stored), first);
    // The provider got the profile as saved.
    ASSERT_EQ(provider->started.size(), 1u);
    EXPECT_EQ(provider->started[0], profile);

    // A second connect reuses the profile and the keychain item.
    vpn->disconnect({}, nullptr);
    // Only the address differs from the first container, so whatever changes in the stored profile
    // comes from this connect.
    const auto second = config(kOvpnUDP, "198.51.100.5");
    vpn->connect(second, nullptr);
    // The start is recognised by the provider's count, because a connected state from the first
    // run is already on record.
    ASSERT_TRUE(waitUntil([&] { return provider->started.size() == 2; }));
    const auto reused = onlyProfile();
    EXPECT_EQ(reused.identifier, profile.identifier);
    EXPECT_EQ(reused.protocolConfiguration->serverAddress, "198.51.100.5");
    // The reference stays the same while the data behind it becomes the second container, so the
    // old item was replaced and no second one was left behind.
    EXPECT_EQ(reused.protocolConfiguration->tunnelProviderSettings()->providerConfiguration.at("configReference"),
              tunnel.providerConfiguration.at("configReference"));
    EXPECT_EQ(xpc::VPNConfig::unarchived(*keychain->persistentReferenceConverter()->convert(*reference)), second);
}

// Tessel needs the template for its stored configuration. Without one nothing is written, and the
// start then fails because the profile is incomplete.
TEST_F(VPNProfileBackendTest, TesselStoresItsTemplateAndWithoutOneTheProfileStaysAsItWas) {
    auto vpn = makeVPN(xpc::VPNProtocol::wireguard, tesselExtension);
    vpn->connect(config(xpc::VPNProtocol::wireguard, "198.51.100.6", false, false, std::nullopt), nullptr);
    // Nothing to save: the start fails on the incomplete profile.
    ASSERT_TRUE(observer->waitFor(ConnectionState::error));
    // No address was ever written into the profile, so the error state has none to report.
    EXPECT_EQ(observer->states().back().serverAddress(), std::nullopt);
    EXPECT_EQ(observer->states().back().error()->code,
              static_cast<std::int64_t>(platform::NetExtError::Code::configurationInvalid));
    EXPECT_TRUE(preferences->loadAllProfiles().empty());
    EXPECT_TRUE(provider->started.empty());

    // The same back end works after the failure: this container brings its default template and
    // the profile is saved for the first time.
    vpn->connect(config(xpc::VPNProtocol::wireguard, "198.51.100.6"), nullptr);
    ASSERT_TRUE(observer->waitFor(ConnectionState::connected));
    const auto profile = onlyProfile();
    EXPECT_EQ(profile.localizedDescription, "ZelkVPN Tessel");
    const auto& configuration = profile.protocolConfiguration->tunnelProviderSettings()->providerConfiguration;
    const auto* reference = configuration.at("configReference").getIf<DefaultsData>();
    ASSERT_TRUE(reference);
    // The keychain holds the template's bytes as they are, unlike OpenVPN, where the archive of
    // the whole container is stored.
    EXPECT_EQ(keychain->persistentReferenceConverter()->convert(*reference),
              (std::vector<std::uint8_t>{'c', 'f', 'g'}));
}

// Checks the built protocol on its own first, then the same settings after a real connect through
// the back end.
TEST_F(VPNProfileBackendTest, IKEv2ProtocolCarriesTheServiceParameters) {
    const VPNProtocolBuilder builder;
    // Both variants run because the flag changes only the remote identifier; every other
    // expectation is the same for the two.
    for (const bool sentrel : {false, true}) {
        const auto protocol = builder.ikev2Protocol(config(xpc::VPNProtocol::ike, "192.0.2.10", false, sentrel));
        const auto& ike = *protocol.ikev2Settings();
        // With the flag set the remote identifier is a fixed name, while the server address below
        // stays the real one to connect to.
        EXPECT_EQ(ike.remoteIdentifier, sentrel ? "sentrel" : "192.0.2.10");
        // This is the container's fourth argument, not the user name.
        EXPECT_EQ(ike.localIdentifier, "4242");
        EXPECT_TRUE(ike.useExtendedAuthentication);
        EXPECT_FALSE(protocol.disconnectOnSleep);
        EXPECT_EQ(protocol.serverAddress, "192.0.2.10");
        EXPECT_EQ(protocol.username, "vpn-user");
        EXPECT_EQ(protocol.passwordReference, (std::vector<std::uint8_t>{1, 2, 3}));
        EXPECT_EQ(ike.ikeSecurityAssociationParameters,
                  (platform::IKEv2SecurityAssociationParameters{platform::IKEv2EncryptionAlgorithm::AES256GCM,
                                                                platform::IKEv2IntegrityAlgorithm::SHA384,
                                                                platform::IKEv2DiffieHellmanGroup::group15, 480}));
        // The child association keeps the system's group and lifetime.
        EXPECT_EQ(ike.childSecurityAssociationParameters,
                  (platform::IKEv2SecurityAssociationParameters{platform::IKEv2EncryptionAlgorithm::AES256,
                                                                platform::IKEv2IntegrityAlgorithm::SHA96,
                                                                platform::IKEv2DiffieHellmanGroup::group14, 1440}));
    }
    // These pin the numbers behind the enumerators, so that reordering an enum fails here instead
    // of silently changing the values.
    EXPECT_EQ(static_cast<int>(platform::IKEv2EncryptionAlgorithm::AES256GCM), 6);
    EXPECT_EQ(static_cast<int>(platform::IKEv2IntegrityAlgorithm::SHA384), 4);
    EXPECT_EQ(static_cast<int>(platform::IKEv2EncryptionAlgorithm::AES256), 4);
    EXPECT_EQ(static_cast<int>(platform::IKEv2IntegrityAlgorithm::SHA96), 1);

    // Through the back end the personal profile runs on the IKEv2 provider.
    auto vpn = makeVPN(xpc::VPNProtocol::ike, tesselExtension);
    vpn->connect(config(xpc::VPNProtocol::ike, "192.0.2.10", false, true), nullptr);
    ASSERT_TRUE(observer->waitFor(ConnectionState::connected));
    const auto profile = onlyProfile();
    // The extension passed to the factory plays no part for IKE: the stored profile is of the
    // personal kind.
    EXPECT_EQ(profile.kind, platform::VPNProfile::Kind::personalVPN);
    EXPECT_EQ(profile.localizedDescription, "ZelkVPN IKE");
    EXPECT_EQ(profile.protocolConfiguration->ikev2Settings()->remoteIdentifier, "sentrel");
}

// A container may ask for the kill switch, but both network flags must stay off in the stored
// profile after a connect, a disconnect and another connect.
TEST_F(VPNProfileBackendTest, KillSwitchFlagsStayOffWhileNoProviderEnforcesThemAndDisconnectKeepsTheGivenRules) {
    auto vpn = makeVPN(xpc::VPNProtocol::wireguard, tesselExtension);
    vpn->connect(config(xpc::VPNProtocol::wireguard, "198.51.100.6", true), nullptr);
    ASSERT_TRUE(observer->waitFor(ConnectionState::connected));
    // The configuration is copied, because the profile it belongs to is a temporary that is gone
    // after this line.
    auto protocol = *onlyProfile().protocolConfiguration;
    EXPECT_FALSE(protocol.includeAllNetworks);
    EXPECT_FALSE(protocol.excludeLocalNetworks);

    // A rule with an action, an interface and a network name, so that a field dropped in the
    // conversion would show.
    const std::vector<xpc::OnDemandRule> rules{{.action = xpc::OnDemandRule::Action::disconnect,
                                                .interfaceTypeMatch = xpc::OnDemandRule::InterfaceType::wiFi,
                                                .SSIDMatch = {"home"}}};
    bool done = false;
    vpn->disconnect(rules, [&] { done = true; });
    // Checked without waiting: the completion runs before disconnect returns.
    EXPECT_TRUE(done);
    ASSERT_TRUE(observer->waitFor(ConnectionState::disconnected, observer->count() - 1));
    auto profile = onlyProfile();
    EXPECT_FALSE(profile.protocolConfiguration->includeAllNetworks);
    EXPECT_FALSE(profile.protocolConfiguration->excludeLocalNetworks);
    // The given rule takes the place of the connect rule saved by the connect; the two are not
    // merged.
    EXPECT_THAT(profile.onDemandRules, ElementsAre(onDemandRule(rules[0])));
    // Stopping the tunnel does not switch on-demand off, since the new rules are meant to apply
    // from now on.
    EXPECT_TRUE(profile.isOnDemandEnabled);

    // A connect without the kill switch leaves both flags off.
    vpn->connect(config(xpc::VPNProtocol::wireguard, "198.51.100.6", false), nullptr);
    // The second start is counted because connected is already among the recorded states.
    ASSERT_TRUE(waitUntil([&] { return provider->started.size() == 2; }));
    EXPECT_FALSE(onlyProfile().protocolConfiguration->includeAllNetworks);
    EXPECT_FALSE(onlyProfile().protocolConfiguration->excludeLocalNetworks);
}

// With nothing stored there is no tunnel to stop and nothing to save, yet the caller must still
// get its completion.
TEST_F(VPNProfileBackendTest, DisconnectWithoutAnyProfileRunsItsCompletionOnly) {
    auto vpn = makeVPN(xpc::VPNProtocol::wireguard, tesselExtension);
    bool done = false;
    vpn->disconnect({}, [&] { done = true; });
    EXPECT_TRUE(done);
    // Disconnecting must not create a profile as a side effect of storing the rules.
    EXPECT_TRUE(preferences->loadAllProfiles().empty());
    EXPECT_EQ(provider->stops, 0);
}

// Covers two places where a connect can break: the profile cannot be written, and the profile is
// written but nobody can run it.
TEST_F(VPNProfileBackendTest, FailuresToSaveOrToFindTheProviderEndInTheErrorState) {
    // The store's folder is a file: every save fails.
    std::filesystem::create_directories(root / "config");
    // A plain file stands where the store expects its folder, so the folder cannot be made and the
    // save fails.
    std::ofstream(root / "config" / "com.zelkvpn.osx") << "not a folder";
    auto vpn = makeVPN(xpc::VPNProtocol::ike, tesselExtension);
    vpn->connect(config(xpc::VPNProtocol::ike, "192.0.2.10"), nullptr);
    ASSERT_TRUE(observer->waitFor(ConnectionState::error));
    const auto failed = observer->states().back();
    // The address is reported although nothing was stored.
    EXPECT_EQ(failed.serverAddress(), "192.0.2.10");
    EXPECT_EQ(failed.error()->code,
              static_cast<std::int64_t>(platform::NetExtError::Code::configurationReadWriteFailed));
    EXPECT_EQ(failed.error()->domain, platform::NetExtError::domain);
    // The obstacle is removed so that the second half can save its profile and fail only on the
    // provider.
    std::filesystem::remove(root / "config" / "com.zelkvpn.osx");

    // A provider that is not installed: connecting, back to disconnected, then the error.
    registry->unregisterProvider(platform::TunnelProviderKind::packetTunnel, ovpnExtension);
    auto ovpn = makeVPN(kOvpnUDP, ovpnExtension);
    // A new observer is needed because the fixture's own one already holds an error from the first
    // half and would end the wait at once.
    auto watcher = std::make_shared<RecordingObserver>();
    ovpn->stateNotifier()->register_(watcher);
    ovpn->connect(config(kOvpnUDP), nullptr);
    ASSERT_TRUE(watcher->waitFor(ConnectionState::error));
    const auto states = watcher->connectionStates();
    // Only the last three states are compared, which leaves out the one told on registration. The
    // parentheses matter: with braces the vector would hold the two iterators instead of the
    // range.
    EXPECT_THAT(std::vector(states.end() - 3, states.end()),
                ElementsAre(ConnectionState::connecting, ConnectionState::disconnected, ConnectionState::error));
    EXPECT_EQ(watcher->states().back().error()->localizedDescription,
              "The VPN app \"com.zelkvpn.osx.ovpn\" that provides this configuration is not installed.");
}

// Holds the tunnel in connecting first, then lets it connect, to show that messages are dropped
// before the connection stands and delivered afterwards.
TEST_F(VPNProfileBackendTest, SnoozeAndResumeReachAConnectedTunnelProviderOnly) {
    auto vpn = makeVPN(xpc::VPNProtocol::wireguard, tesselExtension);
    // Set before the connect, so that the provider parks the start and the state stays at
    // connecting.
    provider->holdStart = true;
    vpn->connect(config(xpc::VPNProtocol::wireguard), nullptr);
    ASSERT_TRUE(observer->waitFor(ConnectionState::connecting));
    vpn->handleAppTunnelMessage(xpc::AppTunnelMessage::snooze(300));
    EXPECT_TRUE(provider->messages.empty()) << "nothing is sent while connecting";

    // Calling the parked completion without an error finishes the start.
    provider->pendingStart(std::nullopt);
    ASSERT_TRUE(observer->waitFor(ConnectionState::connected));
    *snoozed = true;
    // The flag is already true at this point because the update that follows the message asks for
    // it and reports the connected tunnel as snoozed.
    vpn->handleAppTunnelMessage(xpc::AppTunnelMessage::snooze(300));
    EXPECT_EQ(observer->states().back().connectionState(), ConnectionState::snoozed);
    // Remembered before the resumes, which must not add to it.
    const auto count = observer->count();
    *snoozed = false;
    vpn->handleAppTunnelMessage(xpc::AppTunnelMessage::resume(xpc::AppTunnelMessage::ResumeType::silent));
    vpn->handleAppTunnelMessage(xpc::AppTunnelMessage::resume(xpc::AppTunnelMessage::ResumeType::normal));
    EXPECT_EQ(observer->count(), count) << "a resume is followed by no state update";
    // Three messages only: the snooze sent while connecting was dropped and not queued. The
    // seconds arrive as text, 300 as 300.0.
    EXPECT_THAT(provider->messages, ElementsAre("300.0", "resume-silent", "resume-normal"));

    // An IKEv2 profile takes no messages.
    provider->holdStart = false;
    auto ike = makeVPN(xpc::VPNProtocol::ike, tesselExtension);
    ike->connect(config(xpc::VPNProtocol::ike), nullptr);
    // The manager's own status is polled, since the observer already recorded connected for the
    // first back end.
    ASSERT_TRUE(waitUntil([&] { return ike->vpnManager()->connection()->status() == VPNStatus::connected; }));
    ike->handleAppTunnelMessage(xpc::AppTunnelMessage::snooze(60));
    // Still the three messages from before, so the IKEv2 back end sent none.
    EXPECT_EQ(provider->messages.size(), 3u);
}

// The text must give back the same number when the receiver parses it, so both directions are
// checked for each row.
TEST_F(VPNProfileBackendTest, SnoozeSecondsTravelAsTheShortestTextThatReadsBack) {
    // Whole numbers keep a fraction, as in 300.0; 0.1 is not written out to its full binary
    // expansion, and very large values take an exponent.
    const std::pair<double, const char*> table[] = {
        {300, "300.0"}, {0.5, "0.5"}, {90.25, "90.25"}, {0.1, "0.1"}, {1e21, "1e+21"}, {3600, "3600.0"},
    };
    for (const auto& [seconds, text] : table) {
        EXPECT_EQ(snoozeMessageText(seconds), text);
        EXPECT_EQ(xpc::AppTunnelMessage::init(text), xpc::AppTunnelMessage::snooze(seconds)) << text;
    }
}

// The start date lives in the user defaults, so it can be answered after the tunnel has gone; the
// connection's own date serves only when nothing is stored.
TEST_F(VPNProfileBackendTest, StartDateIsStoredOnConnectingToConnectedAndOutlivesTheTunnel) {
    auto vpn = makeVPN(xpc::VPNProtocol::wireguard, tesselExtension);
    // Starts with a real date, so that finding it empty below proves that the callback ran and
    // answered with nothing.
    std::optional<VPNInteractable::Date> answer = std::chrono::system_clock::time_point{};
    vpn->fetchConnectionStartDate([&](auto date) { answer = date; });
    EXPECT_EQ(answer, std::nullopt);

    // Taken before connecting, as the lower bound for the stored date.
    const auto before = std::chrono::system_clock::now();
    vpn->connect(config(xpc::VPNProtocol::wireguard), nullptr);
    ASSERT_TRUE(observer->waitFor(ConnectionState::connected));
    const auto stored = defaults->date(VPN::defaultLastVPNConnectionDateKey);
    ASSERT_TRUE(stored);
    EXPECT_GE(*stored, before);
    vpn->disconnect({}, nullptr);
    vpn->fetchConnectionStartDate([&](auto date) { answer = date; });
    // The answer after the disconnect is still the date stored at the start of the tunnel.
    EXPECT_EQ(answer, stored);

    // Reasserting back to connected records a new start.
    defaults->removeObject("lastConnectionDate");
    vpn->connect(config(xpc::VPNProtocol::wireguard), nullptr);
    ASSERT_TRUE(waitUntil([&] { return defaults->date("lastConnectionDate").has_value(); }));
    // Removed again to reach the fallback, and also so that the check after reasserting sees a new
    // value.
    defaults->removeObject("lastConnectionDate");
    // With nothing stored the connection's own date is answered.
    vpn->fetchConnectionStartDate([&](auto date) { answer = date; });
    EXPECT_EQ(answer, vpn->vpnManager()->connection()->connectedDate());
    EXPECT_TRUE(answer);
    // Switching reasserting on and off leads the tunnel out of connected and back, and the return
    // has to record a date like a first connect does.
    provider->host->setReasserting(true);
    provider->host->setReasserting(false);
    EXPECT_TRUE(defaults->date("lastConnectionDate").has_value());
}

TEST_F(VPNProfileBackendTest, ClearingRemovesEveryProfileAndAnswersOnTheMainQueue) {
    auto vpn = makeVPN(kOvpnUDP, ovpnExtension);
    // An empty optional stands for no answer yet, so comparing with false also requires that the
    // callback ran.
    std::optional<bool> present;
    vpn->isVPNConfigForCurrentManagerSet([&](bool flag) { present = flag; });
    EXPECT_EQ(present, false);

    vpn->connect(config(kOvpnUDP), nullptr);
    ASSERT_TRUE(observer->waitFor(ConnectionState::connected));
    vpn->isVPNConfigForCurrentManagerSet([&](bool flag) { present = flag; });
    EXPECT_EQ(present, true);

    std::optional<bool> cleared;
    vpn->clearVPNConfigurations([&](bool flag) { cleared = flag; });
    // The answer is delivered on the main queue, which this thread has to serve itself; a plain
    // wait would block the queue and never end.
    ASSERT_TRUE(platform::RunLoop::runUntil([&] { return cleared.has_value(); }));
    EXPECT_EQ(cleared, true);
    EXPECT_TRUE(preferences->loadAllProfiles().empty());
    // The back end keeps its manager after the profile is gone, and the manager reports the
    // missing profile as invalid.
    EXPECT_EQ(vpn->vpnManager()->connection()->status(), VPNStatus::invalid);

    // Cleared so that the first answer is not taken for the second.
    cleared.reset();
    // The profile was already removed by the first call, so this time there is no removal that
    // could succeed.
    vpn->clearVPNConfigurations([&](bool flag) { cleared = flag; });
    ASSERT_TRUE(platform::RunLoop::runUntil([&] { return cleared.has_value(); }));
    EXPECT_EQ(cleared, false) << "every removal failed";
}

// Switches from a running OpenVPN tunnel to IKE and checks both sides: the old profile is stopped
// and disarmed in the store, the new one is adopted and announced.
TEST_F(VPNProfileBackendTest, SwitchingStopsTheCurrentTunnelAndAdoptsTheOtherProfile) {
    auto vpn = makeVPN(kOvpnUDP, ovpnExtension);
    vpn->connect(config(kOvpnUDP, "198.51.100.4", true), nullptr);
    ASSERT_TRUE(observer->waitFor(ConnectionState::connected));
    // Kept because after the switch the back end returns another manager, and the old tunnel could
    // no longer be examined.
    const auto ovpnManager = vpn->vpnManager();

    bool switched = false;
    vpn->switchVPNManager(xpc::VPNProtocol::ike, "", [&] { switched = true; });
    EXPECT_TRUE(switched);
    EXPECT_EQ(vpn->protocolType(), xpc::VPNProtocol::ike);
    EXPECT_EQ(vpn->vpnManager(), platform::VPNManager::shared());
    // The old tunnel has already stopped when the switch returns.
    EXPECT_EQ(ovpnManager->connection()->status(), VPNStatus::disconnected);
    const auto stored = preferences->loadProfile(ovpnManager->identifier());
    // The connect rule saved by the connect is gone from the stored profile, so on-demand has no
    // rule left that could bring the old tunnel up again.
    EXPECT_TRUE(stored->onDemandRules.empty());
    EXPECT_FALSE(stored->protocolConfiguration->includeAllNetworks);
    // The adopted (unsaved) personal profile's state is announced.
    EXPECT_EQ(observer->states().back().connectionState(), ConnectionState::invalid);
}

}  // namespace
}  // namespace zelk::vpnmanager
