#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zelk::xpc {

/// The VPN technology of a connection, with the transport of an OpenVPN tunnel.
class VPNProtocol {
public:
    /// Transport of an OpenVPN connection.
    class CommunicationProtocol {
    public:
        enum Value : std::uint8_t { tcp, udp, xorTCP, xorUDP };

        // Implicit, like an enum.
        constexpr CommunicationProtocol(Value value) : value_(value) {}  // NOLINT(google-explicit-constructor)
        static std::optional<CommunicationProtocol> init(std::string_view rawValue);

        std::string rawValue() const;
        /// The raw value in upper case: "TCP", "UDP", "XOR_TCP", "XOR_UDP".
        std::string description() const;
        /// The obfuscated counterpart (xor variants answer themselves).
        CommunicationProtocol obfuscated() const;

        constexpr Value value() const { return value_; }
        constexpr bool operator==(const CommunicationProtocol&) const = default;

    private:
        Value value_;
    };

    enum class Kind : std::uint8_t { ovpn, ike, wireguard };

    static VPNProtocol ovpn(CommunicationProtocol transport) { return VPNProtocol(Kind::ovpn, transport); }
    static const VPNProtocol ike;
    static const VPNProtocol wireguard;
    /// Every case, in declaration order.
    static const VPNProtocol allCases[6];

    /// Never fails: unknown texts, the empty text included, give `ike`.
    explicit VPNProtocol(std::string_view rawValue);

    Kind kind() const { return kind_; }
    std::string rawValue() const;
    int technologyId() const;
    CommunicationProtocol communicationProtocol() const { return transport_; }
    std::string title() const;

    bool operator==(const VPNProtocol& other) const {
        return kind_ == other.kind_ && (kind_ != Kind::ovpn || transport_ == other.transport_);
    }

private:
    constexpr VPNProtocol(Kind kind, CommunicationProtocol transport) : kind_(kind), transport_(transport) {}
    Kind kind_;
    CommunicationProtocol transport_;
};

/// A command sent to a running tunnel extension.
class AppTunnelMessage {
public:
    enum class ResumeType : std::uint8_t { normal, silent };
    static std::optional<ResumeType> resumeType(std::string_view rawValue);
    static std::string rawValue(ResumeType type);

    static AppTunnelMessage resume(ResumeType type) { return AppTunnelMessage(type, 0); }
    static AppTunnelMessage snooze(double seconds) { return AppTunnelMessage(std::nullopt, seconds); }
    static std::optional<AppTunnelMessage> init(std::string_view rawValue);

    bool isResume() const { return resume_.has_value(); }
    /// The resume type; only meaningful for a resume message.
    ResumeType resumeType() const { return resume_.value_or(ResumeType::normal); }
    /// The snooze length in seconds; only meaningful for a snooze message.
    double snoozeSeconds() const { return seconds_; }

    /// "resume-normal", "resume-silent", or "snooze" whatever the seconds.
    std::string rawValue() const;

    bool operator==(const AppTunnelMessage& other) const {
        return resume_ == other.resume_ && (resume_ || seconds_ == other.seconds_);
    }

private:
    AppTunnelMessage(std::optional<ResumeType> resume, double seconds) : resume_(resume), seconds_(seconds) {}
    std::optional<ResumeType> resume_;
    double seconds_;
};

}  // namespace zelk::xpc

template <>
struct std::hash<zelk::xpc::VPNProtocol::CommunicationProtocol> {
    std::size_t operator()(const zelk::xpc::VPNProtocol::CommunicationProtocol& p) const {
        return std::hash<std::string>{}(p.rawValue());
    }
};

template <>
struct std::hash<zelk::xpc::VPNProtocol> {
    std::size_t operator()(const zelk::xpc::VPNProtocol& p) const { return std::hash<std::string>{}(p.rawValue()); }
};
