#pragma once

#include <sys/types.h>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ZelkVPNManager/OVPNHelperListener.h"
#include "ZelkXPCDataStructures/OvpnHelperServiceConnection.h"
#include "platform/dispatch/Clock.h"
#include "platform/ipc/Connection.h"
#include "platform/ipc/Service.h"
#include "platform/servicemanagement/ServiceManagement.h"

namespace zelk::vpnmanager {

/// Told when an established connection to the helper daemon breaks.
class OVPNHelperStateDelegate {
public:
    virtual ~OVPNHelperStateDelegate() noexcept = default;
    virtual void helperServiceInvalidated() = 0;
    virtual void helperServiceInterrupted() = 0;
};

/// Why installing the helper daemon failed.
class HelperInstallationError : public std::runtime_error {
public:
    enum class Code {
        authorizationCreation,  ///< no authorization could be made at all
        authorizationRefused,   ///< the user cancelled, or the password was refused
        installFailed,          ///< the installation itself failed
    };
    HelperInstallationError(Code code, const std::string& description) : std::runtime_error(description), code_(code) {}
    Code code() const { return code_; }

private:
    Code code_;
};

/// Installs (or replaces) and starts the privileged helper daemon with
/// administrator rights. Synchronous; may show a password dialog.
class HelperInstalling {
public:
    using Ptr = std::shared_ptr<HelperInstalling>;
    virtual ~HelperInstalling() noexcept = default;
    /// Throws HelperInstallationError.
    virtual void blessHelper(const std::string& label) = 0;
};

/// The system's installer: the polkit-authorised installer of the service
/// management layer copies the daemon from its own package and starts it;
/// the installation is done once the daemon accepts connections.
class ServiceManagementHelperInstaller final : public HelperInstalling {
public:
    struct Options {
        /// Where the started daemon's socket appears.
        std::filesystem::path serviceDirectory = platform::defaultServiceDirectory();
        /// How the privileged installer is run.
        platform::ServiceManagement::Options serviceManagement;
        /// How long the started daemon may take to accept connections.
        std::chrono::milliseconds startTimeout = std::chrono::seconds(10);
    };

    explicit ServiceManagementHelperInstaller(Options options);
    ServiceManagementHelperInstaller() : ServiceManagementHelperInstaller(Options{}) {}
    void blessHelper(const std::string& label) override;

private:
    Options options_;
};

/// The application side of the privileged helper: opens the connection to the
/// daemon, checks its version, installs it when needed, exports the listener
/// on every connection and tells its delegate when the connection breaks.
///
/// Its fields are guarded by one lock; callbacks and the delegate are called
/// outside it.
class OVPNHelperInstaller : public std::enable_shared_from_this<OVPNHelperInstaller> {
public:
    using Ptr = std::shared_ptr<OVPNHelperInstaller>;
    /// Whether the daemon can be used, and when not, why (a sentence for the user).
    using PrepareCompletion = std::function<void(bool usable, const std::string& failure)>;
    using RegisterCompletion = std::function<void(std::optional<std::string> version)>;

    struct Options {
        /// The daemon's label and service name; empty: helperLabel().
        std::string label;
        /// Where the daemon's socket lies.
        std::filesystem::path serviceDirectory = platform::defaultServiceDirectory();
        /// None: ServiceManagementHelperInstaller.
        HelperInstalling::Ptr installing;
        /// The user that the daemon must run as (root: the connection is
        /// privileged); none admits any peer.
        std::optional<uid_t> requiredPeerUser = 0;
        /// How long a daemon that cannot be reached is tried again before it
        /// is installed anew, while its socket exists (the service manager
        /// restarts it) or after an established connection broke.
        std::chrono::milliseconds reconnectTimeout = std::chrono::seconds(10);
        /// The pause between two such tries.
        std::chrono::milliseconds reconnectInterval = std::chrono::milliseconds(200);
    };

    static Ptr make(OVPNHelperListener::Ptr listener, std::string requiredHelperVersion, Options options);
    static Ptr make(OVPNHelperListener::Ptr listener, std::string requiredHelperVersion) {
        return make(std::move(listener), std::move(requiredHelperVersion), Options{});
    }
    ~OVPNHelperInstaller();
    OVPNHelperInstaller(const OVPNHelperInstaller&) = delete;
    OVPNHelperInstaller& operator=(const OVPNHelperInstaller&) = delete;

    /// The main bundle's identifier followed by ".helper".
    static std::string helperLabel();

    std::shared_ptr<OVPNHelperStateDelegate> delegate() const;
    /// Held weakly.
    void setDelegate(std::weak_ptr<OVPNHelperStateDelegate> delegate);
    /// The version the daemon reported on the current connection.
    std::optional<std::string> helperVersion() const;
    const std::string& requiredHelperVersion() const { return requiredHelperVersion_; }
    /// The daemon's remote object on the latest connection.
    xpc::OvpnHelperServiceConnection::Ptr serviceProxy() const;
    platform::Connection::Ptr connection() const;
    const OVPNHelperListener::Ptr& listener() const { return listener_; }
    const std::string& label() const { return label_; }
    /// Whether the peer of the latest connection runs as the required user
    /// (as the kernel reports it); false without a connected peer.
    bool isPeerTrusted() const;

    /// Makes sure that a daemon of the required version runs and is
    /// connected, installing it only when it is missing or of another
    /// version; answers whether it can be used, exactly once. Calls made
    /// while one is under way share its outcome.
    void prepare(PrepareCompletion completionHandler);
    /// Makes sure that a connection exists and answers the daemon's version,
    /// or none when the daemon cannot be reached, exactly once. Calls made
    /// while a connection waits for the version share that connection's answer.
    void register_(RegisterCompletion completionHandler);
    /// Drops the current connection.
    void invalidateConnection();
    /// Installs the daemon with administrator rights; true on success.
    bool installHelper() { return !install().has_value(); }

    struct Tag {};
    OVPNHelperInstaller(Tag, OVPNHelperListener::Ptr listener, std::string requiredHelperVersion, Options options);

private:
    /// A connection that waits for the daemon's version, and who waits with it.
    struct Attempt {
        platform::Connection::Ptr connection;
        std::vector<RegisterCompletion> completions;
    };

    void answer(const std::shared_ptr<Attempt>& attempt, std::optional<std::string> version);
    void connectionLost(bool interrupted);
    void prepareStep(platform::DispatchClock::TimePoint deadline, bool installed);
    void prepareAnswered(platform::DispatchClock::TimePoint deadline, bool installed,
                         std::optional<std::string> version);
    void finishPrepare(bool usable, const std::string& failure = {});
    /// Installs the daemon; answers why that failed, or none.
    std::optional<std::string> install();

    const OVPNHelperListener::Ptr listener_;
    const std::string requiredHelperVersion_;
    const std::string label_;
    const std::filesystem::path serviceDirectory_;
    const HelperInstalling::Ptr installing_;
    const std::optional<uid_t> requiredPeerUser_;
    const std::chrono::milliseconds reconnectTimeout_;
    const std::chrono::milliseconds reconnectInterval_;

    mutable std::mutex mutex_;
    std::weak_ptr<OVPNHelperStateDelegate> delegate_;
    std::optional<std::string> helperVersion_;
    xpc::OvpnHelperServiceConnection::Ptr serviceProxy_;
    platform::Connection::Ptr connection_;
    std::shared_ptr<Attempt> attempt_;
    std::vector<PrepareCompletion> preparing_;
    /// An established connection broke and no version came since.
    bool interrupted_ = false;
};

}  // namespace zelk::vpnmanager
