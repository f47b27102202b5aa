#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

namespace zelk::platform {

/// The result code of a keychain operation: zero for success, negative for failures.
using OSStatus = std::int32_t;

inline constexpr OSStatus errSecSuccess = 0;
/// A query or an item that is not well formed.
inline constexpr OSStatus errSecParam = -50;
/// The keychain's storage cannot be read or written.
inline constexpr OSStatus errSecIO = -36;
/// An internal component (the Secret Service, a library) failed.
inline constexpr OSStatus errSecInternalComponent = -2070;
/// No keychain can be reached.
inline constexpr OSStatus errSecNotAvailable = -25291;
/// The key of the keychain, or the unlocking of it, was refused.
inline constexpr OSStatus errSecAuthFailed = -25293;
/// An item with the same identity already exists.
inline constexpr OSStatus errSecDuplicateItem = -25299;
/// No item matches.
inline constexpr OSStatus errSecItemNotFound = -25300;
/// The keychain is locked and the caller asked for no unlock prompt.
inline constexpr OSStatus errSecInteractionNotAllowed = -25308;
/// The keychain's storage cannot be decoded (damaged, or encrypted with another key).
inline constexpr OSStatus errSecDecode = -26275;

/// The message text of a status, or none for a status this layer does not know.
std::optional<std::string> secCopyErrorMessageString(OSStatus status);

/// The domain of status errors.
inline constexpr const char* NSOSStatusErrorDomain = "NSOSStatusErrorDomain";

/// An error object of the domain NSOSStatusErrorDomain whose code is a keychain
/// status, with optional text entries of user information.
/// what() is its localized description, "The operation couldn’t be completed.
/// (OSStatus error <code>.)"; description() is the full form used in logs.
class OSStatusError : public std::runtime_error {
public:
    using UserInfo = std::map<std::string, std::string>;

    explicit OSStatusError(OSStatus status, std::optional<UserInfo> userInfo = std::nullopt);

    const std::string& domain() const noexcept { return domain_; }
    /// The status, sign-extended.
    std::int64_t code() const noexcept { return code_; }
    const std::optional<UserInfo>& userInfo() const noexcept { return userInfo_; }
    /// Error Domain=NSOSStatusErrorDomain Code=<code> "<localized description>"
    /// followed by " UserInfo={key=value, ...}" when there is user information.
    std::string description() const;

private:
    std::string domain_;
    std::int64_t code_;
    std::optional<UserInfo> userInfo_;
};

}  // namespace zelk::platform
