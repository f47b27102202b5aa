/*
 * Turns a peer's connect request into a running OpenVPN and carries its reports back to the user
 * who asked. HelperSession adds the peer's uid and asks the change policy, then Helper works on
 * its serial queue: connect checks the request, stops the old driver and starts the template
 * child, and finishConnect writes the configuration and starts the new driver. Reports return on
 * the driver's threads through DriverReports to the delegate. The request number and the pending
 * template belong to the queue alone; the driver, its number, the owner, the delegate and the
 * connected date are shared between threads under mutex_.
 */
#include "helper/Helper.h"

#include <arpa/inet.h>

#include <filesystem>
#include <system_error>

#include "helper/CodesignValidator.h"
#include "helper/HelperInfo.h"
#include "helper/ZelkOVPNConfigProvider/ConfigFileCreator.h"
#include "helper/ZelkOVPNConfigProvider/OVPNConfigValidator.h"
#include "helper/ZelkOVPNConfigProvider/Utf8Text.h"
#include "platform/files/PrivateFiles.h"

namespace zelk::helper {

namespace {

constexpr const char* kDomainPrefix = "com_zelkvpn_osx_helper.";

bool isIpAddress(const std::string& text) {
    if (text.empty() || text.size() > INET6_ADDRSTRLEN) return false;
    unsigned char buffer[sizeof(in6_addr)];
    return ::inet_pton(AF_INET, text.c_str(), buffer) == 1 || ::inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

// The length is counted in bytes, not characters, and an empty text passes.
bool isPlainText(const std::string& text, std::size_t maxLength) {
    if (text.size() > maxLength || !text::isValidUtf8(text)) return false;
    // The bytes are read as unsigned: as signed chars, the bytes from 0x80 up of a UTF-8 sequence
    // would be negative and fail the test below 0x20. Tab, line feed and DEL are refused, so a
    // value cannot span lines.
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) return false;
    }
    return true;
}

}  // namespace

// The delegate of one driver: passes its reports to the helper together with
// the user who owns that driver, so that a report of a replaced driver never
// reaches the user of the next one.
class Helper::DriverReports final : public OvpnDriverDelegateProtocol {
public:
    DriverReports(std::weak_ptr<Helper> helper, uid_t owner, std::uint64_t driver)
        : helper_(std::move(helper)), owner_(owner), driver_(driver) {}
    // Only the state report passes the driver's number on, because only a state can end the
    // ownership; the other reports need just the owner to find their receiver.
    void ovpnStateChanged(OvpnDriverState state, const std::string& identifier) override {
        if (auto helper = helper_.lock()) helper->ovpnStateChanged(state, identifier, owner_, driver_);
    }
    void ovpnDataUsage(std::int64_t bytesIn, std::int64_t bytesOut) override {
        if (auto helper = helper_.lock()) helper->ovpnDataUsage(bytesIn, bytesOut, owner_);
    }
    void ovpnAssignIp(const std::string& ip, const std::string& identifier) override {
        if (auto helper = helper_.lock()) helper->ovpnAssignIp(ip, identifier, owner_);
    }
    void ovpnRawOutput(const std::string& output) override {
        if (auto helper = helper_.lock()) helper->ovpnRawOutput(output, owner_);
    }

private:
    // Weak, because the helper holds this object in driverReports_ and a strong pointer back would
    // keep both alive for good. Reports that come after the helper is gone are dropped.
    const std::weak_ptr<Helper> helper_;
    const uid_t owner_;
    const std::uint64_t driver_;
};

Helper::Helper(HelperPaths paths, TemplateTransform::Limits limits)
    : paths_(std::move(paths)),
      helperQueue_(platform::DispatchQueue::serial(helperQueueLabel)),
      transforms_(TemplateTransformLauncher::make(paths_.templateTransformProgram, limits)) {}

void Helper::setDelegate(std::weak_ptr<ConnectionStateDelegate> delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

// Hands out a strong pointer taken under the lock, so that callers can call the delegate after
// mutex_ is released and the delegate may call back into the helper.
std::shared_ptr<ConnectionStateDelegate> Helper::currentDelegate() const {
    std::lock_guard lock(mutex_);
    return delegate_.lock();
}

OvpnDriver::Ptr Helper::ovpnDriver() const {
    std::lock_guard lock(mutex_);
    return ovpnDriver_;
}

std::optional<uid_t> Helper::owner() const {
    std::lock_guard lock(mutex_);
    return owner_;
}

// Owner and driver are read under one lock, so they belong together. An empty owner_ equals no
// uid, not even root's 0, so without an owner every user gets null.
OvpnDriver::Ptr Helper::ovpnDriverOf(uid_t user) const {
    std::lock_guard lock(mutex_);
    return owner_ == user ? ovpnDriver_ : nullptr;
}

// A disconnect does not clear the date; it stays until the next connected report replaces it
// together with its owner.
std::optional<Helper::Date> Helper::connectedDate(uid_t user) const {
    std::lock_guard lock(mutex_);
    return connectedDateOwner_ == user ? connectedDate_ : std::nullopt;
}

std::string Helper::configDirectoryURL() const {
    return paths_.configDirectory(std::string(HelperInfo::bundleIdentifier));
}

// A sibling of the configuration directory, so that moving the folder aside is a rename within one
// parent, however much the folder holds.
std::string Helper::previousConfigDirectory() const { return configDirectoryURL() + ".previous"; }

// Leftovers must not fail a request, so errors are ignored here; if the folder does remain, the
// rename in connect reports the problem.
void Helper::removePreviousConfigDirectory() const {
    std::error_code ignored;
    std::filesystem::remove_all(previousConfigDirectory(), ignored);
}

// The driver is asked after mutex_ is released; the shared pointer keeps it alive even if a
// disconnect drops it meanwhile.
std::int64_t Helper::state(uid_t user) {
    const auto driver = ovpnDriverOf(user);
    return rawValue(driver ? driver->state() : OvpnDriverState::disconnected);
}

std::string Helper::connectionIdentifier(uid_t user) {
    const auto driver = ovpnDriverOf(user);
    return driver ? driver->identifier() : std::string();
}

// The reading calls are answered on the caller's own connection: behind a
// connect or a stop on the helper's queue, one user's slow stop would hold
// every other user's answers.
void Helper::fetchConnectionStartDateWithCompletionHandler(uid_t user,
                                                           const FetchConnectionStartDateCompletion& completionHandler) {
    if (completionHandler) completionHandler(connectedDate(user));
}

void Helper::helperVersionWithCompletionHandler(const HelperVersionCompletion& completionHandler) {
    if (completionHandler) completionHandler(std::string(HelperInfo::shortVersionString));
}

// Touches no helper state, so connect can call it before it stops anything: a bad request leaves a
// running connection alone. The limits are inclusive: 8 DNS servers pass and 9 do not, and an
// empty list is allowed.
void Helper::validateRequest(const xpc::VPNConfig& config, const std::string& password) {
    if (!isIpAddress(config.serverIp())) throw RequestError("server address");
    if (config.dns().size() > maxDnsServers) throw RequestError("too many DNS servers");
    for (const auto& server : config.dns()) {
        if (!isIpAddress(server)) throw RequestError("DNS server address");
    }
    if (!isPlainText(config.username(), maxCredentialLength)) throw RequestError("user name");
    if (!isPlainText(password, maxCredentialLength)) throw RequestError("password");
    // A missing template is the generator's to report.
    if (config.configTemplateData() && config.configTemplateData()->size() > maxTemplateBytes) {
        throw RequestError("configuration template too large");
    }
}

void Helper::ovpnConnectWithPropertiesContainer(const xpc::VPNConfig& propertiesContainer, const std::string&,
                                                const std::string&, const std::string& password,
                                                const ConnectReply& withReply, uid_t user) {
    // The block owns copies, since the caller's references may end before the queue gets to it. It
    // holds the helper weakly, so a queued request does not keep the helper alive.
    helperQueue_->async([weak = weak_from_this(), config = propertiesContainer, password, withReply, user] {
        if (auto self = weak.lock()) self->connect(config, password, withReply, user);
    });
}

// Runs on the helper's queue. The reply is used for failures only; a connection that comes up
// shows in the state reports.
void Helper::connect(const xpc::VPNConfig& config, const std::string& password, const ConnectReply& reply, uid_t user) {
    const auto fail = [&reply](std::exception_ptr error) {
        if (reply) reply(errorObject(std::move(error)));
    };
    try {
        validateRequest(config, password);
    } catch (...) {
        fail(std::current_exception());
        return;
    }
    cancelPendingTransform();
    // Numbers the request so that finishConnect can tell a stale result. If one connect gets 1 and
    // a second gets 2 before the first template is done, the first result arrives with 1, differs
    // from latestRequest_ and is dropped.
    const std::uint64_t request = ++latestRequest_;
    // The old driver is stopped before the directory is moved, because its configuration file lies
    // there, and without holding mutex_, which the state reports take as well.
    if (auto old = ovpnDriver()) old->stop();
    {
        // From here on the connection is this user's, until the request fails
        // or its OpenVPN ends; another user's stopped driver is not shown to this one.
        std::lock_guard lock(mutex_);
        // When the same user connects again, the stopped driver stays in place and answers state
        // and identifier until finishConnect puts the new one there.
        if (owner_ != user) {
            ovpnDriver_.reset();
            driverReports_.reset();
        }
        owner_ = user;
        // A late report of the stopped driver's end must not end this request's ownership.
        ++driverNumber_;
    }

    const std::filesystem::path directory = configDirectoryURL();
    // Missing folders above it are made owner-only too; a failure shows below.
    platform::ensurePrivateDirectory(directory);
    try {
        // The template is applied in a child with limits, off this queue: the
        // daemon keeps answering while it runs, and a template that spins or
        // grows is refused when the child passes a limit. The directory is
        // made ready meanwhile; its result comes to this queue after that.
        pendingTransform_ = transforms_->start(
            {config.serverIp(), config.vpnProtocol().rawValue(), config.configTemplateData()}, user,
            [weak = weak_from_this(), request, config, password, reply, user](TemplateTransform::Result result) {
                // This callback only hands the result over. As the queue is serial, the block
                // below cannot run before connect has returned, so finishConnect finds the
                // directory prepared and pendingTransform_ set.
                auto self = weak.lock();
                if (!self) return;
                self->helperQueue_->async([weak, request, result = std::move(result), config, password, reply, user] {
                    if (auto helper = weak.lock()) {
                        helper->finishConnect(request, result, config, password, reply, user);
                        helper->removePreviousConfigDirectory();
                    }
                });
            });
        // The last connection's folder is moved aside at once, and removed
        // once OpenVPN has been started: removing files takes a while.
        removePreviousConfigDirectory();  // left by a request that did not finish
        // symlink_status does not follow links, so a link at this path, even a dangling one, is
        // itself moved aside. A status that cannot be read is not not_found either: the rename is
        // then tried, and its exception ends the request.
        if (std::error_code none;
            std::filesystem::symlink_status(directory, none).type() != std::filesystem::file_type::not_found) {
            std::filesystem::rename(directory, previousConfigDirectory());
        }
        // The rename took the folder away, so a fresh one is set up for finishConnect to write
        // into.
        ConfigFileCreator().prepareDirectory(directory);
        // The directory holds the management password and socket: owner only.
        std::filesystem::permissions(directory, std::filesystem::perms::owner_all);
    } catch (...) {
        // A result already on its way to this queue is dropped too.
        cancelPendingTransform();
        ++latestRequest_;
        // No finishConnect will follow for this request, so the folder that was moved aside is
        // removed here.
        removePreviousConfigDirectory();
        endOwnershipAfterFailure(user);
        // The reply comes last, so that a peer that hears of the failure finds the ownership
        // already ended.
        fail(std::current_exception());
    }
}

void Helper::finishConnect(std::uint64_t request, const TemplateTransform::Result& result, const xpc::VPNConfig& config,
                           const std::string& password, const ConnectReply& reply, uid_t user) {
    // A later connect or a disconnect came meanwhile: it decides.
    if (request != latestRequest_) return;
    // The child has delivered its result; a later connect or disconnect must find nothing left to
    // cancel.
    pendingTransform_.reset();
    // A request that fails before the driver starts produces no state report, the other place
    // where prepare is called, so it is called here. The ownership ends before the reply, as in
    // connect.
    const auto fail = [this, &reply, user](std::exception_ptr error) {
        transforms_->prepare();
        endOwnershipAfterFailure(user);
        if (reply) reply(errorObject(std::move(error)));
    };
    if (result.error) {
        fail(result.error);
        return;
    }
    std::filesystem::path configFile;
    try {
        configFile = ConfigFileCreator().writeConfigFile(result.configuration, configDirectoryURL());
    } catch (...) {
        fail(std::current_exception());
        return;
    }

    auto driver = std::make_shared<OvpnDriver>(config.serverIp(), paths_.privilegedHelperToolsDirectory,
                                               configFile.string(), config.dns(), config.username(), password);
    driver->setSessionRecordPath(paths_.sessionRecord(std::string(HelperInfo::bundleIdentifier)));
    // Giving up on reconnecting takes the same path as a disconnect, so it is queued and also ends
    // the ownership. The capture is weak because the helper holds the driver, which holds this
    // handler.
    driver->setReconnectTimeoutHandler([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->ovpnDisconnect();
    });
    std::shared_ptr<DriverReports> reports;
    {
        std::lock_guard lock(mutex_);
        // Takes a number of its own, apart from the one connect used up. On a new helper the first
        // connect makes it 1 and the first driver gets 2; the next connect makes it 3, so a late
        // end reported by driver 2 no longer matches, and the next driver gets 4.
        reports = std::make_shared<DriverReports>(weak_from_this(), user, ++driverNumber_);
    }
    driver->setDelegate(reports);
    {
        std::lock_guard lock(mutex_);
        // The driver is published and has its delegate before it starts, so that its first report
        // has a receiver and the owner's state calls already reach it.
        ovpnDriver_ = driver;
        driverReports_ = std::move(reports);
    }
    try {
        // Called without mutex_: a report made during the start takes that lock in
        // ovpnStateChanged, and the mutex is not recursive.
        driver->start();
    } catch (...) {
        fail(std::current_exception());
    }
}

// Can be called at any time on the helper's queue, also when nothing is pending. It does not stop
// a result already queued; callers raise latestRequest_ for that.
void Helper::cancelPendingTransform() {
    if (pendingTransform_) pendingTransform_->cancel();
    pendingTransform_.reset();
}

void Helper::endOwnershipAfterFailure(uid_t user) {
    std::lock_guard lock(mutex_);
    // Ends only the ownership of the user whose request failed; an empty owner_ counts as
    // different too.
    if (owner_ != user) return;
    // A driver that failed to start is nobody's connection either.
    ovpnDriver_.reset();
    driverReports_.reset();
    owner_.reset();
}

// Takes no user and checks no permission: HelperSession asks the policy first, and the reconnect
// timeout needs none.
void Helper::ovpnDisconnect() {
    helperQueue_->async([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        self->cancelPendingTransform();
        // Makes a template result that is already queued stale, so that a connection cannot start
        // after the user has disconnected.
        ++self->latestRequest_;
        // The stop comes before the lock, since reports made while stopping need mutex_. The
        // ownership ends only once stop has returned.
        if (auto driver = self->ovpnDriver()) driver->stop();
        std::lock_guard lock(self->mutex_);
        self->ovpnDriver_.reset();
        self->driverReports_.reset();
        self->owner_.reset();
    });
}

void Helper::ovpnStateChanged(OvpnDriverState state, const std::string& identifier, uid_t owner, std::uint64_t driver) {
    // Whatever became of the OpenVPN started last, it is past its own start.
    transforms_->prepare();
    if (state == OvpnDriverState::disconnected) {
        // The current driver's OpenVPN has ended (stopped, or by itself): the
        // connection is over, and nobody holds it against the others.
        std::lock_guard lock(mutex_);
        // Both number and owner must match. The default 0 means a report without a number and
        // never ends the ownership, as numbers handed out start above it.
        if (driver != 0 && driver == driverNumber_ && owner_ == owner) owner_.reset();
    }
    // The delegate is called after the ownership has ended and without the lock, so a delegate
    // that asks for the owner during a disconnected report already sees the change.
    if (auto delegate = currentDelegate()) {
        delegate->stateChanged(rawValue(state), identifier, owner);
        if (state == OvpnDriverState::connected) {
            std::lock_guard lock(mutex_);
            connectedDate_ = std::chrono::system_clock::now();
            // The owner comes from the report, not from owner_, which a later request may have
            // changed by now.
            connectedDateOwner_ = owner;
        }
    }
}

// Carries the reporting driver's own owner, so late figures of a replaced driver still go to the
// user who started it.
void Helper::ovpnDataUsage(std::int64_t bytesIn, std::int64_t bytesOut, uid_t owner) {
    if (auto delegate = currentDelegate()) delegate->dataUsageChanged(bytesIn, bytesOut, owner);
}

void Helper::ovpnAssignIp(const std::string& ip, const std::string& identifier, uid_t owner) {
    if (auto delegate = currentDelegate()) delegate->ipAssigned(ip, identifier, owner);
}

void Helper::ovpnRawOutput(const std::string& output, uid_t owner) {
    if (auto delegate = currentDelegate()) delegate->rawOutputReceived(output, owner);
}

// ---- HelperSession ----

std::int64_t HelperSession::state() { return helper_->state(peer_.uid); }

// The uid comes from the peer's credentials, never from an argument of the call, so a peer cannot
// ask about another user's connection.
std::string HelperSession::connectionIdentifier() { return helper_->connectionIdentifier(peer_.uid); }

void HelperSession::fetchConnectionStartDateWithCompletionHandler(
    FetchConnectionStartDateCompletion completionHandler) {
    helper_->fetchConnectionStartDateWithCompletionHandler(peer_.uid, std::move(completionHandler));
}

void HelperSession::helperVersionWithCompletionHandler(HelperVersionCompletion completionHandler) {
    helper_->helperVersionWithCompletionHandler(std::move(completionHandler));
}

void HelperSession::ovpnConnectWithPropertiesContainer(const xpc::VPNConfig& propertiesContainer,
                                                       const std::string& binaryPath, const std::string& username,
                                                       const std::string& password, ConnectReply withReply) {
    // The policy is asked before the request is queued, so a refused connect stops no driver and
    // cancels no template. Without a policy every user is allowed.
    if (!mayChangeConnection()) {
        if (withReply) withReply(Helper::errorObject(std::make_exception_ptr(Helper::ConnectionOwnedError())));
        return;
    }
    helper_->ovpnConnectWithPropertiesContainer(propertiesContainer, binaryPath, username, password, withReply,
                                                peer_.uid);
}

void HelperSession::ovpnDisconnect() {
    // The call has no reply, so a refusal is silent.
    if (mayChangeConnection()) helper_->ovpnDisconnect();
}

// Rethrows the error to let the catch clauses pick by type, so it must not be null. Specific types
// stand before std::system_error and std::exception, which would otherwise catch the types derived
// from them. RequestError("server address") becomes the domain
// com_zelkvpn_osx_helper.Helper.RequestError, code 0 and the message "Invalid connection request:
// server address".
platform::ErrorObject Helper::errorObject(std::exception_ptr error) {
    const auto domain = [](const char* type) { return std::string(kDomainPrefix) + type; };
    try {
        std::rethrow_exception(std::move(error));
    } catch (const OvpnDriver::ConnectError& e) {
        return {domain("OvpnDriver.ConnectError"), static_cast<std::int64_t>(e.errorCase()), e.what()};
    } catch (const CodesignValidator::CertificatesError& e) {
        return {domain("CodesignValidator.CertificatesError"), 0, e.what()};
    } catch (const CodeCertificates::SecError& e) {
        return {domain("CodeCertificates.SecError"), static_cast<std::int64_t>(e.code()), e.what()};
    } catch (const OVPNConfigValidator::ConfigError& e) {
        return {domain("OVPNConfigValidator.ConfigError"), static_cast<std::int64_t>(e.errorCase()), e.what()};
    } catch (const ConfigFileCreator::Error& e) {
        return {domain("ConfigFileCreator.Error"), static_cast<std::int64_t>(e.errorCase()), e.what()};
    } catch (const RequestError& e) {
        return {domain("Helper.RequestError"), 0, e.what()};
    } catch (const ConnectionOwnedError& e) {
        return {domain("Helper.ConnectionOwnedError"), 0, e.what()};
    } catch (const std::system_error& e) {
        // Filesystem errors arrive here as well: a missing folder gives code 2, ENOENT. The text
        // is the code's own message, as what() of a filesystem error may also contain paths.
        return {"NSPOSIXErrorDomain", e.code().value(), e.code().message()};
    } catch (const std::exception& e) {
        return {domain("Error"), 0, e.what()};
    } catch (...) {
        // Reached by thrown values that do not derive from std::exception, so that the peer gets
        // an answer for these too.
        return {domain("Error"), 0, "Unknown error."};
    }
}

}  // namespace zelk::helper
