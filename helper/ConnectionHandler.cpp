#include "helper/ConnectionHandler.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "ZelkXPCDataStructures/OvpnHelperServiceConnection.h"
#include "helper/SystemLog.h"
#include "platform/codesign/CodesignValidator.h"

namespace zelk::helper {

namespace {

// A handle on the peer process that cannot come to mean another process.
class ProcessHandle {
public:
    explicit ProcessHandle(pid_t pid) : fd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
    ~ProcessHandle() {
        if (fd_ >= 0) ::close(fd_);
    }
    ProcessHandle(const ProcessHandle&) = delete;
    ProcessHandle& operator=(const ProcessHandle&) = delete;
    /// Whether the process that the handle was opened for still runs.
    bool alive() const { return fd_ >= 0 && ::syscall(SYS_pidfd_send_signal, fd_, 0, nullptr, 0) == 0; }

private:
    int fd_;
};

// The effective user id of a process, from /proc.
std::optional<uid_t> effectiveUid(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Uid:", 0) == 0) {
            std::istringstream fields(line.substr(4));
            uid_t real = 0, effective = 0;
            if (fields >> real >> effective) return effective;
        }
    }
    return std::nullopt;
}

}  // namespace

ConnectionHandler::Ptr ConnectionHandler::make(HelperPaths paths) {
    auto handler = std::make_shared<ConnectionHandler>(std::move(paths));
    handler->helper_->setDelegate(handler);
    return handler;
}

ConnectionHandler::ConnectionHandler(HelperPaths paths)
    : helper_(Helper::make(std::move(paths))),
      connectionHelperQueue_(platform::DispatchQueue::serial(connectionHelperQueueLabel)) {}

bool ConnectionHandler::shouldAcceptNewConnection(platform::Listener&, const platform::Connection::Ptr& newConnection) {
    if (!isValidPeer(newConnection)) return false;
    configure(newConnection);
    add(newConnection);
    return true;
}

bool ConnectionHandler::isValidPeer(const platform::Connection::Ptr& connection) {
    const pid_t pid = connection->processIdentifier();
    // Opened before the check, so that a recycled process id is noticed after it.
    const ProcessHandle handle(pid);
    bool valid = false;
    try {
        valid = CodesignValidator::validate(CodeCertificates::process(pid));
    } catch (const std::exception& error) {
        SystemLog::write(std::string(validationFailedMessage) + optionalQuotedForm(std::string(error.what())));
        return false;
    } catch (...) {
        SystemLog::write(std::string(validationFailedMessage) + "nil");
        return false;
    }
    // The executable that was checked must still be that of the process
    // which connected, under the user the kernel saw at connection time.
    if (valid && (!handle.alive() || effectiveUid(pid) != connection->effectiveUserIdentifier())) valid = false;
    if (!valid) {
        SystemLog::write(notValidMessage);
        return false;
    }
    return true;
}

void ConnectionHandler::configure(const platform::Connection::Ptr& connection) {
    connection->setExportedInterface(xpc::OvpnHelperServiceConnection::interface());
    connection->setExportedObject(std::make_shared<xpc::OvpnHelperServiceConnectionExporter>(helper_));
    connection->setRemoteObjectInterface(xpc::OvpnHelperAppConnection::interface());
    connection->setInvalidationHandler([weak = weak_from_this(), connection] {
        auto self = weak.lock();
        if (!self) return;
        self->connectionHelperQueue_->async([weak, connection] {
            if (auto self = weak.lock()) self->remove(connection);
            connection->setInvalidationHandler(nullptr);
        });
    });
    connection->resume();
}

void ConnectionHandler::add(const platform::Connection::Ptr& connection) {
    connectionHelperQueue_->async([weak = weak_from_this(), connection] {
        auto self = weak.lock();
        if (!self) return;
        self->connections_.insert(connection);
        if (auto driver = self->helper_->ovpnDriver()) {
            xpc::OvpnHelperAppConnectionProxy proxy(connection->remoteObjectProxy());
            proxy.ovpnStateChangedWithState(rawValue(driver->state()), driver->identifier());
        }
    });
}

void ConnectionHandler::remove(const platform::Connection::Ptr& connection) {
    connectionHelperQueue_->async([weak = weak_from_this(), connection] {
        if (auto self = weak.lock()) self->connections_.erase(connection);
    });
}

std::size_t ConnectionHandler::connectionCount() {
    std::size_t count = 0;
    connectionHelperQueue_->sync([&] { count = connections_.size(); });
    return count;
}

std::vector<xpc::OvpnHelperAppConnectionProxy> ConnectionHandler::appConnections() const {
    std::vector<xpc::OvpnHelperAppConnectionProxy> proxies;
    for (const auto& connection : connections_) proxies.emplace_back(connection->remoteObjectProxy());
    return proxies;
}

void ConnectionHandler::sendState(std::int64_t state, const std::string& identifier) {
    for (auto& proxy : appConnections()) {
        try {
            proxy.ovpnStateChangedWithState(state, identifier);
        } catch (const std::exception&) {
            // A failed delivery is not noticed.
        }
    }
}

void ConnectionHandler::sendDataUsage(std::int64_t bytesIn, std::int64_t bytesOut) {
    for (auto& proxy : appConnections()) {
        try {
            proxy.ovpnDataUsageWithBytesIn(bytesIn, bytesOut);
        } catch (const std::exception&) {
            // A failed delivery is not noticed.
        }
    }
}

void ConnectionHandler::sendAssignedIp(const std::string& ip, const std::string& identifier) {
    for (auto& proxy : appConnections()) {
        try {
            proxy.ovpnAssignIpWithIp(ip, identifier);
        } catch (const std::exception&) {
            // A failed delivery is not noticed.
        }
    }
}

void ConnectionHandler::sendRawOutput(const std::string& output) {
    for (auto& proxy : appConnections()) {
        try {
            proxy.ovpnRawOutputWithOutput(output);
        } catch (const std::exception&) {
            // A failed delivery is not noticed.
        }
    }
}

void ConnectionHandler::stateChanged(std::int64_t state, const std::string& identifier) {
    connectionHelperQueue_->async([weak = weak_from_this(), state, identifier] {
        if (auto self = weak.lock()) self->sendState(state, identifier);
    });
}

void ConnectionHandler::dataUsageChanged(std::int64_t bytesIn, std::int64_t bytesOut) {
    connectionHelperQueue_->async([weak = weak_from_this(), bytesIn, bytesOut] {
        if (auto self = weak.lock()) self->sendDataUsage(bytesIn, bytesOut);
    });
}

void ConnectionHandler::ipAssigned(const std::string& ip, const std::string& identifier) {
    connectionHelperQueue_->async([weak = weak_from_this(), ip, identifier] {
        if (auto self = weak.lock()) self->sendAssignedIp(ip, identifier);
    });
}

void ConnectionHandler::rawOutputReceived(const std::string& output) {
    connectionHelperQueue_->async([weak = weak_from_this(), output] {
        if (auto self = weak.lock()) self->sendRawOutput(output);
    });
}

}  // namespace zelk::helper
