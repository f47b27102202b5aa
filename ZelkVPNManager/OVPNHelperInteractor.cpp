/*
 * Connects and disconnects an OpenVPN tunnel by sending requests to the helper daemon. connect()
 * remembers the configuration, lets the installer make the daemon usable and then queues the
 * request, for which the password is looked up only at sending time. disconnect() clears the
 * shared wish for a connection and uses the same serial queue, so requests leave in the order in
 * which they were queued. When an established connection is interrupted, the remembered
 * configuration is used to connect again if the wish still stands.
 */
#include "ZelkVPNManager/OVPNHelperInteractor.h"

#include "ZelkVPNManager/ZelkVPNManager.h"
#include "platform/bundle/Bundle.h"

namespace zelk::vpnmanager {

using platform::LogFlag;

namespace {

constexpr const char* kConnect = "connect(config:onFailure:)";

void log(LogFlag flag, std::string message, const char* function) {
    detail::log(*logger(), flag, std::move(message), function);
}

// Decodes each character and checks its value, not just the pattern of its bytes. For example E2
// 82 AC has a three-byte lead with the bits 2, which grow to 0x82 and then 0x20AC; that is at
// least 0x800, so it passes. Empty input is valid.
bool isValidUTF8(const std::vector<std::uint8_t>& bytes) {
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    while (i < n) {
        const std::uint8_t c = bytes[i];
        std::size_t length = 0;
        std::uint32_t min = 0;
        std::uint32_t code = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            length = 2, min = 0x80, code = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            length = 3, min = 0x800, code = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            length = 4, min = 0x10000, code = c & 0x07;
        } else {
            // Reached by bytes that cannot start a character: continuation bytes 80 to BF and F8
            // to FF.
            return false;
        }
        // Must come before the loop, which would otherwise read past the end when the last
        // character is cut short.
        if (i + length > n) return false;
        for (std::size_t k = 1; k < length; ++k) {
            if ((bytes[i + k] & 0xC0) != 0x80) return false;
            code = (code << 6) | (bytes[i + k] & 0x3F);
        }
        // Refuses values written with more bytes than needed (C0 80 gives 0, below 0x80), values
        // beyond Unicode (F4 90 80 80 gives 0x110000) and surrogates (ED A0 80 gives 0xD800).
        if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}

/// The path of the OpenVPN program shipped in the main bundle. The helper
/// runs its own copy; the path only goes along in the request.
std::string binaryPath() {
    const auto& main = platform::Bundle::main();
    if (auto path = main->path("Bin")) return path->string();
    log(LogFlag::error, "app must contain OVPN binary", kConnect);
    // A missing program is logged but does not stop the request; the expected location is sent
    // instead.
    return (main->resourceDirectory() / "Bin").string();
}

/// The connect request, on the service queue.
void sendConnectRequest(const OVPNHelperInstaller::Ptr& installer, const keychain::ReferenceConverting::Ptr& converter,
                        const xpc::VPNConfig& config, const VPNInteractable::ConnectFailure& onFailure) {
    const auto path = binaryPath();
    if (!config.passwordRef() || config.passwordRef()->empty()) {
        log(LogFlag::error, "Persistent reference not passed to OVPN helper", kConnect);
        return;
    }
    // A missing converter is treated like a failed conversion. The bytes must be valid UTF-8
    // because they are sent on as a string.
    auto data = converter ? converter->convert(*config.passwordRef()) : std::nullopt;
    if (!data || !isValidUTF8(*data)) {
        log(LogFlag::error, "Failed to convert persistent reference", kConnect);
        return;
    }
    std::string password(data->begin(), data->end());
    // Fetched when the request runs, not when it was queued, so it belongs to the latest
    // connection.
    auto proxy = installer->serviceProxy();
    if (!proxy) return;
    // The password goes only to a daemon that runs as the privileged user.
    if (!installer->isPeerTrusted()) {
        log(LogFlag::error, "Helper connection is not privileged; connect request not sent", kConnect);
        return;
    }
    // The callback reports errors only; a reply without one leaves onFailure uncalled.
    proxy->ovpnConnectWithPropertiesContainer(config, path, config.username(), password,
                                              [onFailure](std::optional<platform::ErrorObject> error) {
                                                  if (error && onFailure) onFailure(*error);
                                              });
}

}  // namespace

// Construction takes two steps because init() needs shared_from_this(), which does not work until
// a shared_ptr owns the object.
OVPNHelperInteractor::Ptr OVPNHelperInteractor::make(Options options) {
    auto interactor = std::make_shared<OVPNHelperInteractor>(Tag{}, std::move(options));
    interactor->init();
    return interactor;
}

// The listener gets the same notifier that this class publishes to, so states from the daemon and
// states set here reach the same place. helperInstaller_ is built from ovpnStateNotifier_ and
// therefore has to be declared after it.
OVPNHelperInteractor::OVPNHelperInteractor(Tag, Options options)
    : keychain_(options.keychain ? std::move(options.keychain)
                                 : std::make_shared<keychain::ZelkKeychain>(std::nullopt, keychainAccessGroup)),
      serviceQueue_(
          platform::DispatchQueue::serial(platform::Bundle::main()->bundleIdentifier() + ".OVPNServiceQueue")),
      ovpnStateNotifier_(std::make_shared<OVPNStateNotifier>()),
      helperInstaller_(OVPNHelperInstaller::make(std::make_shared<OVPNHelperListener>(ovpnStateNotifier_),
                                                 requiredHelperVersion, std::move(options.installer))) {}

void OVPNHelperInteractor::init() {
    // Set before the first registration, so that a break of that connection already finds its
    // delegate. Registering never installs, so no password dialog can come up at this point.
    helperInstaller_->setDelegate(std::weak_ptr<OVPNHelperStateDelegate>(shared_from_this()));
    // A daemon that is already installed starts sending its state at once.
    helperInstaller_->register_([](const std::optional<std::string>&) {});
}

// Closes the connection here instead of leaving it to the installer's destructor, because a queued
// request may still own the installer and keep it alive beyond this object.
OVPNHelperInteractor::~OVPNHelperInteractor() {
    if (auto connection = helperInstaller_->connection()) {
        connection->setInvalidationHandler({});
        connection->setInterruptionHandler({});
        connection->invalidate();
    }
}

// Returns a copy, so the caller goes on without the lock and is not affected by a later change.
std::optional<xpc::VPNConfig> OVPNHelperInteractor::vpnManagerConfig() const {
    std::lock_guard lock(mutex_);
    return vpnManagerConfig_;
}

void OVPNHelperInteractor::setVpnManagerConfig(std::optional<xpc::VPNConfig> config) {
    std::lock_guard lock(mutex_);
    vpnManagerConfig_ = std::move(config);
}

VPNInteractable::ConnectFailure OVPNHelperInteractor::onConnectFailure() const {
    std::lock_guard lock(mutex_);
    return onConnectFailure_;
}

void OVPNHelperInteractor::setOnConnectFailure(ConnectFailure onFailure) {
    std::lock_guard lock(mutex_);
    onConnectFailure_ = std::move(onFailure);
}

// Stores the configuration and the callback before anything else, since helperServiceInterrupted()
// repeats the call from them.
void OVPNHelperInteractor::connect(const xpc::VPNConfig& config, ConnectFailure onFailure) {
    setVpnManagerConfig(config);
    ovpnStateNotifier_->setVpnManagerConfig(config);
    setOnConnectFailure(onFailure);
    // Has to precede prepare(), whose completion runs at once when the daemon's version is already
    // known and drops the request if the flag is still false.
    connectionWanted_.store(true);

    std::weak_ptr<OVPNHelperInteractor> weak = weak_from_this();
    helperInstaller_->prepare([weak, config, onFailure](bool usable, const std::string& failure) {
        auto self = weak.lock();
        if (!self) return;
        if (!usable) {
            self->ovpnStateNotifier_->publishDisconnectedForConfig();
            // The attempt fails now, with the reason, rather than at the caller's time-out.
            if (onFailure) onFailure(VPNError{std::string(helperUnusableErrorDomain), 1, failure});
            return;
        }
        // A disconnect while the helper was being reached (or waited for) wins.
        if (!self->connectionWanted_.load()) return;
        // The queued request holds what it needs, not the back end.
        self->serviceQueue_->async([installer = self->helperInstaller_,
                                    converter = self->keychain_->persistentReferenceConverter(), config,
                                    onFailure] { sendConnectRequest(installer, converter, config, onFailure); });
    });
}

// Clearing the flag first stops a connect() that is still waiting for the daemon, and keeps an
// interruption from bringing the tunnel back. It uses register_() and not prepare(), so a
// disconnect never installs the helper.
void OVPNHelperInteractor::disconnect(const std::vector<xpc::OnDemandRule>& /*onDemandRules*/, Completion completion) {
    connectionWanted_.store(false);
    std::weak_ptr<OVPNHelperInteractor> weak = weak_from_this();
    helperInstaller_->register_([weak, completion = std::move(completion)](std::optional<std::string> version) {
        auto self = weak.lock();
        if (!self) return;
        if (version) {
            // The serial queue puts this behind a connect request queued earlier. The completion
            // tells that the request was issued, not that the tunnel is down.
            self->serviceQueue_->async([installer = self->helperInstaller_, completion] {
                if (auto proxy = installer->serviceProxy()) proxy->ovpnDisconnect();
                if (completion) completion();
            });
            return;
        }
        // Without a reachable daemon no state will come from it, so the disconnected state is
        // published here.
        self->ovpnStateNotifier_->publishDisconnectedForConfig();
        if (completion) completion();
    });
}

// Without a proxy the answer is none, given at once on the calling thread; otherwise it comes with
// the daemon's reply.
void OVPNHelperInteractor::fetchConnectionStartDate(DateCompletion completion) {
    auto proxy = helperInstaller_->serviceProxy();
    if (!proxy) {
        if (completion) completion(std::nullopt);
        return;
    }
    proxy->fetchConnectionStartDateWithCompletionHandler([completion = std::move(completion)](auto date) {
        if (completion) completion(date);
    });
}

// Nothing is stored for this back end, so the answer is false, given before the method returns.
void OVPNHelperInteractor::clearVPNConfigurations(FlagCompletion completion) {
    log(LogFlag::info, "No configuration to clear in OVPN+Helper version", "clearVPNConfigurations(completion:)");
    if (completion) completion(false);
}

void OVPNHelperInteractor::isVPNConfigForCurrentManagerSet(FlagCompletion completion) {
    log(LogFlag::info, "Managers not used in OVPN+Helper version", "isVPNConfigForCurrentManagerSet(completion:)");
    if (completion) completion(false);
}

// Still calls the completion, so that a caller who waits for the switch can go on.
void OVPNHelperInteractor::switchVPNManager(const xpc::VPNProtocol& /*to*/, const std::string& /*with*/,
                                            Completion completion) {
    log(LogFlag::info, "OVPN Helper has nothing to switch to", "switchVPNManager(to:with:completion:)");
    if (completion) completion();
}

void OVPNHelperInteractor::setSnoozeHandler(SnoozeHandler /*handler*/) {
    log(LogFlag::info, "OVPN Helper does not support snooze", "setSnoozeHandler(_:)");
}

void OVPNHelperInteractor::handleAppTunnelMessage(const xpc::AppTunnelMessage& /*message*/) {
    log(LogFlag::info, "OVPN Helper does not support snooze", "handleAppTunnelMessage(_:)");
}

void OVPNHelperInteractor::helperServiceInvalidated() {
    log(LogFlag::info, "helperServiceInvalidated", "helperServiceInvalidated()");
}

// The installer calls this without holding its lock and after forgetting the version, so the
// connect() below opens a new connection and first waits for the daemon to come back.
void OVPNHelperInteractor::helperServiceInterrupted() {
    log(LogFlag::info, "helperServiceInterrupted", "helperServiceInterrupted()");
    ovpnStateNotifier_->publishDisconnectedForConfig();
    // Only a tunnel that the user still wants is brought back.
    if (!connectionWanted_.load()) return;
    // Both getters return copies and have released mutex_ by the time connect() locks it to store
    // the same values again.
    if (auto config = vpnManagerConfig()) connect(*config, onConnectFailure());
}

}  // namespace zelk::vpnmanager
