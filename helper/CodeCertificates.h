#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "platform/codesign/CodeSignature.h"

namespace zelk::helper {

/// The optional form of a text as the helper writes it in messages: a present
/// text as Optional("…") with each double quote and backslash escaped by a
/// backslash, an absent one as nil.
std::string optionalQuotedForm(const std::optional<std::string>& text);

/// Names a piece of code whose signing certificates are wanted: a running
/// process, an executable on disk, or the running helper itself.
class CodeCertificates {
public:
    enum class Case { process, path, helper };

    /// Failure to reach a code object or its signature.
    class SecError : public std::exception {
    public:
        enum class Code { osStatus, copySelf, copyGuest, copyPath, copyStatic, copySigningInformation };

        static SecError osStatus(std::int32_t status);
        static SecError copySelf() { return SecError(Code::copySelf, 0); }
        static SecError copyGuest() { return SecError(Code::copyGuest, 0); }
        static SecError copyPath() { return SecError(Code::copyPath, 0); }
        static SecError copyStatic() { return SecError(Code::copyStatic, 0); }
        static SecError copySigningInformation() { return SecError(Code::copySigningInformation, 0); }

        Code code() const noexcept { return code_; }
        /// The status of an `osStatus` error; 0 for the other cases.
        std::int32_t status() const noexcept { return status_; }
        /// The localized description.
        const char* what() const noexcept override { return description_.c_str(); }

    private:
        SecError(Code code, std::int32_t status);
        Code code_;
        std::int32_t status_;
        std::string description_;
    };

    /// A running process, by its process id.
    static CodeCertificates process(std::int32_t pid) { return CodeCertificates(Case::process, pid, {}); }
    /// An executable on disk, by its path.
    static CodeCertificates path(std::string path) { return CodeCertificates(Case::path, 0, std::move(path)); }
    /// The running helper itself.
    static CodeCertificates helper() { return CodeCertificates(Case::helper, 0, {}); }

    Case kind() const noexcept { return case_; }
    std::int32_t pid() const noexcept { return pid_; }
    const std::string& filePath() const noexcept { return path_; }

    /// The on-disk form of the code. Throws SecError.
    platform::StaticCode::Ptr staticCode() const;
    /// The signing certificates of a verified static code, leaf first
    /// (possibly empty). Throws SecError; code that is unsigned, damaged or
    /// modified, or that cannot be checked before `deadline`, fails here.
    static std::vector<platform::Certificate> certificates(const platform::StaticCode& of,
                                                           platform::CodeDeadline deadline = platform::noCodeDeadline);

private:
    CodeCertificates(Case kind, std::int32_t pid, std::string path) : case_(kind), pid_(pid), path_(std::move(path)) {}
    Case case_;
    std::int32_t pid_;
    std::string path_;
};

}  // namespace zelk::helper
