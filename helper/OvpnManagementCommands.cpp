#include "helper/OvpnManagementCommands.h"

#include <charconv>
#include <memory>
#include <vector>

#include <unicode/regex.h>
#include <unicode/unistr.h>

namespace zelk::helper {

namespace {

// A pattern compiled once, case-insensitively; null when it does not compile.
// It is never freed: a driver thread that outlives main may still match with it
// while static destructors run.
const icu::RegexPattern* compileCaseInsensitive(std::string_view pattern) {
    UParseError parseError{};
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexPattern> compiled(icu::RegexPattern::compile(
        icu::UnicodeString::fromUTF8(icu::StringPiece(pattern.data(), static_cast<std::int32_t>(pattern.size()))),
        UREGEX_CASE_INSENSITIVE, parseError, status));
    if (U_FAILURE(status)) return nullptr;
    return compiled.release();
}

// The text at each range of the match: element 0 the whole match, element i
// the i-th capture group (empty when the group took no part).
std::vector<std::string> captureGroups(icu::RegexMatcher& match, const icu::UnicodeString& line) {
    std::vector<std::string> groups;
    UErrorCode status = U_ZERO_ERROR;
    const std::int32_t count = match.groupCount();
    for (std::int32_t i = 0; i <= count; ++i) {
        status = U_ZERO_ERROR;
        const std::int32_t start = match.start(i, status);
        const std::int32_t end = match.end(i, status);
        std::string text;
        if (U_SUCCESS(status) && start >= 0 && end >= start) {
            line.tempSubStringBetween(start, end).toUTF8String(text);
        }
        groups.push_back(std::move(text));
    }
    return groups;
}

// Steps shared by the three commands: compile, search, capture. None when the
// pattern does not compile or the line does not match.
std::optional<std::vector<std::string>> captures(const icu::RegexPattern* pattern, std::string_view line) {
    if (pattern == nullptr) return std::nullopt;
    const icu::UnicodeString text =
        icu::UnicodeString::fromUTF8(icu::StringPiece(line.data(), static_cast<std::int32_t>(line.size())));
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(text, status));
    if (U_FAILURE(status) || !matcher->find(status) || U_FAILURE(status)) return std::nullopt;
    return captureGroups(*matcher, text);
}

// A signed decimal integer (optional sign, then digits); 0 when it is not a
// number or does not fit in 64 bits.
std::int64_t readInteger(const std::string& text) {
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty() || digits.front() == '+' || digits.front() == '-') return 0;
    const std::string signedDigits = (negative ? "-" : "") + std::string(digits);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(signedDigits.data(), signedDigits.data() + signedDigits.size(), value);
    if (error != std::errc() || end != signedDigits.data() + signedDigits.size()) return 0;
    return value;
}

}  // namespace

std::optional<OvpnStateCommand> OvpnStateCommand::make(std::string_view line) {
    static const auto compiled = compileCaseInsensitive(pattern);
    const auto groups = captures(compiled, line);
    if (!groups || groups->size() < 6) return std::nullopt;
    OvpnStateCommand command;
    command.time = (*groups)[1];
    const std::string& state = (*groups)[2];
    if (state == "EXITING") {
        command.state = OvpnState::exiting;
    } else if (state == "RECONNECTING") {
        command.state = OvpnState::reconnecting;
    } else if (state == "CONNECTED") {
        command.state = OvpnState::connected;
    } else {
        command.state = OvpnState::unknown;
    }
    command.description = (*groups)[3];
    command.localIp = (*groups)[4];
    command.remoteIp = (*groups)[5];
    return command;
}

std::optional<OvpnPasswordCommand> OvpnPasswordCommand::make(std::string_view line) {
    static const auto compiled = compileCaseInsensitive(pattern);
    const auto groups = captures(compiled, line);
    if (!groups || groups->empty()) return std::nullopt;
    const std::string& whole = (*groups)[0];
    OvpnPasswordCommand command;
    if (whole.find("Verification Failed: 'Auth'") != std::string::npos) {
        command.state = OvpnPasswordState::authError;
    } else if (whole.find("Need 'Auth' username/password") != std::string::npos) {
        command.state = OvpnPasswordState::waitingForAuthData;
    } else {
        return std::nullopt;
    }
    return command;
}

std::optional<OvpnByteCountCommand> OvpnByteCountCommand::make(std::string_view line) {
    static const auto compiled = compileCaseInsensitive(pattern);
    const auto groups = captures(compiled, line);
    if (!groups) return std::nullopt;
    OvpnByteCountCommand command;
    command.bytesIn = readInteger(groups->size() >= 2 ? (*groups)[1] : "0");
    command.bytesOut = readInteger(groups->size() >= 3 ? (*groups)[2] : "0");
    return command;
}

}  // namespace zelk::helper
