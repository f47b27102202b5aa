/*
 * Turns a name for some code (the running helper, a process id or a path) into its static code,
 * and reads the signing certificates from that. Both steps translate the platform's CodeSignError
 * into SecError, so callers handle one error type for either. The text of an error is composed
 * when it is created.
 */
#include "helper/CodeCertificates.h"

namespace zelk::helper {

std::string optionalQuotedForm(const std::optional<std::string>& text) {
    if (!text) return "nil";
    std::string out = "Optional(\"";
    for (char c : *text) {
        // Keeps a quote inside the text from looking like the closing one: a"b becomes
        // Optional("a\"b").
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += "\")";
    return out;
}

namespace {

// The status matters for osStatus alone; the other cases have fixed texts. The empty text at the
// end is reached only by a value outside the enumeration.
std::string describe(CodeCertificates::SecError::Code code, std::int32_t status) {
    using Code = CodeCertificates::SecError::Code;
    switch (code) {
        case Code::osStatus: return optionalQuotedForm(platform::codeSignStatusMessage(status));
        case Code::copySelf: return "SecCode returned empty from SecCodeCopySelf";
        case Code::copyGuest: return "SecCode returned empty from SecCodeCopyGuestWithAttributes";
        case Code::copyPath: return "SecStaticCode returned empty from SecStaticCodeCreateWithPath";
        case Code::copyStatic: return "SecStaticCode returned empty from SecCodeCopyStaticCode";
        case Code::copySigningInformation: return "CFDictionary returned empty from SecCodeCopySigningInformation";
    }
    return {};
}

}  // namespace

// The description is stored because what() hands out a pointer into it, which must stay valid as
// long as the error does.
CodeCertificates::SecError::SecError(Code code, std::int32_t status)
    : code_(code), status_(status), description_(describe(code, status)) {}

CodeCertificates::SecError CodeCertificates::SecError::osStatus(std::int32_t status) {
    return SecError(Code::osStatus, status);
}

// An empty result and a platform error are reported differently: the first names the step that
// gave nothing, the second carries the status. The SecError thrown inside the try block passes the
// handler, which takes CodeSignError only.
platform::StaticCode::Ptr CodeCertificates::staticCode() const {
    platform::StaticCode::Ptr code;
    try {
        switch (case_) {
            case Case::helper:
                code = platform::StaticCode::copySelf();
                if (!code) throw SecError::copySelf();
                break;
            case Case::process:
                code = platform::StaticCode::copyGuest(pid_);
                if (!code) throw SecError::copyGuest();
                break;
            case Case::path:
                code = platform::StaticCode::createWithPath(path_);
                if (!code) throw SecError::copyPath();
                break;
        }
    } catch (const platform::CodeSignError& error) {
        throw SecError::osStatus(static_cast<std::int32_t>(error.status()));
    }
    return code;
}

std::vector<platform::Certificate> CodeCertificates::certificates(const platform::StaticCode& of,
                                                                  platform::CodeDeadline deadline) {
    try {
        return of.signingCertificates(deadline);
    } catch (const platform::CodeSignError& error) {
        throw SecError::osStatus(static_cast<std::int32_t>(error.status()));
    }
}

}  // namespace zelk::helper
