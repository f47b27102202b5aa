#pragma once

// Fakes of both ends of the helper interfaces, shared by the in-process tests,
// the cross-process test and its peer program.

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ZelkXPCDataStructures/OvpnHelperAppConnection.h"
#include "ZelkXPCDataStructures/OvpnHelperServiceConnection.h"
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
