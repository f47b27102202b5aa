#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "ZelkXPCDataStructures/OvpnHelperAppConnection.h"
#include "helper/tests/EventLog.h"

namespace zelk::helper::testing {

// A peer's side of the daemon's reports, recorded as short texts.
class AppConnectionRecorder final : public xpc::OvpnHelperAppConnection, public EventLog {
public:
    void ovpnStateChangedWithState(std::int64_t state, std::optional<std::string> identifier) override {
        record("state " + std::to_string(state) + " " + identifier.value_or("-"));
    }
    void ovpnDataUsageWithBytesIn(std::int64_t in, std::int64_t out) override {
        record("usage " + std::to_string(in) + " " + std::to_string(out));
    }
    void ovpnAssignIpWithIp(const std::string& ip, const std::string& identifier) override {
        record("ip " + ip + " " + identifier);
    }
    void ovpnRawOutputWithOutput(const std::string& output) override { record("output " + output); }

    // Waits (bounded) for an event; answers whether it came.
    bool waitFor(const std::string& event, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
        auto has = [&](const std::vector<std::string>& events) {
            return std::find(events.begin(), events.end(), event) != events.end();
        };
        return has(waitUntil(has, bound));
    }
    // Waits (bounded) until at least `count` events came; answers whether they did.
    bool waitForCount(std::size_t count, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
        return waitUntil([count](const auto& events) { return events.size() >= count; }, bound).size() >= count;
    }
};

}  // namespace zelk::helper::testing
