#pragma once

// Fakes of both ends of the helper interfaces, shared by the in-process tests,
// the cross-process test and its peer program.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ZelkXPCDataStructures/OvpnHelperAppConnection.h"
#include "ZelkXPCDataStructures/OvpnHelperServiceConnection.h"
#include "platform/ipc/Listener.h"
#include "tests/support/TestSupport.h"

namespace zelk::xpc::testing {

/// Event texts in arrival order, each also handed to `onEvent` (the peer
/// program passes them on to its test).
class Recorder : public testsupport::EventRecorder {
public:
    std::function<void(const std::string&)> onEvent;

    void add(const std::string& event) {
        record(event);
        if (onEvent) onEvent(event);
    }
};

/// The helper's side: answers like the helper, records what it was asked.
class FakeHelper final : public OvpnHelperServiceConnection {
public:
    static constexpr const char* connectFailure = "Binary files has different codesign certificates.";

    Recorder events;
    std::optional<std::chrono::system_clock::time_point> startDate;
    bool holdStartDate = false;  // keep start-date requests unanswered
    bool failConnect = true;     // answer connects with an error (else, like success, not at all)

    std::int64_t state() override { return OvpnHelperState::connected; }
    std::string connectionIdentifier() override { return "185.1.2.3"; }

    void fetchConnectionStartDateWithCompletionHandler(FetchConnectionStartDateCompletion completionHandler) override {
        if (holdStartDate) {
            {
                std::lock_guard lock(mutex_);
                heldStartDates_.push_back(std::move(completionHandler));
            }
            events.add("start date held");
            return;
        }
        completionHandler(startDate);
    }

    void helperVersionWithCompletionHandler(HelperVersionCompletion completionHandler) override {
        completionHandler("2.2.2");
    }

    void ovpnConnectWithPropertiesContainer(const VPNConfig& propertiesContainer, const std::string& binaryPath,
                                            const std::string& username, const std::string& password,
                                            ConnectReply withReply) override {
        {
            std::lock_guard lock(mutex_);
            lastContainer_ = propertiesContainer;
        }
        events.add("connect " + propertiesContainer.serverIp() + " " + binaryPath + " " + username + " " + password);
        if (failConnect) {
            withReply(platform::ErrorObject{"OvpnDriver.ConnectError", 2, connectFailure});
        }
    }

    void ovpnDisconnect() override { events.add("disconnect"); }

    std::optional<VPNConfig> lastContainer() {
        std::lock_guard lock(mutex_);
        return lastContainer_;
    }

    /// Answers every held start-date request.
    void releaseStartDates() {
        std::vector<FetchConnectionStartDateCompletion> held;
        {
            std::lock_guard lock(mutex_);
            held.swap(heldStartDates_);
        }
        for (auto& completion : held) completion(startDate);
    }

private:
    std::mutex mutex_;
    std::optional<VPNConfig> lastContainer_;
    std::vector<FetchConnectionStartDateCompletion> heldStartDates_;
};

/// Accepts every peer the way the helper daemon does: the helper object is
/// exported, the application's callbacks are the remote interface. Records
/// "accepted <pid>" and "peer gone <pid>".
class HelperSide final : public platform::ListenerDelegate, public std::enable_shared_from_this<HelperSide> {
public:
    explicit HelperSide(std::shared_ptr<FakeHelper> helper) : helper_(std::move(helper)) {}

    bool shouldAcceptNewConnection(platform::Listener&, const platform::Connection::Ptr& connection) override {
        connection->setExportedInterface(OvpnHelperServiceConnection::interface());
        connection->setExportedObject(std::make_shared<OvpnHelperServiceConnectionExporter>(helper_));
        connection->setRemoteObjectInterface(OvpnHelperAppConnection::interface());
        const pid_t pid = connection->processIdentifier();
        std::weak_ptr<platform::Connection> weakConnection = connection;
        connection->setInvalidationHandler([weak = weak_from_this(), weakConnection, pid] {
            auto self = weak.lock();
            if (!self) return;
            {
                std::lock_guard lock(self->mutex_);
                std::erase_if(self->peers_,
                              [&](const platform::Connection::Ptr& peer) { return peer == weakConnection.lock(); });
            }
            self->events.add("peer gone " + std::to_string(pid));
        });
        {
            std::lock_guard lock(mutex_);
            peers_.push_back(connection);
        }
        connection->resume();
        events.add("accepted " + std::to_string(pid));
        return true;
    }

    /// Sends a state report to every connected peer, as the helper daemon does;
    /// answers how many it went to.
    std::size_t sendState(std::int64_t state, std::optional<std::string> identifier) {
        const auto connections = peers();
        for (const auto& peer : connections) {
            OvpnHelperAppConnectionProxy(peer->remoteObjectProxy()).ovpnStateChangedWithState(state, identifier);
        }
        return connections.size();
    }

    std::vector<platform::Connection::Ptr> peers() {
        std::lock_guard lock(mutex_);
        return peers_;
    }

    Recorder events;

private:
    std::shared_ptr<FakeHelper> helper_;
    std::mutex mutex_;
    std::vector<platform::Connection::Ptr> peers_;
};

/// The application's side: records every callback as a line of text.
class RecordingAppListener final : public OvpnHelperAppConnection {
public:
    Recorder events;

    void ovpnStateChangedWithState(std::int64_t state, std::optional<std::string> identifier) override {
        events.add("state " + std::to_string(state) + " " + identifier.value_or("-"));
    }
    void ovpnDataUsageWithBytesIn(std::int64_t bytesIn, std::int64_t bytesOut) override {
        events.add("usage " + std::to_string(bytesIn) + " " + std::to_string(bytesOut));
    }
    void ovpnAssignIpWithIp(const std::string& ip, const std::string& identifier) override {
        events.add("ip " + ip + " " + identifier);
    }
    void ovpnRawOutputWithOutput(const std::string& output) override { events.add("output " + output); }
};

/// The container that the tests send.
inline VPNConfig sampleContainer() {
    return VPNConfig("de123.zelkvpn.com", "185.1.2.3", {"103.86.96.100"}, "4711", "svc-user",
                     std::vector<std::uint8_t>{1, 2}, false, {OnDemandRule{.action = OnDemandRule::Action::connect}},
                     VPNProtocol::ovpn(VPNProtocol::CommunicationProtocol::udp), false,
                     std::vector<std::uint8_t>{'c', 'l', 'i', 'e', 'n', 't'}, std::nullopt);
}

}  // namespace zelk::xpc::testing
