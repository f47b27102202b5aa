/*
 * Turns the JSON body of a failed request into typed values. ErrorResponse::decode hands the
 * "errors" object to ErrorDescriptor::decode, which maps the number under "code" through
 * errorResponseCode and throws when it matches no enumerator.
 */
#include "ZelkAppCore/api/ErrorResponse.h"

namespace zelk::core {

std::optional<ErrorResponse::Code> errorResponseCode(std::int64_t rawValue) {
    switch (rawValue) {
        case static_cast<std::int64_t>(ErrorResponse::Code::invalidRenewToken):
            return ErrorResponse::Code::invalidRenewToken;
        case static_cast<std::int64_t>(ErrorResponse::Code::renewTokenNotFound):
            return ErrorResponse::Code::renewTokenNotFound;
        default: return std::nullopt;
    }
}

// The what() text joins name and number, for example "renewTokenNotFound (101202)".
ErrorResponse::CodeError::CodeError(Code code)
    : std::runtime_error(std::string(code == Code::invalidRenewToken ? "invalidRenewToken" : "renewTokenNotFound") +
                         " (" + std::to_string(rawValue(code)) + ")"),
      code_(code) {}

ErrorResponse::ErrorDescriptor ErrorResponse::ErrorDescriptor::decode(const Decoder& decoder) {
    // Kept as a decoder of its own so that an unlisted number is reported at errors.code, not at
    // errors.
    const Decoder codeDecoder = decoder.nested("code");
    const auto raw = codeDecoder.decodeSingle<std::int64_t>();
    const auto code = errorResponseCode(raw);
    if (!code) codeDecoder.dataCorrupted("Cannot initialize Code from invalid Int value " + std::to_string(raw));
    return ErrorDescriptor{*code, decoder.decodeIfPresent<std::string>("message")};
}

ErrorResponse ErrorResponse::decode(const Decoder& decoder) {
    return ErrorResponse{decoder.decode<ErrorDescriptor>("errors")};
}

}  // namespace zelk::core
