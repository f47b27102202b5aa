#pragma once

#include <exception>
#include <string>

#include "helper/CodeCertificates.h"

namespace zelk::helper {

/// Compares the signing certificates of some code with the helper's own.
struct CodesignValidator {
    /// Failure of a check, carrying the error that made it fail.
    class CertificatesError : public std::exception {
    public:
        enum class Code { checkFailed };

        static CertificatesError checkFailed(std::exception_ptr underlying, const std::string& underlyingDescription);

        Code code() const noexcept { return Code::checkFailed; }
        const std::exception_ptr& underlying() const noexcept { return underlying_; }
        const char* what() const noexcept override { return description_.c_str(); }

    private:
        // Keeps the cause, which is not thrown here.
        // NOLINTBEGIN(bugprone-throw-keyword-missing)
        CertificatesError(std::exception_ptr underlying, std::string description)
            : underlying_(std::move(underlying)), description_(std::move(description)) {}
        // NOLINTEND(bugprone-throw-keyword-missing)
        std::exception_ptr underlying_;
        std::string description_;
    };

    /// True when `code` is signed with exactly the certificates that sign the
    /// running helper (platform::sameSigningCertificates), false when they differ.
    /// Code that is unsigned or whose signature does not hold, on either side,
    /// or that cannot be checked before `deadline`, throws
    /// CertificatesError::checkFailed. The helper's own list is read once per
    /// process; the other code's verification may be answered from
    /// SignatureCache::shared() while its file is unchanged.
    static bool validate(const CodeCertificates& code, platform::CodeDeadline deadline = platform::noCodeDeadline);
};

}  // namespace zelk::helper
