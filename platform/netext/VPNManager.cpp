/*
 * Stores an application's VPN profiles in one file, runs their tunnels through registered
 * providers and reports status changes to connection objects. A manager holds an editable copy of
 * a profile; its connection passes start and stop to the store, which works from the saved copy,
 * so edits count only after a save. Tunnel state lives in sessions_ by profile identifier, shared
 * by all managers of that profile, and changes mainly through transition. fileMutex_ covers
 * reading and rewriting the file, mutex_ covers sessions_ and connections_, and providers and
 * observers are called with neither held. A generation number ties each provider callback to the
 * start that caused it.
 */
#include "platform/netext/VPNManager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "platform/bundle/Bundle.h"
#include "platform/bundle/UserDirectories.h"
#include "platform/files/AtomicFile.h"
#include "platform/netext/ProfileCoding.h"

namespace zelk::platform {

namespace {

using Code = NetExtError::Code;

// Guards standardPreferences, which standard() creates on first use and setStandard() replaces.
std::mutex standardMutex;
VPNPreferences::Ptr standardPreferences;

std::filesystem::path defaultRootDirectory() {
    return userConfigDirectory().value_or(std::filesystem::temp_directory_path());
}

}  // namespace

// Makes 16 random bytes into 36 characters of upper-case hex in groups of 8-4-4-4-12. The lock is
// needed because the random device is shared between threads.
std::string VPNPreferences::newProfileIdentifier() {
    static std::mutex mutex;
    static std::random_device device;
    std::lock_guard lock(mutex);
    std::uniform_int_distribution<int> byte(0, 255);
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string text;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
        const int b = byte(device);
        // High half first: byte 167 gives 167 >> 4 = 10, "A", then 167 & 15 = 7, "7".
        text.push_back(hex[b >> 4]);
        text.push_back(hex[b & 15]);
    }
    return text;
}

namespace {

NetExtError readWriteFailed(const std::string& what, int error) {
    return NetExtError(Code::configurationReadWriteFailed,
                       "The VPN configurations cannot be " + what + ": " + std::strerror(error));
}

/// Why the profile cannot be stored or started, if it cannot.
std::optional<NetExtError> problemOf(const VPNProfile& profile) {
    // This test comes first because the ones below dereference the protocol. When no problem is
    // found, the protocol's settings match the profile's kind, and startTunnel relies on that for
    // its own dereferences.
    if (!profile.protocolConfiguration) {
        return NetExtError(Code::configurationInvalid, "The VPN configuration has no protocol.");
    }
    const auto& protocol = *profile.protocolConfiguration;
    if (profile.kind == VPNProfile::Kind::personalVPN && !protocol.ikev2Settings()) {
        return NetExtError(Code::configurationInvalid, "The personal VPN configuration needs an IKEv2 protocol.");
    }
    if (profile.kind == VPNProfile::Kind::tunnelProvider) {
        const auto* tunnel = protocol.tunnelProviderSettings();
        if (!tunnel || !tunnel->providerBundleIdentifier || tunnel->providerBundleIdentifier->empty()) {
            return NetExtError(Code::configurationInvalid,
                               "The VPN configuration does not name the app that provides its tunnel.");
        }
    }
    return std::nullopt;
}

}  // namespace

// MARK: - Store

class VPNPreferences::Host final : public TunnelProviderHost {
public:
    // Given to a provider for one start. The weak reference lets the store go away while a
    // provider still holds its host; calls then do nothing. The generation lets the store
    // recognise calls that belong to an earlier start.
    Host(std::weak_ptr<VPNPreferences> preferences, std::string identifier, std::uint64_t generation)
        : preferences_(std::move(preferences)), identifier_(std::move(identifier)), generation_(generation) {}

    void setReasserting(bool reasserting) override {
        if (auto preferences = preferences_.lock()) {
            preferences->providerSetReasserting(identifier_, generation_, reasserting);
        }
    }
    void cancelTunnelWithError(std::optional<NetExtError> error) override {
        if (auto preferences = preferences_.lock()) preferences->providerCancelled(identifier_, generation_, error);
    }

private:
    std::weak_ptr<VPNPreferences> preferences_;
    std::string identifier_;
    std::uint64_t generation_;
};

// The store hands out shared_from_this and weak_from_this, which work only when a shared_ptr owns
// it, so it is built through make_shared.
VPNPreferences::Ptr VPNPreferences::make(Options options) {
    return std::make_shared<VPNPreferences>(Tag{}, std::move(options));
}

VPNPreferences::VPNPreferences(Tag, Options options)
    : bundleIdentifier_(options.bundleIdentifier.empty() ? Bundle::main()->bundleIdentifier()
                                                         : std::move(options.bundleIdentifier)),
      providers_(options.providers ? std::move(options.providers) : TunnelProviderRegistry::shared()),
      notificationCenter_(options.notificationCenter ? std::move(options.notificationCenter)
                                                     : NotificationCenter::defaultCenter()) {
    // The identifier becomes a directory name below the root, so it must be exactly one path
    // component. With "..", for example, the profiles would land beside the root instead of inside
    // it.
    if (bundleIdentifier_.empty() || bundleIdentifier_ == "." || bundleIdentifier_ == ".." ||
        bundleIdentifier_.find('/') != std::string::npos) {
        throw std::invalid_argument("not a bundle identifier: " + bundleIdentifier_);
    }
    const auto root = options.rootDirectory.empty() ? defaultRootDirectory() : options.rootDirectory;
    directory_ = root / bundleIdentifier_;
    file_ = directory_ / fileName;
}

VPNPreferences::Ptr VPNPreferences::standard() {
    std::lock_guard lock(standardMutex);
    if (!standardPreferences) standardPreferences = make({});
    return standardPreferences;
}

void VPNPreferences::setStandard(Ptr preferences) {
    // Declared outside the block so that the old store, if this was its last reference, is
    // destroyed after standardMutex is released. A destructor that reached standard() would
    // otherwise wait on this same lock. Passing null makes the next standard() build a new store.
    Ptr old;
    {
        std::lock_guard lock(standardMutex);
        old = std::exchange(standardPreferences, std::move(preferences));
    }
}

// Callers hold fileMutex_. A file that doesn't exist is the normal state before the first save and
// gives an empty list; one that exists but can't be opened is an error, so that a save can't
// mistake it for an empty store and overwrite it.
std::vector<VPNProfile> VPNPreferences::readProfiles() const {
    std::ifstream in(file_, std::ios::binary);
    if (!in) {
        if (errno == ENOENT || !std::filesystem::exists(file_)) return {};
        throw readWriteFailed("read", errno);
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) throw readWriteFailed("read", errno);
    // Whatever decoding throws becomes a NetExtError, the one type the managers catch and pass to
    // their completions.
    try {
        return netext_detail::decodeProfiles(text.str());
    } catch (const std::exception& e) {
        throw NetExtError(Code::configurationReadWriteFailed,
                          std::string("The stored VPN configurations are damaged: ") + e.what());
    }
}

// Callers hold fileMutex_ from reading the list to the end of this call. The mode of the directory
// is set after creating it, so one that already existed is narrowed to its owner too.
void VPNPreferences::writeProfiles(const std::vector<VPNProfile>& profiles) const {
    std::error_code error;
    std::filesystem::create_directories(directory_, error);
    if (error) throw readWriteFailed("saved", error.value());
    ::chmod(directory_.c_str(), 0700);

    const std::string text = netext_detail::encodeProfiles(profiles);
    std::error_code writeError;
    // The file is replaced as a whole, so a failed write doesn't leave half a list behind. Mode
    // 0600 keeps it to the owner.
    if (!writeFileAtomically(file_, std::string_view(text), 0600, &writeError)) {
        throw readWriteFailed("saved", writeError.value());
    }
}

std::vector<VPNProfile> VPNPreferences::loadAllProfiles() const {
    std::lock_guard lock(fileMutex_);
    return readProfiles();
}

// Reads and decodes the file anew on each call, so the result reflects the last save and a damaged
// file throws here as well.
std::optional<VPNProfile> VPNPreferences::loadProfile(const std::string& identifier) const {
    for (auto& profile : loadAllProfiles()) {
        if (profile.identifier == identifier) return std::move(profile);
    }
    return std::nullopt;
}

// Adds the profile or replaces the stored one with the same identifier. The caller's profile
// receives its identifier only after the write has succeeded; on an exception it is unchanged.
void VPNPreferences::saveProfile(VPNProfile& profile, const std::shared_ptr<VPNConnection>& connection) {
    bool added = false;
    {
        if (auto problem = problemOf(profile)) throw *problem;
        // Held from reading to writing. If two saves could both read the same list, the second
        // write would drop the profile added by the first.
        std::lock_guard lock(fileMutex_);
        auto profiles = readProfiles();
        VPNProfile stored = profile;
        // The fixed identifier makes a second personal VPN save replace the first, so there is one
        // such profile at most. A tunnel-provider profile keeps an identifier it brings along,
        // even when the file doesn't have it yet.
        if (stored.kind == VPNProfile::Kind::personalVPN) {
            stored.identifier = VPNProfile::personalVPNIdentifier;
        } else if (stored.identifier.empty()) {
            stored.identifier = newProfileIdentifier();
        }
        auto it = std::find_if(profiles.begin(), profiles.end(),
                               [&](const VPNProfile& p) { return p.identifier == stored.identifier; });
        if (it != profiles.end()) {
            *it = stored;
        } else {
            profiles.push_back(stored);
            added = true;
        }
        writeProfiles(profiles);
        profile.identifier = stored.identifier;
    }
    // Must come before the post below, which reaches only attached connections; the other way
    // round, a new profile's own connection would miss its first change.
    attach(profile.identifier, connection);
    // A newly stored profile's connection turns from invalid to disconnected.
    if (added) post(profile.identifier);
}

void VPNPreferences::removeProfile(const std::string& identifier) {
    {
        // The file is changed first. If the profile is unknown or the write fails, the exception
        // leaves the tunnel running and the session as it was.
        std::lock_guard lock(fileMutex_);
        auto profiles = readProfiles();
        auto it = std::find_if(profiles.begin(), profiles.end(),
                               [&](const VPNProfile& p) { return p.identifier == identifier; });
        if (identifier.empty() || it == profiles.end()) {
            throw NetExtError(Code::configurationInvalid, "The VPN configuration is not saved.");
        }
        profiles.erase(it);
        writeProfiles(profiles);
    }
    // A removed profile's tunnel ends; its connections turn invalid.
    TunnelProvider::Ptr provider;
    {
        std::lock_guard lock(mutex_);
        if (auto it = sessions_.find(identifier); it != sessions_.end()) {
            // The provider is taken out under the lock but stopped after it, as it may call back
            // into the store. With the session erased, late callbacks from its host or its start
            // completion find nothing and are dropped.
            provider = std::move(it->second.provider);
            sessions_.erase(it);
        }
    }
    if (provider) provider->stopTunnel([] {});
    // Posted last, when both session and stored profile are gone, so that an observer asking for
    // the status gets invalid.
    post(identifier);
}

// Callers share one manager for as long as any of them holds it; the store keeps only a weak
// reference, since the manager owns a reference to the store and a strong one would form a cycle.
// A new manager is blank until it is loaded or saved.
std::shared_ptr<VPNManager> VPNPreferences::personalVPNManager() {
    std::lock_guard lock(personalMutex_);
    auto manager = personalVPNManager_.lock();
    if (!manager) {
        manager = VPNManager::make(shared_from_this(), VPNProfile{.kind = VPNProfile::Kind::personalVPN});
        personalVPNManager_ = manager;
    }
    return manager;
}

// A live session answers first; without one, the file decides between disconnected and invalid. A
// saved profile that was never started is thus disconnected, and an unreadable file counts as
// invalid instead of throwing.
VPNStatus VPNPreferences::status(const std::string& identifier) const {
    if (identifier.empty()) return VPNStatus::invalid;
    {
        std::lock_guard lock(mutex_);
        if (auto it = sessions_.find(identifier); it != sessions_.end()) return it->second.status;
    }
    try {
        return loadProfile(identifier) ? VPNStatus::disconnected : VPNStatus::invalid;
    } catch (const NetExtError&) {
        return VPNStatus::invalid;
    }
}

std::optional<VPNPreferences::Date> VPNPreferences::connectedDate(const std::string& identifier) const {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(identifier);
    return it == sessions_.end() ? std::nullopt : it->second.connectedDate;
}

std::optional<NetExtError> VPNPreferences::lastDisconnectError(const std::string& identifier) const {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(identifier);
    return it == sessions_.end() ? std::nullopt : it->second.lastDisconnectError;
}

// Several connections may watch one profile, as each manager has its own. Expired entries are
// dropped here, and a connection already listed isn't added again, so repeated loads and saves
// don't multiply its notifications.
void VPNPreferences::attach(const std::string& identifier, const std::shared_ptr<VPNConnection>& connection) {
    if (identifier.empty() || !connection) return;
    std::lock_guard lock(mutex_);
    auto& list = connections_[identifier];
    std::erase_if(list, [](const auto& weak) { return weak.expired(); });
    for (const auto& weak : list) {
        if (weak.lock() == connection) return;
    }
    list.push_back(connection);
}

// Collects strong references under the lock and posts after releasing it, because an observer will
// typically ask for the status, which takes mutex_ again. The references also keep each connection
// alive while it is the sender.
void VPNPreferences::post(const std::string& identifier) {
    std::vector<std::shared_ptr<VPNConnection>> targets;
    {
        std::lock_guard lock(mutex_);
        if (auto it = connections_.find(identifier); it != connections_.end()) {
            std::erase_if(it->second, [](const auto& weak) { return weak.expired(); });
            for (const auto& weak : it->second) {
                if (auto connection = weak.lock()) targets.push_back(std::move(connection));
            }
        }
    }
    for (const auto& connection : targets) notificationCenter_->post(VPNStatusDidChangeNotification, connection.get());
}

// Runs one status change under the lock and posts if the status really differs afterwards. Without
// a generation the call comes from the application and creates a missing session; with one it
// comes from a particular start and is dropped if the session is gone or has moved on. The change
// function runs with mutex_ held, so it must not call back into the store.
bool VPNPreferences::transition(const std::string& identifier, std::optional<std::uint64_t> generation,
                                const std::function<bool(Session&)>& change) {
    bool changed = false;
    {
        std::lock_guard lock(mutex_);
        auto it = sessions_.find(identifier);
        if (it == sessions_.end()) {
            if (generation) return false;
            it = sessions_.emplace(identifier, Session{}).first;
        }
        // If a start made the generation 5 and a later one made it 6, a late completion carrying 5
        // stops here and can't touch the new tunnel.
        if (generation && it->second.generation != *generation) return false;
        const auto before = it->second.status;
        changed = change(it->second) && it->second.status != before;
    }
    if (changed) post(identifier);
    return changed;
}

// Checks the saved profile, claims the session, then starts a provider. Problems found before the
// provider starts are thrown; later ones appear only as a status change and lastDisconnectError,
// since the completion may arrive on any thread.
void VPNPreferences::startTunnel(const std::string& identifier) {
    auto profile = identifier.empty() ? std::nullopt : loadProfile(identifier);
    if (!profile) throw NetExtError(Code::configurationInvalid, "The VPN configuration is not saved.");
    if (!profile->isEnabled) throw NetExtError(Code::configurationDisabled, "The VPN configuration is not enabled.");
    // Checked again although saving did so, because decoding accepts a profile without a protocol
    // or with the wrong one, and the lines below dereference both.
    if (auto problem = problemOf(*profile)) throw *problem;

    const bool ikev2 = profile->protocolConfiguration->ikev2Settings() != nullptr;
    const std::string bundleIdentifier =
        ikev2 ? std::string()
              : profile->protocolConfiguration->tunnelProviderSettings()->providerBundleIdentifier.value_or("");

    std::uint64_t generation = 0;
    // Test and change happen under one lock, so of two simultaneous starts one moves the session
    // to connecting and the other returns quietly. The date and error of the previous tunnel are
    // cleared, and the new generation is carried out for the callbacks.
    const bool started = transition(identifier, std::nullopt, [&](Session& session) {
        if (session.status != VPNStatus::disconnected && session.status != VPNStatus::invalid) return false;
        session.status = VPNStatus::connecting;
        session.connectedDate.reset();
        session.lastDisconnectError.reset();
        generation = ++session.generation;
        return true;
    });
    if (!started) return;  // already running or on its way

    auto provider = providers_->makeProvider(ikev2 ? TunnelProviderKind::ikev2 : TunnelProviderKind::packetTunnel,
                                             bundleIdentifier);
    if (!provider) {
        const NetExtError error(
            Code::providerNotInstalled,
            ikev2 ? std::string("No IKEv2 client is installed to run the VPN configuration \"") +
                        profile->localizedDescription.value_or("") + "\"."
                  : "The VPN app \"" + bundleIdentifier + "\" that provides this configuration is not installed.");
        // The failure is both recorded and thrown: the caller gets the exception, while observers,
        // already told of connecting, see the session go back to disconnected with the same error.
        transition(identifier, generation, [&](Session& session) {
            session.status = VPNStatus::disconnected;
            session.lastDisconnectError = error;
            return true;
        });
        throw error;
    }
    {
        std::lock_guard lock(mutex_);
        auto it = sessions_.find(identifier);
        // The profile may have been removed, or started afresh, while the factory ran without the
        // lock. The new provider is then let go without being started.
        if (it == sessions_.end() || it->second.generation != generation) return;
        it->second.provider = provider;
    }
    auto host = std::make_shared<Host>(weak_from_this(), identifier, generation);
    // The completion holds the store weakly, so a provider that takes long to connect doesn't keep
    // it alive.
    std::weak_ptr<VPNPreferences> weak = weak_from_this();
    provider->startTunnel(*profile, host, [weak, identifier, generation](std::optional<NetExtError> error) {
        auto self = weak.lock();
        if (!self) return;
        if (!error) {
            self->transition(identifier, generation, [](Session& session) {
                // A stop during connecting has already set disconnecting; a success arriving after
                // that must not turn the status back to connected.
                if (session.status != VPNStatus::connecting) return false;
                session.status = VPNStatus::connected;
                session.connectedDate = std::chrono::system_clock::now();
                return true;
            });
            return;
        }
        // The provider object stays in the session until the next start: it
        // may still be running the code that called this completion.
        self->transition(identifier, generation, [&](Session& session) {
            if (session.status != VPNStatus::connecting) return false;
            session.status = VPNStatus::disconnected;
            session.lastDisconnectError = error;
            return true;
        });
    });
}

// Moves to disconnecting at once and to disconnected when the provider reports that the tunnel is
// down. Calls in any other state than connecting, connected or reasserting change nothing.
// lastDisconnectError is left alone, which is how the reason set by providerCancelled survives.
void VPNPreferences::stopTunnel(const std::string& identifier) {
    TunnelProvider::Ptr provider;
    std::uint64_t generation = 0;
    transition(identifier, std::nullopt, [&](Session& session) {
        if (session.status != VPNStatus::connecting && session.status != VPNStatus::connected &&
            session.status != VPNStatus::reasserting) {
            return false;
        }
        session.status = VPNStatus::disconnecting;
        generation = session.generation;
        // Copied, not moved: the session keeps the provider while it shuts down, and the local
        // reference keeps it alive through the call below even if the session is erased.
        provider = session.provider;
        return true;
    });
    // With no provider there is nobody to report the end, so the session goes straight to
    // disconnected. When the first transition was refused, this one changes nothing unless the
    // session is disconnecting under the same generation.
    if (!provider) {
        transition(identifier, generation, [](Session& session) {
            if (session.status != VPNStatus::disconnecting) return false;
            session.status = VPNStatus::disconnected;
            session.connectedDate.reset();
            return true;
        });
        return;
    }
    std::weak_ptr<VPNPreferences> weak = weak_from_this();
    provider->stopTunnel([weak, identifier, generation] {
        auto self = weak.lock();
        if (!self) return;
        self->transition(identifier, generation, [](Session& session) {
            // A second report, or one that comes after the session has left disconnecting, has no
            // effect.
            if (session.status != VPNStatus::disconnecting) return false;
            session.status = VPNStatus::disconnected;
            session.connectedDate.reset();
            return true;
        });
    });
}

// Moves only between connected and reasserting. A provider that signals true while still
// connecting, or false twice, is ignored. connectedDate isn't touched, so a network change doesn't
// restart the connection time.
void VPNPreferences::providerSetReasserting(const std::string& identifier, std::uint64_t generation, bool reasserting) {
    transition(identifier, generation, [reasserting](Session& session) {
        if (reasserting && session.status == VPNStatus::connected) {
            session.status = VPNStatus::reasserting;
            return true;
        }
        if (!reasserting && session.status == VPNStatus::reasserting) {
            session.status = VPNStatus::connected;
            return true;
        }
        return false;
    });
}

void VPNPreferences::providerCancelled(const std::string& identifier, std::uint64_t generation,
                                       std::optional<NetExtError> error) {
    bool current = false;
    {
        std::lock_guard lock(mutex_);
        auto it = sessions_.find(identifier);
        if (it != sessions_.end() && it->second.generation == generation) {
            // The reason is stored before the tunnel is stopped, so observers told of the
            // disconnecting state can already read it. No error clears the field.
            it->second.lastDisconnectError = std::move(error);
            current = true;
        }
    }
    // Called after the block because stopTunnel takes mutex_ itself.
    if (current) stopTunnel(identifier);
}

// Messages go through only while the tunnel is connected or reasserting; during connecting or
// disconnecting the call throws, although the session may hold a provider. The provider is called
// without the lock, so it may answer at once and the handler may use the store.
void VPNPreferences::sendProviderMessage(const std::string& identifier, const std::vector<std::uint8_t>& messageData,
                                         TunnelProvider::ResponseHandler responseHandler) {
    TunnelProvider::Ptr provider;
    {
        std::lock_guard lock(mutex_);
        auto it = sessions_.find(identifier);
        if (it != sessions_.end() &&
            (it->second.status == VPNStatus::connected || it->second.status == VPNStatus::reasserting)) {
            provider = it->second.provider;
        }
    }
    if (!provider) throw NetExtError(Code::providerNotRunning, "The VPN tunnel is not running.");
    provider->handleAppMessage(messageData, std::move(responseHandler));
}

// MARK: - Connections

VPNConnection::VPNConnection(VPNPreferences::Ptr preferences, std::weak_ptr<VPNManager> manager)
    : preferences_(std::move(preferences)), manager_(std::move(manager)) {}

// The manager owns the connection, so the connection refers back weakly to avoid a cycle. Once the
// manager is gone the identifier is empty, the status reads invalid and a start throws. Asking
// each time also picks up an identifier given by a later save.
std::string VPNConnection::identifier() const {
    auto manager = manager_.lock();
    return manager ? manager->identifier() : std::string();
}

VPNStatus VPNConnection::status() const { return preferences_->status(identifier()); }

std::optional<VPNConnection::Date> VPNConnection::connectedDate() const {
    const auto id = identifier();
    const auto status = preferences_->status(id);
    // The session can still hold the date while disconnecting, so the status decides whether it is
    // shown.
    if (status != VPNStatus::connected && status != VPNStatus::reasserting) return std::nullopt;
    return preferences_->connectedDate(id);
}

std::optional<NetExtError> VPNConnection::lastDisconnectError() const {
    return preferences_->lastDisconnectError(identifier());
}

void VPNConnection::startVPNTunnel() { preferences_->startTunnel(identifier()); }

void VPNConnection::stopVPNTunnel() { preferences_->stopTunnel(identifier()); }

void TunnelProviderSession::sendProviderMessage(const std::vector<std::uint8_t>& messageData,
                                                TunnelProvider::ResponseHandler responseHandler) {
    preferences_->sendProviderMessage(identifier(), messageData, std::move(responseHandler));
}

// MARK: - Managers

VPNManager::VPNManager(Tag, VPNPreferences::Ptr preferences, VPNProfile profile)
    : preferences_(std::move(preferences)), kind_(profile.kind), profile_(std::move(profile)) {}

// The kind picks the class, and the casts in TunnelProviderManager depend on that choice.
VPNManager::Ptr VPNManager::make(VPNPreferences::Ptr preferences, VPNProfile profile) {
    Ptr manager;
    if (profile.kind == VPNProfile::Kind::tunnelProvider) {
        manager = std::make_shared<TunnelProviderManager>(Tag{}, std::move(preferences), std::move(profile));
    } else {
        manager = std::make_shared<VPNManager>(Tag{}, std::move(preferences), std::move(profile));
    }
    // A separate step because weak_from_this is still empty inside the constructor; the connection
    // would never find its manager.
    manager->setUp();
    return manager;
}

void VPNManager::setUp() {
    if (kind_ == VPNProfile::Kind::tunnelProvider) {
        connection_ = std::make_shared<TunnelProviderSession>(preferences_, weak_from_this());
    } else {
        connection_ = std::make_shared<VPNConnection>(preferences_, weak_from_this());
    }
    // Does nothing for a new profile without an identifier; such a connection is attached by its
    // first save or by a load that finds a stored profile.
    preferences_->attach(identifier(), connection_);
}

VPNManager::Ptr VPNManager::shared() { return VPNPreferences::standard()->personalVPNManager(); }

std::string VPNManager::identifier() const {
    std::lock_guard lock(mutex_);
    return profile_.identifier;
}

// A snapshot under the lock, so saving can work on it while other threads use the setters.
VPNProfile VPNManager::profile() const {
    std::lock_guard lock(mutex_);
    return profile_;
}

std::optional<std::string> VPNManager::localizedDescription() const {
    std::lock_guard lock(mutex_);
    return profile_.localizedDescription;
}
// Like the other setters, changes only this manager's copy. The store and a running tunnel see
// nothing of it until saveToPreferences, and a load that finds the stored profile overwrites it.
void VPNManager::setLocalizedDescription(std::optional<std::string> description) {
    std::lock_guard lock(mutex_);
    profile_.localizedDescription = std::move(description);
}
// Returns a copy. To change one setting, edit the copy and hand it back through
// setProtocolConfiguration.
std::optional<VPNProtocolConfiguration> VPNManager::protocolConfiguration() const {
    std::lock_guard lock(mutex_);
    return profile_.protocolConfiguration;
}
void VPNManager::setProtocolConfiguration(std::optional<VPNProtocolConfiguration> configuration) {
    std::lock_guard lock(mutex_);
    profile_.protocolConfiguration = std::move(configuration);
}
std::vector<OnDemandRule> VPNManager::onDemandRules() const {
    std::lock_guard lock(mutex_);
    return profile_.onDemandRules;
}
// Replaces the whole list; its order is kept in the store, as the first matching rule applies.
void VPNManager::setOnDemandRules(std::vector<OnDemandRule> rules) {
    std::lock_guard lock(mutex_);
    profile_.onDemandRules = std::move(rules);
}
bool VPNManager::isOnDemandEnabled() const {
    std::lock_guard lock(mutex_);
    return profile_.isOnDemandEnabled;
}
void VPNManager::setOnDemandEnabled(bool enabled) {
    std::lock_guard lock(mutex_);
    profile_.isOnDemandEnabled = enabled;
}
bool VPNManager::isEnabled() const {
    std::lock_guard lock(mutex_);
    return profile_.isEnabled;
}
// Needs a save before starting: startTunnel reads the stored flag and throws configurationDisabled
// while that is false.
void VPNManager::setEnabled(bool enabled) {
    std::lock_guard lock(mutex_);
    profile_.isEnabled = enabled;
}

// Replaces the manager's copy with the stored one and calls the completion before returning, on
// the calling thread. The personal VPN is looked up by its fixed identifier, because a new manager
// doesn't have one yet.
void VPNManager::loadFromPreferences(const Completion& completion) {
    std::optional<NetExtError> error;
    const auto id =
        kind_ == VPNProfile::Kind::personalVPN ? std::string(VPNProfile::personalVPNIdentifier) : identifier();
    try {
        if (!id.empty()) {
            if (auto stored = preferences_->loadProfile(id)) {
                {
                    std::lock_guard lock(mutex_);
                    profile_ = std::move(*stored);
                }
                preferences_->attach(id, connection_);
            } else if (kind_ == VPNProfile::Kind::tunnelProvider) {
                error = NetExtError(Code::configurationStale, "The VPN configuration was removed.");
            }
        }
    } catch (const NetExtError& e) {
        error = e;
    }
    if (completion) completion(error);
}

// Saves a snapshot, so the manager isn't locked during file access. Afterwards only the identifier
// is written back, which keeps changes made by setters in the meantime; they are then not in the
// file yet.
void VPNManager::saveToPreferences(const Completion& completion) {
    std::optional<NetExtError> error;
    try {
        auto profile = this->profile();
        {
            // The identifier is known before the store tells the connection.
            VPNProfile named = profile;
            if (kind_ == VPNProfile::Kind::personalVPN) named.identifier = VPNProfile::personalVPNIdentifier;
            // Made here and not left to saveProfile, because observers told during the save ask
            // the connection for its status, and that goes through this manager's identifier. The
            // store finds no entry with it and adds the profile.
            if (named.identifier.empty()) named.identifier = VPNPreferences::newProfileIdentifier();
            profile.identifier = named.identifier;
            if (!named.identifier.empty()) {
                std::lock_guard lock(mutex_);
                profile_.identifier = named.identifier;
            }
        }
        preferences_->saveProfile(profile, connection_);
        // Ends with the try block, so the completion may call the manager's getters and setters.
        std::lock_guard lock(mutex_);
        profile_.identifier = profile.identifier;
    } catch (const NetExtError& e) {
        error = e;
    }
    if (completion) completion(error);
}

// The manager keeps its settings and identifier, so a later save stores the profile again under
// the same identifier. Removing one that isn't in the file gives configurationInvalid.
void VPNManager::removeFromPreferences(const Completion& completion) {
    std::optional<NetExtError> error;
    try {
        preferences_->removeProfile(identifier());
    } catch (const NetExtError& e) {
        error = e;
    }
    if (completion) completion(error);
}

void TunnelProviderManager::loadAllFromPreferences(const LoadAllCompletion& completion) {
    loadAllFromPreferences(VPNPreferences::standard(), completion);
}

// Makes new managers on each call; two for the same profile still show the same status, since it
// comes from the store's session. A read failure gives no list and an error, while a store without
// such profiles gives an empty list and no error.
void TunnelProviderManager::loadAllFromPreferences(const VPNPreferences::Ptr& preferences,
                                                   const LoadAllCompletion& completion) {
    std::vector<VPNProfile> profiles;
    try {
        profiles = preferences->loadAllProfiles();
    } catch (const NetExtError& error) {
        if (completion) completion(std::nullopt, error);
        return;
    }
    std::vector<Ptr> managers;
    for (auto& profile : profiles) {
        // The personal VPN is left out; it has its own shared manager, and the cast below would be
        // wrong for it.
        if (profile.kind != VPNProfile::Kind::tunnelProvider) continue;
        managers.push_back(std::static_pointer_cast<TunnelProviderManager>(VPNManager::make(preferences, profile)));
    }
    if (completion) completion(std::move(managers), std::nullopt);
}

TunnelProviderManager::Ptr TunnelProviderManager::make() { return make(VPNPreferences::standard()); }

// The new profile has no identifier, so its connection reads invalid and can't be started until
// the manager is saved and enabled.
TunnelProviderManager::Ptr TunnelProviderManager::make(VPNPreferences::Ptr preferences) {
    return std::static_pointer_cast<TunnelProviderManager>(
        VPNManager::make(std::move(preferences), VPNProfile{.kind = VPNProfile::Kind::tunnelProvider}));
}

}  // namespace zelk::platform
