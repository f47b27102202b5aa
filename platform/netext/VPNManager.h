#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/netext/NetExtTypes.h"
#include "platform/netext/TunnelProvider.h"
#include "platform/notifications/NotificationCenter.h"

namespace zelk::platform {

class VPNManager;
class VPNConnection;

/// The per-user store of one application's VPN profiles, and the running
/// tunnels of those profiles.
///
/// Profiles are kept as JSON in `<root>/<bundle id>/vpn-profiles.json` (root:
/// `$XDG_CONFIG_HOME`, else `$HOME/.config`, unless given), written
/// atomically with mode 0600. Every load reads the file again, so all
/// managers of the application see each other's saves.
class VPNPreferences : public std::enable_shared_from_this<VPNPreferences> {
public:
    using Ptr = std::shared_ptr<VPNPreferences>;
    using Date = std::chrono::system_clock::time_point;
    static constexpr const char* fileName = "vpn-profiles.json";

    struct Options {
        /// Empty: the main bundle's identifier.
        std::string bundleIdentifier;
        /// Empty: the default root.
        std::filesystem::path rootDirectory;
        /// None: the process's registry.
        TunnelProviderRegistry::Ptr providers;
        /// None: the process's default centre.
        NotificationCenter::Ptr notificationCenter;
    };

    /// Throws std::invalid_argument when the bundle identifier is not a single path component.
    static Ptr make(Options options);
    /// The store of the main bundle, made on first use.
    static Ptr standard();
    /// Replaces the standard store; none makes a new one on next use.
    static void setStandard(Ptr preferences);

    const std::filesystem::path& fileURL() const { return file_; }
    const NotificationCenter::Ptr& notificationCenter() const { return notificationCenter_; }
    const TunnelProviderRegistry::Ptr& providers() const { return providers_; }

    /// Every stored profile, in the order first saved. Throws NetExtError
    /// (configurationReadWriteFailed) when the file cannot be read.
    std::vector<VPNProfile> loadAllProfiles() const;
    std::optional<VPNProfile> loadProfile(const std::string& identifier) const;
    /// Checks and stores the profile, giving a new one its identifier.
    /// Throws NetExtError: configurationInvalid for an incomplete profile,
    /// configurationReadWriteFailed when the file cannot be read or written.
    /// `connection` (when given) is told the status change of a newly stored profile.
    void saveProfile(VPNProfile& profile, const std::shared_ptr<VPNConnection>& connection = nullptr);
    /// Removes the profile and stops its tunnel. Throws NetExtError:
    /// configurationInvalid when no such profile is stored.
    void removeProfile(const std::string& identifier);

    /// A new random identifier for a profile.
    static std::string newProfileIdentifier();

    /// The application's one personal-VPN (IKEv2) manager (the same object while anyone holds it).
    std::shared_ptr<VPNManager> personalVPNManager();

    // The tunnels, by profile identifier (used by the connections).
    VPNStatus status(const std::string& identifier) const;
    std::optional<Date> connectedDate(const std::string& identifier) const;
    /// Why the last tunnel ended, when it failed.
    std::optional<NetExtError> lastDisconnectError(const std::string& identifier) const;
    void startTunnel(const std::string& identifier);
    void stopTunnel(const std::string& identifier);
    void sendProviderMessage(const std::string& identifier, const std::vector<std::uint8_t>& messageData,
                             TunnelProvider::ResponseHandler responseHandler);
    /// Lets `connection` receive the status notifications of the profile.
    void attach(const std::string& identifier, const std::shared_ptr<VPNConnection>& connection);

    struct Tag {};
    VPNPreferences(Tag, Options options);

private:
    struct Session {
        VPNStatus status = VPNStatus::disconnected;
        std::optional<Date> connectedDate;
        std::optional<NetExtError> lastDisconnectError;
        TunnelProvider::Ptr provider;
        std::uint64_t generation = 0;
    };
    class Host;

    std::vector<VPNProfile> readProfiles() const;
    void writeProfiles(const std::vector<VPNProfile>& profiles) const;
    /// Sets the status of a tunnel of `generation` (any, when none) and tells its connections.
    bool transition(const std::string& identifier, std::optional<std::uint64_t> generation,
                    const std::function<bool(Session&)>& change);
    void post(const std::string& identifier);
    void providerSetReasserting(const std::string& identifier, std::uint64_t generation, bool reasserting);
    void providerCancelled(const std::string& identifier, std::uint64_t generation, std::optional<NetExtError> error);

    std::string bundleIdentifier_;
    std::filesystem::path directory_;
    std::filesystem::path file_;
    TunnelProviderRegistry::Ptr providers_;
    NotificationCenter::Ptr notificationCenter_;

    mutable std::mutex fileMutex_;
    mutable std::mutex mutex_;  // guards the fields below
    std::map<std::string, Session> sessions_;
    std::map<std::string, std::vector<std::weak_ptr<VPNConnection>>> connections_;
    std::mutex personalMutex_;
    /// Held weakly: the manager holds its store.
    std::weak_ptr<VPNManager> personalVPNManager_;
};

/// The connection of one profile: its tunnel's status, started and stopped
/// through the profile's provider.
class VPNConnection : public std::enable_shared_from_this<VPNConnection> {
public:
    using Ptr = std::shared_ptr<VPNConnection>;
    using Date = VPNPreferences::Date;

    VPNConnection(VPNPreferences::Ptr preferences, std::weak_ptr<VPNManager> manager);
    virtual ~VPNConnection() noexcept = default;

    /// `invalid` while the profile is not saved.
    VPNStatus status() const;
    /// When the tunnel came up; none unless connected or reasserting.
    std::optional<Date> connectedDate() const;
    std::optional<NetExtError> lastDisconnectError() const;
    /// Starts the saved profile's tunnel. Throws NetExtError: configurationInvalid
    /// (not saved, no protocol), configurationDisabled (not enabled),
    /// providerNotInstalled (after going to `connecting` and back to `disconnected`).
    void startVPNTunnel();
    void stopVPNTunnel();

protected:
    std::string identifier() const;
    const VPNPreferences::Ptr preferences_;

private:
    std::weak_ptr<VPNManager> manager_;
};

/// The connection of a tunnel-provider profile, which can also carry
/// messages to the running provider.
class TunnelProviderSession : public VPNConnection {
public:
    using VPNConnection::VPNConnection;

    /// Hands `messageData` to the running provider; `responseHandler` (when
    /// given) receives its answer on any thread. Throws NetExtError
    /// (providerNotRunning) when the tunnel is not up.
    void sendProviderMessage(const std::vector<std::uint8_t>& messageData,
                             TunnelProvider::ResponseHandler responseHandler);
};

/// One VPN profile of the application as an object: its settings, which are
/// stored only by saveToPreferences, and its connection. Completions run on
/// the calling thread before the call returns.
class VPNManager : public std::enable_shared_from_this<VPNManager> {
public:
    using Ptr = std::shared_ptr<VPNManager>;
    using Completion = std::function<void(std::optional<NetExtError> error)>;

    /// The personal-VPN manager of the standard store.
    static Ptr shared();
    virtual ~VPNManager() noexcept = default;

    const VPNPreferences::Ptr& preferences() const { return preferences_; }
    VPNProfile::Kind kind() const { return kind_; }
    /// Empty until saved.
    std::string identifier() const;
    /// A copy of the settings as they stand.
    VPNProfile profile() const;

    std::optional<std::string> localizedDescription() const;
    void setLocalizedDescription(std::optional<std::string> description);
    std::optional<VPNProtocolConfiguration> protocolConfiguration() const;
    void setProtocolConfiguration(std::optional<VPNProtocolConfiguration> configuration);
    std::vector<OnDemandRule> onDemandRules() const;
    void setOnDemandRules(std::vector<OnDemandRule> rules);
    bool isOnDemandEnabled() const;
    void setOnDemandEnabled(bool enabled);
    bool isEnabled() const;
    void setEnabled(bool enabled);

    const VPNConnection::Ptr& connection() const { return connection_; }

    /// Reads the stored settings again (a profile never saved keeps its own).
    void loadFromPreferences(const Completion& completion);
    void saveToPreferences(const Completion& completion);
    void removeFromPreferences(const Completion& completion);

    struct Tag {};
    VPNManager(Tag, VPNPreferences::Ptr preferences, VPNProfile profile);
    /// A manager of `profile` in `preferences` (a TunnelProviderManager for a tunnel-provider profile).
    static Ptr make(VPNPreferences::Ptr preferences, VPNProfile profile);

protected:
    /// Makes the connection; called once right after construction.
    void setUp();

private:
    const VPNPreferences::Ptr preferences_;
    const VPNProfile::Kind kind_;
    mutable std::mutex mutex_;
    VPNProfile profile_;
    VPNConnection::Ptr connection_;
};

/// A VPN manager whose profile is run by a tunnel provider.
class TunnelProviderManager : public VPNManager {
public:
    using Ptr = std::shared_ptr<TunnelProviderManager>;
    using LoadAllCompletion =
        std::function<void(std::optional<std::vector<Ptr>> managers, std::optional<NetExtError> error)>;

    /// Every tunnel-provider profile of the standard store, as new managers.
    static void loadAllFromPreferences(const LoadAllCompletion& completion);
    static void loadAllFromPreferences(const VPNPreferences::Ptr& preferences, const LoadAllCompletion& completion);
    /// A new, unsaved manager of the standard store.
    static Ptr make();
    static Ptr make(VPNPreferences::Ptr preferences);

    TunnelProviderManager(Tag tag, VPNPreferences::Ptr preferences, VPNProfile profile)
        : VPNManager(tag, std::move(preferences), std::move(profile)) {}
};

}  // namespace zelk::platform
