/*
 * Turns keychain result codes into text and into a throwable error. A status can take two separate
 * paths: a lookup that yields a fixed message for the codes it knows, or an OSStatusError whose
 * what() gives just the number. The error does not fetch the message itself, so a caller who wants
 * both must combine them, for instance through the user information.
 */
#include "platform/keychain/KeychainStatus.h"

#include <string>

namespace zelk::platform {

std::optional<std::string> secCopyErrorMessageString(OSStatus status) {
    switch (status) {
        case errSecSuccess: return "No error.";
        case errSecParam: return "One or more parameters passed to a function were not valid.";
        case errSecIO: return "The keychain store or its key file cannot be read or written.";
        case errSecInternalComponent: return "An internal component of the keychain failed.";
        case errSecNotAvailable: return "No keychain is available: the Secret Service cannot be reached.";
        case errSecAuthFailed:
            return "The key of the keychain store is missing or not valid; the store has been left as it is.";
        case errSecDuplicateItem: return "The specified item already exists in the keychain.";
        case errSecItemNotFound: return "The specified item could not be found in the keychain.";
        case errSecInteractionNotAllowed: return "The keychain is locked and may not ask to be unlocked.";
        case errSecDecode:
            return "The keychain store is damaged or was encrypted with another key; it has been left as it is.";
        // An empty result lets the caller tell an unknown code from a known one.
        default: return std::nullopt;
    }
}

namespace {

// Status -25300 gives a text that ends in "(OSStatus error -25300.)".
std::string localizedDescription(OSStatus status) {
    return "The operation couldn\u2019t be completed. (OSStatus error " + std::to_string(status) + ".)";
}

}  // namespace

OSStatusError::OSStatusError(OSStatus status, std::optional<UserInfo> userInfo)
    : std::runtime_error(localizedDescription(status)),
      domain_(NSOSStatusErrorDomain),
      code_(static_cast<std::int64_t>(status)),
      userInfo_(std::move(userInfo)) {}

std::string OSStatusError::description() const {
    std::string text = "Error Domain=" + domain_ + " Code=" + std::to_string(code_) + " \"" + what() + "\"";
    // A present but empty map prints the same as no map, so no empty braces appear.
    if (userInfo_ && !userInfo_->empty()) {
        text += " UserInfo={";
        bool first = true;
        // The map iterates in key order, so equal information gives equal text.
        for (const auto& [key, value] : *userInfo_) {
            if (!first) text += ", ";
            first = false;
            text += key + "=" + value;
        }
        text += "}";
    }
    return text;
}

}  // namespace zelk::platform
