/*
 * Decides whether a server's certificate chain is accepted. For API connections, the policy
 * closure calls verify, which loads the pinned files, makes them the only anchors, evaluates the
 * chain and looks for a pinned certificate in the result. The closure turns a refusal into false
 * and may mark the shared domain suffix as blocked, which makes the next base URL request fetch a
 * new one. The validate method is a separate, asynchronous path for a single certificate file that
 * is added to the other anchors.
 */
#include "ZelkAppCore/api/CertificatePinning.h"

#include <openssl/x509.h>

#include <fstream>
#include <iterator>

#include "ZelkAppCore/api/CoreBundle.h"
#include "ZelkAppCore/api/CoreLogger.h"
#include "ZelkAppCore/api/DomainRotation.h"

namespace zelk::core {

using platform::Bytes;
using platform::LogFlag;

namespace {

// d2i_X509 moves the cursor past what it parsed, so the file passes only if the certificate ends
// exactly at its last byte. Trailing bytes would matter later, because validateEquality compares
// whole byte strings.
bool isDERCertificate(const Bytes& bytes) {
    const unsigned char* cursor = bytes.data();
    X509* certificate = d2i_X509(nullptr, &cursor, static_cast<long>(bytes.size()));
    if (!certificate) return false;
    const bool whole = cursor == bytes.data() + bytes.size();
    X509_free(certificate);
    return whole;
}

// On failure the problem text gets the file's name without its directory; on success it is left as
// it was.
std::optional<Bytes> readFile(const std::filesystem::path& path, std::string& problem) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        problem = "The file \"" + path.filename().string() + "\" couldn’t be opened.";
        return std::nullopt;
    }
    Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The stream iterators stop at a read error just as they do at the end of the file, so only
    // this check tells a cut-off read from a complete one.
    if (in.bad()) {
        problem = "The file \"" + path.filename().string() + "\" couldn’t be read.";
        return std::nullopt;
    }
    return bytes;
}

}  // namespace

URLRequestVerifier::Error::Error(ErrorCase errorCase)
    : std::runtime_error(errorCase == ErrorCase::noServerCerticate ? "noServerCerticate" : "failedCertVerification"),
      case_(errorCase) {}

const std::vector<std::string>& URLRequestVerifier::pinnedCertificateNames() {
    // Never destroyed: a handshake on the transfer thread may still read it while the process exits.
    static const auto* const names = new std::vector<std::string>{
        "USERTrust_RSA_Certification_Authority",
        "AddTrust_External",
        "Baltimore_CyberTrust",
        "COMODO_ECC_Certification_Authority",
        "COMODO_RSA_Certification_Authority",
        "DigiCert_High_Assurance_EV",
        "DST_Root_CA_X3",
        "CH_Root_Zelk",
    };
    return *names;
}

bool URLRequestVerifier::verify(platform::ServerTrust& trust, const std::vector<std::string>& certificateNames) {
    return verify(trust, certificateNames, *bundle());
}

bool URLRequestVerifier::verify(platform::ServerTrust& trust, const std::vector<std::string>& certificateNames,
                                const platform::Bundle& bundle) {
    // An empty chain has its own error case, raised before any certificate file is read.
    if (trust.certificateCount() < 1) throw Error(ErrorCase::noServerCerticate);
    const auto pinned = SSLCertificateValidator::loadCertificates(bundle, certificateNames);
    // With no usable pinned file there is nothing to anchor to, so the server is refused before
    // evaluation.
    if (pinned.empty()) throw Error(ErrorCase::failedCertVerification);

    // A presented copy of a pinned certificate proves nothing by itself: the
    // chain must verify up to a pinned anchor, for this host, and be in date.
    trust.setAnchorCertificates(pinned);
    // Without this, a chain ending at some other root known to the evaluation could count as
    // trusted.
    trust.setAnchorCertificatesOnly(true);
    const auto evaluation = trust.evaluate();
    if (!evaluation.trusted) {
        coreLogger()->log(LogFlag::info,
                          "Server chain does not verify against the pinned certificates: " + evaluation.errorText,
                          "verify(_:certificateNames:)", __LINE__);
        throw Error(ErrorCase::failedCertVerification);
    }
    // The search runs over the verified chain rather than the presented list, since a server may
    // send certificates that play no part in the chain.
    for (const auto& certificate : pinned) {
        if (SSLCertificateValidator::validateEquality(certificate, evaluation.verifiedChain)) return true;
    }
    throw Error(ErrorCase::failedCertVerification);
}

std::optional<platform::ServerTrustPolicy> CustomServerTrustPolicyManager::serverTrustPolicy(
    const std::string& host) const {
    // The host is captured by value because the closure runs later, after the reference passed to
    // this method may have ended.
    return platform::ServerTrustPolicy::customEvaluation(
        [host](platform::ServerTrust& trust, const std::string& trustHost) {
            try {
                return URLRequestVerifier::verify(trust, URLRequestVerifier::pinnedCertificateNames());
            } catch (const URLRequestVerifier::Error& error) {
                // A failure for another host than the one the policy was made for leaves the
                // suffix alone. Setting the mark does not rescue this connection, which is still
                // refused; it only affects the next call of DomainSuffix::baseURL.
                if (trustHost == host) DomainSuffix::shared().setIsSuffixBlocked(true);
                coreLogger()->log(LogFlag::error, std::string("Failed to verify host with error: ") + error.what(),
                                  "serverTrustPolicy(forHost:)", __LINE__);
                return false;
            }
        });
}

std::vector<Bytes> SSLCertificateValidator::loadCertificates(const platform::Bundle& bundle,
                                                             const std::vector<std::string>& names) {
    std::vector<Bytes> certificates;
    for (const auto& name : names) {
        const auto path = bundle.path(name, "crt");
        // A skipped name only shortens the result: 8 names with 2 unusable files give 6
        // certificates, still in the order of the names.
        if (!path) continue;
        std::string ignored;
        auto bytes = readFile(*path, ignored);
        if (!bytes || !isDERCertificate(*bytes)) continue;
        certificates.push_back(std::move(*bytes));
    }
    return certificates;
}

// Equality means the same encoded bytes, so a reissued certificate does not match even if it keeps
// the same key and subject.
bool SSLCertificateValidator::validateEquality(const Bytes& localCertificateData, const std::vector<Bytes>& chain) {
    for (const auto& certificate : chain) {
        if (certificate == localCertificateData) {
            coreLogger()->log(LogFlag::info, "Certificate validation successful",
                              "validateEquality(localCertificateData:against:)", __LINE__);
            return true;
        }
    }
    coreLogger()->log(LogFlag::info, "No remote certificate matches locally pinned certificate",
                      "validateEquality(localCertificateData:against:)", __LINE__);
    return false;
}

void SSLCertificateValidator::validate(const std::filesystem::path& localCertificateURL,
                                       std::shared_ptr<platform::ServerTrust> trust,
                                       std::function<void(bool)> completion) const {
    constexpr const char* function = "validate(localCertificateURL:against:completion:)";
    std::string problem;
    auto local = readFile(localCertificateURL, problem);
    if (!local) {
        coreLogger()->log(LogFlag::info, "Failed to get local certificate's data: " + problem, function, __LINE__);
        // Both early refusals call the completion on the caller's thread before this method
        // returns, so callers must cope with either order.
        completion(false);
        return;
    }
    if (!isDERCertificate(*local)) {
        // No anchor can be made of it, and no chain can hold it.
        completion(false);
        return;
    }
    trust->setAnchorCertificates({*local});
    // Other anchors stay usable here, so a trusted result alone does not show that the local
    // certificate was involved; the equality check at the end settles that.
    trust->setAnchorCertificatesOnly(false);
    auto queue = trustEvaluateQueue ? trustEvaluateQueue : platform::DispatchQueue::global();
    // The closure owns the certificate bytes and shares the trust, and it does not capture this,
    // so the validator may be destroyed before the evaluation runs.
    queue->async([trust, local = std::move(*local), completion = std::move(completion)] {
        const auto evaluation = trust->evaluate();
        if (!evaluation.trusted) {
            coreLogger()->log(LogFlag::info,
                              "SecTrustEvaluateAsync failed with result: " + std::to_string(evaluation.errorCode),
                              "validate(localCertificateURL:against:completion:)", __LINE__);
            completion(false);
            return;
        }
        completion(validateEquality(local, evaluation.verifiedChain));
    });
}

}  // namespace zelk::core
