/*
 * Decides whether some code carries the same certificates as the code behind
 * CodeCertificates::helper(), and reports a failed check as an exception rather than as a
 * mismatch.
 */
#include "platform/codesign/CodesignValidator.h"

namespace zelk::helper {

CodesignValidator::CertificatesError CodesignValidator::CertificatesError::checkFailed(
    std::exception_ptr underlying, const std::string& underlyingDescription) {
    return CertificatesError(std::move(underlying), "CodesignValidator check failed with error: " +
                                                        optionalQuotedForm(underlyingDescription));
}

bool CodesignValidator::sameCertificates(const std::vector<platform::Certificate>& own,
                                         const std::vector<platform::Certificate>& other) {
    // Vector equality makes number and order count. Two empty lists are equal too, so without the
    // first test two codes with no certificates would match.
    return !own.empty() && own == other;
}

bool CodesignValidator::validate(const CodeCertificates& code) {
    try {
        auto ownCode = CodeCertificates::helper().staticCode();
        auto own = CodeCertificates::certificates(*ownCode);
        auto otherCode = code.staticCode();
        auto other = CodeCertificates::certificates(*otherCode);
        return sameCertificates(own, other);
    } catch (const std::exception& error) {
        // The original exception travels along, so a caller can still tell the causes apart.
        throw CertificatesError::checkFailed(std::current_exception(), error.what());
    }
}

}  // namespace zelk::helper
