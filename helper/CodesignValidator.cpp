/*
 * Decides whether some code carries the same signing certificates as the running helper. The
 * helper's own list is loaded first and kept for later calls; a failure on either side leaves as
 * one CertificatesError that holds the original exception.
 */
#include "helper/CodesignValidator.h"

#include <mutex>
#include <optional>

namespace zelk::helper {

CodesignValidator::CertificatesError CodesignValidator::CertificatesError::checkFailed(
    std::exception_ptr underlying, const std::string& underlyingDescription) {
    return CertificatesError(std::move(underlying),
                             "CodesignValidator check failed with error: " + optionalQuotedForm(underlyingDescription));
}

namespace {

// The running helper's certificates, read at the first call that succeeds.
const std::vector<platform::Certificate>& ownCertificates() {
    static std::mutex mutex;
    static std::optional<std::vector<platform::Certificate>> own;
    std::lock_guard lock(mutex);
    // If reading throws, the list stays empty and the next call tries again. Once filled it is not
    // assigned again, so the returned reference may be used after the lock is released.
    if (!own) own = CodeCertificates::certificates(*CodeCertificates::helper().staticCode());
    return *own;
}

}  // namespace

bool CodesignValidator::validate(const CodeCertificates& code, platform::CodeDeadline deadline) {
    try {
        const auto& own = ownCertificates();
        auto otherCode = code.staticCode();
        auto other = CodeCertificates::certificates(*otherCode, deadline);
        return platform::sameSigningCertificates(own, other);
    } catch (const std::exception& error) {
        // current_exception() has to be called inside the handler, while the error is still being
        // handled.
        throw CertificatesError::checkFailed(std::current_exception(), error.what());
    }
}

}  // namespace zelk::helper
