/*
 * Turns every report callback into one line of text handed to record(), so that a test can compare
 * a sequence of reports as plain strings. Each line starts with a word for its kind, followed by
 * the values in a fixed order.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ZelkXPCDataStructures/OvpnHelperAppConnection.h"
#include "tests/support/TestSupport.h"

namespace zelk::helper::testing {

// A peer's side of the daemon's reports, recorded as short texts.
class AppConnectionRecorder final : public xpc::OvpnHelperAppConnection, public testsupport::EventRecorder {
public:
    void ovpnStateChangedWithState(std::int64_t state, std::optional<std::string> identifier) override {
        // A report without identifier shows "-", so state 2 becomes "state 2 -".
        record("state " + std::to_string(state) + " " + identifier.value_or("-"));
    }
    void ovpnDataUsageWithBytesIn(std::int64_t in, std::int64_t out) override {
        record("usage " + std::to_string(in) + " " + std::to_string(out));
    }
    void ovpnAssignIpWithIp(const std::string& ip, const std::string& identifier) override {
        record("ip " + ip + " " + identifier);
    }
    void ovpnRawOutputWithOutput(const std::string& output) override { record("output " + output); }
};

}  // namespace zelk::helper::testing
