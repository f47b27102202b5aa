#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "ZelkAppCore/api/JSONCodable.h"

namespace zelk::core {

/// The error body the service sends with a failed request: {"errors": {"code": ..., "message": ...}}.
struct ErrorResponse {
    /// The error codes the client tells apart; any other code fails decoding.
    enum class Code : std::int64_t {
        invalidRenewToken = 100110,
        renewTokenNotFound = 101202,
    };

    /// A code as an error value (its numeric code is the raw value).
    class CodeError : public std::runtime_error {
    public:
        explicit CodeError(Code code);
        Code code() const noexcept { return code_; }

    private:
        Code code_;
    };

    struct ErrorDescriptor {
        Code code;
        std::optional<std::string> message;
        static ErrorDescriptor decode(const Decoder& decoder);
    };

    ErrorDescriptor errors;

    static ErrorResponse decode(const Decoder& decoder);
};

/// The code of a raw value, or none.
std::optional<ErrorResponse::Code> errorResponseCode(std::int64_t rawValue);
constexpr std::int64_t rawValue(ErrorResponse::Code code) { return static_cast<std::int64_t>(code); }

}  // namespace zelk::core
