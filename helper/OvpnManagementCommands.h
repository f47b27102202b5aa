#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelk::helper {

/// One real-time state notification of OpenVPN's management interface.
class OvpnStateCommand {
public:
    enum class OvpnState : std::uint8_t { unknown = 0, exiting = 1, reconnecting = 2, connected = 3 };

    static constexpr std::string_view pattern = R"(>STATE:(\d*),([^,]+),([^,]*),([\d\.]*),([\d\.]*).*$)";

    /// The command read from one management line (without its terminator), or
    /// none when the line does not fit.
    static std::optional<OvpnStateCommand> make(std::string_view line);

    std::string time;
    OvpnState state = OvpnState::unknown;
    std::string description;
    std::string localIp;
    std::string remoteIp;
};

/// A request for credentials, or the report that they were refused.
class OvpnPasswordCommand {
public:
    enum class OvpnPasswordState : std::uint8_t { waitingForAuthData = 0, authError = 1 };

    static constexpr std::string_view pattern = R"(>PASSWORD:([\w\s\S]+)$)";

    static std::optional<OvpnPasswordCommand> make(std::string_view line);

    OvpnPasswordState state = OvpnPasswordState::waitingForAuthData;
};

/// The tunnel's traffic counters as OpenVPN reports them.
class OvpnByteCountCommand {
public:
    static constexpr std::string_view pattern = R"(>BYTECOUNT:([\d]+),([\d]+)$)";

    static std::optional<OvpnByteCountCommand> make(std::string_view line);

    std::int64_t bytesIn = 0;
    std::int64_t bytesOut = 0;
};

/// Cumulative bytes received and sent by the tunnel, as last reported.
struct OvpnDataUsage {
    std::int64_t bytesIn = 0;
    std::int64_t bytesOut = 0;

    bool operator==(const OvpnDataUsage&) const = default;
};

}  // namespace zelk::helper
