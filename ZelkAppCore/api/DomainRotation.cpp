/*
 * Builds base URLs from a role's prefix and the one shared suffix. When baseURL finds no suffix,
 * or a blocked one, it asks the provider, has DomainSuffixParser turn the answer into a suffix or
 * an Error, stores the suffix and tells the delegates. Two mutexes divide the work: fetchMutex_
 * covers the whole check and fetch, while stateMutex_ guards the fields for brief moments. Where
 * both are held, fetchMutex_ is taken first.
 */
#include "ZelkAppCore/api/DomainRotation.h"

#include <array>
#include <utility>

#include "ZelkAppCore/api/PembleApple.h"

namespace zelk::core {

namespace {

constexpr std::array<std::pair<DomainRotation, const char*>, 4> kPrefixes{{
    {DomainRotation::auth, "https://auth."},
    {DomainRotation::api, "https://"},
    {DomainRotation::cdn, "https://downloads."},
    {DomainRotation::quorvex, "https://quorvex."},
}};

struct CaseText {
    DomainSuffixParser::ErrorCase errorCase;
    const char* rawValue;
    const char* name;
};
// The raw value is the code matched in an "ERROR:" answer, and the name only feeds what(). The
// entry for unknown must stay last, because caseText falls back to it.
constexpr std::array<CaseText, 9> kCases{{
    {DomainSuffixParser::ErrorCase::noNetworkInterface, "1", "noNetworkInterface"},
    {DomainSuffixParser::ErrorCase::ntpCheckFailed, "2", "ntpCheckFailed"},
    {DomainSuffixParser::ErrorCase::ptrTimerLock, "3", "ptrTimerLock"},
    {DomainSuffixParser::ErrorCase::dnsRequest, "4", "dnsRequest"},
    {DomainSuffixParser::ErrorCase::domainDecode, "5", "domainDecode"},
    {DomainSuffixParser::ErrorCase::jni, "6", "jni"},
    {DomainSuffixParser::ErrorCase::badResult, "badResult", "badResult"},
    {DomainSuffixParser::ErrorCase::cantParseURL, "cantParseURL", "cantParseURL"},
    {DomainSuffixParser::ErrorCase::unknown, "unknown", "unknown"},
}};

const CaseText& caseText(DomainSuffixParser::ErrorCase errorCase) {
    for (const auto& entry : kCases) {
        if (entry.errorCase == errorCase) return entry;
    }
    return kCases.back();
}

}  // namespace

std::string rawValue(DomainRotation role) {
    for (const auto& [candidate, prefix] : kPrefixes) {
        if (candidate == role) return prefix;
    }
    return {};
}

std::optional<DomainRotation> domainRotation(std::string_view text) {
    for (const auto& [role, prefix] : kPrefixes) {
        if (text == prefix) return role;
    }
    return std::nullopt;
}

DomainRotationDelegates& rotationDelegates() {
    // Kept past static destruction: delegates may deregister late.
    static auto* delegates = new DomainRotationDelegates();
    return *delegates;
}

platform::URL currentURL(DomainRotation role) { return DomainSuffix::shared().baseURL(role); }

// ---------------------------------------------------------------------------

DomainSuffixParser::Error::Error(ErrorCase errorCase)
    : case_(errorCase), description_(std::string("DomainSuffixParser.Error.") + caseText(errorCase).name) {}

std::optional<DomainSuffixParser::Error> DomainSuffixParser::Error::fromRawValue(std::string_view rawValue) {
    for (const auto& entry : kCases) {
        if (rawValue == entry.rawValue) return Error(entry.errorCase);
    }
    return std::nullopt;
}

std::string DomainSuffixParser::Error::rawValue() const { return caseText(case_).rawValue; }

std::string DomainSuffixParser::parse(std::string_view answer) {
    // Split once at the first colon, dropping empty pieces.
    std::string_view kind;
    std::string_view value;
    int pieces = 0;
    // Only the first colon separates, so "URL:a:b" gives the kind "URL" and the value "a:b". The
    // answers "URL", "URL:" and ":a" each leave one piece and end as badResult.
    if (const auto colon = answer.find(':'); colon == std::string_view::npos) {
        kind = answer;
        pieces = answer.empty() ? 0 : 1;
    } else {
        kind = answer.substr(0, colon);
        value = answer.substr(colon + 1);
        pieces = (kind.empty() ? 0 : 1) + (value.empty() ? 0 : 1);
    }
    if (pieces != 2) throw Error(ErrorCase::badResult);
    if (kind == "URL") return std::string(value);
    if (kind == "ERROR") {
        // "ERROR:4" throws dnsRequest here, while a code outside the table, such as "ERROR:99",
        // falls through to unknown.
        if (auto error = Error::fromRawValue(value)) throw *error;
    }
    throw Error(ErrorCase::unknown);
}

// ---------------------------------------------------------------------------

DomainSuffix::DomainSuffix() : provider_(std::make_shared<PembleAppleDomainProvider>()) {}

DomainSuffix& DomainSuffix::shared() {
    static auto* instance = new DomainSuffix();
    return *instance;
}

bool DomainSuffix::isSuffixBlocked() const {
    std::lock_guard lock(stateMutex_);
    return isSuffixBlocked_;
}

// The suffix itself stays readable; the mark takes effect when baseURL next runs.
void DomainSuffix::setIsSuffixBlocked(bool blocked) {
    std::lock_guard lock(stateMutex_);
    isSuffixBlocked_ = blocked;
}

std::optional<std::string> DomainSuffix::suffix() const {
    std::lock_guard lock(stateMutex_);
    return suffix_;
}

// This neither tells the delegates nor clears the blocked mark, so a suffix set while the mark
// stands is still due for replacement at the next baseURL call.
void DomainSuffix::setSuffix(std::optional<std::string> suffix) {
    std::lock_guard lock(stateMutex_);
    suffix_ = std::move(suffix);
}

void DomainSuffix::setDomainProvider(DomainProviding::Ptr provider) {
    std::lock_guard lock(stateMutex_);
    // The known suffix is kept, so the new provider is not asked until a fetch is needed.
    provider_ = provider ? std::move(provider) : std::make_shared<PembleAppleDomainProvider>();
}

// The returned shared pointer keeps the provider alive through a running domain() call, even if
// setDomainProvider replaces it meanwhile.
DomainProviding::Ptr DomainSuffix::provider() const {
    std::lock_guard lock(stateMutex_);
    return provider_;
}

platform::URL DomainSuffix::baseURL(DomainRotation role) {
    std::string current;
    std::optional<std::string> fetched;
    {
        // One fetch at a time: callers that queue up behind a fetch use its result.
        std::lock_guard fetchLock(fetchMutex_);
        bool needsFetch = false;
        {
            std::lock_guard lock(stateMutex_);
            needsFetch = !suffix_ || isSuffixBlocked_;
            if (needsFetch) {
                // Clearing before the fetch also means that a block reported while the fetch runs
                // is not wiped out by its result.
                isSuffixBlocked_ = false;  // cleared first, so a failed fetch leaves it cleared
            } else {
                current = *suffix_;
            }
        }
        if (needsFetch) {
            // The provider runs without stateMutex_, so a slow answer does not hold up the getters
            // and setters. It does run under fetchMutex_, so it must not call baseURL itself. If
            // parse throws, the stored suffix is unchanged and no delegate is told.
            std::string parsed = DomainSuffixParser::parse(provider()->domain());
            std::lock_guard lock(stateMutex_);
            suffix_ = parsed;
            current = parsed;
            fetched = std::move(parsed);
        }
    }
    // Only the call that fetched has a value here, so callers that waited for it do not announce
    // the suffix again. Both mutexes are released by now, which lets a delegate read this object
    // without deadlock.
    if (fetched) {
        rotationDelegates().notify([&](DomainRotationDelegate& delegate) { delegate.domainSuffixDidChange(*fetched); });
    }
    auto url = platform::URL::make(rawValue(role) + current);
    if (!url) throw DomainSuffixParser::Error(DomainSuffixParser::ErrorCase::cantParseURL);
    return *url;
}

}  // namespace zelk::core
