#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "ZelkAppCore/api/WeakDelegatesContainer.h"
#include "platform/http/URL.h"

namespace zelk::core {

/// The endpoint roles of the service; each role's base URL is its prefix (the
/// raw value) followed by the one current domain suffix.
enum class DomainRotation {
    auth,     // "https://auth."
    api,      // "https://"
    cdn,      // "https://downloads."
    quorvex,  // "https://quorvex."
};

/// The URL prefix of the role.
std::string rawValue(DomainRotation role);
/// The role whose prefix is exactly `rawValue`, or none.
std::optional<DomainRotation> domainRotation(std::string_view rawValue);

/// Told about every domain suffix fetched.
class DomainRotationDelegate {
public:
    virtual ~DomainRotationDelegate() noexcept = default;
    virtual void domainSuffixDidChange(const std::string& suffix) = 0;
};

using DomainRotationDelegates = WeakDelegatesContainer<DomainRotationDelegate, std::mutex>;

/// The shared list of rotation delegates (never keeps one alive). Callers add
/// and remove delegates through its own operations; it may be used from any thread.
DomainRotationDelegates& rotationDelegates();

/// The base URL of the role: its prefix followed by the current suffix,
/// fetching (and announcing) a new suffix when none is known or the current one
/// is blocked. Throws DomainSuffixParser::Error.
platform::URL currentURL(DomainRotation role);

/// Parses the answer of the domain library.
class DomainSuffixParser {
public:
    enum class ErrorCase {
        noNetworkInterface,  // "1"
        ntpCheckFailed,      // "2"
        ptrTimerLock,        // "3"
        dnsRequest,          // "4"
        domainDecode,        // "5"
        jni,                 // "6"
        badResult,           // "badResult"
        cantParseURL,        // "cantParseURL"
        unknown,             // "unknown"
    };

    /// A domain suffix could not be had. It carries no texts of its own;
    /// `what()` names the case.
    class Error : public std::exception {
    public:
        explicit Error(ErrorCase errorCase);
        /// The case of this raw value, or none.
        static std::optional<Error> fromRawValue(std::string_view rawValue);

        ErrorCase errorCase() const noexcept { return case_; }
        std::string rawValue() const;
        const char* what() const noexcept override { return description_.c_str(); }
        bool operator==(const Error& other) const { return case_ == other.case_; }

    private:
        ErrorCase case_;
        std::string description_;
    };

    /// The suffix of an answer "URL:<suffix>"; throws the Error of an answer
    /// "ERROR:<code>" (`unknown` for a code that is no raw value), `badResult`
    /// when the answer does not split into two non-empty pieces at its first
    /// colon, `unknown` for any other kind.
    static std::string parse(std::string_view answer);
};

/// The source of domain answers: "URL:<suffix>" or "ERROR:<code>".
class DomainProviding {
public:
    using Ptr = std::shared_ptr<DomainProviding>;
    virtual ~DomainProviding() noexcept = default;
    /// Synchronous; called on whatever thread needs a base URL.
    virtual std::string domain() = 0;
};

/// The one current domain suffix of the process and its blocked mark. Safe to
/// use from any thread: fetches are serialised, delegates are told outside every lock.
class DomainSuffix {
public:
    static DomainSuffix& shared();

    bool isSuffixBlocked() const;
    void setIsSuffixBlocked(bool blocked);
    std::optional<std::string> suffix() const;
    void setSuffix(std::optional<std::string> suffix);

    /// `currentURL` of the role.
    platform::URL baseURL(DomainRotation role);

    /// Replaces the source of domain answers; none restores the domain library.
    void setDomainProvider(DomainProviding::Ptr provider);

private:
    DomainSuffix();
    DomainProviding::Ptr provider() const;

    mutable std::mutex stateMutex_;
    std::mutex fetchMutex_;
    bool isSuffixBlocked_ = false;
    std::optional<std::string> suffix_;
    DomainProviding::Ptr provider_;
};

}  // namespace zelk::core
