/*
 * Keeps one connection to the helper daemon, learns the daemon's version over it and has the
 * daemon installed when it is absent or of another version. A call to prepare() goes through
 * register_(), which opens the connection or joins the pending one; answer() hands the result to
 * the waiting callers, and prepareAnswered() then finishes, schedules another try or installs and
 * tries once more. After a version has arrived, a break goes to connectionLost() instead, which
 * informs the delegate. The changing state is shared under mutex_, which is released before
 * completions and the delegate are called, since these may call back in.
 */
#include "ZelkVPNManager/OVPNHelperInstaller.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <utility>

#include "ZelkVPNManager/ZelkVPNManager.h"
#include "ZelkXPCDataStructures/OvpnHelperAppConnection.h"
#include "platform/bundle/Bundle.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/servicemanagement/ServiceManagement.h"

namespace zelk::vpnmanager {

using platform::LogFlag;

namespace {

constexpr const char* kPrepare = "prepare(completionHandler:)";
constexpr const char* kRegister = "register(completionHandler:)";
constexpr const char* kInvalidateConnection = "invalidateConnection()";
constexpr const char* kInstallHelper = "installHelper()";

void log(LogFlag flag, std::string message, const char* function) {
    detail::log(*logger(), flag, std::move(message), function);
}

// Clears both handlers before invalidating, so that closing a connection on purpose is not taken
// for a failed attempt or a lost daemon. A null connection is ignored.
void dropConnection(const platform::Connection::Ptr& connection) {
    if (!connection) return;
    connection->setInvalidationHandler({});
    connection->setInterruptionHandler({});
    connection->invalidate();
}

/// Whether something accepts connections on the Unix-domain socket `path` now.
bool acceptsConnections(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    // The path has to fit together with its terminating zero. With the 108 bytes that Linux gives
    // sun_path, 107 characters pass and 108 are refused, which reads as "not accepting".
    if (text.size() >= sizeof(address.sun_path)) return false;
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // Connecting tells more than the existence of the file: a socket file left behind by a dead
    // process still exists but refuses the connection.
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return connected;
}

}  // namespace

ServiceManagementHelperInstaller::ServiceManagementHelperInstaller(Options options) : options_(std::move(options)) {}

// Blocks the calling thread through the installation and then until the daemon's socket accepts a
// connection or startTimeout has passed. Returning normally therefore means that a connection has
// already succeeded once.
void ServiceManagementHelperInstaller::blessHelper(const std::string& label) {
    try {
        platform::ServiceManagement::blessHelper(label, options_.serviceManagement);
    } catch (const platform::ServiceManagementError& error) {
        using Code = platform::ServiceManagementError::Code;
        // Only a failed authorization keeps its own code; each other error of the service manager
        // becomes installFailed. The original text is carried along, because install() passes it
        // on as the reason.
        throw HelperInstallationError(error.code() == Code::authorizationFailed
                                          ? HelperInstallationError::Code::authorizationRefused
                                          : HelperInstallationError::Code::installFailed,
                                      error.what());
    }
    // The service manager returns once it has started the daemon, which then
    // still has to open its socket.
    const auto socket = platform::serviceSocketPath(label, options_.serviceDirectory);
    // The steady clock keeps the wait at its length when the system time is changed meanwhile.
    const auto deadline = std::chrono::steady_clock::now() + options_.startTimeout;
    // The socket is probed before the deadline is looked at, so even a zero startTimeout gets one
    // probe. With the default of 10 s and pauses of 50 ms there are at most about 200 probes.
    while (!acceptsConnections(socket)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            throw HelperInstallationError(HelperInstallationError::Code::installFailed,
                                          "the helper does not accept connections at " + socket.string());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// Instances have to be owned by a shared_ptr: the callbacks are built on weak_from_this(), which
// yields an empty pointer for an object owned in another way, and they would then do nothing.
OVPNHelperInstaller::Ptr OVPNHelperInstaller::make(OVPNHelperListener::Ptr listener, std::string requiredHelperVersion,
                                                   Options options) {
    return std::make_shared<OVPNHelperInstaller>(Tag{}, std::move(listener), std::move(requiredHelperVersion),
                                                 std::move(options));
}

// Members are initialised in the order of their declaration, not of this list. The default
// installer copies serviceDirectory_, so that field must stay declared before installing_; both
// then look for the daemon's socket in the same directory.
OVPNHelperInstaller::OVPNHelperInstaller(Tag, OVPNHelperListener::Ptr listener, std::string requiredHelperVersion,
                                         Options options)
    : listener_(std::move(listener)),
      requiredHelperVersion_(std::move(requiredHelperVersion)),
      label_(options.label.empty() ? helperLabel() : std::move(options.label)),
      serviceDirectory_(std::move(options.serviceDirectory)),
      installing_(options.installing
                      ? std::move(options.installing)
                      : std::make_shared<ServiceManagementHelperInstaller>(
                            ServiceManagementHelperInstaller::Options{.serviceDirectory = serviceDirectory_})),
      requiredPeerUser_(options.requiredPeerUser),
      reconnectTimeout_(options.reconnectTimeout),
      reconnectInterval_(options.reconnectInterval) {}

// Judges the connection that is current at the time of the call, so a result does not carry over
// to a later connection. With no required user, an existing connection is enough.
bool OVPNHelperInstaller::isPeerTrusted() const {
    auto current = connection();
    if (!current) return false;
    if (!requiredPeerUser_) return true;
    // The required user is 0 by default, which is also what an unset number looks like, so a
    // positive process id is demanded as well.
    return current->processIdentifier() > 0 && current->effectiveUserIdentifier() == *requiredPeerUser_;
}

// No lock is needed, as the last owner is gone and the callbacks hold only weak pointers.
OVPNHelperInstaller::~OVPNHelperInstaller() { dropConnection(connection_); }

std::string OVPNHelperInstaller::helperLabel() { return platform::Bundle::main()->bundleIdentifier() + ".helper"; }

std::shared_ptr<OVPNHelperStateDelegate> OVPNHelperInstaller::delegate() const {
    std::lock_guard lock(mutex_);
    // Gives null once the delegate has been destroyed, so callers have to test the result.
    return delegate_.lock();
}

void OVPNHelperInstaller::setDelegate(std::weak_ptr<OVPNHelperStateDelegate> delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

std::optional<std::string> OVPNHelperInstaller::helperVersion() const {
    std::lock_guard lock(mutex_);
    return helperVersion_;
}

xpc::OvpnHelperServiceConnection::Ptr OVPNHelperInstaller::serviceProxy() const {
    std::lock_guard lock(mutex_);
    return serviceProxy_;
}

platform::Connection::Ptr OVPNHelperInstaller::connection() const {
    std::lock_guard lock(mutex_);
    return connection_;
}

// Takes one of three ways: a known version is answered at once on the calling thread, a pending
// attempt gets one more waiter, and otherwise a new connection is opened and asked. It never
// installs anything. The completion may run before this method returns, so callers must not hold a
// lock that it needs.
void OVPNHelperInstaller::register_(RegisterCompletion completionHandler) {
    std::weak_ptr<OVPNHelperInstaller> weak = weak_from_this();

    std::unique_lock lock(mutex_);
    if (helperVersion_) {
        auto version = *helperVersion_;
        // The mutex is not recursive, so a completion that calls back into this object while it is
        // held would deadlock.
        lock.unlock();
        log(LogFlag::info, "Helper (" + version + ") is already running. Won't attempt to create XPC connection again.",
            kRegister);
        if (completionHandler) completionHandler(version);
        return;
    }
    // A connection that waits for the version answers every caller.
    if (attempt_) {
        attempt_->completions.push_back(std::move(completionHandler));
        return;
    }

    // Interfaces, exported object and handlers are all set before resume(), so nothing can arrive
    // on a connection that is only half set up.
    auto connection = platform::Connection::forService(label_, serviceDirectory_);
    connection->setRemoteObjectInterface(xpc::OvpnHelperServiceConnection::interface());
    connection->setExportedInterface(xpc::OvpnHelperAppConnection::interface());
    connection->setExportedObject(std::make_shared<xpc::OvpnHelperAppConnectionExporter>(listener_));
    auto attempt = std::make_shared<Attempt>();
    attempt->connection = connection;
    attempt->completions.push_back(std::move(completionHandler));
    // The attempt owns the connection and the connection owns its handlers, so a strong pointer in
    // them would form a cycle and keep all three alive. Once the attempt is finished and freed, a
    // late handler passes null to answer(), which ignores it.
    std::weak_ptr<Attempt> weakAttempt = attempt;
    // Until a version has come, an interruption means that this attempt failed, and its callers
    // are answered with none.
    connection->setInterruptionHandler([weak, weakAttempt] {
        auto self = weak.lock();
        if (!self) return;
        log(LogFlag::info, "Helper refused to create connection.", kRegister);
        self->answer(weakAttempt.lock(), std::nullopt);
    });
    connection->setInvalidationHandler([weak, weakAttempt] {
        if (auto self = weak.lock()) self->answer(weakAttempt.lock(), std::nullopt);
    });
    // A previous connection is broken: it is closed for good, without its
    // handlers, so that it can neither reconnect nor report on the new one's behalf.
    auto previous = std::exchange(connection_, connection);
    // Stored under the same lock that found no attempt, so that of two simultaneous callers one
    // opens the connection and the other joins it.
    attempt_ = attempt;
    lock.unlock();
    dropConnection(previous);

    // Runs without the lock, because a handler or reply that comes on this very thread enters
    // answer(), which locks mutex_.
    connection->resume();
    auto proxy = std::make_shared<xpc::OvpnHelperServiceConnectionProxy>(connection->remoteObjectProxy());
    {
        std::lock_guard guard(mutex_);
        // The lock was released in between, so the connection may already have been dropped or
        // replaced; its proxy must not overwrite that of a newer one.
        if (connection_ == connection) serviceProxy_ = proxy;
    }
    proxy->helperVersionWithCompletionHandler([weak, weakAttempt](std::string version) {
        if (auto self = weak.lock()) self->answer(weakAttempt.lock(), std::move(version));
    });
}

// Ends an attempt, whether by a version or by none. The reply, either handler and
// invalidateConnection() can all arrive here for the same attempt; the first takes the list of
// completions and later ones find it empty, so nobody is answered twice. Without a version
// helperVersion_ stays unset, and the next register_() replaces the connection.
void OVPNHelperInstaller::answer(const std::shared_ptr<Attempt>& attempt, std::optional<std::string> version) {
    if (!attempt) return;
    std::vector<RegisterCompletion> completions;
    {
        std::lock_guard lock(mutex_);
        completions = std::exchange(attempt->completions, {});
        // A newer attempt may have taken the place of this one and must go on waiting.
        if (attempt_ == attempt) attempt_.reset();
        // A reply on a connection that has been dropped meanwhile tells
        // nothing about the current one.
        if (version && attempt->connection == connection_) {
            helperVersion_ = version;
            interrupted_ = false;
            std::weak_ptr<OVPNHelperInstaller> weak = weak_from_this();
            // From here on the connection counts as established: these handlers replace those of
            // the attempt, so a break is reported to the delegate instead of failing a
            // registration.
            connection_->setInvalidationHandler([weak] {
                if (auto self = weak.lock()) self->connectionLost(false);
            });
            connection_->setInterruptionHandler([weak] {
                if (auto self = weak.lock()) self->connectionLost(true);
            });
        }
    }
    // By now attempt_ no longer refers to this attempt, so a completion that calls register_()
    // again, as a retry of prepare() does, starts a new connection instead of joining the finished
    // one.
    for (auto& completion : completions) {
        if (completion) completion(version);
    }
}

// Forgetting the version makes the next register_() open a new connection. Setting interrupted_
// makes prepareAnswered() wait for the daemon to return, even while its socket file is missing,
// before it installs.
void OVPNHelperInstaller::connectionLost(bool interrupted) {
    {
        std::lock_guard lock(mutex_);
        helperVersion_.reset();
        interrupted_ = true;
    }
    // delegate() locks mutex_ itself, so the block above has to be closed first.
    auto delegate = this->delegate();
    if (!delegate) return;
    if (interrupted) {
        delegate->helperServiceInterrupted();
    } else {
        delegate->helperServiceInvalidated();
    }
}

void OVPNHelperInstaller::prepare(PrepareCompletion completionHandler) {
    std::weak_ptr<OVPNHelperInstaller> weak = weak_from_this();
    // Answered in order with every other caller of the same connection while
    // the daemon is the required one; the slow path (waiting, installing) is
    // shared by every caller that meets it meanwhile.
    register_([weak, completionHandler = std::move(completionHandler)](std::optional<std::string> version) {
        auto self = weak.lock();
        if (!self) return;
        if (version && *version == self->requiredHelperVersion_) {
            log(LogFlag::info, "Starting Helper service: v" + *version, kPrepare);
            if (completionHandler) completionHandler(true, {});
            return;
        }
        {
            std::lock_guard lock(self->mutex_);
            self->preparing_.push_back(completionHandler);
            // Only the caller that finds the list empty starts the slow path. Those added behind
            // it wait for finishPrepare(), which keeps several callers from each starting an
            // installation.
            if (self->preparing_.size() > 1) return;
        }
        // The deadline is fixed once here and handed through every retry, so the tries share one
        // time limit instead of each getting a new one.
        self->prepareAnswered(platform::DispatchClock::current()->now() + self->reconnectTimeout_, false,
                              std::move(version));
    });
}

// Runs one more round: registers again and returns the answer to prepareAnswered() with the same
// deadline.
void OVPNHelperInstaller::prepareStep(platform::DispatchClock::TimePoint deadline, bool installed) {
    std::weak_ptr<OVPNHelperInstaller> weak = weak_from_this();
    register_([weak, deadline, installed](std::optional<std::string> version) {
        if (auto self = weak.lock()) self->prepareAnswered(deadline, installed, std::move(version));
    });
}

// Decides what follows an answer. After an installation the run ends either way, so one run
// installs at most once. Before it, the required version ends the run, no version may lead to
// another try, and a different version goes straight to installation.
void OVPNHelperInstaller::prepareAnswered(platform::DispatchClock::TimePoint deadline, bool installed,
                                          std::optional<std::string> version) {
    std::weak_ptr<OVPNHelperInstaller> weak = weak_from_this();
    if (installed) {
        if (version) {
            log(LogFlag::info, "Starting Helper service after installation: v" + *version, kPrepare);
            finishPrepare(true);
        } else {
            log(LogFlag::error, "Failed to start Helper service", kPrepare);
            finishPrepare(false, "The VPN helper was installed but does not answer.");
        }
        return;
    }
    if (version && *version == requiredHelperVersion_) {
        log(LogFlag::info, "Starting Helper service: v" + *version, kPrepare);
        finishPrepare(true);
        return;
    }
    if (!version) {
        // A daemon that the service manager is restarting, or that just
        // went away, is waited for (bounded) instead of installed again.
        bool retry = false;
        {
            std::lock_guard lock(mutex_);
            std::error_code ignored;
            // Another try needs time left and a sign that a daemon is about: a broken connection
            // or an existing socket file. With neither, installation starts at once. By default,
            // 10 s with pauses of 200 ms allow about 50 tries. The error_code overload turns a
            // failed file check into "does not exist" instead of an exception.
            retry = platform::DispatchClock::current()->now() < deadline &&
                    (interrupted_ ||
                     std::filesystem::exists(platform::serviceSocketPath(label_, serviceDirectory_), ignored));
        }
        if (retry) {
            // The weak pointer lets the installer be destroyed while a retry is pending.
            platform::DispatchQueue::global()->asyncAfter(reconnectInterval_, [weak, deadline] {
                if (auto again = weak.lock()) again->prepareStep(deadline, false);
            });
            return;
        }
    }
    log(LogFlag::info, "Installing Helper service...", kPrepare);
    // Also clears the stored version; otherwise the registration after the installation would be
    // answered with that of the replaced daemon.
    invalidateConnection();
    {
        std::lock_guard lock(mutex_);
        interrupted_ = false;
    }
    // Blocks this thread until the installer is done, which may include a password dialog, so
    // mutex_ must not be held here.
    if (const auto failure = install()) {
        log(LogFlag::error, "Helper service installation failed", kPrepare);
        finishPrepare(false, "The VPN helper could not be installed: " + *failure);
        return;
    }
    log(LogFlag::info, "Helper service installed successfully", kPrepare);
    prepareStep(deadline, true);
}

void OVPNHelperInstaller::finishPrepare(bool usable, const std::string& failure) {
    std::vector<PrepareCompletion> completions;
    {
        std::lock_guard lock(mutex_);
        // Emptying the list under the lock ends the run: a completion that calls prepare() again
        // starts a new one.
        completions = std::exchange(preparing_, {});
    }
    for (auto& completion : completions) {
        if (completion) completion(usable, failure);
    }
}

// Takes the connection out under the lock and closes it outside. A later register_() then finds
// neither version nor connection and opens a new one.
void OVPNHelperInstaller::invalidateConnection() {
    log(LogFlag::debug, "Invalidating Helper connection", kInvalidateConnection);
    platform::Connection::Ptr connection;
    std::shared_ptr<Attempt> attempt;
    {
        std::lock_guard lock(mutex_);
        helperVersion_.reset();
        connection = std::exchange(connection_, nullptr);
        // Only copied, as answer() resets attempt_ itself. It has to be called by hand, because
        // dropConnection() has removed the handlers that would have reported the end.
        attempt = attempt_;
    }
    dropConnection(connection);
    // Whoever waited for the dropped connection's version hears that none came.
    answer(attempt, std::nullopt);
}

// Returns nothing on success and the reason on failure, turning standard exceptions into text that
// prepareAnswered() can pass on.
std::optional<std::string> OVPNHelperInstaller::install() {
    try {
        installing_->blessHelper(label_);
        return std::nullopt;
    } catch (const HelperInstallationError& error) {
        // The code only chooses the log message; the returned text is the same for each case. This
        // handler must stay before the one for std::exception, which is a base class and would
        // catch these errors first.
        switch (error.code()) {
            case HelperInstallationError::Code::authorizationCreation:
                log(LogFlag::error, "ovpn helper authorization creation status not success", kInstallHelper);
                break;
            case HelperInstallationError::Code::authorizationRefused:
                log(LogFlag::error, "ovpn helper authorization copy rights status not success", kInstallHelper);
                break;
            case HelperInstallationError::Code::installFailed:
                log(LogFlag::error, std::string("SMJobBless error: ") + error.what(), kInstallHelper);
                break;
        }
        return error.what();
    } catch (const std::exception& error) {
        log(LogFlag::error, std::string("SMJobBless error: ") + error.what(), kInstallHelper);
        return error.what();
    }
}

}  // namespace zelk::vpnmanager
