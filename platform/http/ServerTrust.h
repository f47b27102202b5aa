#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/http/HTTPTypes.h"

struct x509_st;
struct x509_store_ctx_st;

namespace zelk::platform {

namespace detail {
/// The DER bytes of an OpenSSL certificate; empty when it cannot be encoded.
Bytes certificateDER(x509_st* certificate);
/// The DER certificates a server presented, leaf first, as an OpenSSL
/// verification context holds them.
std::vector<Bytes> presentedChain(x509_store_ctx_st* context);
/// A certificate verification callback's answer: 1 when `decide` accepts the
/// presented chain; 0 with the application's verification error set when it
/// refuses or throws.
int verifyPresentedChain(x509_store_ctx_st* context, const std::function<bool(std::vector<Bytes> chain)>& decide);
}  // namespace detail

/// The certificates a server presented for one TLS connection, leaf first, and
/// the means to evaluate them. Made by the session while the connection is set
/// up, and by tests from DER certificates.
class ServerTrust {
public:
    /// `chain`: DER certificates, leaf first. `caFile`: PEM file of the default
    /// anchors; none means the system's default anchors.
    ServerTrust(std::vector<Bytes> chain, std::string host, std::optional<std::filesystem::path> caFile = {});
    ~ServerTrust();
    ServerTrust(const ServerTrust&) = delete;
    ServerTrust& operator=(const ServerTrust&) = delete;

    const std::string& host() const { return host_; }
    std::size_t certificateCount() const { return chain_.size(); }
    /// DER bytes of the certificate at `index` (0 is the leaf).
    const Bytes& certificateData(std::size_t index) const { return chain_.at(index); }
    const std::vector<Bytes>& certificates() const { return chain_; }

    /// Extra anchors (DER) for `evaluate`. Certificates that do not parse are ignored.
    void setAnchorCertificates(std::vector<Bytes> anchors) { anchors_ = std::move(anchors); }
    /// True: only the extra anchors are trusted; false (the default): the default anchors too.
    void setAnchorCertificatesOnly(bool only) { anchorsOnly_ = only; }

    struct Evaluation {
        bool trusted = false;
        /// OpenSSL's verification error (0 when trusted) and its text.
        int errorCode = 0;
        std::string errorText;
        /// The verified chain, leaf first, ending with the anchor; empty when not trusted.
        std::vector<Bytes> verifiedChain;
    };
    /// Verifies the chain as a TLS server certificate for `host()`: signatures,
    /// validity dates, purpose, and the host name (or IP address) against the anchors.
    Evaluation evaluate() const;

private:
    std::vector<Bytes> chain_;
    std::string host_;
    std::optional<std::filesystem::path> caFile_;
    std::vector<Bytes> anchors_;
    bool anchorsOnly_ = false;
};

/// How the session judges a server's certificates.
class ServerTrustPolicy {
public:
    using CustomEvaluation = std::function<bool(ServerTrust& trust, const std::string& host)>;
    enum class Kind { performDefaultEvaluation, disableEvaluation, customEvaluation };

    /// Normal verification against the session's anchors; `validateHost` also checks the name.
    static ServerTrustPolicy performDefaultEvaluation(bool validateHost = true);
    /// Accepts any certificate (tests only).
    static ServerTrustPolicy disableEvaluation();
    /// The closure decides alone; the transport still checks the host name.
    static ServerTrustPolicy customEvaluation(CustomEvaluation evaluation);

    Kind kind() const { return kind_; }
    bool validatesHost() const { return validateHost_; }
    /// Runs a custom evaluation; the other kinds answer through the transport.
    bool evaluate(ServerTrust& trust, const std::string& host) const {
        return evaluation_ ? evaluation_(trust, host) : false;
    }

private:
    ServerTrustPolicy(Kind kind, bool validateHost, CustomEvaluation evaluation)
        : kind_(kind), validateHost_(validateHost), evaluation_(std::move(evaluation)) {}
    Kind kind_;
    bool validateHost_;
    CustomEvaluation evaluation_;
};

/// Answers, per host, the policy for a server's trust. The base answers from
/// its table; subclasses may answer every host.
class ServerTrustPolicyManager {
public:
    using Ptr = std::shared_ptr<ServerTrustPolicyManager>;
    explicit ServerTrustPolicyManager(std::map<std::string, ServerTrustPolicy> policies = {})
        : policies_(std::move(policies)) {}
    virtual ~ServerTrustPolicyManager() noexcept = default;

    /// The policy for `host`, or none for the default evaluation. Called on the
    /// session's delegate queue for every attempt of a request; a custom
    /// evaluation then runs on the network thread for every new connection.
    virtual std::optional<ServerTrustPolicy> serverTrustPolicy(const std::string& host) const;

private:
    std::map<std::string, ServerTrustPolicy> policies_;
};

}  // namespace zelk::platform
