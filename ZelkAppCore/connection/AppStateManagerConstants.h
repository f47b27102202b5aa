#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>

namespace zelk::core {

/// An error that may carry its own description text (the localized-error
/// interface): none means the error supplies no text of its own.
class LocalizedError : public std::exception {
public:
    virtual std::optional<std::string> errorDescription() const = 0;
};

/// Why a connection failed. Values are compared by case only: the wrapped
/// errors (held for as long as the value lives) are never compared.
class AppCoreError : public std::exception {
public:
    enum class Case { vpnConfigCreation, vpnTunnelConnecting, timeout, generic };

    static AppCoreError vpnConfigCreation(std::shared_ptr<const LocalizedError> error);
    static AppCoreError vpnTunnelConnecting(std::shared_ptr<const std::exception> error);
    static AppCoreError timeout();
    static AppCoreError generic();

    Case errorCase() const noexcept { return case_; }
    /// The wrapped error of vpnConfigCreation or vpnTunnelConnecting, else none.
    const std::shared_ptr<const std::exception>& wrappedError() const noexcept { return wrapped_; }

    /// The program's own text for the failure (never empty).
    std::string errorDescription() const;
    /// The platform's generic text for an error of this type and case, which
    /// is also what(): "The operation couldn’t be completed.
    /// (ZelkAppCore.AppCoreError error <case index>.)".
    const std::string& localizedDescription() const noexcept { return localizedDescription_; }
    const char* what() const noexcept override { return localizedDescription_.c_str(); }

    bool operator==(const AppCoreError& other) const noexcept { return case_ == other.case_; }

private:
    AppCoreError(Case errorCase, std::shared_ptr<const std::exception> wrapped);

    Case case_;
    std::shared_ptr<const std::exception> wrapped_;
    std::string localizedDescription_;
};

namespace AppStateManagerConstants {

/// The one application-wide VPN state.
class AppState {
public:
    enum class Case { error, connected, disconnected, connecting, disconnecting, requireSession, snoozed };

    /// A state without payload; Case::error throws std::invalid_argument (use error()).
    AppState(Case stateCase);  // NOLINT(google-explicit-constructor): states are written as their cases
    static AppState error(AppCoreError error);

    Case stateCase() const noexcept { return case_; }
    /// The payload of an error state, else none.
    const std::optional<AppCoreError>& appCoreError() const noexcept { return error_; }

    /// The case name; "error(<localized description of the error>)" for an error state.
    std::string description() const;

    /// Same case; two error states also need equal errors.
    bool operator==(const AppState& other) const noexcept {
        return case_ == other.case_ && (case_ != Case::error || *error_ == *other.error_);
    }

private:
    explicit AppState(AppCoreError error);

    Case case_;
    std::optional<AppCoreError> error_;
};

}  // namespace AppStateManagerConstants

}  // namespace zelk::core
