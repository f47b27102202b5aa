#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/bundle/Bundle.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/http/ServerTrust.h"

namespace zelk::core {

/// Answers every host with the pinned-certificate evaluation; a refused
/// server blocks the current domain suffix.
class CustomServerTrustPolicyManager : public platform::ServerTrustPolicyManager {
public:
    CustomServerTrustPolicyManager() = default;
    std::optional<platform::ServerTrustPolicy> serverTrustPolicy(const std::string& host) const override;
};

/// The API connections' check against the certificates pinned in the core's bundle.
class URLRequestVerifier {
public:
    enum class ErrorCase { noServerCerticate, failedCertVerification };
    class Error : public std::runtime_error {
    public:
        explicit Error(ErrorCase errorCase);
        ErrorCase errorCase() const noexcept { return case_; }
        bool operator==(const Error& other) const { return case_ == other.case_; }

    private:
        ErrorCase case_;
    };

    /// Resource names (type "crt", DER) of the pinned certificates, in the order they are tried.
    static const std::vector<std::string>& pinnedCertificateNames();

    /// Verifies the presented chain (signatures, dates, host name) with the
    /// pinned certificates as its only anchors, then requires one of them in the
    /// verified chain. True, or throws Error.
    static bool verify(platform::ServerTrust& trust, const std::vector<std::string>& certificateNames);
    /// The same with the certificates of `bundle`.
    static bool verify(platform::ServerTrust& trust, const std::vector<std::string>& certificateNames,
                       const platform::Bundle& bundle);
};

/// Checks a server's certificates against local certificate files.
struct SSLCertificateValidator {
    /// Where `validate` completes after an evaluation.
    platform::DispatchQueue::Ptr trustEvaluateQueue;

    /// DER certificates of the bundle's "<name>.crt" resources, in the order of
    /// the names; missing, unreadable and malformed files are skipped.
    static std::vector<platform::Bytes> loadCertificates(const platform::Bundle& bundle,
                                                         const std::vector<std::string>& names);
    /// Whether one of `chain` equals the local certificate byte for byte; logs the outcome.
    static bool validateEquality(const platform::Bytes& localCertificateData,
                                 const std::vector<platform::Bytes>& chain);
    static bool validateEquality(const platform::Bytes& localCertificateData, const platform::ServerTrust& trust) {
        return validateEquality(localCertificateData, trust.certificates());
    }
    /// Evaluates the trust with the file's certificate as an extra anchor and
    /// requires that certificate in the verified chain. The completion runs once:
    /// at once when the file cannot be read, else on `trustEvaluateQueue`.
    void validate(const std::filesystem::path& localCertificateURL, std::shared_ptr<platform::ServerTrust> trust,
                  std::function<void(bool)> completion) const;
};

}  // namespace zelk::core
