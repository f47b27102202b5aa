/*
 * Implements the application's error and state values and their texts. An AppCoreError is built by
 * its named factories and may wrap a cause, which errorDescription uses for its text. An AppState
 * carries such an error exactly when its case is error, and its constructors enforce this so that
 * description() can read the error unchecked.
 */
#include "ZelkAppCore/connection/AppStateManagerConstants.h"

#include <stdexcept>
#include <utility>

namespace zelk::core {

// The number in the text is the position of the case in the enum, so reordering the cases changes
// the message.
AppCoreError::AppCoreError(Case errorCase, std::shared_ptr<const std::exception> wrapped)
    : case_(errorCase),
      wrapped_(std::move(wrapped)),
      localizedDescription_("The operation couldn\u2019t be completed. (ZelkAppCore.AppCoreError error " +
                            std::to_string(static_cast<int>(errorCase)) + ".)") {}

AppCoreError AppCoreError::vpnConfigCreation(std::shared_ptr<const LocalizedError> error) {
    return AppCoreError(Case::vpnConfigCreation, std::move(error));
}

AppCoreError AppCoreError::vpnTunnelConnecting(std::shared_ptr<const std::exception> error) {
    return AppCoreError(Case::vpnTunnelConnecting, std::move(error));
}

AppCoreError AppCoreError::timeout() { return AppCoreError(Case::timeout, nullptr); }

AppCoreError AppCoreError::generic() { return AppCoreError(Case::generic, nullptr); }

std::string AppCoreError::errorDescription() const {
    switch (case_) {
        case Case::vpnConfigCreation: {
            // The cast gives null for a missing cause as well as for one of another type. Both
            // then get the fixed text, as does a cause that has no description.
            const auto* described = dynamic_cast<const LocalizedError*>(wrapped_.get());
            if (described != nullptr) {
                if (auto text = described->errorDescription()) return *text;
            }
            return "VPN Config creation";
        }
        // A missing cause leaves the text after the colon empty.
        case Case::vpnTunnelConnecting: return "VPN Tunnel: " + std::string(wrapped_ ? wrapped_->what() : "");
        case Case::timeout: return "timeout";
        case Case::generic: return "unknown";
    }
    return "unknown";
}

namespace AppStateManagerConstants {

AppState::AppState(Case stateCase) : case_(stateCase) {
    // Refusing the bare error case here keeps error_ filled whenever case_ is error. Use
    // AppState::error() for that case.
    if (stateCase == Case::error) throw std::invalid_argument("AppState: an error state needs its AppCoreError");
}

AppState::AppState(AppCoreError error) : case_(Case::error), error_(std::move(error)) {}

AppState AppState::error(AppCoreError error) { return AppState(std::move(error)); }

std::string AppState::description() const {
    switch (case_) {
        // Reading error_ without a check relies on the constructors' rule.
        case Case::error: return "error(" + error_->localizedDescription() + ")";
        case Case::connected: return "connected";
        case Case::disconnected: return "disconnected";
        case Case::connecting: return "connecting";
        case Case::disconnecting: return "disconnecting";
        case Case::requireSession: return "requireSession";
        case Case::snoozed: return "snoozed";
    }
    return "";
}

}  // namespace AppStateManagerConstants

}  // namespace zelk::core
